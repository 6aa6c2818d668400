#include "service/db/backup_time_hashes.h"

#include <gtest/gtest.h>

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

}  // namespace
