/*
 * These tests run the conf.dat schema code against real files in a temporary data folder. They
 * create or damage the file through the sqlite3 shell, let ConfigurationSchema check, open or
 * repair it, then read the outcome back through the shell, so the code under test does not vouch
 * for itself. The cases cover a new file, the oldest table forms, a missing base table and a
 * locked file. A last test checks the GUID texts without a database.
 */
#include "service/db/configuration_schema.h"

#include <gtest/gtest.h>

#include <set>

#include "service/db/database.h"
#include "service/db/db_test_support.h"
#include "service/db/settings_access.h"

namespace {

class ConfigurationSchemaTest : public ::testing::Test {
protected:
    // The members are built before this body runs, so the temporary root is in place when the path
    // is asked for. The folder is made here because several tests write conf.dat through the shell
    // before any schema code has run.
    ConfigurationSchemaTest() {
        SetDatabaseSettings(&settings);
        std::filesystem::create_directories(ConfigurationFilePath().parent_path());
    }
    // The settings object dies with the fixture, so the global pointer to it is cleared first.
    ~ConfigurationSchemaTest() override { SetDatabaseSettings(nullptr); }
    std::string Shell(const std::string& sql) { return Sqlite3(ConfigurationFilePath(), sql); }
    // SQLite's own sqlite_ objects are left out, and the sort puts "index ..." lines before "table
    // ..." lines, so the result compares as one fixed text.
    std::string Tables() {
        return Shell(
            "SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' "
            "ORDER BY 1");
    }
    TempDataRoot root;
    MemoryDatabaseSettings settings;
};

TEST_F(ConfigurationSchemaTest, NewFileGetsBaseTablesThenTheLaterOnes) {
    EXPECT_TRUE(ConfigurationSchema::CheckDatabase("", true));
    EXPECT_EQ(Tables(),
              "index fsitems_set_idx\nindex rules_set_idx\ntable exclusions\n"
              "table external_drives\ntable filesystem\ntable fsitems\ntable params\n"
              "table rules\ntable sets\n");
    EXPECT_EQ(settings.filesystemTableFixed, 1);
    wxSQLite3Database db;
    ASSERT_TRUE(ConfigurationSchema::OpenDatabase(db, false));
    // Two calls in one row must differ: the function has to run at each call, with no result
    // reused inside a statement.
    wxSQLite3ResultSet rs = db.ExecuteQuery("SELECT NewGuid(), NewGuid()");
    ASSERT_TRUE(rs.NextRow());
    EXPECT_EQ(rs.GetString(0).length(), 36u);
    EXPECT_NE(rs.GetString(0), rs.GetString(1));
    // An unfinished statement would hold on to the connection, so the result set is released
    // before the close.
    rs.Finalize();
    db.Close();
    std::string tables = Tables();
    for (const char* t : {"table set_names", "table network_rules", "table network_rule_names"})
        EXPECT_NE(tables.find(t), std::string::npos) << t;
    // Current: a further upgrade changes nothing.
    std::string before = Shell(".schema");
    ASSERT_TRUE(ConfigurationSchema::OpenDatabase(db, false));
    db.Close();
    EXPECT_EQ(Shell(".schema"), before);
}

// The oldest form: sets with an id column and no guid, rules without and_op_group.
TEST_F(ConfigurationSchemaTest, LegacySetsAndRulesAreMigrated) {
    // The ids 4 and 9 leave gaps on purpose: a migration that numbered the sets afresh would give
    // 1 and 2 and lose their folders and rules.
    Shell(
        "CREATE TABLE sets (id INTEGER PRIMARY KEY, name TEXT NOT NULL, user INTEGER DEFAULT 0,"
        " selected INTEGER DEFAULT 0);"
        "CREATE TABLE fsitems (set_id INTEGER NOT NULL, include INTEGER NOT NULL,"
        " folder TEXT NOT NULL);"
        "CREATE TABLE rules (id INTEGER PRIMARY KEY, set_id INTEGER NOT NULL,"
        " include INTEGER NOT NULL, type INTEGER NOT NULL, operator INTEGER DEFAULT 0,"
        " extensions TEXT DEFAULT '', size INTEGER DEFAULT 0, start_date INTEGER DEFAULT 0,"
        " end_date INTEGER DEFAULT 0);"
        "CREATE TABLE exclusions (file TEXT NOT NULL);"
        "CREATE TABLE filesystem (state INTEGER NOT NULL, folder TEXT NOT NULL);"
        "CREATE TABLE params (name TEXT NOT NULL PRIMARY KEY, value NOT NULL,"
        " forced INTEGER NOT NULL);"
        "INSERT INTO sets VALUES (4, 'Docs', 1, 1), (9, 'Music', 0, 0);"
        "INSERT INTO fsitems VALUES (4, 1, '/home/u/docs'), (9, 0, '/home/u/music');"
        "INSERT INTO rules(id, set_id, include, type, extensions) VALUES (1, 4, 1, 0, 'txt');"
        "INSERT INTO filesystem VALUES (288, '/home/u'), (32, '/home/u/tmp');");
    wxSQLite3Database db;
    ASSERT_TRUE(ConfigurationSchema::OpenDatabase(db, false));
    db.Close();
    // The old id must live on as the rowid, because set_id in fsitems and rules still points to
    // it.
    EXPECT_EQ(Shell("SELECT rowid, name, user, selected, excluded, force_rules, "
                    "force_selection, local_policy, length(guid) FROM sets ORDER BY rowid"),
              "4|Docs|1|1|0|0|0|0|36\n9|Music|0|0|0|0|0|0|36\n");
    EXPECT_EQ(Shell("SELECT count(DISTINCT guid) FROM sets"), "2\n");
    EXPECT_EQ(Shell("SELECT set_id, include, folder FROM fsitems ORDER BY set_id"),
              "4|1|/home/u/docs\n9|0|/home/u/music\n");
    EXPECT_EQ(Shell("SELECT set_id, and_op_group FROM rules"), "4|0\n");
    // The selection's rows stay, each the administrators' (no owner).
    EXPECT_EQ(Shell("SELECT state, folder, owner IS NULL FROM filesystem ORDER BY folder"),
              "288|/home/u|1\n32|/home/u/tmp|1\n");
}

TEST_F(ConfigurationSchemaTest, MissingBaseTableIsRecreatedOnlyWhenAskedFor) {
    // This sets table already has a guid, so the missing tables are what makes the schema
    // unusable, not an old form of sets.
    Shell("CREATE TABLE sets (guid TEXT, name TEXT); INSERT INTO sets VALUES ('g', 'kept');");
    // Without the permission to recreate, a missing table is no failure of the file: the check
    // returns true and leaves the row alone.
    EXPECT_TRUE(ConfigurationSchema::CheckDatabase("", false));
    EXPECT_EQ(Shell("SELECT name FROM sets"), "kept\n");
    wxSQLite3Database db;
    EXPECT_FALSE(ConfigurationSchema::OpenDatabase(db, false));
    // The repair recreates sets too, although that table existed, which is why its row is gone
    // below.
    ASSERT_TRUE(ConfigurationSchema::OpenDatabase(db, true));
    db.Close();
    EXPECT_EQ(Shell("SELECT count(*) FROM sets"), "0\n");
}

// A lock held beyond the time-out is a failure, not a missing table: nothing is recreated.
TEST_F(ConfigurationSchemaTest, BusyFileIsNeverRecreated) {
    ASSERT_TRUE(ConfigurationSchema::CheckDatabase("", true));
    Shell("INSERT INTO sets(guid, name) VALUES ('g', 'kept')");
    // A connection takes the time-out when it is opened, so it is shortened before the calls that
    // must run into the lock.
    SetStoreBusyTimeout(50);
    {
        wxSQLite3Database holder;
        holder.Open(wxString::FromUTF8(ConfigurationFilePath().string()));
        // With a rollback journal an exclusive transaction keeps readers out as well, so even
        // reading the schema ends in a busy error.
        holder.ExecuteUpdate("BEGIN EXCLUSIVE");
        // The same lock shows in two ways: CheckDatabase turns it into false, while OpenDatabase
        // lets the exception through.
        EXPECT_FALSE(ConfigurationSchema::CheckDatabase("", true));
        wxSQLite3Database db;
        EXPECT_THROW(ConfigurationSchema::OpenDatabase(db, true), wxSQLite3Exception);
        holder.ExecuteUpdate("ROLLBACK");
    }
    // The time-out is shared by the whole process, so later tests need the normal value back.
    SetStoreBusyTimeout(kBusyTimeoutMs);
    EXPECT_EQ(Shell("SELECT name FROM sets"), "kept\n");
}

TEST(NewGuidTest, LowerCaseAndDistinct) {
    std::set<wxString> seen;
    for (int i = 0; i < 100; ++i) {
        wxString g = NewGuidString();
        EXPECT_EQ(g.length(), 36u);
        EXPECT_EQ(g, g.Lower());
        seen.insert(g);
    }
    EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
