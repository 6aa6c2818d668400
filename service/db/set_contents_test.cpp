#include "service/db/set_contents.h"

#include <gtest/gtest.h>

#include "service/db/database.h"
#include "service/db/db_test_support.h"
#include "service/db/settings_access.h"

namespace {

class ScanCacheTest : public ::testing::Test {
protected:
    ScanCacheTest() { SetDatabaseSettings(&settings); }
    ~ScanCacheTest() override { SetDatabaseSettings(nullptr); }
    std::string Rows() {
        return Sqlite3(DataFilePath("cache.dat"),
                       "SELECT path, flag_set_fs, referSets, mtime, size FROM files ORDER BY path");
    }
    static SetContents::ScanRecord Found(const char* path, std::int64_t mtime = 5) {
        return {path, 0x20, 0, 0, mtime, 1, 2};
    }
    TempDataRoot root;
    MemoryDatabaseSettings settings;
};

TEST_F(ScanCacheTest, ScansVouchForFilesUntilInvalidated) {
    SetContents cache;
    ASSERT_TRUE(cache.IsOpen());
    // A new cache asks for a full rescan.
    EXPECT_TRUE(settings.setScan && settings.fsScan && settings.vssScan);
    SetReferenceMap refs;
    AddSetRef(refs, PathString("/both"), 3);
    AddSetRef(refs, PathString("/both"), 7);
    AddSetRef(refs, PathString("/both"), 3);
    ASSERT_EQ(cache.Add({Found("/both"), Found("/sets")}, 2, &refs), 0);
    ASSERT_EQ(cache.Add({Found("/both", 9), Found("/folders")}, 4, nullptr), 0);
    EXPECT_EQ(Rows(),
              "/both|6|3,7|9|4294967298\n/folders|4||5|4294967298\n/sets|2||5|4294967298\n");
    ASSERT_EQ(cache.InvalidateSets(2), 0);
    EXPECT_EQ(Rows(), "/both|4|3,7|9|4294967298\n/folders|4||5|4294967298\n");
    ASSERT_EQ(cache.InvalidateSets(6), 0);
    EXPECT_EQ(Rows(), "");
    EXPECT_EQ(Sqlite3(DataFilePath("cache.dat"), "PRAGMA integrity_check"), "ok\n");
}

TEST_F(ScanCacheTest, RemovalsTakeNamesLiterally) {
    SetContents cache;
    ASSERT_EQ(cache.Add({Found("/d"), Found("/d/x"), Found("/dx"), Found("/[a]*"), Found("/[a]*/y"),
                         Found("/a/y"), Found("/e/a_b/x"), Found("/e/aXb/x")},
                        4, nullptr),
              0);
    ASSERT_EQ(cache.RemovePaths({"/d", "/[a]*"}, true), 0);
    ASSERT_EQ(RemoveExternalFilesCache(cache, {"/e/a_b"}), 0);
    EXPECT_EQ(Sqlite3(DataFilePath("cache.dat"), "SELECT group_concat(path, ' ') FROM files"),
              "/a/y /dx /e/aXb/x\n");
    ASSERT_EQ(cache.RemoveMatching(wxString::FromUTF8(EscapeGlob("/a/") + "*")), 0);
    ASSERT_EQ(cache.RemoveFiles(wxArrayString(1, "/dx")), 0);
    EXPECT_EQ(Sqlite3(DataFilePath("cache.dat"), "SELECT group_concat(path, ' ') FROM files"),
              "/e/aXb/x\n");
}

TEST_F(ScanCacheTest, ShadowCopyListsAndAMissingTable) {
    {
        SetContents cache;
        cache.UpdateVssFiles({{"g1", "/a", 1}, {"g2", "/b", 2}});
        cache.UpdateVssFilesForSet("g1", {{"", "/c", 3}});
        auto g1 = cache.GetVssFilesInBackupSet("g1");
        ASSERT_EQ(g1.size(), 1u);
        EXPECT_EQ(g1[0].filename, "/c");
        cache.UpdateVssWatchedPaths({"/w1", "/w2"});
        std::set<wxString> watched;
        cache.GetVssWatchedPaths(watched);
        EXPECT_EQ(watched, (std::set<wxString>{"/w1", "/w2"}));
        SaveSkippedExternalDriveFiles(cache, {{PathString("/ext/f"), {0x80, 10, 20, 0}}});
        EXPECT_EQ(Sqlite3(DataFilePath("cache.dat"), "SELECT * FROM skipped_external_drive_files"),
                  "/ext/f|10|20|128\n");
    }
    settings.vssScan = settings.setScan = false;
    Sqlite3(DataFilePath("cache.dat"), "DROP TABLE vss_files");
    SetContents reopened;
    EXPECT_TRUE(settings.vssScan);
    EXPECT_FALSE(settings.setScan);
    EXPECT_TRUE(reopened.GetVssFilesInBackupSet("g2").empty());
}

}  // namespace
