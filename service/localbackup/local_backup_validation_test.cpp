// The check before a run: the queue cleaned against the file states, the store compared with
// them, on a store in a private folder.
#include <filesystem>
#include <set>

#include <gtest/gtest.h>
#include <wx/init.h>

#include "platform/locations.h"
#include "service/db/file_states.h"
#include "service/db/history.h"
#include "service/db/state_database.h"
#include "service/localbackup/local_backup.h"
#include "service/localbackup/local_backup_paths.h"
#include "service/settings/cachesettings.h"
#include "service/settings/rootsettings.h"
#include "service/settings/settings_testing.h"
#include "service/settings/statesettings.h"
#include "testing/support/testing.h"

namespace {

namespace fs = std::filesystem;

wxString Wide(const fs::path& p) {
    return wxString::FromUTF8(p.string());
}

class LocalBackupValidationTest : public SettingsTestRoot {
protected:
    void SetUp() override {
        SettingsTestRoot::SetUp();
        fs::create_directories(platform::serviceDataDir());
        fs::create_directories(disk);
        ASSERT_TRUE(CheckStateDb());
        ASSERT_TRUE(OptionsSettings::SetLocalBackupUserEnabled(true));
        ASSERT_TRUE(RootSettings::SetLocalBackupDirectoryName("Backups"));
        LocalBackupConfig config;
        ASSERT_TRUE(localbackup::SetStoreDrive(config, Wide(disk)));
    }
    fs::path Source(const std::string& name) {
        const fs::path p = m_root.path() / "home" / name;
        testing_support::writeWhole(p, name);
        return p;
    }
    void SetStates(const std::vector<fs::path>& files, int state) {
        std::vector<PathString> paths;
        for (const fs::path& f : files)
            paths.emplace_back(Wide(f));
        ASSERT_TRUE(FileStates().SetStates(paths, state, false));
    }
    // Copies `files` into the store of `local`, as a run does.
    void StoreCopies(LocalBackup& local, const std::vector<fs::path>& files) {
        ASSERT_TRUE(local.Store().Attach());
        for (const fs::path& f : files) {
            std::uint64_t size = 0;
            bool unchanged = false;
            ASSERT_TRUE(local.Store().StoreFile(Wide(f), Wide(f), size, unchanged, nullptr)) << f;
        }
    }
    // The queue as "<d|s> <path>" lines.
    std::set<std::string> Queued(LocalBackup& local) {
        std::set<std::string> items;
        auto batch = local.Queue().GetNextBatch(1000);
        for (const auto& item : batch)
            items.insert((item->isDelete ? "d " : "s ") + item->path.utf8_string());
        return items;
    }

    // A good backup of `files` files in the history.
    static void GoodBackup(std::int64_t files) {
        HistoryEntry entry;
        entry.type = 1;
        entry.files = files;
        ASSERT_TRUE(SaveHistory(entry, HistoryDetailsSource(), {}));
    }

    fs::path disk = m_root.path() / "disk";
};

TEST_F(LocalBackupValidationTest, MissingFilesAreQueuedAndStaleCopiesDeleted) {
    const fs::path unstored = Source("unstored"), stored = Source("stored"),
                   left = Source("left-the-selection"), removed = Source("removed"),
                   vanished = m_root.path() / "home" / "vanished";
    SetStates({unstored, stored, vanished}, 0);
    SetStates({removed}, 2);
    {
        LocalBackup local(true);
        StoreCopies(local, {stored, left});
        // Queued before: a copy of a file no longer selected, a deletion of one selected
        // again, and a copy that still belongs.
        local.Queue().AddToQueue(false, Wide(m_root.path() / "home" / "gone-from-selection"));
        local.Queue().AddToQueue(true, Wide(stored));
        local.Queue().AddToQueue(false, Wide(unstored));
    }
    LocalBackup fresh(true);  // the store counted again, as a run's controller does
    fresh.Config().SetValidate(true);
    fresh.PrepareValidation();
    EXPECT_EQ(Queued(fresh), (std::set<std::string>{"s " + unstored.string(), "d " + left.string(),
                                                    "d " + removed.string()}));
    EXPECT_EQ(fresh.History().filesDeleted, 2);
    EXPECT_EQ(fresh.Details().at(PathString(Wide(left))).flags, 0x40000u);
    EXPECT_FALSE(fresh.Config().GetValidate());
    EXPECT_EQ(fresh.Status().GetRestoreStatus(), static_cast<std::uint32_t>(LOCAL_BACKUP_IDLE));
}

TEST_F(LocalBackupValidationTest, NothingStaleMeansNoQueueingAndAMissingDriveKeepsTheFlag) {
    const fs::path stored = Source("stored");
    SetStates({stored}, 1);
    {
        LocalBackup local(true);
        StoreCopies(local, {stored});
    }
    {
        LocalBackup local(true);
        local.Config().SetValidate(true);
        local.PrepareValidation();
        EXPECT_TRUE(Queued(local).empty());
        EXPECT_EQ(local.History().filesDeleted, 0);
        EXPECT_FALSE(local.Config().GetValidate());
    }

    // The disk is gone: nothing is queued, the restore status says so, the next run retries.
    fs::remove_all(disk);
    LocalBackup missing(true);
    missing.Config().SetValidate(true);
    missing.PrepareValidation();
    EXPECT_TRUE(Queued(missing).empty());
    EXPECT_EQ(missing.Status().GetRestoreStatus(),
              static_cast<std::uint32_t>(LOCAL_BACKUP_DRIVE_MISSING));
    EXPECT_TRUE(missing.Config().GetValidate());
}

// A job stopped while its local backup still works: the run has ended before its history is
// taken, so the totals are those of every detail the run recorded and nothing is recorded
// after them (the details were read while the worker still added to them).
TEST_F(LocalBackupValidationTest, AStoppedJobTakesTheHistoryOnlyAfterTheRunEnded) {
    wxInitializer toolkit;  // the worker is a toolkit thread
    LocalBackup::JobInputs inputs;
    inputs.files = 2000;
    LocalBackup local(inputs);
    // Files that cannot be read: each one a detail, recorded quickly.
    for (int i = 0; i < 2000; ++i)
        local.AddFile(Wide(m_root.path() / "home" / ("absent" + std::to_string(i))));
    local.Start();
    int result = 0;
    ASSERT_TRUE(local.FinishForJob([] { return true; }, result));
    EXPECT_FALSE(local.IsRunning());
    std::int64_t unreadable = 0;
    for (const auto& [path, detail] : local.Details())
        unreadable += (detail.flags & 0x200) != 0 ? 1 : 0;
    EXPECT_EQ(local.History().shownFiles, 2000 - unreadable);
}

// Within one batch the bytes a deletion frees count once: a copy that the quota does not hold
// once the deletion is done is not made.
TEST_F(LocalBackupValidationTest, ADeletionsFreedBytesCountOnceAgainstTheQuota) {
    wxInitializer toolkit;  // the worker is a toolkit thread
    const fs::path home = m_root.path() / "home";
    const fs::path a = home / "a", b = home / "b", c = home / "c";
    testing_support::writeWhole(a, std::string(60, 'a'));
    testing_support::writeWhole(b, std::string(30, 'b'));
    testing_support::writeWhole(c, std::string(90, 'c'));
    SetStates({b, c}, 0);
    SetStates({a}, 2);
    {
        LocalBackup local(true);
        StoreCopies(local, {a, b});
    }
    // 90 bytes stored: 30 once "a" is gone, 120 with "c". No validation reorders the queue.
    ASSERT_TRUE(CacheSettings::SetQuota(100));
    ASSERT_TRUE(StateSettings::SetNumFilesInLocalBackupStore(2));
    GoodBackup(2);
    LocalBackup local(LocalBackup::JobInputs{});
    local.Config().SetValidate(false);
    // Queued with the stored copy's size, as a job hands it over once the store is attached.
    ASSERT_EQ(local.Queue().AddToQueue(true, Wide(a), 60), 0);
    local.AddFile(Wide(c));
    local.Start();
    int result = 0;
    local.FinishForJob({}, result);
    EXPECT_EQ(local.Status().GetBackupStatus(),
              static_cast<std::uint32_t>(LOCAL_BACKUP_ACCOUNT_LIMIT_EXCEEDED));
    EXPECT_FALSE(local.Store().IsStored(Wide(c)));
    EXPECT_FALSE(local.Store().IsStored(Wide(a)));
}

// A job's run validates the store unless the last good backup had as many files as the store
// holds and was last known to hold.
TEST_F(LocalBackupValidationTest, AJobValidatesAStoreTheLastGoodBackupDoesNotMatch) {
    wxInitializer toolkit;  // the worker is a toolkit thread
    const fs::path kept = Source("kept"), left = Source("left-the-selection");
    SetStates({kept}, 0);
    {
        LocalBackup local(true);
        StoreCopies(local, {kept, left});
    }
    ASSERT_TRUE(StateSettings::SetNumFilesInLocalBackupStore(2));
    struct Case {
        const char* what;
        std::int64_t goodBackupFiles;  // 0: none
        bool validated;
    };
    for (const Case& c : {Case{"the same count", 2, false}, Case{"another count", 1, true}}) {
        SCOPED_TRACE(c.what);
        if (c.goodBackupFiles != 0)
            GoodBackup(c.goodBackupFiles);
        LocalBackup local(LocalBackup::JobInputs{});
        local.Config().SetValidate(false);
        local.Start();
        // A validation finds the copy of the file no longer selected.
        EXPECT_EQ(local.History().filesDeleted, c.validated ? 1 : 0);
        int result = 0;
        local.FinishForJob({}, result);
    }
}

}  // namespace
