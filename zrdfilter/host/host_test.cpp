#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "platform/volumes.h"
#include "zrdfilter/host/host_test_support.h"

namespace zrdfilter {
namespace {

void makeFile(const std::string& path, const std::string& data) {
    testing_support::writeWhole(path, data);
}

TEST_F(HostOnRealMounts, DISABLED_InNamespaceChangesOnExt4AndBtrfs) {
    startHost({{m_ext4, "/"}, {m_btrfs, "/"}}, {{m_ext4, "/excluded"}, {m_btrfs, "/excluded"}});
    for (const std::string& volume : {m_ext4, m_btrfs}) {
        std::filesystem::create_directories(volume + "/d1");
        std::filesystem::create_directories(volume + "/d2");
        std::filesystem::create_directories(volume + "/excluded");
        makeFile(volume + "/d1/a", "first");
        std::filesystem::rename(volume + "/d1/a", volume + "/d2/b");
        ASSERT_EQ(::truncate((volume + "/d2/b").c_str(), 2), 0);
        ASSERT_EQ(::link((volume + "/d2/b").c_str(), (volume + "/d1/hard").c_str()), 0);
        std::filesystem::remove(volume + "/d2/b");
        makeFile(volume + "/excluded/x", "not logged");
        makeFile(volume + "/d1/odd|name\nwith%", "escaped");
        // A renamed folder's later entries are found under its new name.
        std::filesystem::create_directories(volume + "/d3");
        makeFile(volume + "/d3/x", "x");
        std::filesystem::rename(volume + "/d3", volume + "/d4");
        makeFile(volume + "/d4/y", "y");
    }
    const std::vector<LogLine> lines = linesUntilMarker(m_btrfs);
    std::string all;
    for (const LogLine& line : lines)
        all += line.volume + " " + line.path + " " + line.operation + "\n";
    SCOPED_TRACE(all);
    for (const std::string& volume : {m_ext4, m_btrfs}) {
        SCOPED_TRACE(volume);
        // In order: the folders, the file and its content, the rename's two names, the
        // truncation. The hard link and the deletion come after the rename; fanotify merges
        // the deletion into the name's earlier event, so it may come before the link.
        int at = find(lines, volume, "/d1", "CREATE");
        ASSERT_GE(at, 0);
        ASSERT_GE(at = find(lines, volume, "/d2", "CREATE", at), 0);
        ASSERT_GE(at = find(lines, volume, "/d1/a", "CREATE", at), 0);
        ASSERT_GE(at = find(lines, volume, "/d1/a", "SECTION_SYNC", at), 0);
        ASSERT_GE(at = find(lines, volume, "/d1/a", "RENAME", at), 0);
        EXPECT_EQ(find(lines, volume, "/d2/b", "CREATE", at), at + 1);
        ASSERT_GE(find(lines, volume, "/d2/b", "SECTION_SYNC", at), 0);
        ASSERT_GE(find(lines, volume, "/d1/hard", "CREATE", at), 0);
        ASSERT_GE(at = find(lines, volume, "/d2/b", "DELETE", at), 0);
        EXPECT_EQ(lines[at].parameters, "00000001");
        EXPECT_TRUE(has(lines, volume, "/d1/odd|name\nwith%", "CREATE"));
        // Names are found when the host reads an event, so x may already show the new name.
        EXPECT_TRUE(has(lines, volume, "/d3/x", "CREATE") || has(lines, volume, "/d4/x", "CREATE"));
        ASSERT_GE(at = find(lines, volume, "/d3", "RENAME"), 0);
        EXPECT_EQ(find(lines, volume, "/d4", "CREATE", at), at + 1);
        EXPECT_GT(find(lines, volume, "/d4/y", "CREATE", at), at);
        EXPECT_FALSE(has(lines, volume, "/excluded/x", "CREATE"));
        EXPECT_FALSE(has(lines, volume, "/excluded/x", "SECTION_SYNC"));
    }
    for (const LogLine& line : lines) {
        // The host's own log and registry writes on the watched file system are never logged.
        EXPECT_EQ(line.path.find("/root/"), std::string::npos) << line.path;
        EXPECT_NE(line.operation, "");
    }
    // A marker written in a later round than the one whose line came may still have events on
    // their way: with nothing else written, rotate until a rotation finds nothing since the one
    // before (a host that logged its own writes never would).
    std::pair<std::uint32_t, std::uint32_t> status = m_client->status();
    for (int round = 0; round < 250 && status.first == 0 && status.second != kNothingSinceRotation;
         ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        m_currentLog = m_logs + "/log." + std::to_string(++m_rotations);
        ASSERT_EQ(m_client->rotate(m_currentLog), kStatusSuccess);
        status = m_client->status();
    }
    EXPECT_EQ(status, std::make_pair(0u, kNothingSinceRotation));
    EXPECT_EQ(stopHost(SIGTERM), 0);
    // The SHUTDOWN line closes the log.
    const std::vector<LogLine> last = parseLog(testing_support::readWhole(m_currentLog));
    ASSERT_FALSE(last.empty());
    EXPECT_EQ(last.back().volume, "SHUTDOWN");
}

TEST_F(HostOnRealMounts, DISABLED_InNamespaceIncludeRulesAndTheControlSocket) {
    startHost({{m_ext4, "/watched"}}, {{m_ext4, "/watched/skip"}});
    std::filesystem::create_directories(m_ext4 + "/watched/skip");
    std::filesystem::create_directories(m_ext4 + "/other");
    makeFile(m_ext4 + "/watched/in", "x");
    makeFile(m_ext4 + "/watched/skip/out", "x");
    makeFile(m_ext4 + "/other/out", "x");
    makeFile(m_btrfs + "/out", "x");
    const std::vector<LogLine> lines = linesUntilMarker(m_ext4 + "/watched");
    EXPECT_TRUE(has(lines, m_ext4, "/watched/in", "CREATE"));
    for (const LogLine& line : lines) {
        if (line.volume == "STARTUP" || line.volume == "ERROR")
            continue;
        EXPECT_EQ(line.volume, m_ext4);
        EXPECT_EQ(line.path.rfind("/watched", 0), 0u) << line.path;
        EXPECT_EQ(line.path.find("/skip/"), std::string::npos) << line.path;
    }

    // One handle at a time; the version answers; names outside the service's folders are
    // refused.
    ControlClient second(m_socket);
    EXPECT_EQ(second.openStatus(), kStatusDeviceAlreadyAttached);
    std::string version;
    EXPECT_EQ(m_client->call(IOCTL_ZRD_GET_VERSION, "", 8, &version), kStatusSuccess);
    EXPECT_EQ(version, std::string("\0\0\2\0\x14\0\2\0", 8));
    EXPECT_EQ(m_client->rotate(m_ext4 + "/elsewhere.log"), kStatusAccessDenied);
    EXPECT_FALSE(std::filesystem::exists(m_ext4 + "/elsewhere.log"));
    struct stat info {};
    ASSERT_EQ(::stat(m_socket.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    m_client.reset();
    ControlClient third(m_socket);
    EXPECT_EQ(third.openStatus(), kStatusSuccess);
}

TEST_F(HostOnRealMounts, DISABLED_InNamespaceRotationUnderAWriterLosesNoLine) {
    startHost({{m_ext4, "/"}}, {{m_ext4, "/excluded"}});
    std::filesystem::create_directories(m_ext4 + "/many");
    // A fixed number of files in rounds; each rotation comes once the writer is inside its
    // round, and the writer starts a round only after the rotation of the round before, so
    // every rotation meets the writer however fast either side runs. (A writer that went on
    // until rotations had happened filled the small file system's inodes under a slow host;
    // the rotation's new log could then not be made.)
    constexpr int kRounds = 4;
    constexpr int kFilesPerRound = 750;
    std::mutex m;
    std::condition_variable changed;
    int made = 0;
    int rotated = 0;
    bool failed = false;
    std::thread writer([&] {
        for (int i = 0; i < kRounds * kFilesPerRound; ++i) {
            if (i > 0 && i % kFilesPerRound == 0) {
                std::unique_lock lock(m);
                changed.wait(lock, [&] { return rotated >= i / kFilesPerRound; });
            }
            const int fd = ::open((m_ext4 + "/many/f" + std::to_string(i)).c_str(),
                                  O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            std::lock_guard lock(m);
            failed = failed || fd < 0 || ::close(fd) != 0;
            made = i + 1;
            changed.notify_all();
        }
    });
    std::vector<LogLine> lines;
    for (int round = 1; round < kRounds; ++round) {
        {
            std::unique_lock lock(m);
            changed.wait(lock, [&] { return made > (round - 1) * kFilesPerRound; });
        }
        const std::string next = m_logs + "/log." + std::to_string(++m_rotations);
        const std::uint32_t status = m_client->rotate(next);
        {
            std::lock_guard lock(m);
            rotated = round;
            changed.notify_all();
        }
        if (status != kStatusSuccess) {
            ADD_FAILURE() << "rotation " << round << " answered " << std::hex << status;
            break;
        }
        const std::string previous =
            m_currentLog.empty() ? m_logs + "/filter_raw.log" : m_currentLog;
        m_currentLog = next;
        for (LogLine& line : parseLog(testing_support::readWhole(previous)))
            lines.push_back(std::move(line));
    }
    {
        std::lock_guard lock(m);
        rotated = kRounds;
        changed.notify_all();
    }
    writer.join();
    ASSERT_FALSE(failed);
    for (LogLine& line : linesUntilMarker(m_ext4))
        lines.push_back(std::move(line));
    std::set<std::string> created;
    for (const LogLine& line : lines) {
        if (line.operation == "CREATE")
            created.insert(line.path);
    }
    for (int i = 0; i < kRounds * kFilesPerRound; ++i)
        EXPECT_TRUE(created.count("/many/f" + std::to_string(i))) << i;
    EXPECT_EQ(m_client->status().first, 0u);
}

TEST_F(HostOnRealMounts, DISABLED_InNamespaceAnOverflowSetsTheLostChangesError) {
    startHost({{m_ext4, "/"}}, {{m_ext4, "/excluded"}});
    std::filesystem::create_directories(m_ext4 + "/flood/before");
    // The host has found the folder's path (a marker's line names it).
    linesUntilMarker(m_ext4 + "/flood/before");
    // A host that reads nothing while the queue (16384 events) fills up; the folder's rename
    // comes after the overflow, and no event tells it.
    ASSERT_EQ(::kill(m_host.pid, SIGSTOP), 0);
    for (int i = 0; i < 20000; ++i) {
        const int fd = ::open((m_ext4 + "/flood/f" + std::to_string(i)).c_str(),
                              O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    std::filesystem::rename(m_ext4 + "/flood/before", m_ext4 + "/flood/after");
    ASSERT_EQ(::kill(m_host.pid, SIGCONT), 0);
    // The error comes once the host has read its way to the overflow; reading it clears it.
    std::pair<std::uint32_t, std::uint32_t> status;
    do
        status = m_client->status();
    while (status.first == 0);
    EXPECT_EQ(status, std::make_pair(std::uint32_t{ZRD_ERROR_LOST_CHANGES}, kStatusLostChanges));
    EXPECT_EQ(m_client->status().first, 0u);
    // The log says so too, for a rotation that comes before the service asks.
    makeFile(m_ext4 + "/flood/after/new", "x");
    const std::vector<LogLine> lines = linesUntilMarker(m_ext4 + "/flood/after");
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const LogLine& line) {
        return line.volume == "ERROR" && line.operation == "00000007";
    }));
    // The folders' paths found before the overflow are not trusted after it.
    EXPECT_TRUE(has(lines, m_ext4, "/flood/after/new", "CREATE"));
    EXPECT_FALSE(has(lines, m_ext4, "/flood/before/new", "CREATE"));
}

// A file system the host cannot mark, for whatever reason (here its one mount is a file, which
// the mark cannot open as a folder), is listed for the service for as long as it lasts: the
// error tells it once, the list every job after.
TEST_F(HostOnRealMounts, DISABLED_InNamespaceAFileSystemItCannotMarkIsListed) {
    const std::string image = (m_dir.path() / "lone.img").string();
    const std::string lone = (m_dir.path() / "lone").string();
    const std::string target = (m_dir.path() / "target").string();
    testing_support::runCommand("truncate -s 32M " + image + " && mkfs.ext4 -q " + image +
                                " && mkdir -p " + lone + " && mount -o loop " + image + " " + lone +
                                " && touch " + lone + "/f " + target + " && mount --bind " + lone +
                                "/f " + target + " && umount " + lone);
    m_mounts.push_back(target);
    struct stat unmarkable {};
    struct stat marked {};
    ASSERT_EQ(::stat(target.c_str(), &unmarkable), 0);
    ASSERT_EQ(::stat(m_ext4.c_str(), &marked), 0);
    const platform::DeviceNumbers unmarkableDevice{major(unmarkable.st_dev),
                                                   minor(unmarkable.st_dev)};
    const platform::DeviceNumbers markedDevice{major(marked.st_dev), minor(marked.st_dev)};
    startHost({{m_ext4, "/"}}, {}, {m_ext4, target});
    EXPECT_EQ(m_client->status().first, std::uint32_t{ZRD_ERROR_MOUNT_FILTER});
    EXPECT_EQ(m_client->status().first, 0u);  // read once
    const std::vector<platform::DeviceNumbers> listed = platform::readMonitorUnmarked();
    EXPECT_NE(std::find(listed.begin(), listed.end(), unmarkableDevice), listed.end());
    EXPECT_EQ(std::find(listed.begin(), listed.end(), markedDevice), listed.end());
}

TEST_F(HostOnRealMounts, DISABLED_InNamespaceEntriesMovedOutOfAFolderGoneSince) {
    startHost({{m_ext4, "/"}}, {{m_ext4, "/excluded"}});
    std::filesystem::create_directories(m_ext4 + "/out");
    struct Case {
        const char* entry;
        bool folder;
    };
    // A file is made at its new place; a folder brings entries no event names: the rescan.
    for (const Case& c : {Case{"file", false}, Case{"folder", true}}) {
        SCOPED_TRACE(c.entry);
        const std::string temporary = m_ext4 + "/tmp-" + c.entry;
        const std::string moved = temporary + "/" + c.entry;
        // The host reads the rename only once the temporary folder is gone.
        ASSERT_EQ(::kill(m_host.pid, SIGSTOP), 0);
        std::filesystem::create_directories(temporary);
        if (c.folder) {
            std::filesystem::create_directories(moved);
            makeFile(moved + "/inside", "x");
        } else {
            makeFile(moved, "x");
        }
        std::filesystem::rename(moved, m_ext4 + "/out/" + c.entry);
        std::filesystem::remove(temporary);
        ASSERT_EQ(::kill(m_host.pid, SIGCONT), 0);
        const std::vector<LogLine> lines = linesUntilMarker(m_ext4);
        if (c.folder) {
            EXPECT_EQ(m_client->status().first, std::uint32_t{ZRD_ERROR_NAME_UNAVAILABLE});
        } else {
            EXPECT_TRUE(has(lines, m_ext4, std::string("/out/") + c.entry, "CREATE"));
            EXPECT_EQ(m_client->status().first, 0u);
        }
    }
}

TEST_F(HostOnRealMounts, DISABLED_InNamespaceFoldersRemovedWhileTheirNumbersAreReusedAreGone) {
    startHost({{m_ext4, "/"}}, {{m_ext4, "/excluded"}});
    // A tool's scratch folders, made and removed over and over: ext4 gives each new folder and
    // file the number the last one freed, so the host often asks for a removed folder while its
    // number is being given out again. Such a folder is gone, not a name lost.
    const std::string scratch = m_ext4 + "/scratch";
    for (int round = 0; round < 3000; ++round) {
        ASSERT_EQ(::mkdir(scratch.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((scratch + "/inner").c_str(), 0755), 0);
        makeFile(scratch + "/inner/file", "x");
        ASSERT_EQ(::unlink((scratch + "/inner/file").c_str()), 0);
        ASSERT_EQ(::rmdir((scratch + "/inner").c_str()), 0);
        ASSERT_EQ(::rmdir(scratch.c_str()), 0);
    }
    const std::vector<LogLine> lines = linesUntilMarker(m_ext4);
    EXPECT_TRUE(has(lines, m_ext4, "/scratch", "DELETE"));
    EXPECT_EQ(m_client->status().first, 0u);
}

TEST_F(HostOnRealMounts, DISABLED_InNamespaceRenamesBesideAMountOfAFolder) {
    // The file system is watched through a mount of one of its folders; its other folders
    // change too, seen through the whole mount.
    std::filesystem::create_directories(m_ext4 + "/shown");
    std::filesystem::create_directories(m_ext4 + "/hidden/a");
    std::filesystem::create_directories(m_ext4 + "/hidden/b");
    const std::string folderMount = (m_dir.path() / "folder").string();
    testing_support::runCommand("mkdir -p " + folderMount + " && mount --bind " + m_ext4 +
                                "/shown " + folderMount);
    m_mounts.push_back(folderMount);
    startHost({{folderMount, "/"}}, {{folderMount, "/excluded"}}, {folderMount});
    struct Case {
        const char* what;
        bool folder;
        const char* to;      // below the file system's root
        const char* logged;  // the CREATE expected in the folder's mount, or ""
        std::uint32_t error;
    };
    const Case cases[] = {
        {"a file moved where the mount does not show", false, "/hidden/b/f1", "", 0},
        {"a folder moved where the mount does not show", true, "/hidden/b/d1", "", 0},
        {"a file moved into view", false, "/shown/f2", "/f2", 0},
        // Its entries were never named under the mount: the rescan finds them.
        {"a folder moved into view", true, "/shown/d2", "", ZRD_ERROR_NAME_UNAVAILABLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string from = m_ext4 + "/hidden/a/entry";
        if (c.folder) {
            std::filesystem::create_directories(from);
            makeFile(from + "/inside", "x");
        } else {
            makeFile(from, "x");
        }
        std::filesystem::rename(from, m_ext4 + c.to);
        const std::vector<LogLine> lines = linesUntilMarker(folderMount);
        if (*c.logged != '\0') {
            EXPECT_TRUE(has(lines, folderMount, c.logged, "CREATE"));
        }
        for (const LogLine& line : lines)
            EXPECT_EQ(line.path.find("/hidden"), std::string::npos) << line.path;
        EXPECT_EQ(m_client->status().first, c.error);
    }
}

// A file renamed from a folder the host names into one whose path it cannot have (longer than a
// path may be): no logged path says where it went, so the service must rescan.
TEST_F(HostOnRealMounts, DISABLED_InNamespaceARenameIntoAFolderWithoutAPathNeedsTheRescan) {
    std::filesystem::create_directories(m_ext4 + "/from");
    int deep = ::open(m_ext4.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(deep, 0);
    const std::string level(200, 'd');
    for (int i = 0; i < 24; ++i) {
        ASSERT_EQ(::mkdirat(deep, level.c_str(), 0755), 0);
        const int below = ::openat(deep, level.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(deep);
        deep = below;
        ASSERT_GE(deep, 0);
    }
    // Made before the host watches: only the rename is its news.
    startHost({{m_ext4, "/"}}, {{m_ext4, "/excluded"}});
    makeFile(m_ext4 + "/from/f", "x");
    linesUntilMarker(m_ext4);
    ASSERT_EQ(m_client->status().first, 0u);
    const int from = ::open((m_ext4 + "/from").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(from, 0);
    EXPECT_EQ(::renameat(from, "f", deep, "f"), 0);
    ::close(from);
    ::close(deep);
    linesUntilMarker(m_ext4);
    EXPECT_EQ(m_client->status().first, std::uint32_t{ZRD_ERROR_NAME_UNAVAILABLE});
}

TEST_F(HostOnRealMounts, DISABLED_InNamespaceAKilledHostLeavesWholeLines) {
    startHost({{m_ext4, "/"}}, {{m_ext4, "/excluded"}});
    std::filesystem::create_directories(m_ext4 + "/busy");
    // The writer runs until the host is killed, yet never past kMaxWrites: its lines go to the
    // log on the small file system that also holds the host's registry, and an unbounded writer
    // under a slow host filled it, so a rotation could not record its new log's name.
    constexpr int kMaxWrites = 20000;
    std::atomic<bool> stop{false};
    std::atomic<int> made{0};
    std::thread writer([&] {
        for (int i = 0; i < kMaxWrites && !stop.load(); ++i) {
            makeFile(m_ext4 + "/busy/f" + std::to_string(i % 5000), "data");
            made.store(i + 1);
        }
    });
    // Joined however the test leaves, a failed assertion included.
    const std::unique_ptr<std::thread, void (*)(std::thread*)> joined(&writer, [](std::thread* t) {
        if (t->joinable())
            t->join();
    });
    struct StopOnExit {
        std::atomic<bool>& stop;
        ~StopOnExit() { stop.store(true); }
    } stopOnExit{stop};
    // Lines are being written while the host dies: rotations force passes under the writer.
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(m_client->rotate(m_logs + "/log." + std::to_string(++m_rotations)),
                  kStatusSuccess);
    // The kill meets the writer at work, unless it already made all its files.
    for (const int before = made.load(); made.load() == before && made.load() < kMaxWrites;)
        std::this_thread::yield();
    const int status = stopHost(SIGKILL);
    stop.store(true);
    writer.join();
    EXPECT_TRUE(WIFSIGNALED(status));
    std::string tail;
    const std::vector<LogLine> lines =
        parseLog(testing_support::readWhole(m_logs + "/log." + std::to_string(m_rotations)), &tail);
    for (const LogLine& line : lines) {
        if (line.volume == "STARTUP")
            continue;
        EXPECT_EQ(line.volume, m_ext4);
        EXPECT_EQ(line.path.rfind("/busy", 0), 0u) << line.path;
        EXPECT_TRUE(line.operation == "CREATE" || line.operation == "SECTION_SYNC" ||
                    line.operation == "RENAME")
            << line.operation;
    }
    // A line cut by the kill has no LF: the parser ignores or rejects it, it never reads as a
    // different change.
    EXPECT_EQ(tail.find('\n'), std::string::npos);
}

TEST_F(HostOnRealMounts, DISABLED_InNamespaceAFileSystemMountedLaterIsWatchedFromItsMount) {
    const std::string late = (m_dir.path() / "late").string();
    std::filesystem::create_directories(late);
    writeRules(m_include, {{late, "/"}});
    writeRules(m_exclude, {{late, "/excluded"}});
    testing_support::runCommand(std::string(ZRDFILTERD_PATH) + " --register");
    m_host = testing_support::spawnAnnouncing({ZRDFILTERD_PATH, "--only", late},
                                              m_dir.path() / "host.log", "zrdfilterd");
    m_client = std::make_unique<ControlClient>(m_host.firstLine.substr(6));
    ASSERT_EQ(m_client->openStatus(), kStatusSuccess);
    testing_support::runCommand("truncate -s 32M " + late + ".img && mkfs.ext4 -q " + late +
                                ".img && mount -o loop " + late + ".img " + late);
    m_mounts.push_back(late);
    // Changes before the host has seen the mount are not seen; each marker asks again.
    linesUntilMarker(late);
    makeFile(late + "/after", "x");
    const std::vector<LogLine> lines = linesUntilMarker(late);
    EXPECT_TRUE(has(lines, late, "/after", "CREATE"));
    EXPECT_EQ(m_client->status().first, 0u);
}

TEST(UnitFile, PassesSystemdVerification) {
    const bool present = std::system("command -v systemd-analyze >/dev/null 2>&1") == 0;
    SKIP_WITHOUT_PEER(present, "systemd-analyze is not installed");
    testing_support::TempDir dir;
    // The unit names its program where the package installs it; verify against this build's.
    std::string unit = testing_support::readWhole(ZRDFILTERD_UNIT_PATH);
    const std::string installed = "/usr/lib/brelloc/zrdfilterd";
    for (std::size_t at; (at = unit.find(installed)) != std::string::npos;)
        unit.replace(at, installed.size(), ZRDFILTERD_PATH);
    EXPECT_NE(unit.find("Before=brelloc-backup.service"), std::string::npos);
    testing_support::writeWhole(dir.path() / "zrdfilterd.service", unit);
    const std::string command = "systemd-analyze verify --man=no '" +
                                (dir.path() / "zrdfilterd.service").string() + "' > '" +
                                (dir.path() / "out.txt").string() + "' 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0)
        << testing_support::readWhole(dir.path() / "out.txt");
}

TEST(RealEvents, Run) {
    const bool root = geteuid() == 0;
    const bool tools =
        std::system("command -v unshare mkfs.ext4 mkfs.btrfs losetup >/dev/null") == 0;
    SKIP_WITHOUT_PEER(root && tools,
                      "real events need root and unshare, mkfs.ext4, mkfs.btrfs and losetup");
    testing_support::TempDir dir;
    const std::string log = (dir.path() / "child.log").string();
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    // A process namespace of its own ends the host with the child, and the child's folders
    // (the loop images) lie inside this test's: a failed run, even one that aborts, leaves
    // neither a host nor an image behind.
    const std::string command =
        "TMPDIR='" + dir.path().string() + "' " + kInsideNamespace +
        "=1 unshare -m --propagation private --pid --fork --mount-proc " + self +
        " --gtest_also_run_disabled_tests --gtest_filter='*InNamespace*' > " + log + " 2>&1";
    const int status = std::system(command.c_str());
    const std::string output = testing_support::readWhole(log);
    ASSERT_TRUE(testing_support::childTestsPassed(status)) << output;
    EXPECT_NE(output.find("[  PASSED  ] 11 tests"), std::string::npos) << output;
}

}  // namespace
}  // namespace zrdfilter
