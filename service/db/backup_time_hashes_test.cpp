#include "service/db/backup_time_hashes.h"

#include <gtest/gtest.h>

#include <vector>

#include "service/db/database.h"
#include "service/db/db_test_support.h"

namespace {

TEST(BackupTimeHashes, OneRowPerFileAndItsVerification) {
    TempDataRoot root;
    BackupTimeHashDatabase db;
    ASSERT_TRUE(db.IsOpen());
    EXPECT_TRUE(db.AddHash({}));
    ASSERT_TRUE(db.AddHash({{"/a", 100, "h1"}, {"/b", 50, "hb"}}));
    ASSERT_TRUE(db.SetRestoreHash("/a", 100, "r1"));
    EXPECT_EQ(db.GetUnverified().size(), 1u);
    // A newer backup of /a asks for a new verification; the second record in one list wins.
    ASSERT_TRUE(db.AddHash({{"/a", 200, "h2"}, {"/a", 300, "h3"}}));
    auto file = DataFilePath("backuptimehashes.dat");
    EXPECT_EQ(Sqlite3(file,
                      "SELECT filename, backuptime, backuphash, ifnull(restorehash, 'null') "
                      "FROM hashes ORDER BY 1"),
              "/a|300|h3|null\n/b|50|hb|null\n");
    EXPECT_EQ(Sqlite3(file, ".schema"),
              "CREATE TABLE hashes (filename TEXT NOT NULL, backuptime INTEGER NOT NULL, "
              "backuphash TEXT NOT NULL, restorehash TEXT DEFAULT NULL);\n"
              "CREATE INDEX hashes_filename_idx ON hashes(filename);\n"
              "CREATE INDEX hashes_backuptime_idx ON hashes(backuptime);\n");
}

// Many versions are asked in one read: each answer belongs to its own version (another backup
// time of a file is no answer), and the file is left unlocked for a writer after each read.
TEST(BackupTimeHashes, ManyLookupsInOneReadAnswerEachVersion) {
    TempDataRoot root;
    BackupTimeHashDatabase db;
    ASSERT_TRUE(db.AddHash({{"/a", 100, "ha"}, {"/b", 50, "hb"}}));
    std::vector<wxString> hashes{"stale"};
    ASSERT_TRUE(db.GetBackupHashes({{"/b", 50}, {"/a", 99}, {"/c", 1}, {"/a", 100}}, hashes));
    EXPECT_EQ(hashes, (std::vector<wxString>{"hb", "", "", "ha"}));
    ASSERT_TRUE(db.GetBackupHashes({}, hashes));
    EXPECT_TRUE(hashes.empty());
    BackupTimeHashDatabase writer;
    EXPECT_TRUE(writer.AddHash({{"/c", 1, "hc"}}));
    wxString one;
    EXPECT_TRUE(db.GetBackupHash("/c", 1, one));
    EXPECT_EQ(one, "hc");
    EXPECT_TRUE(writer.AddHash({{"/d", 2, "hd"}}));
}

}  // namespace
