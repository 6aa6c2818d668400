#include "service/localbackup/local_backup_store.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <wx/init.h>

#include "platform/acl.h"
#include "platform/admingroup.h"
#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/targetfolder.h"
#include "service/helpers/filesystem.h"
#include "service/localbackup/local_backup_archive.h"
#include "service/localbackup/local_backup_paths.h"
#include "service/localbackup/local_backup_read_ahead.h"
#include "service/localbackup/local_destination.h"
#include "testing/support/testing.h"

namespace fs = std::filesystem;
using testing_support::readWhole;

namespace {

wxString W(const fs::path& p) {
    return wxString::FromUTF8(p.string());
}

void Write(const fs::path& p, const std::string& text, std::int64_t mtime = 0) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    if (mtime != 0) {
        const timespec times[2] = {{mtime, 0}, {mtime, 0}};
        ::utimensat(AT_FDCWD, p.c_str(), times, 0);
    }
}

TEST(LocalBackupPaths, StorePathsMapBothWays) {
    struct Case {
        const char* path;
        const char* stored;
    } cases[] = {
        {"/home/a/f.txt", "home/a/f.txt"},
        {"//srv/share/d/f.txt", "NTLM/srv/share/d/f.txt"},
        // Local folders named like the shares' tree never meet it.
        {"/NTLM/x", "_NTLM/x"},
        {"/_NTLM/x", "__NTLM/x"},
        {"/NTLMx/y", "NTLMx/y"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(localbackup::MapToStorePath(c.path), c.stored) << c.path;
        EXPECT_EQ(localbackup::StorePathToOriginalPath(c.stored), c.path) << c.stored;
    }
    for (const char* bad : {"relative/x", "/a/../b", "/a//b", "//srv", ""}) {
        EXPECT_EQ(localbackup::MapToStorePath(bad), "") << bad;
    }
    EXPECT_EQ(localbackup::BuildStorePath("/media/usb/", "Backups", "PC1"),
              "/media/usb/Backups/PC1");
    EXPECT_EQ(localbackup::BuildStorePath("//srv/share", "Backups", "PC1"),
              "//srv/share/Backups/PC1");
    EXPECT_EQ(localbackup::BuildStorePath("", "Backups", "PC1"), "");
    EXPECT_EQ(localbackup::ArchiveRootFor("/media/usb/Backups/PC1"),
              "/media/usb/Backups/PC1-history");
}

TEST(LocalBackupArchiveNames, VersionNamesAreTakenApartExactly) {
    struct Case {
        const char* name;
        bool version;
        const char* unversioned;
        int suffix;
    } cases[] = {
        {"report_20110302140509.doc", true, "report.doc", 0},
        {"Makefile_20110302140509", true, "Makefile", 0},
        {"a(1).*?_20110302140509-3.txt", true, "a(1).*?.txt", 3},
        {"report_2011030214050.doc", false, "", 0},
        {"report.doc", false, "", 0},
        {"x_2011030214050a.doc", false, "", 0},
    };
    for (const Case& c : cases) {
        std::string unversioned;
        std::string stamp;
        int suffix = -1;
        EXPECT_EQ(LocalBackupArchive::ParseVersionName(c.name, &unversioned, &stamp, &suffix),
                  c.version)
            << c.name;
        if (c.version) {
            EXPECT_EQ(unversioned, c.unversioned) << c.name;
            EXPECT_EQ(suffix, c.suffix) << c.name;
        }
    }
}

class LocalBackupStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        disk = dir / "disk";
        source = dir / "source";
        fs::create_directories(disk);
        fs::create_directories(source);
        MakeStore();
    }
    void MakeStore(LocalBackupArchive::Limits limits = {}) {
        store = std::make_unique<LocalBackupStore>(
            localbackup::StoreLocationFor(W(disk), "Backups", "pc1"), wxString(), details, true,
            limits);
        ASSERT_TRUE(store->Attach());
    }
    fs::path Stored(const fs::path& p) const {
        return disk / "Backups/pc1" / localbackup::MapToStorePath(W(p));
    }
    fs::path ArchiveFolder(const fs::path& p) const {
        return (disk / "Backups/pc1-history" / localbackup::MapToStorePath(W(p))).parent_path();
    }
    // Whether one pass of the disk's file system makes its files durable.
    bool PassesWhole() const {
        platform::FileSystemFacts facts;
        const int probe = ::open(disk.c_str(), O_RDONLY | O_DIRECTORY);
        const bool whole = platform::fileSystemOf(probe, &facts) && facts.flushesWhole;
        ::close(probe);
        return whole;
    }
    // Writes `text` to `file` and copies it, the copy held for a pass.
    void Hold(const fs::path& file, const std::string& text, std::int64_t time) {
        Write(file, text, time);
        std::uint64_t size = 0;
        bool unchanged = false;
        bool held = false;
        EXPECT_TRUE(store->StoreFile(W(file), W(file), size, unchanged, nullptr, nullptr, &held));
        EXPECT_TRUE(held) << file;
    }
    bool Store(const fs::path& p, bool* unchanged = nullptr) {
        std::uint64_t size = 0;
        bool same = false;
        const bool ok = store->StoreFile(W(p), W(p), size, same, nullptr);
        if (unchanged)
            *unchanged = same;
        return ok;
    }

    // A source below `roots` and what copying it does: copied or refused with `error`.
    struct Copy {
        std::string name;
        bool copied;
        platform::DWORD error;
    };
    // Each source is read by a reader ahead and stored through the opener of `roots`, in
    // order: both copy it, or both refuse it with its error (the reader needs the toolkit).
    void CopyThroughRoots(const LocalBackupRoots& roots, const std::vector<Copy>& copies) {
        LocalBackupReadAhead reader(4, 1000, 2000, roots);
        ASSERT_TRUE(reader.Start());
        std::vector<std::string> paths;
        for (const Copy& copy : copies)
            paths.push_back((source / copy.name).string());
        reader.Post(paths);
        platform::UserFileOpener opener = LocalBackupOpener(roots);
        for (const Copy& copy : copies) {
            const std::unique_ptr<LocalBackupSource> ahead = reader.Take();
            ASSERT_TRUE(ahead) << copy.name;
            EXPECT_EQ(ahead->valid(), copy.copied) << copy.name;
            if (!copy.copied) {
                EXPECT_EQ(ahead->error(), copy.error) << copy.name;
            }
            std::uint64_t size = 0;
            bool unchanged = false;
            const wxString path = W(source / copy.name);
            EXPECT_EQ(store->StoreFile(path, path, size, unchanged, nullptr, &opener), copy.copied)
                << copy.name;
            if (!copy.copied) {
                EXPECT_EQ(platform::GetLastError(), copy.error) << copy.name;
            }
            EXPECT_EQ(fs::exists(fs::symlink_status(Stored(source / copy.name))), copy.copied)
                << copy.name;
        }
    }

    testing_support::TempDir dir;
    fs::path disk, source;
    HistoryDetailsMap details;
    std::unique_ptr<LocalBackupStore> store;
};

TEST_F(LocalBackupStoreTest, AFileIsStoredWithItsModeAndTimesAndOlderVersionsGoToTheArchive) {
    const fs::path file = source / "docs/report.doc";
    Write(file, "first", 1'500'000'000);
    ::chmod(file.c_str(), 0640);
    ASSERT_TRUE(Store(file));
    EXPECT_EQ(readWhole(Stored(file)), "first");
    struct stat st {};
    ASSERT_EQ(::stat(Stored(file).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtime, 1'500'000'000);
    EXPECT_EQ(st.st_uid, ::geteuid());
    // Only the store's own files: no part file left beside the copy.
    EXPECT_EQ(testing_support::folderEntries(Stored(file).parent_path()),
              std::vector<std::string>{"report.doc"});
    EXPECT_EQ(store->FileCount(), 1u);
    EXPECT_EQ(store->UsedBytes(), 5u);

    bool unchanged = false;
    ASSERT_TRUE(Store(file, &unchanged));
    EXPECT_TRUE(unchanged);

    Write(file, "second!", 1'500'000'100);
    ASSERT_TRUE(Store(file, &unchanged));
    EXPECT_FALSE(unchanged);
    EXPECT_EQ(readWhole(Stored(file)), "second!");
    EXPECT_EQ(store->FileCount(), 1u);
    EXPECT_EQ(store->UsedBytes(), 7u);
    const std::vector<std::string> versions = testing_support::folderEntries(ArchiveFolder(file));
    ASSERT_EQ(versions.size(), 1u);
    EXPECT_EQ(versions[0].substr(0, 7), "report_");
    EXPECT_EQ(readWhole(ArchiveFolder(file) / versions[0]), "first");
    EXPECT_EQ(details.at(PathString(W(file))).flags, kDetailArchived);

    // A deleted file's copy goes to the archive too, and its emptied folders go.
    ASSERT_TRUE(store->DeleteFile(W(file)));
    EXPECT_FALSE(fs::exists(Stored(file)));
    EXPECT_FALSE(fs::exists(Stored(file).parent_path()));
    EXPECT_TRUE(fs::exists(disk / "Backups/pc1"));
    EXPECT_EQ(testing_support::folderEntries(ArchiveFolder(file)).size(), 2u);
    EXPECT_EQ(store->FileCount(), 0u);
    EXPECT_EQ(store->UsedBytes(), 0u);
}

// The store's folders and those made inside them are root's and the administrators' group's,
// 0750, a store made by an earlier version (0700, root's group) included, once attached again;
// a folder another user made is left as it is; the copies keep their sources' modes.
// A file system without compression still gets the archive folder, and says why it failed.
TEST_F(LocalBackupStoreTest, TheArchiveIsMadeWhereTheFileSystemCannotCompress) {
    platform::injectFault("DeviceIoControl", platform::ERROR_NOT_SUPPORTED);
    EXPECT_FALSE(store->CompressFolders());
    platform::clearInjectedFaults();
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_NOT_SUPPORTED);
    EXPECT_TRUE(fs::is_directory(disk / "Backups/pc1-history"));
}

TEST_F(LocalBackupStoreTest, TheStoresFoldersAreTheAdministratorsGroups) {
    gid_t admins = 0;
    if (!platform::adminGroupId(&admins))
        admins = 0;
    const bool owners = localbackup::LocalDestination::Open(disk.string(), false)->KeepsOwners();
    const auto expectShared = [&](const fs::path& folder, bool shared) {
        struct stat st {};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
        if (shared) {
            EXPECT_EQ(st.st_mode & 07777, 0750u) << folder;
            if (owners && ::geteuid() == 0) {
                EXPECT_EQ(st.st_gid, admins) << folder;
            }
        } else {
            EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
            EXPECT_EQ(st.st_uid, 65534u) << folder;
        }
    };
    const fs::path file = source / "docs/report.doc";
    Write(file, "first", 1'500'000'000);
    ::chmod(file.c_str(), 0640);
    ASSERT_TRUE(Store(file));
    Write(file, "second", 1'500'000'100);
    ASSERT_TRUE(Store(file));
    for (const fs::path& folder :
         {disk / "Backups", disk / "Backups/pc1", Stored(file).parent_path(),
          disk / "Backups/pc1-history", ArchiveFolder(file)})
        expectShared(folder, true);
    struct stat st {};
    ASSERT_EQ(::stat(Stored(file).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "the copy keeps its source's mode";
    if (owners && ::geteuid() == 0) {
        // A member of the group may enter the store; another user may not.
        // From the disk's folder down (the test's own folders above it are root's alone).
        const int at = ::open(disk.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(at, 0);
        const std::string below = fs::relative(Stored(file).parent_path(), disk).string();
        const auto mayEnter = [&](gid_t group) {
            const pid_t child = ::fork();
            if (child == 0) {
                const gid_t groups[] = {group};
                const bool entered = ::setgroups(1, groups) == 0 &&
                                     ::setresgid(65534, 65534, 65534) == 0 &&
                                     ::setresuid(65534, 65534, 65534) == 0 &&
                                     ::faccessat(at, below.c_str(), R_OK | X_OK, AT_EACCESS) == 0;
                ::_exit(entered ? 0 : 1);
            }
            int status = 0;
            return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
                   WEXITSTATUS(status) == 0;
        };
        EXPECT_TRUE(mayEnter(admins)) << "a member of the administrators' group";
        EXPECT_FALSE(mayEnter(65534)) << "a user outside it";
        ::close(at);
    }

    // An earlier version's store, and a folder another user put on the way of a third.
    store.reset();
    const struct {
        const char* folder;
        uid_t owner;
    } before[] = {{"Earlier/pc1", 0}, {"Earlier/pc1-history", 0}, {"Planted", 65534}};
    for (const auto& b : before) {
        fs::create_directories(disk / b.folder);
        ASSERT_EQ(::chmod((disk / b.folder).c_str(), 0700), 0);
        ASSERT_EQ(::chown((disk / b.folder).c_str(), b.owner, 0), 0);
    }
    ASSERT_EQ(::chmod((disk / "Earlier").c_str(), 0700), 0);
    for (const char* directory : {"Earlier", "Planted"}) {
        LocalBackupStore again(localbackup::StoreLocationFor(W(disk), directory, "pc1"), wxString(),
                               details, true, {});
        ASSERT_TRUE(again.Attach()) << directory;
        std::uint64_t size = 0;
        bool unchanged = false;
        for (const char* text : {"x", "xy"}) {
            Write(source / "x", text, 1'500'000'000 + static_cast<int>(std::strlen(text)));
            ASSERT_TRUE(
                again.StoreFile(W(source / "x"), W(source / "x"), size, unchanged, nullptr));
        }
    }
    for (const char* folder : {"Earlier", "Earlier/pc1", "Earlier/pc1-history"})
        expectShared(disk / folder, true);
    expectShared(disk / "Planted", false);
    expectShared(disk / "Planted/pc1", true);
}

// Versions archived within one second never replace one another; the oldest beyond the kept
// number goes, recorded as deleted.
TEST_F(LocalBackupStoreTest, SameSecondVersionsAreAllKeptUpToTheLimit) {
    LocalBackupArchive::Limits limits;
    limits.versionsToKeep = 3;
    MakeStore(limits);
    const fs::path file = source / "a.txt";
    for (int i = 0; i < 5; ++i) {
        Write(file, "v" + std::to_string(i), 1'600'000'000 + i);
        ASSERT_TRUE(Store(file)) << i;
    }
    std::vector<std::string> kept = testing_support::folderEntries(ArchiveFolder(file));
    ASSERT_EQ(kept.size(), 3u) << testing::PrintToString(kept);
    std::set<std::string> contents;
    for (const std::string& name : kept)
        contents.insert(readWhole(ArchiveFolder(file) / name));
    // v0..v3 were archived; the oldest, v0, went.
    EXPECT_EQ(contents, (std::set<std::string>{"v1", "v2", "v3"}));
    int deleted = 0;
    for (const auto& [path, entry] : details)
        deleted += (entry.flags & kDetailVersionDeleted) ? 1 : 0;
    EXPECT_EQ(deleted, 1);
}

// Names full of pattern characters find exactly their own versions.
TEST_F(LocalBackupStoreTest, VersionsOfLookAlikeNamesStaySeparate) {
    LocalBackupArchive::Limits limits;
    limits.versionsToKeep = 1;
    MakeStore(limits);
    const fs::path odd = source / "a(1).*?.txt";
    const fs::path plain = source / "a(1)x.txt";
    for (int i = 0; i < 2; ++i) {
        Write(odd, "odd" + std::to_string(i), 1'600'000'000 + i);
        Write(plain, "plain" + std::to_string(i), 1'600'000'000 + i);
        ASSERT_TRUE(Store(odd));
        ASSERT_TRUE(Store(plain));
    }
    // One version each; neither took the other's.
    std::set<std::string> contents;
    for (const std::string& name : testing_support::folderEntries(ArchiveFolder(odd)))
        contents.insert(readWhole(ArchiveFolder(odd) / name));
    EXPECT_EQ(contents, (std::set<std::string>{"odd0", "plain0"}));
}

// A copy the archive will not take stays until its successor replaces it whole.
TEST_F(LocalBackupStoreTest, AFileTooLargeToArchiveIsReplacedNotLost) {
    LocalBackupArchive::Limits limits;
    limits.maxFileSize = 3;
    MakeStore(limits);
    const fs::path file = source / "big.bin";
    Write(file, "old bytes", 1'600'000'000);
    ASSERT_TRUE(Store(file));
    // The new version cannot be read: the old copy stays.
    Write(file, "new bytes", 1'600'000'001);
    ::chmod(file.c_str(), 0);
    if (::access(file.c_str(), R_OK) != 0) {
        EXPECT_FALSE(Store(file));
        EXPECT_EQ(readWhole(Stored(file)), "old bytes");
    }
    ::chmod(file.c_str(), 0644);
    ASSERT_TRUE(Store(file));
    EXPECT_EQ(readWhole(Stored(file)), "new bytes");
    EXPECT_FALSE(fs::exists(ArchiveFolder(file)) &&
                 !testing_support::folderEntries(ArchiveFolder(file)).empty());
    EXPECT_EQ(details.at(PathString(W(file))).flags, kDetailNotArchived);
}

TEST_F(LocalBackupStoreTest, AVanishedSourceLeavesNothingBehind) {
    const fs::path file = source / "gone.txt";
    std::uint64_t size = 0;
    bool unchanged = false;
    EXPECT_FALSE(store->StoreFile(W(file), W(file), size, unchanged, nullptr));
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(fs::exists(disk / "Backups/pc1/" / localbackup::MapToStorePath(W(source))));
    // A link in the source's place is not followed.
    Write(dir / "secret", "no");
    fs::create_symlink(dir / "secret", file);
    EXPECT_FALSE(store->StoreFile(W(file), W(file), size, unchanged, nullptr));
    EXPECT_FALSE(fs::exists(Stored(file)));
}

// A copy takes its place only once its data is on the disk: one that cannot be flushed fails
// and leaves the stored copy as it was, or none, never a copy that a power cut may empty.
TEST_F(LocalBackupStoreTest, ACopyNotMadeDurableNeverTakesItsPlace) {
    Write(source / "kept", "first", 1500000000);
    ASSERT_TRUE(Store(source / "kept"));
    Write(source / "kept", "second", 1600000000);
    Write(source / "new", "new", 1600000000);
    for (const char* name : {"kept", "new"}) {
        platform::injectFault("FlushFileBuffers", platform::ERROR_WRITE_PROTECT);
        EXPECT_FALSE(Store(source / name)) << name;
        platform::clearInjectedFaults();
        EXPECT_EQ(platform::GetLastError(), platform::ERROR_WRITE_PROTECT) << name;
    }
    EXPECT_EQ(readWhole(Stored(source / "kept")), "first");
    EXPECT_FALSE(fs::exists(Stored(source / "new")));
    EXPECT_EQ(testing_support::folderEntries(Stored(source / "kept").parent_path()).size(), 1u)
        << "no part file is left";
    ASSERT_TRUE(Store(source / "kept"));
    EXPECT_EQ(readWhole(Stored(source / "kept")), "second");
}

// Held copies take their places together, once their data is on the disk: one pass of the
// file system for all, through the first copy, the only one held open; the others wait closed.
// When the pass fails the first's own flush tells whether it failed, and the others fail with
// the pass (their own flushes could no longer tell): each failed copy keeps the stored copy as
// it was (or none) and no longer counts.
TEST_F(LocalBackupStoreTest, HeldCopiesTakeTheirPlacesTogetherOnceDurable) {
    ASSERT_TRUE(PassesWhole());
    Write(source / "kept", "first", 1500000000);
    ASSERT_TRUE(Store(source / "kept"));
    const auto hold = [&](const fs::path& file, const std::string& text, std::int64_t time) {
        Hold(file, text, time);
    };
    struct Round {
        const char* texts[2];  // written to "kept" and "added"
        unsigned faults;       // failed flushes: the pass, then the first copy's own
        std::vector<platform::DWORD> errors;
        const char* kept;
        const char* added;
    };
    constexpr platform::DWORD kFailed = platform::ERROR_WRITE_PROTECT;
    const Round rounds[] = {
        {{"second", "added"}, 0, {0, 0}, "second", "added"},
        {{"third", "added again"}, 2, {kFailed, kFailed}, "second", "added"},
        {{"fourth", "added once more"}, 1, {0, kFailed}, "fourth", "added"},
        {{"fifth", "added at last"}, 0, {0, 0}, "fifth", "added at last"},
    };
    std::int64_t time = 1600000000;
    for (std::size_t i = 0; i < std::size(rounds); ++i) {
        const Round& round = rounds[i];
        hold(source / "kept", round.texts[0], ++time);
        hold(source / "added", round.texts[1], time);
        EXPECT_EQ(readWhole(Stored(source / "kept")), i == 0 ? "first" : rounds[i - 1].kept)
            << "held copies wait for their place";
        if (round.faults)
            platform::injectFault("FlushFileBuffers", platform::ERROR_WRITE_PROTECT, round.faults);
        EXPECT_EQ(store->PlaceHeld(), round.errors) << i;
        platform::clearInjectedFaults();
        EXPECT_EQ(readWhole(Stored(source / "kept")), round.kept) << i;
        EXPECT_EQ(readWhole(Stored(source / "added")), round.added) << i;
        EXPECT_EQ(store->FileCount(), 2u) << i;
        EXPECT_EQ(store->UsedBytes(),
                  std::string(round.kept).size() + std::string(round.added).size())
            << i;
        EXPECT_EQ(testing_support::folderEntries(Stored(source / "kept").parent_path()).size(), 2u)
            << "no part file is left";
    }
    EXPECT_TRUE(store->PlaceHeld().empty());

    // However many copies wait for a pass, one descriptor stays open for them.
    const auto openDescriptors = [] {
        return testing_support::folderEntries("/proc/self/fd").size();
    };
    const std::size_t before = openDescriptors();
    for (int i = 0; i < 40; ++i)
        hold(source / "many" / std::to_string(i), "copy " + std::to_string(i), ++time);
    EXPECT_LE(openDescriptors(), before + 2) << "the first copy and the folder";
    EXPECT_EQ(store->PlaceHeld(), std::vector<platform::DWORD>(40, 0));
    EXPECT_EQ(readWhole(Stored(source / "many/39")), "copy 39");
    EXPECT_LE(openDescriptors(), before + 1);
}

// Copies taken out for their pass are made durable apart from the store's user (another
// thread) while it goes on copying: new copies wait for a pass of their own, through a file of
// theirs. A disk detached before the copies were placed places none of them.
TEST_F(LocalBackupStoreTest, HeldCopiesArePlacedApartWhileTheStoreGoesOn) {
    ASSERT_TRUE(PassesWhole());
    std::int64_t time = 1600000000;
    for (const char* name : {"a", "b"})
        Hold(source / name, name, ++time);
    LocalBackupStore::HeldCopies taken = store->TakeHeld();
    EXPECT_EQ(taken.size(), 2u);
    for (const char* name : {"c", "d"})
        Hold(source / name, name, ++time);
    std::thread pass([&] { LocalBackupStore::MakeDurable(taken); });
    Write(source / "e", "e", ++time);
    EXPECT_TRUE(Store(source / "e"));
    pass.join();
    EXPECT_FALSE(fs::exists(Stored(source / "a"))) << "placed by the store's user";
    EXPECT_EQ(store->PlaceHeld(std::move(taken)), std::vector<platform::DWORD>(2, 0));
    EXPECT_EQ(store->PlaceHeld(), std::vector<platform::DWORD>(2, 0));
    for (const char* name : {"a", "b", "c", "d", "e"})
        EXPECT_EQ(readWhole(Stored(source / name)), name);
    EXPECT_EQ(store->FileCount(), 5u);

    Hold(source / "f", "f", ++time);
    taken = store->TakeHeld();
    store->Detach();
    EXPECT_EQ(store->PlaceHeld(std::move(taken)),
              std::vector<platform::DWORD>{platform::ERROR_NOT_READY});
    EXPECT_FALSE(fs::exists(Stored(source / "f")));
    EXPECT_EQ(store->FileCount(), 5u);
}

// A pass puts the new copies it made durable in place itself, while the store's user holds
// the store's lock; a copy replacing a stored one waits for PlaceHeld, which archives the old
// one first. Once the store was detached a pass places nothing.
TEST_F(LocalBackupStoreTest, APassPlacesNewCopiesWithoutTheStoresLock) {
    ASSERT_TRUE(PassesWhole());
    std::int64_t time = 1600000000;
    Write(source / "kept", "first", time);
    ASSERT_TRUE(Store(source / "kept"));
    Hold(source / "kept", "second", ++time);
    for (const char* name : {"a", "b"})
        Hold(source / name, name, ++time);
    LocalBackupStore::HeldCopies taken = store->TakeHeld();
    {
        std::future<void> pass;  // waited for after the lock is let go, whatever fails
        std::lock_guard busy(store->Lock());
        pass = std::async(std::launch::async, [&] { LocalBackupStore::PlaceApart(taken); });
        ASSERT_EQ(pass.wait_for(std::chrono::seconds(60)), std::future_status::ready)
            << "the pass waits for the store's lock";
        EXPECT_EQ(readWhole(Stored(source / "a")), "a");
        EXPECT_EQ(readWhole(Stored(source / "b")), "b");
        EXPECT_EQ(readWhole(Stored(source / "kept")), "first")
            << "its old copy is not archived yet";
    }
    EXPECT_EQ(store->PlaceHeld(std::move(taken)), std::vector<platform::DWORD>(3, 0));
    EXPECT_EQ(readWhole(Stored(source / "kept")), "second");
    const std::vector<std::string> versions =
        testing_support::folderEntries(ArchiveFolder(source / "kept"));
    ASSERT_EQ(versions.size(), 1u);
    EXPECT_EQ(readWhole(ArchiveFolder(source / "kept") / versions[0]), "first");
    EXPECT_EQ(store->FileCount(), 3u);
    EXPECT_EQ(testing_support::folderEntries(Stored(source / "a").parent_path()).size(), 3u)
        << "no part file is left";

    Hold(source / "c", "c", ++time);
    taken = store->TakeHeld();
    store->Detach();
    LocalBackupStore::PlaceApart(taken);
    EXPECT_FALSE(fs::exists(Stored(source / "c")));
    EXPECT_EQ(store->PlaceHeld(std::move(taken)),
              std::vector<platform::DWORD>{platform::ERROR_NOT_READY});
    EXPECT_FALSE(fs::exists(Stored(source / "c")));
}

// A copy keeps its source's access list and the users' extended attributes.
// Also when a reader read them ahead, before the copy: those it read are the ones the copy gets.
TEST_F(LocalBackupStoreTest, ACopyKeepsTheAccessListAndExtendedAttributes) {
    auto attribute = [](const fs::path& p, const char* name) {
        char value[256];
        const ssize_t length = ::getxattr(p.c_str(), name, value, sizeof value);
        return length < 0 ? std::string("none")
                          : std::string(value, static_cast<std::size_t>(length));
    };
    for (const bool ahead : {false, true}) {
        SCOPED_TRACE(ahead ? "read ahead" : "opened by the store");
        const fs::path file = source / (ahead ? "ahead.txt" : "shared.txt");
        Write(file, "shared", 1500000000);
        ASSERT_EQ(platform::grantFileAcl(file.string(), false, 65534, platform::ACL_PERM_READ), 0u);
        ASSERT_EQ(::setxattr(file.c_str(), "user.tag", "blue", 4, 0), 0);
        const std::string acl = attribute(file, "system.posix_acl_access");
        if (ahead) {
            LocalBackupSource read(file.string(), 4096);
            read.ReadAttributes();
            ASSERT_TRUE(read.attributes());
            ASSERT_EQ(::setxattr(file.c_str(), "user.tag", "changed", 7, 0), 0);
            std::uint64_t size = 0;
            bool unchanged = false;
            ASSERT_TRUE(store->StoreFile(W(file), read, size, unchanged, nullptr));
        } else {
            ASSERT_TRUE(Store(file));
        }
        EXPECT_EQ(attribute(Stored(file), "user.tag"), "blue");
        EXPECT_NE(acl, "none");
        EXPECT_EQ(attribute(Stored(file), "system.posix_acl_access"), acl);
    }
}

TEST_F(LocalBackupStoreTest, CopiesLeftUnfinishedByACrashGoWhenTheStoreOpens) {
    Write(source / "a.txt", "whole");
    Write(source / ".kept.00ff.part", "a backed-up file of that name");
    ASSERT_TRUE(Store(source / "a.txt"));
    ASSERT_TRUE(Store(source / ".kept.00ff.part"));
    // The service died while copying: part files beside the stored copy and in a new folder.
    const fs::path folder = Stored(source / "a.txt").parent_path();
    Write(folder / ".a.txt.1a2b.part", "half");
    Write(folder / "deeper/.b.bin.0000.part", "half");
    Write(folder / ".c.part", "not a part file's name");

    HistoryDetailsMap reopened;
    LocalBackupStore again(localbackup::StoreLocationFor(W(disk), "Backups", "pc1"), wxString(),
                           reopened, true, {});
    ASSERT_TRUE(again.Attach());
    EXPECT_FALSE(fs::exists(folder / ".a.txt.1a2b.part"));
    EXPECT_FALSE(fs::exists(folder / "deeper/.b.bin.0000.part"));
    EXPECT_EQ(readWhole(folder / ".kept.00ff.part"), "a backed-up file of that name");
    EXPECT_TRUE(fs::exists(folder / ".c.part"));
    EXPECT_EQ(readWhole(Stored(source / "a.txt")), "whole");
    EXPECT_EQ(again.FileCount(), 3u);
}

TEST_F(LocalBackupStoreTest, SourcesReadAheadAreStoredLikeOpenedOnes) {
    Write(source / "small", "tiny", 1500000000);
    Write(source / "large", std::string(300000, 'L'), 1500000000);
    for (const char* name : {"small", "large"}) {
        const LocalBackupSource ahead((source / name).string(), 4096);
        EXPECT_EQ(ahead.whole(), std::string(name) == "small");
        std::uint64_t size = 0;
        bool unchanged = true;
        ASSERT_TRUE(store->StoreFile(W(source / name), ahead, size, unchanged, nullptr)) << name;
        EXPECT_FALSE(unchanged);
        EXPECT_EQ(readWhole(Stored(source / name)), readWhole(source / name)) << name;
        EXPECT_EQ(fs::last_write_time(Stored(source / name)), fs::last_write_time(source / name));
    }
    const LocalBackupSource missing((source / "none").string(), 4096);
    std::uint64_t size = 0;
    bool unchanged = false;
    EXPECT_FALSE(store->StoreFile(W(source / "none"), missing, size, unchanged, nullptr));
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_FILE_NOT_FOUND);
}

// Names are bytes: one that is not UTF-8 and one beyond U+FFFF are read, stored and mapped back
// byte for byte.
TEST_F(LocalBackupStoreTest, NamesThatAreNotTextAreCopiedByteForByte) {
    for (const std::string& name : {std::string("caf\xe9.txt"), std::string("\xf0\x9f\x99\x82")}) {
        const fs::path file = source / ("d\xff" + name);
        Write(file / "f", name, 1'500'000'000);
        const wxString text = PathFromBytes((file / "f").string());
        ASSERT_FALSE(text.empty());
        std::uint64_t size = 0;
        bool unchanged = false;
        ASSERT_TRUE(store->StoreFile(text, text, size, unchanged, nullptr)) << name;
        const std::string stored = localbackup::MapToStorePath(text);
        EXPECT_EQ(stored, (file / "f").string().substr(1));
        EXPECT_EQ(readWhole(disk / "Backups/pc1" / stored), name);
        EXPECT_EQ(localbackup::StorePathToOriginalPath(stored), text);
    }
}

// A source that is no regular file, or is reached through a folder swapped for a link below the
// job's root, is refused at once, by the reader ahead and by the store's own open alike: no
// wait on a FIFO, no endless read of a device, no copy of what the link points at.
TEST_F(LocalBackupStoreTest, OnlyRegularFilesReachedWithoutALinkAreCopied) {
    wxInitializer toolkit;  // the reader is a toolkit thread
    const fs::path elsewhere = source.parent_path() / "elsewhere";
    Write(elsewhere / "secret", "not the user's");
    Write(source / "plain", "copied");
    ASSERT_EQ(::mkfifo((source / "fifo").c_str(), 0600), 0);
    // /dev/zero's numbers; device nodes need root.
    ASSERT_EQ(::mknod((source / "zero").c_str(), S_IFCHR | 0600, makedev(1, 5)), 0);
    ASSERT_EQ(::symlink(elsewhere.c_str(), (source / "swapped").c_str()), 0);
    auto roots = std::make_shared<LocalBackupRootSet>();
    roots->folders.insert(source.string());
    CopyThroughRoots(roots, {
                                {"plain", true, 0},
                                {"fifo", false, platform::ERROR_ACCESS_DENIED},
                                {"zero", false, platform::ERROR_ACCESS_DENIED},
                                {"swapped/secret", false, platform::ERROR_CANT_RESOLVE_FILENAME},
                            });
}

// Below a row a user added, a source is copied only when that user may read it (modes, groups
// and access lists as the kernel decides for them), by the reader ahead and by the store's own
// open alike; the same row as the administrators' copies everything.
TEST_F(LocalBackupStoreTest, AUsersRowCopiesOnlyWhatThatUserMayRead) {
    wxInitializer toolkit;  // the reader is a toolkit thread
    constexpr uid_t kUser = 65534, kOther = 65533;
    // The user may reach the tree.
    for (const fs::path& at : {dir.path(), source})
        ASSERT_EQ(::chmod(at.c_str(), 0755), 0) << at;
    struct Row {
        const char* name;
        uid_t uid;
        mode_t mode;
        bool theirs;  // copied for the user
    };
    const Row rows[] = {
        {"mine", kUser, 0600, true},     {"public", 0, 0644, true},
        {"others", kOther, 0600, false}, {"roots-group", 0, 0640, false},
        {"granted", 0, 0600, true},      {"closed/inside", kOther, 0644, false},
    };
    for (const Row& row : rows) {
        Write(source / row.name, row.name);
        ASSERT_EQ(::chown((source / row.name).c_str(), row.uid, row.uid), 0);
        ASSERT_EQ(::chmod((source / row.name).c_str(), row.mode), 0);
    }
    ASSERT_EQ(platform::grantFileAcl((source / "granted").string(), false, kUser,
                                     platform::ACL_PERM_READ),
              0u);
    ASSERT_EQ(::chown((source / "closed").c_str(), kOther, kOther), 0);
    ASSERT_EQ(::chmod((source / "closed").c_str(), 0700), 0);

    for (const bool users : {true, false}) {
        SCOPED_TRACE(users ? "the user's row" : "the administrators' row");
        fs::remove_all(disk / "Backups");
        MakeStore();
        auto roots = std::make_shared<LocalBackupRootSet>();
        roots->folders.insert(source.string());
        if (users)
            roots->owners[source.string()] = kUser;
        EXPECT_EQ(roots->OwnerBelow((source / "closed/inside").string()),
                  users ? std::optional<uid_t>(kUser) : std::nullopt);
        std::vector<Copy> copies;
        for (const Row& row : rows) {
            const bool copied = row.theirs || !users;
            copies.push_back({row.name, copied, copied ? 0 : platform::ERROR_ACCESS_DENIED});
        }
        CopyThroughRoots(roots, copies);
    }
}

TEST(LocalBackupReadAhead, SourcesComeInPostingOrderWithinTheirBounds) {
    wxInitializer toolkit;  // the reader is a toolkit thread
    testing_support::TempDir dir;
    std::vector<std::string> paths;
    for (int i = 0; i < 40; ++i) {
        paths.push_back((dir.path() / ("f" + std::to_string(i))).string());
        if (i != 7)  // one vanished before it was read
            Write(paths.back(), std::string(static_cast<std::size_t>(i) * 100, 'x'));
    }
    // Files over 2000 bytes are only opened. Room for three sources or 1000 bytes read ahead
    // (fewer than Take is woken for), and for more sources than it is woken for.
    const struct { std::size_t sources, bytes; } rooms[] = {{3, 1000}, {64, 1u << 20}};
    for (const auto& room : rooms) {
        SCOPED_TRACE(room.sources);
        LocalBackupReadAhead reader(room.sources, room.bytes, 2000);
        ASSERT_TRUE(reader.Start());
        reader.Post(std::vector<std::string>(paths.begin(), paths.begin() + 20));
        reader.Post(std::vector<std::string>(paths.begin() + 20, paths.end()));
        for (int i = 0; i < 40; ++i) {
            std::unique_ptr<LocalBackupSource> source = reader.Take();
            ASSERT_TRUE(source) << i;
            EXPECT_EQ(source->path(), paths[static_cast<std::size_t>(i)]);
            EXPECT_EQ(source->valid(), i != 7) << i;
            if (i == 7)
                continue;
            EXPECT_EQ(source->whole(), i * 100 <= 2000) << i;
            if (source->whole()) {
                EXPECT_EQ(source->data().size(), static_cast<std::size_t>(i) * 100);
            }
        }
        EXPECT_FALSE(reader.Take());
        // What was posted and not taken is forgotten.
        reader.Post(paths);
        ASSERT_TRUE(reader.Take());
        reader.Drop();
        EXPECT_FALSE(reader.Take());
        reader.Post({paths[3]});
        std::unique_ptr<LocalBackupSource> after = reader.Take();
        ASSERT_TRUE(after);
        EXPECT_EQ(after->path(), paths[3]);
    }
}

TEST_F(LocalBackupStoreTest, AStoreOnAnotherVolumeThanConfiguredIsNotAttached) {
    LocalBackupStore other(localbackup::StoreLocationFor(W(disk), "Backups", "pc2"),
                           "no-such-volume", details, true, {});
    EXPECT_FALSE(other.Attach());
    EXPECT_FALSE(fs::exists(disk / "Backups/pc2"));
    std::uint64_t size = 0;
    bool unchanged = false;
    Write(source / "x", "x");
    EXPECT_FALSE(other.StoreFile(W(source / "x"), W(source / "x"), size, unchanged, nullptr));
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_NOT_READY);
}

TEST_F(LocalBackupStoreTest, ThePurgeEmptiesTheArchiveAndCountsIt) {
    const fs::path file = source / "p/x.txt";
    for (int i = 0; i < 3; ++i) {
        Write(file, std::string(10 + i, 'x'), 1'600'000'000 + i);
        ASSERT_TRUE(Store(file));
    }
    store.reset();
    auto destination = localbackup::LocalDestination::Open(disk.string(), false);
    ASSERT_TRUE(destination);
    HistoryDetailsMap purged;
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    ASSERT_TRUE(PurgeLocalBackupArchive(*destination, "Backups/pc1-history", purged, files, bytes));
    EXPECT_EQ(files, 2u);
    EXPECT_EQ(bytes, 21u);
    EXPECT_EQ(purged.size(), 2u);
    EXPECT_TRUE(testing_support::folderEntries(disk / "Backups/pc1-history").empty());
    EXPECT_EQ(readWhole(Stored(file)), std::string(12, 'x'));
    // Nothing there: nothing counted, no failure.
    ASSERT_TRUE(PurgeLocalBackupArchive(*destination, "Backups/none", purged, files, bytes));
    EXPECT_EQ(files, 0u);
}

}  // namespace
