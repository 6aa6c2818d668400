/*
 * Exercises the entry set alone and then the helper against a state.dat under a temporary data
 * root. The fixture registers in-memory settings first, since the helper consults them for the
 * feature switch and for cancellation. Table contents are read by the file's path and not through
 * the helper, so the checks see what was committed. Lambdas stand for the server, which lets a
 * listing fail part way.
 */
#include "service/db/invalid_files.h"
#include "service/db/invalid_files_listing.h"

#include <gtest/gtest.h>

#include <thread>

#include "service/db/database.h"
#include "service/db/db_test_support.h"
#include "service/db/settings_access.h"

namespace {

TEST(DelimitedListTest, EntriesAndSplitting) {
    DelimitedList list;
    EXPECT_FALSE(list.Add("", ""));
    EXPECT_FALSE(list.Contains("", ""));
    EXPECT_TRUE(list.Add("/a", ""));
    EXPECT_TRUE(list.Add("/a", "1"));
    EXPECT_TRUE(list.Add("/a", "1"));
    // The second add of the same pair collapsed into one entry, and the empty value kept its
    // separator.
    EXPECT_EQ(list.GetAll(false), (std::set<wxString>{"/a>", "/a>1"}));
    EXPECT_TRUE(list.Contains("/a", "1"));
    wxString key, value;
    EXPECT_TRUE(DelimitedList::Split("/a>1", key, value));
    EXPECT_EQ(key, "/a");
    EXPECT_EQ(value, "1");
    // The outputs still hold "/a" and "1" from the split above, so the next check proves that a
    // refusal clears them.
    EXPECT_FALSE(DelimitedList::Split("/x>y>1", key, value));
    EXPECT_TRUE(key.empty() && value.empty());
    EXPECT_EQ(list.GetAll(true).size(), 2u);
    EXPECT_TRUE(list.GetAll(false).empty());
}

// Readers test membership while a writer adds: the lock keeps the set whole.
TEST(DelimitedListTest, ReadersAndWritersTogether) {
    DelimitedList list;
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i)
            list.Add("/f", std::to_string(i));
    });
    int found = 0;
    for (int i = 0; i < 20000; ++i)
        found += list.Contains("/f", std::to_string(i));
    writer.join();
    // How many are found depends on thread timing; only the final size is exact.
    EXPECT_LE(found, 20000);
    EXPECT_EQ(list.GetAll(false).size(), 20000u);
}

class InvalidFilesTest : public ::testing::Test {
protected:
    InvalidFilesTest() {
        SetDatabaseSettings(&settings);
        settings.drpEnabled = true;
    }
    // The body runs before the members are destroyed, so the settings are unregistered while they
    // still exist.
    ~InvalidFilesTest() override { SetDatabaseSettings(nullptr); }
    std::string Rows() {
        return Sqlite3(DataFilePath("state.dat"),
                       "SELECT filename || '>' || version_id FROM invalid_files ORDER BY 1");
    }
    TempDataRoot root;
    MemoryDatabaseSettings settings;
};

TEST_F(InvalidFilesTest, ListingReplacesTheTableOnlyWhenComplete) {
    InvalidFilesHelper helper;
    ASSERT_TRUE(helper.IsOpen());
    int batches = 0;
    helper.UpdateInvalidList([&](const InvalidFilesHelper::Found& found) {
        // Two files with versions of one backup time both stay.
        found("/a", "100");
        found("/b", "100");
        // This path has a ">" of its own and is dropped on storing: 2503 calls leave 2502 rows.
        found("/x>y", "5");
        // Enough calls to pass the batch size of 1001 twice and leave a remainder.
        for (int i = 0; i < 2500; ++i)
            found("/many", std::to_string(i));
        ++batches;
    });
    EXPECT_EQ(Sqlite3(DataFilePath("state.dat"), "SELECT count(*) FROM invalid_files"), "2502\n");
    DelimitedList list;
    helper.Get(list);
    EXPECT_TRUE(list.Contains("/a", "100"));
    EXPECT_TRUE(list.Contains("/b", "100"));
    EXPECT_FALSE(list.Contains("/x>y", "5"));

    // A listing that fails part way leaves what was known.
    helper.UpdateInvalidList([&](const InvalidFilesHelper::Found& found) {
        // By the throw one batch of 1001 is already committed to the side table, so the checks
        // cover dropping stored rows as well.
        for (int i = 0; i < 1500; ++i)
            found("/other", std::to_string(i));
        throw std::runtime_error("connection reset");
    });
    EXPECT_EQ(Sqlite3(DataFilePath("state.dat"), "SELECT count(*) FROM invalid_files"), "2502\n");
    EXPECT_EQ(Sqlite3(DataFilePath("state.dat"),
                      "SELECT count(*) FROM sqlite_master WHERE name='invalid_files_new'"),
              "0\n");

    // With the feature off the table is emptied and the server not asked.
    settings.drpEnabled = false;
    helper.UpdateInvalidList([&](const InvalidFilesHelper::Found&) { ADD_FAILURE(); });
    EXPECT_EQ(Rows(), "");
}

TEST_F(InvalidFilesTest, SingleEntriesAndAnOldTable) {
    std::filesystem::create_directories(DataFilePath("state.dat").parent_path());
    // Keyed by the version id alone, which makes the constructor rebuild the table and carry the
    // row over.
    Sqlite3(DataFilePath("state.dat"),
            "CREATE TABLE invalid_files (\n   filename TEXT NOT NULL,\n   version_id TEXT NOT "
            "NULL PRIMARY KEY\n); INSERT INTO invalid_files VALUES ('/old', '1');");
    InvalidFilesHelper helper;
    helper.Add("/a", "7");
    // Shares version id 7 with the entry before; both rows stay only if the key now is the pair.
    helper.Add("/b", "7");
    EXPECT_EQ(Rows(), "/a>7\n/b>7\n/old>1\n");
    settings.cancel = [] { return true; };
    DelimitedList list;
    // Get checks for cancellation before its first row and clears the list, so this entry must
    // vanish too.
    list.Add("/keep", "1");
    helper.Get(list);
    EXPECT_TRUE(list.GetAll(false).empty());
    helper.Clear();
    EXPECT_EQ(Rows(), "");
}

TEST_F(InvalidFilesTest, StorageListingTakesInvalidVersionsOnly) {
    Cobrin::HalvexClient::ListOptions asked;
    auto listing = [&](const Cobrin::HalvexClient::ListOptions& options,
                       const Cobrin::HalvexClient::ListCallback& callback) {
        asked = options;
        Cobrin::NamedObject object;
        // The space, "%" and "_" must reach the table unchanged.
        object.fullpath = "/home/u/a b%_.txt";
        Cobrin::NamedObject::Version good, bad;
        good.versionId = "100";
        good.stime = 1;
        bad.versionId = "200";
        bad.stime = 2;
        bad.invalidFile = true;
        object.versions.insert(good);
        object.versions.insert(bad);
        callback(object);
    };
    InvalidFilesHelper helper;
    // The fixture has the feature on, without which the listing would not be called and the
    // options would stay unset.
    helper.UpdateInvalidList(InvalidVersionsListing(listing));
    EXPECT_TRUE(asked.recurse);
    EXPECT_TRUE(asked.includeVersions);
    EXPECT_FALSE(asked.includeDirectories);
    EXPECT_EQ(asked.filterValidFiles, "invalid_files_only");
    EXPECT_EQ(Rows(), "/home/u/a b%_.txt>200\n");
}

}  // namespace
