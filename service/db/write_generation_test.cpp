/*
 * Checks the write counter on a real file with one counted and one uncounted table, and then the
 * stored UnchangedPass record built from such generations. Generations are compared before and
 * after a statement, a rollback, a second connection's write and a table made again. The file's
 * change counter serves to show whether a call wrote to it.
 */
#include "service/db/write_generation.h"

#include <gtest/gtest.h>

#include <wx/wxsqlite3.h>

#include "service/db/database.h"
#include "service/db/db_test_support.h"
#include "service/db/unchanged_pass.h"

namespace {

// The order of the members matters: the temporary root must be in place before `path` is worked
// out from it.
class WriteGenerationTest : public ::testing::Test {
protected:
    void SetUp() override {
        OpenStoreFile(db, path, 0600);
        db.ExecuteUpdate("CREATE TABLE counted (k TEXT PRIMARY KEY, v INTEGER)");
        db.ExecuteUpdate("CREATE TABLE other (k TEXT)");
        db.ExecuteUpdate("INSERT INTO counted VALUES ('a', 1), ('b', 2)");
        // Called after the first two rows are inserted, so those are not counted.
        CountWritesTo(db, tables);
    }
    void TearDown() override { CloseQuietly(db); }
    WriteGeneration Read() { return ReadWriteGeneration(db, tables); }

    TempDataRoot root;
    const std::filesystem::path path = DataFilePath("counted.dat");
    const std::vector<std::string> tables{"counted"};
    wxSQLite3Database db;
};

// The cases run in order on one table and build on each other: the fourth deletes the row 'c' that
// the first inserted, and the fifth empties what is left. Setting v to itself still counts, as the
// triggers go by rows written and not by changed values.
TEST_F(WriteGenerationTest, EveryRowWrittenToACountedTableMovesItAndNothingElseDoes) {
    const struct {
        const char* sql;
        bool moves;
    } cases[] = {
        {"INSERT INTO counted VALUES ('c', 3)", true},
        {"INSERT OR REPLACE INTO counted VALUES ('a', 1)", true},
        {"UPDATE counted SET v=v WHERE k='b'", true},
        {"DELETE FROM counted WHERE k='c'", true},
        {"DELETE FROM counted WHERE 1", true},
        {"UPDATE counted SET v=0 WHERE k='none'", false},
        {"DELETE FROM counted WHERE k='none'", false},
        {"INSERT INTO other VALUES ('x')", false},
        {"SELECT count(*) FROM counted", false},
    };
    for (const auto& c : cases) {
        const WriteGeneration before = Read();
        ASSERT_TRUE(before.Known()) << c.sql;
        // Running each case as a query lets the SELECT go through the same call as the writes.
        db.ExecuteQuery(c.sql).Finalize();
        const WriteGeneration after = Read();
        EXPECT_EQ(after.identity, before.identity) << c.sql;
        // Checks only whether the count moved, not by how much.
        EXPECT_EQ(after.count != before.count, c.moves) << c.sql;
    }
}

TEST_F(WriteGenerationTest, ARolledBackWriteTakesItsCountBackWithItsRows) {
    const WriteGeneration before = Read();
    db.Begin();
    db.ExecuteUpdate("INSERT INTO counted VALUES ('c', 3)");
    // The reader's savepoint nests in the open transaction, so it sees the count that is not yet
    // committed.
    EXPECT_NE(ReadWriteGeneration(db, tables), before);
    db.Rollback();
    EXPECT_EQ(Read(), before);
}

TEST_F(WriteGenerationTest, ATableMadeAgainOrAConnectionThatDoesNotCountIsNoSameGeneration) {
    const WriteGeneration before = Read();
    // Counting again on a counting connection, or on another, writes nothing to the file,
    // whose schema stays as other programs know it.
    const std::string counter = DatabaseChangeCounter(path);
    CountWritesTo(db, tables);
    {
        wxSQLite3Database other;
        OpenStoreFile(other, path, 0600);
        // The table and the count row are there, but this connection has no triggers yet, so its
        // own writes would go uncounted.
        EXPECT_FALSE(ReadWriteGeneration(other, tables).Known());
        CountWritesTo(other, tables);
        // Joining the count keeps the identity and the number the first connection saw.
        EXPECT_EQ(ReadWriteGeneration(other, tables), before);
        other.ExecuteUpdate("UPDATE counted SET v=5 WHERE k='a'");
        EXPECT_NE(ReadWriteGeneration(other, tables), before);
        // Both connections read the same row of the file, so a write through one shows in the
        // other.
        EXPECT_EQ(Read(), ReadWriteGeneration(other, tables));
        other.Close();
    }
    // The triggers are temporary, so the table's stored schema shows none of them.
    EXPECT_EQ(Sqlite3(path, ".schema counted"),
              "CREATE TABLE counted (k TEXT PRIMARY KEY, v INTEGER);\n");
    const WriteGeneration written = Read();
    EXPECT_NE(DatabaseChangeCounter(path), counter);

    // A table made again: no row trigger sees it, the schema's version does.
    db.ExecuteUpdate("DROP TABLE counted");
    db.ExecuteUpdate("CREATE TABLE counted (k TEXT PRIMARY KEY, v INTEGER)");
    // Dropping the table took its triggers along, so the new table is not counted until the next
    // call.
    EXPECT_FALSE(Read().Known());
    CountWritesTo(db, tables);
    const WriteGeneration again = Read();
    ASSERT_TRUE(again.Known());
    // The drop fires no delete trigger and the count stays as it was; the schema version within
    // the identity is what differs.
    EXPECT_NE(again, written);

    // A table asked for that is not there is no generation either.
    EXPECT_FALSE(ReadWriteGeneration(db, {"counted", "missing"}).Known());
}

// Goes through the record's whole life: none, saved, saved again unchanged, replaced, forgotten.
TEST(UnchangedPassStore, KeepsOneRecordAndWritesNothingForTheSameAgain) {
    TempDataRoot root;
    UnchangedPass pass;
    EXPECT_FALSE(LoadUnchangedPass(pass));
    pass.cache = {"AA", 1};
    pass.states = {"BB", 2};
    pass.manifest = {"CC", 3};
    pass.selection = "digest";
    pass.files = 63137;
    pass.size = 870000000;
    ASSERT_TRUE(SaveUnchangedPass(pass));
    UnchangedPass loaded;
    ASSERT_TRUE(LoadUnchangedPass(loaded));
    EXPECT_EQ(loaded, pass);

    const std::filesystem::path state = DataFilePath("state.dat");
    const std::string counter = DatabaseChangeCounter(state);
    ASSERT_TRUE(SaveUnchangedPass(pass));
    // An equal record must not touch the file, so the change counter stands still.
    EXPECT_EQ(DatabaseChangeCounter(state), counter);

    // One differing field is enough for a new save, which must replace the row and not add a
    // second.
    pass.manifest.count = 4;
    ASSERT_TRUE(SaveUnchangedPass(pass));
    ASSERT_TRUE(LoadUnchangedPass(loaded));
    EXPECT_EQ(loaded, pass);
    EXPECT_EQ(Sqlite3(state, "SELECT count(*) FROM unchanged_pass"), "1\n");

    ForgetUnchangedPass();
    EXPECT_FALSE(LoadUnchangedPass(loaded));
}

}  // namespace
