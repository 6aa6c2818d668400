/*
 * Exercises the check of state.dat on real files below a temporary data root. A test prepares the
 * file with SQL or raw bytes, or leaves it missing, then runs CheckStateDb or the functions
 * beneath it. It compares the table and index names, the surviving rows and the
 * fileStatesInitialized setting. Between them the tests reach all four answers of UpgradeStateDb.
 */
#include "service/db/state_database.h"

#include <gtest/gtest.h>

#include <fstream>

#include "service/db/database.h"
#include "service/db/db_test_support.h"
#include "service/db/settings_access.h"

namespace {

class StateDatabaseTest : public ::testing::Test {
protected:
    StateDatabaseTest() {
        // The members are built before this body runs, so the address is already valid. The
        // destructor withdraws it while settings still exists, since members are destroyed after
        // the destructor body.
        SetDatabaseSettings(&settings);
        std::filesystem::create_directories(File().parent_path());
    }
    ~StateDatabaseTest() override { SetDatabaseSettings(nullptr); }
    std::filesystem::path File() { return DataFilePath("state.dat"); }
    wxString Path() { return wxString::FromUTF8(File().string()); }
    std::string Shell(const std::string& sql) { return Sqlite3(File(), sql); }
    // Leaves out SQLite's own entries, such as the automatic index behind a TEXT primary key.
    // Sorting by the joined text puts all indexes before all tables.
    std::string Schema() {
        return Shell(
            "SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' "
            "ORDER BY 1");
    }
    TempDataRoot root;
    MemoryDatabaseSettings settings;
};

// Holds names only, in the sorted order Schema gives; a new table or index has to be inserted at
// its place. Columns are checked separately by the tests.
const char* const kCurrentSchema =
    "index file_states_pending_idx\nindex history_details_backup_idx\n"
    "index history_details_file_idx\nindex history_messages_backup_idx\n"
    "index restore_files_restore_idx\n"
    "table file_states\ntable history\ntable history_details\ntable history_files\n"
    "table history_messages\ntable invalid_files\ntable restore_files\ntable restores\n"
    "table vss_restores\ntable vss_results\n";

TEST_F(StateDatabaseTest, NewFileGetsEveryTableAndNoSetting) {
    EXPECT_EQ(UpgradeStateDb(Path()), kStateDbNew);
    EXPECT_TRUE(CheckStateDb());
    EXPECT_EQ(Schema(), kCurrentSchema);
    // internal is absent from the CREATE TABLE statement, so finding it shows that the upgrade
    // pass ran after the tables were created.
    EXPECT_EQ(Shell("SELECT count(*) FROM pragma_table_info('restores') WHERE name='internal'"),
              "1\n");
    EXPECT_EQ(settings.fileStatesInitialized, 0);
    // A second pass on a current file changes nothing.
    std::string before = Shell(".schema");
    EXPECT_EQ(UpgradeStateDb(Path()), kStateDbCurrent);
    EXPECT_EQ(Shell(".schema"), before);
}

// The oldest form: file_states without its later columns, history_files keyed by rowid only,
// history and restores without the statistics, restore_files without mtime and origin.
TEST_F(StateDatabaseTest, OldestSchemaIsUpgradedKeepingRows) {
    // The row ids 7 and 9 leave gaps so that a renumbering to 1 and 2 would show. The sample
    // creates three indexes itself because UpgradeStateDb does not add those, and Schema is
    // compared in full below.
    Shell(
        "CREATE TABLE file_states (state INTEGER NOT NULL, filename TEXT NOT NULL PRIMARY KEY);"
        "CREATE TABLE history (backup_id INTEGER PRIMARY KEY, start_date INTEGER NOT NULL,"
        " end_date INTEGER NOT NULL, result INTEGER NOT NULL, files INTEGER NOT NULL,"
        " size INTEGER NOT NULL, type INTEGER NOT NULL DEFAULT 0);"
        "CREATE TABLE history_details (id INTEGER PRIMARY KEY, backup_id INTEGER NOT NULL,"
        " file_id INTEGER NOT NULL, flags INTEGER NOT NULL, patch_size INTEGER NOT NULL,"
        " file_size INTEGER NOT NULL, prepare_time INTEGER NOT NULL, send_time INTEGER NOT NULL,"
        " mtime INTEGER NOT NULL);"
        "CREATE TABLE history_files (filename TEXT NOT NULL);"
        "CREATE INDEX file_states_pending_idx ON file_states(filename);"
        "CREATE INDEX history_details_file_idx ON history_details(file_id);"
        "CREATE INDEX history_details_backup_idx ON history_details(backup_id);"
        "CREATE TABLE restores (restore_id INTEGER PRIMARY KEY, request_time INTEGER NOT NULL,"
        " start_time INTEGER, end_time INTEGER, result INTEGER DEFAULT -1,"
        " machine_id TEXT NOT NULL, machine_alias TEXT NOT NULL, encryption_key TEXT NOT NULL);"
        "CREATE TABLE restore_files (restore_id INTEGER NOT NULL, restore_time INTEGER,"
        " manifest_path TEXT NOT NULL, file_size INTEGER NOT NULL, timestamp INTEGER NOT NULL,"
        " ctime INTEGER NOT NULL, attributes INTEGER NOT NULL, target_path TEXT NOT NULL,"
        " overwrite INTEGER NOT NULL DEFAULT 0);"
        "INSERT INTO file_states VALUES (0, '/a');"
        "INSERT INTO history_files(rowid, filename) VALUES (7, '/a'), (9, '/b');"
        "INSERT INTO history VALUES (3, 1, 2, 0, 1, 10, 1);"
        "INSERT INTO history_details VALUES (1, 3, 9, 2, 5, 10, 0, 0, 0);");
    EXPECT_TRUE(CheckStateDb());
    EXPECT_EQ(Schema(), kCurrentSchema);
    EXPECT_EQ(Shell("SELECT filename, mtime, filesize, pending FROM file_states"), "/a|0|0|0\n");
    // The detail was stored with file_id 9, so the join gives '/b' only if the ids came through
    // the rebuild.
    EXPECT_EQ(Shell("SELECT f.filename FROM history_details d JOIN history_files f USING "
                    "(file_id)"),
              "/b\n");
    EXPECT_EQ(Shell("SELECT file_id, filename FROM history_files ORDER BY 1"), "7|/a\n9|/b\n");
    EXPECT_EQ(Shell("SELECT reported, skipped_backup, drp_used FROM history"), "0|0|0\n");
    // file_states had no pending column here, so the upgrade had to write the setting, unlike for
    // a new file.
    EXPECT_EQ(settings.fileStatesInitialized, 1);
    EXPECT_EQ(UpgradeStateDb(Path()), kStateDbCurrent);
}

TEST_F(StateDatabaseTest, MissingBaseTableClearsButKeepsOtherTables) {
    Shell(
        "CREATE TABLE file_states (state INTEGER NOT NULL, filename TEXT NOT NULL PRIMARY KEY);"
        "INSERT INTO file_states VALUES (0, '/a');"
        "CREATE TABLE invalid_files (filename TEXT NOT NULL, version_id TEXT NOT NULL,"
        " PRIMARY KEY (filename, version_id));"
        "INSERT INTO invalid_files VALUES ('/a', '1');");
    // Of the base tables only file_states is there, so the pass stops at history and leaves the
    // file as it was for CheckStateDb.
    EXPECT_EQ(UpgradeStateDb(Path()), kStateDbInvalid);
    EXPECT_TRUE(CheckStateDb());
    EXPECT_EQ(Schema(), kCurrentSchema);
    EXPECT_EQ(Shell("SELECT count(*) FROM file_states"), "0\n");
    // invalid_files is not among the tables that a clearing drops, so its row is still there while
    // file_states is empty.
    EXPECT_EQ(Shell("SELECT filename || version_id FROM invalid_files"), "/a1\n");
}

// A lock held beyond the time-out fails the check; nothing is cleared, deleted or half-done.
TEST_F(StateDatabaseTest, BusyFileIsLeftWhole) {
    // Dropping internal gives the upgrade something to do, so the last check can show that the
    // step, held off by the lock, is completed once the file is free.
    ASSERT_TRUE(CheckStateDb());
    Shell(
        "INSERT INTO file_states(state, filename) VALUES (0, '/kept');"
        "ALTER TABLE restores DROP COLUMN internal;");
    // Shortens the wait, as ValidateStateDb meets the lock twice: once through ClearStateDb and
    // once when it asks UpgradeStateDb itself.
    SetStoreBusyTimeout(50);
    {
        wxSQLite3Database holder;
        holder.Open(Path());
        holder.ExecuteUpdate("BEGIN EXCLUSIVE");
        EXPECT_EQ(UpgradeStateDb(Path()), kStateDbUnavailable);
        EXPECT_FALSE(ValidateStateDb(Path()));
        holder.ExecuteUpdate("ROLLBACK");
    }
    // The normal wait is put back before the file is checked again; the block above has already
    // closed the lock holder.
    SetStoreBusyTimeout(kBusyTimeoutMs);
    EXPECT_FALSE(std::filesystem::exists(File().string() + ".bad"));
    EXPECT_EQ(Shell("SELECT filename FROM file_states"), "/kept\n");
    EXPECT_TRUE(CheckStateDb());
    EXPECT_EQ(Shell("SELECT filename FROM file_states"), "/kept\n");
    EXPECT_EQ(Shell("SELECT count(*) FROM pragma_table_info('restores') WHERE name='internal'"),
              "1\n");
}

TEST_F(StateDatabaseTest, FileThatIsNoDatabaseIsSetAsideAndRebuilt) {
    // The temporary stream is closed at the end of the statement, so the bytes are on file before
    // the check. They lack SQLite's header, whereas an empty file would count as a new database.
    std::ofstream(File()) << std::string(4096, 'x');
    EXPECT_TRUE(CheckStateDb());
    EXPECT_EQ(Schema(), kCurrentSchema);
    EXPECT_TRUE(std::filesystem::exists(File().string() + ".bad"));
}

}  // namespace
