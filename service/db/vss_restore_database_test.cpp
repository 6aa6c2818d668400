#include "service/db/vss_restore_database.h"

#include <gtest/gtest.h>

#include "service/db/database.h"
#include "service/db/db_test_support.h"
#include "service/db/settings_access.h"
#include "service/db/state_database.h"

namespace fs = std::filesystem;

namespace {

class VssRestoreTest : public ::testing::Test {
protected:
    VssRestoreTest() {
        SetDatabaseSettings(&settings);
        fs::create_directories(DataFilePath("state.dat").parent_path());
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

    db.FinishVssRestore({{3, 1, 2, 4}, {5, 0, 0, 0}}, id, -7);
    EXPECT_EQ(Shell("SELECT end_time IS NOT NULL, result FROM vss_restores"), "1|-7\n");
    EXPECT_EQ(Shell("SELECT backup_set_id, component_result, writer_status, restore_flags FROM "
                    "vss_results ORDER BY 1"),
              "3|1|2|4\n5|0|0|0\n7|||\n");

    EXPECT_FALSE(db.BeginVssRestore(id + 1, folder, sets, authoritative));
}

TEST_F(VssRestoreTest, RecordsOfVanishedStagingFoldersAreRemoved) {
    wxString kept = Dir("kept");
    wxString gone = Dir("gone");
    VssRestoreDatabase db;
    std::int64_t a = db.AddRequest(gone, false, {1});
    std::int64_t b = db.AddRequest(gone, false, {2});
    std::int64_t c = db.AddRequest(kept, false, {3});
    ASSERT_TRUE(a > 0 && b > 0 && c > 0);
    fs::remove(fs::path(gone.utf8_string()));
    ASSERT_TRUE(db.RemoveDeletedRestoreInfo());
    EXPECT_EQ(Shell("SELECT vss_restore_id FROM vss_restores"), std::to_string(c) + "\n");
    EXPECT_EQ(Shell("SELECT backup_set_id FROM vss_results"), "3\n");
}

}  // namespace
