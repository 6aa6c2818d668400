/*
 * Runs VssRestoreDatabase against a real state.dat under a temporary data root. Requests are made
 * and finished through the class, while the Sqlite3 helper looks at the stored rows directly, so
 * NULLs the class would read as 0 stay visible. The fixture has CheckStateDb prepare the file
 * before a test opens it.
 */
#include "service/db/vss_restore_database.h"

#include <gtest/gtest.h>

#include "service/db/database.h"
#include "service/db/db_test_support.h"
#include "service/db/settings_access.h"
#include "service/db/state_database.h"

namespace fs = std::filesystem;

namespace {

// The members are built before the constructor's body, so the temporary root exists when the path
// is asked for. The destructor unregisters the settings while the object they point to is still
// alive.
class VssRestoreTest : public ::testing::Test {
protected:
    VssRestoreTest() {
        SetDatabaseSettings(&settings);
        fs::create_directories(DataFilePath("state.dat").parent_path());
        // Has to come before a VssRestoreDatabase is made, whose constructor prepares statements
        // on the tables.
        EXPECT_TRUE(CheckStateDb());
    }
    ~VssRestoreTest() override { SetDatabaseSettings(nullptr); }
    std::string Shell(const std::string& sql) { return Sqlite3(DataFilePath("state.dat"), sql); }
    wxString Dir(const std::string& name) {
        fs::create_directories(root.path() / name);
        return wxString::FromUTF8((root.path() / name).string());
    }

    TempDataRoot root;
    MemoryDatabaseSettings settings;
};

// Follows one request from AddRequest to FinishVssRestore and checks the raw rows after each step.
TEST_F(VssRestoreTest, RequestRunsThroughBeginAndFinish) {
    wxString staging = Dir("staging");
    VssRestoreDatabase db;
    std::int64_t id = db.AddRequest(staging, true, {3, 5, 7});
    ASSERT_GT(id, 0);
    wxString folder;
    std::set<std::int64_t> sets;
    bool authoritative = false;
    ASSERT_TRUE(db.BeginVssRestore(id, folder, sets, authoritative));
    EXPECT_EQ(folder, staging);
    EXPECT_EQ(sets, (std::set<std::int64_t>{3, 5, 7}));
    EXPECT_TRUE(authoritative);
    EXPECT_EQ(Shell("SELECT start_time IS NOT NULL FROM vss_restores"), "1\n");

    // Set 7 gets no result, so its three outcome columns stay NULL and print as the empty fields
    // of "7|||".
    db.FinishVssRestore({{3, 1, 2, 4}, {5, 0, 0, 0}}, id, -7);
    EXPECT_EQ(Shell("SELECT end_time IS NOT NULL, result FROM vss_restores"), "1|-7\n");
    EXPECT_EQ(Shell("SELECT backup_set_id, component_result, writer_status, restore_flags FROM "
                    "vss_results ORDER BY 1"),
              "3|1|2|4\n5|0|0|0\n7|||\n");

    // No request has this id, so nothing is read or stamped.
    EXPECT_FALSE(db.BeginVssRestore(id + 1, folder, sets, authoritative));
}

// Two requests share the vanished folder, so the second is removed by matching the remembered name
// rather than by a disk check. Only request c and its set 3 may remain.
TEST_F(VssRestoreTest, RecordsOfVanishedStagingFoldersAreRemoved) {
    wxString kept = Dir("kept");
    wxString gone = Dir("gone");
    VssRestoreDatabase db;
    std::int64_t a = db.AddRequest(gone, false, {1});
    std::int64_t b = db.AddRequest(gone, false, {2});
    std::int64_t c = db.AddRequest(kept, false, {3});
    ASSERT_TRUE(a > 0 && b > 0 && c > 0);
    // This removes only an empty folder, which is what Dir made.
    fs::remove(fs::path(gone.utf8_string()));
    ASSERT_TRUE(db.RemoveDeletedRestoreInfo());
    EXPECT_EQ(Shell("SELECT vss_restore_id FROM vss_restores"), std::to_string(c) + "\n");
    EXPECT_EQ(Shell("SELECT backup_set_id FROM vss_results"), "3\n");
}

// What the program reads back: an unended request has no result (never a success), unprocessed
// sets read 0, and the latest request is the highest id even within one second; its sets still
// to restore are those not restored completely.
TEST_F(VssRestoreTest, ProgramReadsStatusAndTheLatestRequest) {
    VssRestoreDatabase db;
    VssRestoreDatabase::LastRequest last;
    EXPECT_FALSE(db.GetLastRestoreInfo(last)) << "no request yet";
    VssRestoreDatabase::RequestStatus status;
    EXPECT_FALSE(db.GetSetRestoreStatus(1, status));

    const wxString staging = Dir("staging");
    const std::int64_t first = db.AddRequest(Dir("older"), false, {9});
    const std::int64_t id = db.AddRequest(staging, true, {3, 5, 7});
    ASSERT_GT(id, first);
    // With equal request times, only the id can show which request is the later one.
    Shell("UPDATE vss_restores SET request_time = 1000");  // both in one second

    ASSERT_TRUE(db.GetSetRestoreStatus(id, status));
    // BeginVssRestore is not called in this test, so no start time was stamped.
    EXPECT_EQ(status.startTime, 0);
    EXPECT_EQ(status.endTime, 0);
    EXPECT_FALSE(status.result.has_value()) << "not ended: no result";
    ASSERT_EQ(status.sets.size(), 3u);
    // AddRequest walks an ordered set and inserts 3, 5, 7, so index 1 is expected to be set 5.
    EXPECT_EQ(status.sets[1].backupSetId, 5);
    EXPECT_EQ(status.sets[1].componentResult, 0);
    ASSERT_TRUE(db.GetLastRestoreInfo(last));
    EXPECT_EQ(last.id, id);
    EXPECT_EQ(last.stagingDirectory, staging);
    EXPECT_TRUE(last.authoritative);
    EXPECT_FALSE(last.result.has_value());
    EXPECT_EQ(last.unfinishedSets, (std::set<std::int64_t>{3, 5, 7}));

    // The request's own result is 0 although set 5 came back in part and set 7 has no outcome:
    // unfinished sets are judged by their rows, not by the request's result.
    db.FinishVssRestore({{3, 2, 0, 0}, {5, 1, -4, 2}}, id, 0);
    ASSERT_TRUE(db.GetSetRestoreStatus(id, status));
    EXPECT_GT(status.endTime, 0);
    EXPECT_EQ(status.result, 0);
    EXPECT_EQ(status.sets[1].writerStatus, -4);
    EXPECT_EQ(status.sets[1].restoreFlags, 2);
    ASSERT_TRUE(db.GetLastRestoreInfo(last));
    EXPECT_EQ(last.result, 0);
    EXPECT_EQ(last.unfinishedSets, (std::set<std::int64_t>{5, 7}))
        << "set 3 came back whole; 5 in part; 7 not at all";
}

}  // namespace
