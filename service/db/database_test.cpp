/*
 * These tests exercise the shared database helpers on real files in a temporary folder. The
 * fixture opens a fresh store for each test, and several tests close it to look at the file from
 * outside or to open another in its place. Where possible the sqlite3 shell gives the second
 * opinion: it supplies the page counts, writes the source of a load and rebuilds a dump. A final
 * test covers the LIKE escaping, which needs no database.
 */
#include "service/db/database.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <wx/mstream.h>

#include "service/db/db_test_support.h"

namespace fs = std::filesystem;

namespace {

class DatabaseHelpers : public ::testing::Test {
protected:
    void SetUp() override { OpenStoreFile(db, root.path() / "t.db", 0600); }
    // Declared before the connection and so destroyed after it: the database is closed before its
    // folder goes.
    TempDataRoot root;
    wxSQLite3Database db;
};

TEST_F(DatabaseHelpers, StoreFilesAreDefensiveWithARollbackJournal) {
    EXPECT_EQ(db.ExecuteQuery("PRAGMA journal_mode").GetString(0), "delete");
    // 2 is FULL. The setting belongs to the connection, so it has to be read here and not through
    // the shell.
    EXPECT_EQ(db.ExecuteScalar("PRAGMA synchronous"), 2);
    EXPECT_EQ(db.ExecuteScalar("PRAGMA trusted_schema"), 0);
    db.ExecuteUpdate("CREATE TABLE t (a)");
    // Defensive: the schema cannot be written directly.
    EXPECT_THROW(db.ExecuteUpdate("PRAGMA writable_schema=ON; UPDATE sqlite_master SET sql=''"),
                 wxSQLite3Exception);
    // The mask leaves the permission bits, which must be exactly the 0600 that SetUp asked for.
    EXPECT_EQ(fs::status(root.path() / "t.db").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(DatabaseHelpers, OnlyAFileThatIsNoDatabaseIsReplaced) {
    db.Close();
    // The content must not be empty: SQLite accepts a file of no bytes as a new database, while
    // 8192 letters lack its header and give SQLITE_NOTADB.
    testing_support::writeWhole(root.path() / "junk.db", std::string(8192, 'j'));
    OpenStoreFile(db, root.path() / "junk.db", 0600);
    // The same connection must be usable on the new file after the failed first pass.
    db.ExecuteUpdate("CREATE TABLE t (a)");
    EXPECT_EQ(testing_support::readWhole(root.path() / "junk.db.bad"), std::string(8192, 'j'));
    db.Close();
    // A folder in the file's place is a failure, not a reason to replace anything.
    fs::create_directory(root.path() / "dir.db");
    EXPECT_THROW(OpenStoreFile(db, root.path() / "dir.db", 0600), wxSQLite3Exception);
    EXPECT_TRUE(fs::is_directory(root.path() / "dir.db"));
}

TEST_F(DatabaseHelpers, RollbackAndColumns) {
    // No transaction is open yet, so the rollback fails and the helper reports it as false.
    EXPECT_FALSE(RollbackQuietly(db));
    db.ExecuteUpdate("CREATE TABLE t (Alpha, beta)");
    EXPECT_TRUE(ColumnExists(db, "t", "ALPHA"));
    EXPECT_FALSE(ColumnExists(db, "t", "gamma"));
    // A missing table must throw, or a caller would take it for a table that lacks the column.
    EXPECT_THROW(ColumnExists(db, "missing", "a"), wxSQLite3Exception);
    db.Begin();
    db.ExecuteUpdate("INSERT INTO t VALUES (1, 2)");
    EXPECT_TRUE(RollbackQuietly(db));
    EXPECT_EQ(db.ExecuteScalar("SELECT count(*) FROM t"), 0);
}

TEST_F(DatabaseHelpers, PageCountsMatchTheShell) {
    db.ExecuteUpdate("CREATE TABLE t (a)");
    // 2000 blobs of 500 bytes make about 1 MB. The copy below takes as much again, and dropping it
    // moves those pages to the free list.
    db.ExecuteUpdate(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<2000) "
        "INSERT INTO t SELECT randomblob(500) FROM n");
    db.ExecuteUpdate("CREATE TABLE gone AS SELECT * FROM t");
    db.ExecuteUpdate("DROP TABLE gone");
    // The shell reads the file on its own, so the connection is closed first and opened again for
    // the comparison.
    db.Close();
    std::string shell = Sqlite3(root.path() / "t.db", "PRAGMA freelist_count; PRAGMA page_count");
    OpenStoreFile(db, root.path() / "t.db", 0600);
    EXPECT_EQ(std::to_string(GetFreePageCount(db)) + "\n" + std::to_string(GetPageCount(db)) + "\n",
              shell);
    // Guards the comparison above: two zeros would agree without proving anything.
    EXPECT_GT(GetFreePageCount(db), 0);
}

TEST_F(DatabaseHelpers, LoadCopiesRowsWithoutKeys) {
    fs::path source = root.path() / "it's.db";
    Sqlite3(source,
            "CREATE TABLE k (id INTEGER PRIMARY KEY, v TEXT); INSERT INTO k VALUES (1, 'a'), (2, "
            "'b'); CREATE INDEX k_v ON k(v);");
    wxSQLite3Database memory;
    OpenMemoryStore(memory);
    // A quote in the path is a value, bound: it opens.
    LoadDatabaseIntoMemory(memory, wxString::FromUTF8(source.string()));
    EXPECT_EQ(memory.ExecuteScalar("SELECT count(*) FROM k"), 2);
    // The id 1 is already there. That this insert succeeds shows that the primary key was not
    // copied.
    memory.ExecuteUpdate("INSERT INTO k VALUES (1, 'dup')");
    EXPECT_EQ(memory.ExecuteScalar("SELECT count(*) FROM sqlite_master WHERE name='k_v'"), 1);
    // The table k now exists in the target, so the second load fails after attaching, which is the
    // path that must clean up.
    EXPECT_THROW(LoadDatabaseIntoMemory(memory, wxString::FromUTF8(source.string())),
                 wxSQLite3Exception);
    // Nothing stays attached after the failure.
    EXPECT_EQ(memory.ExecuteScalar("SELECT count(*) FROM pragma_database_list"), 1);
}

TEST_F(DatabaseHelpers, DumpRebuildsTheDatabase) {
    {
        // An empty database still yields the transaction frame, with nothing between.
        wxMemoryOutputStream empty;
        DumpDatabase(db, empty);
        std::string text(empty.GetLength(), '\0');
        empty.CopyTo(text.data(), text.size());
        EXPECT_EQ(text, "BEGIN TRANSACTION;\nCOMMIT;\n");
    }
    db.ExecuteUpdate("CREATE TABLE keyed (id INTEGER PRIMARY KEY, v TEXT)");
    // The name holds both kinds of quote: the double one must be doubled in the identifier, the
    // single one in the text literal that the dump generates around it.
    db.ExecuteUpdate("CREATE TABLE \"odd \"\"name'\" (a, b)");
    db.ExecuteUpdate("INSERT INTO keyed VALUES (5, 'it''s')");
    // Rowid 9 is not what a fresh table would assign, and the blob begins with a zero byte, so a
    // lost rowid or a value cut short would show.
    db.ExecuteUpdate("INSERT INTO \"odd \"\"name'\"(rowid, a, b) VALUES (9, x'00ff', NULL)");
    db.ExecuteUpdate("CREATE INDEX keyed_v ON keyed(v)");
    wxMemoryOutputStream out;
    DumpDatabase(db, out);
    std::string text(out.GetLength(), '\0');
    out.CopyTo(text.data(), text.size());
    EXPECT_NE(text.find("INSERT INTO \"keyed\" VALUES(5, 'it''s');"), std::string::npos) << text;
    testing_support::writeWhole(root.path() / "dump.sql", text);
    // The script is run by the shell, so it must be valid SQL by itself, independent of the
    // wrapper that wrote it.
    testing_support::runCommand(
        "sqlite3 " + testing_support::shellWord((root.path() / "copy.db").string()) + " < " +
        testing_support::shellWord((root.path() / "dump.sql").string()));
    EXPECT_EQ(
        Sqlite3(root.path() / "copy.db",
                "SELECT rowid, hex(a), b IS NULL FROM \"odd \"\"name'\"; SELECT * FROM keyed; "
                "SELECT name FROM sqlite_master WHERE type='index'"),
        "9|00FF|1\n5|it's\nkeyed_v\n");
}

TEST(EscapeLike, Wildcards) {
    // Without the C++ escapes, 100%_a\b becomes 100\%\_a\\b: both wildcards and the escape
    // character get a backslash.
    EXPECT_EQ(EscapeLike("100%_a\\b"), "100\\%\\_a\\\\b");
}

}  // namespace
