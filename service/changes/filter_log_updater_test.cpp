#include "service/changes/filter_log_updater.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/admingroup.h"
#include "service/changes/change_monitor_fixture.h"
#include "service/db/changed_files.h"

namespace {

class FilterLogUpdaterTest : public ChangeMonitorTest {
protected:
    // Mirror rows are written only once the configuration program has rebuilt its scan cache
    // and reset "need_scancache".
    static void MirrorOn() { StateSettings::Section()->SetBool("need_scancache", false); }
};

TEST_F(FilterLogUpdaterTest, CreatesTheSchemaOnceAndKeepsRowsOfOlderFiles) {
    { FilterLogUpdater db; }
    EXPECT_EQ(Sql(".schema"),
              "CREATE TABLE files (\nid INTEGER PRIMARY KEY,\ndevice TEXT NOT NULL,\nfilename TEXT "
              "NOT NULL\n);\nCREATE INDEX files_filename_idx ON files(device,filename);\nCREATE "
              "TABLE ops (\nfilename_id INTEGER NOT NULL,\ntimestamp INTEGER NOT NULL,\ntype "
              "INTEGER NOT NULL,\nstart INTEGER NOT NULL,\nend INTEGER NOT NULL\n);\nCREATE INDEX "
              "ops_filename_timestamp_idx ON ops(filename_id, timestamp);\nCREATE TABLE opsMirror "
              "(\ndevice TEXT NOT NULL,\nfilename TEXT NOT NULL,\ntimestamp INTEGER NOT "
              "NULL,\nremovedOnce INTEGER NOT NULL\n);\nCREATE INDEX opsMirror_device_filename_idx "
              "ON opsMirror(device,filename);\n");

    // An older file: no mirror, the old index. Its rows survive the upgrade.
    std::filesystem::remove(DataFilePath("changes.dat"));
    Sql("CREATE TABLE files (id INTEGER PRIMARY KEY, device TEXT, filename TEXT); CREATE TABLE "
        "ops (filename_id INTEGER, timestamp INTEGER, type INTEGER, start INTEGER, end INTEGER); "
        "CREATE INDEX ops_filename_idx ON ops(filename_id); INSERT INTO files VALUES (1, 'd', "
        "'/f'); INSERT INTO ops VALUES (1, 5, 0, 0, 10);");
    { FilterLogUpdater db; }
    EXPECT_EQ(Sql("SELECT name FROM sqlite_master WHERE type='index' ORDER BY name"),
              "opsMirror_device_filename_idx\nops_filename_timestamp_idx\n");
    EXPECT_EQ(Ops(), "d|/f|0|0|10\n");
}

TEST_F(FilterLogUpdaterTest, OperationsFilesAndTheMirror) {
    StateSettings::SetNeedScancache();  // stored true: the mirror is off
    {
        FilterLogUpdater db;
        EXPECT_TRUE(db.MirrorOff());
    }
    MirrorOn();
    {
        FilterLogUpdater db;
        ASSERT_FALSE(db.MirrorOff());
        const FilterLogUpdater::DeviceFile a{"d", "/a"};
        const std::int64_t id = db.GetOrAddFileId(a);
        ASSERT_GT(id, 0);
        EXPECT_EQ(db.GetOrAddFileId(a), id);
        EXPECT_TRUE(db.AddOperation(id, a, 0, 5, 0, 10));
        EXPECT_TRUE(db.AddOperation(id, a, 0, 9, 10, 20));
        EXPECT_TRUE(db.AddOperation(id, a, 6, 11, 0, 0));  // no mirror row for SECTION_SYNC
        // Nothing is visible before the commit.
        EXPECT_EQ(Sql("SELECT count(*) FROM ops"), "0\n");
    }
    EXPECT_EQ(Sql("SELECT count(*) FROM files"), "1\n");
    EXPECT_EQ(Sql("SELECT device, filename, timestamp, removedOnce FROM opsMirror"), "d|/a|9|0\n");
    {
        FilterLogUpdater db;
        const FilterLogUpdater::DeviceFile a{"d", "/a"};
        const std::int64_t id = db.GetOrAddFileId(a);
        EXPECT_TRUE(db.AddOperation(id, a, 3, 12, 0, 0));
        EXPECT_TRUE(db.AddOperation(id, a, 0, 13, 0, 1));
    }
    EXPECT_EQ(Sql("SELECT timestamp, removedOnce FROM opsMirror"), "13|1\n");
}

TEST_F(FilterLogUpdaterTest, ClearingOperations) {
    {
        FilterLogUpdater db;
        EXPECT_FALSE(db.HasFileChanges());
        for (const char* name : {"/a", "/b"}) {
            const FilterLogUpdater::DeviceFile f{"d", name};
            const std::int64_t id = db.GetOrAddFileId(f);
            db.AddOperation(id, f, 0, 5, 0, 1);
            db.AddOperation(id, f, 0, 10, 0, 1);
        }
    }  // namespace
    {
        FilterLogUpdater db;
        EXPECT_TRUE(db.HasFileChanges());
        EXPECT_TRUE(db.ClearFileChangesUpTo({{"d", "/a"}, {"d", "/none"}}, 7));
        EXPECT_TRUE(db.ClearFileChanges({{{"d", "/b"}, 10}}));
    }
    // /a keeps its later operation and its row; /b lost both.
    EXPECT_EQ(Ops(), "d|/a|0|0|1\n");
    EXPECT_EQ(Sql("SELECT filename FROM files"), "/a\n");
    {
        FilterLogUpdater db;
        db.RotateOps(10);
    }
    EXPECT_EQ(Sql("SELECT count(*) FROM files; SELECT count(*) FROM ops"), "1\n0\n");
    {
        FilterLogUpdater db;
        db.ClearSynchronizedFileChanges();
        // Callers that skip their clearing on this answer must see the log as empty now.
        EXPECT_FALSE(db.HasFileChanges());
    }
    EXPECT_EQ(Sql("SELECT count(*) FROM files"), "0\n");
}

TEST_F(FilterLogUpdaterTest, TheMirrorIsGivenUpPast3000Rows) {
    MirrorOn();
    { FilterLogUpdater db; }
    Sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) INSERT "
        "INTO opsMirror SELECT 'd', 'f' || i, i, 0 FROM n");
    {
        FilterLogUpdater db;
        db.CheckMirrorSize();
        EXPECT_FALSE(db.MirrorOff());
    }
    EXPECT_FALSE(StateSettings::GetNeedScancache());
    Sql("INSERT INTO opsMirror VALUES ('d', 'g', 1, 0)");
    {
        FilterLogUpdater db;
        db.CheckMirrorSize();
        EXPECT_TRUE(db.MirrorOff());
        const FilterLogUpdater::DeviceFile f{"d", "/x"};
        EXPECT_TRUE(db.AddOperation(db.GetOrAddFileId(f), f, 0, 1, 0, 1));
    }
    EXPECT_TRUE(StateSettings::GetNeedScancache());
    EXPECT_EQ(Sql("SELECT count(*) FROM opsMirror"), "0\n");
}

// A reader or writer elsewhere holding the file makes the unit of work fail and leaves every
// recorded change in place for the next one; the lock is free again for other threads.
TEST_F(FilterLogUpdaterTest, ABusyFileIsRetriedNeverRecreated) {
    {
        FilterLogUpdater db;
        const FilterLogUpdater::DeviceFile f{"d", "/kept"};
        db.AddOperation(db.GetOrAddFileId(f), f, 0, 1, 0, 1);
    }
    SetStoreBusyTimeout(50);
    wxSQLite3Database other;
    OpenStoreFile(other, DataFilePath("changes.dat"), platform::kSharedStoreMode);
    other.ExecuteUpdate("BEGIN EXCLUSIVE");
    for (int i = 0; i < 2; ++i) {
        try {
            FilterLogUpdater db;
            const FilterLogUpdater::DeviceFile f{"d", "/new"};
            // The schema check reads; the first write waits for the lock and fails.
            EXPECT_EQ(db.GetOrAddFileId(f), -1);
        } catch (const FilterLogUpdaterException& e) {
            EXPECT_TRUE(e.GetMessage().StartsWith("Failed to")) << e.GetMessage();
        }
    }
    std::thread([] {
        ASSERT_TRUE(ChangeDatabaseLock().try_lock());
        ChangeDatabaseLock().unlock();
    }).join();
    other.ExecuteUpdate("COMMIT");
    other.Close();
    SetStoreBusyTimeout(kBusyTimeoutMs);
    EXPECT_EQ(Ops(), "d|/kept|0|0|1\n");
}

}  // namespace
