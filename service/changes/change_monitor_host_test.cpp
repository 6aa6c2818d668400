// End to end through the real monitor: the host zrdfilterd watches a loop-mounted ext4 inside a
// private mount namespace (the test re-runs itself under `unshare -m`, so the machine's mount
// table never changes), the service's client hands it rule files over its socket, files change,
// the filter handler brings changes.dat up to date, and the scan cache's merge sees exactly the
// changed files. Built when the host is part of the build (ZRDFILTERD_PATH).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <wx/init.h>

#include <cstdlib>

#include "service/changes/change_monitor_fixture.h"
#include "service/changes/filter_handler.h"
#include "service/changes/filter_log_result.h"
#include "service/db/changed_files.h"
#include "service/db/set_contents.h"
#include "service/selection/scan_cache_merge.h"
#include "testing/support/announcing_child.h"
#include "testing/support/beside_program.h"
#include "testing/support/testing.h"

#ifdef ZRDFILTERD_PATH

namespace {

namespace fs = std::filesystem;

const char* const kInsideNamespace = "CHANGE_MONITOR_TEST_IN_NAMESPACE";

class MonitorOnRealMount : public SettingsTestRoot {
protected:
    void SetUp() override {
        if (std::getenv(kInsideNamespace) == nullptr)
            GTEST_SKIP() << "runs only inside the private mount namespace of RealMonitor.Run";
        SettingsTestRoot::SetUp();
        // The machine's default exclusions hold the temporary folder this test mounts in.
        DefaultExclusionHolder().SetFactory([] { return new BackupFilesystem(1); });
        disk = m_root.path() / "disk";
        testing_support::runCommand("truncate -s 64M " + (m_root.path() / "disk.img").string() +
                                    " && mkfs.ext4 -q " + (m_root.path() / "disk.img").string() +
                                    " && mkdir -p " + disk.string() + " && mount -o loop " +
                                    (m_root.path() / "disk.img").string() + " " + disk.string());
        VolumeLocationHelper::UpdateVolumeMaps();
        // The rule files the host reads at its start (no host to hand them to yet).
        SetFilterTypePaths({wxString::FromUTF8(disk.string())}, kFilterInclude);
        SetFilterTypePaths({wxString::FromUTF8((disk / "docs/skipped").string())}, kFilterExclude);
        testing_support::runCommand(std::string(ZRDFILTERD_PATH) + " --register");
        host = testing_support::spawnAnnouncing({ZRDFILTERD_PATH, "--only", disk.string()},
                                                m_root.path() / "host.log", "zrdfilterd");
        ASSERT_EQ(host.firstLine.rfind("READY ", 0), 0u) << host.firstLine;
    }
    void TearDown() override {
        if (host.pid > 0) {
            ::kill(host.pid, SIGTERM);
            int status = 0;
            ::waitpid(host.pid, &status, 0);
            ::close(host.input);
        }
        if (HasFailure())
            std::fprintf(stderr, "host log:\n%s\n",
                         testing_support::readWhole(m_root.path() / "host.log").c_str());
        if (!disk.empty())
            std::system(("umount -l " + disk.string()).c_str());
        VolumeLocationHelper::UpdateVolumeMaps();
        DefaultExclusionHolder().SetFactory([] { return BuildDefaultExclusionFilesystem(false); });
        if (std::getenv(kInsideNamespace) != nullptr)
            SettingsTestRoot::TearDown();
    }
    static void Write(const fs::path& path, const std::string& content) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
    }
    // Updates until the marker's creation is in changes.dat: the host logs events in order, so
    // everything before the marker is recorded then. The results of the updates on the way.
    std::set<std::int32_t> UpdateUntil(FilterHandler& handler, const std::string& marker) {
        Write(disk / marker.substr(1), "");
        std::set<std::int32_t> results;
        for (int round = 0; round < 20000; ++round) {
            results.insert(handler.Update(false, nullptr));
            ChangedFilesDatabase changes;
            std::vector<ChangedFilesDatabase::DeviceFile> files;
            changes.GetChangedFiles(INT64_MAX, files);
            for (const auto& [device, path] : files) {
                if (path == marker)
                    return results;
            }
        }
        std::string logs;
        for (const auto& entry : fs::directory_iterator(platform::serviceDataDir()))
            logs += entry.path().filename().string() + " " +
                    std::to_string(entry.is_regular_file() ? entry.file_size() : 0) + "\n";
        ADD_FAILURE() << "the marker never reached changes.dat; data folder:\n"
                      << logs << "rules: "
                      << testing_support::readWhole(
                             GetFilterRuleFilePath(kFilterInclude).utf8_string())
                      << "\nops: " << Sqlite3(DataFilePath("changes.dat"), "SELECT * FROM files");
        return results;
    }

    wxInitializer toolkit;
    fs::path disk;
    testing_support::AnnouncingChild host;
};

TEST_F(MonitorOnRealMount, DISABLED_ChangedFilesReachTheScanCacheMerge) {
    const wxString docs = wxString::FromUTF8((disk / "docs").string());
    // Handed over through the host's socket now.
    ASSERT_TRUE(SetFilterTypePaths({wxString::FromUTF8(disk.string())}, kFilterInclude));
    ASSERT_TRUE(SetFilterTypePaths({docs + "/skipped"}, kFilterExclude));
    Write(disk / "docs/old.txt", "old");
    Write(disk / "docs/same.txt", "same");
    StateSettings::SetSetScan(false);
    StateSettings::SetFsScan(false);

    FilterHandler handler;
    // The host's first log starts with its STARTUP line: the first update finds the monitor
    // "blind" since the service never saw it stop, and recovers.
    const std::set<std::int32_t> first = UpdateUntil(handler, "/marker-1");
    EXPECT_TRUE(first.count(FilterLogResult::Blind)) << first.size();
    {
        FilterLogUpdater clear;
        clear.ClearOps();
    }
    // The changes the merge must see, and some it must not.
    Write(disk / "docs/new|name.txt", "new");
    Write(disk / "docs/old.txt", "changed");
    fs::rename(disk / "docs/old.txt", disk / "docs/moved.txt");
    Write(disk / "docs/gone.txt", "x");
    fs::remove(disk / "docs/gone.txt");
    Write(disk / "docs/skipped/s.txt", "excluded by the rules");
    EXPECT_EQ(UpdateUntil(handler, "/marker-2"), std::set<std::int32_t>{0});

    const std::string below = docs.utf8_string() + "/";
    EXPECT_EQ(MergedPaths(docs),
              (std::set<std::string>{below + "moved.txt", below + "new|name.txt"}));
}

// A folder of the disk selected through a bind mount elsewhere, and a file edited through the
// disk's own mount: the monitor logs the edit under the disk, and the merge must still find
// the file under the selected path, or the job would send nothing and report success.
TEST_F(MonitorOnRealMount, DISABLED_AnEditThroughTheDiskReachesASelectionThroughABindMount) {
    const fs::path bind = m_root.path() / "bind";
    fs::create_directories(disk / "docs");
    fs::create_directories(bind);
    testing_support::runCommand("mount --bind " + (disk / "docs").string() + " " + bind.string());
    VolumeLocationHelper::UpdateVolumeMaps();
    const wxString selected = wxString::FromUTF8(bind.string());
    ASSERT_TRUE(SetFilterTypePaths({selected}, kFilterInclude));
    ASSERT_TRUE(SetFilterTypePaths({}, kFilterExclude));
    Write(disk / "docs/report.txt", "first");
    StateSettings::SetSetScan(false);
    StateSettings::SetFsScan(false);

    FilterHandler handler;
    UpdateUntil(handler, "/docs/marker-1");
    {
        FilterLogUpdater clear;
        clear.ClearOps();
    }
    Write(disk / "docs/report.txt", "edited through the disk's own mount");
    EXPECT_EQ(UpdateUntil(handler, "/docs/marker-2"), std::set<std::int32_t>{0});

    const std::set<std::string> seen = MergedPaths(selected);
    EXPECT_TRUE(seen.count(bind.string() + "/report.txt")) << ::testing::PrintToString(seen);
    std::system(("umount -l " + bind.string()).c_str());
}

TEST(RealMonitor, Run) {
    const bool root = geteuid() == 0;
    const bool tools = std::system("command -v unshare mkfs.ext4 losetup >/dev/null") == 0;
    SKIP_WITHOUT_PEER(root && tools, "the real monitor needs root, unshare, mkfs.ext4 and losetup");
    testing_support::TempDir dir;
    const std::string log = (dir.path() / "child.log").string();
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const std::string command =
        std::string(kInsideNamespace) + "=1 unshare -m --propagation private " + self +
        " --gtest_also_run_disabled_tests --gtest_filter='MonitorOnRealMount.DISABLED_*' > " + log +
        " 2>&1";
    const int status = std::system(command.c_str());
    const std::string output = testing_support::readWhole(log);
    ASSERT_TRUE(testing_support::childTestsPassed(status)) << output;
    EXPECT_NE(output.find("[  PASSED  ] 2 tests"), std::string::npos) << output;
}

}  // namespace

#endif
