#include "service/db/set_contents.h"

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "service/db/changed_files.h"
#include "service/db/database.h"
#include "service/db/db_test_support.h"
#include "service/db/settings_access.h"
#include "service/helpers/filetime.h"
#include "testing/support/testing.h"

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
        return {path, 0x20, 0, 0, mtime, 1, 2, nullptr, {}};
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

// Batches of any length, written many records to a statement: each record once as text (UTF-8
// beyond ASCII too), a path found twice in one batch taking its later values.
TEST_F(ScanCacheTest, BatchesOfAnyLengthAreStoredWhole) {
    SetContents cache;
    const std::vector<std::uint16_t> sets{2, 11};
    SetReferenceMap refs;
    for (const int count : {2, 64, 65, 200}) {
        SCOPED_TRACE(count);
        ASSERT_EQ(cache.InvalidateSets(6), 0);
        std::vector<std::string> paths;
        for (int i = 0; i < count; ++i)
            paths.push_back("/f" + std::to_string(1000 + i));
        paths.back() = "/d\xc3\xa9j\xc3\xa0/\xe2\x82\xac";
        std::vector<SetContents::ScanRecord> batch;
        for (const std::string& path : paths) {
            batch.push_back(Found(""));
            batch.back().path = wxString::FromUTF8(path);
        }
        batch.insert(batch.begin() + 1, Found("/f1000", 9));
        for (auto& record : batch)
            record.sets = &sets;
        ASSERT_EQ(cache.Add(batch, 2, &refs), 0);
        const auto db = DataFilePath("cache.dat");
        const std::string n = std::to_string(count);
        EXPECT_EQ(Sqlite3(db,
                          "SELECT count(*), count(DISTINCT path), sum(typeof(path)='text'), "
                          "min(referSets), max(referSets) FROM files"),
                  n + "|" + n + "|" + n + "|2,11|2,11\n");
        EXPECT_EQ(Sqlite3(db, "SELECT mtime FROM files WHERE path='/f1000'"), "9\n");
        EXPECT_EQ(Sqlite3(db, "SELECT count(*) FROM files WHERE path='" + paths.back() + "'"),
                  "1\n");
    }
}

// A full walk compared with the cache as it goes: rows found as they are are not written, a
// changed one is, rows of the walk's kind it went past or never reached lose its bit (and go
// without bits), the other kind's rows stay, and records out of path order (a root below one
// walked before, a path given twice) are written as they come. An unchanged walk writes
// nothing at all; a walk that did not end leaves the rows it did not reach.
TEST_F(ScanCacheTest, AFullWalkWritesOnlyWhatChanged) {
    SetContents cache;
    const std::vector<std::uint16_t> one{1}, two{2};
    auto found = [](const char* path, std::int64_t mtime, const std::vector<std::uint16_t>& sets) {
        SetContents::ScanRecord record = Found(path, mtime);
        record.sets = &sets;
        return record;
    };
    SetReferenceMap refs;
    ASSERT_EQ(cache.Add({found("/a", 5, one), found("/b", 5, one), found("/c", 5, one),
                         found("/d", 5, one), found("/e", 5, one), found("/h", 5, one)},
                        2, &refs),
              0);
    ASSERT_EQ(cache.Add({Found("/c"), Found("/f")}, 4, nullptr), 0);

    // The first batch's place is reached; the second goes on from it and a third goes back.
    SetContents::WalkSync sync;
    ASSERT_EQ(cache.Add({found("/a", 5, one), found("/b", 9, one)}, 2, &refs, &sync), 0);
    ASSERT_EQ(cache.Add({found("/e", 5, two), found("/g", 5, one)}, 2, &refs, &sync), 0);
    ASSERT_EQ(cache.Add({found("/a1", 5, one), found("/g", 7, one)}, 2, &refs, &sync), 0);
    EXPECT_EQ(Rows(),
              "/a|2|1|5|4294967298\n/a1|2|1|5|4294967298\n/b|2|1|9|4294967298\n"
              "/c|4|1|5|4294967298\n/e|2|2|5|4294967298\n/f|4||5|4294967298\n"
              "/g|2|1|7|4294967298\n/h|2|1|5|4294967298\n");
    ASSERT_EQ(cache.EndWalk(sync, 2), 0);
    const std::string walked = Rows();
    EXPECT_EQ(walked,
              "/a|2|1|5|4294967298\n/a1|2|1|5|4294967298\n/b|2|1|9|4294967298\n"
              "/c|4|1|5|4294967298\n/e|2|2|5|4294967298\n/f|4||5|4294967298\n"
              "/g|2|1|7|4294967298\n");

    // The same walk again (in path order) leaves the file as it was.
    const std::string before = DatabaseChangeCounter(DataFilePath("cache.dat"));
    SetContents::WalkSync again;
    ASSERT_EQ(cache.Add({found("/a", 5, one), found("/a1", 5, one), found("/b", 9, one),
                         found("/e", 5, two), found("/g", 7, one)},
                        2, &refs, &again),
              0);
    ASSERT_EQ(cache.EndWalk(again, 2), 0);
    EXPECT_EQ(DatabaseChangeCounter(DataFilePath("cache.dat")), before);
    EXPECT_EQ(Rows(), walked);

    // A base-folder walk that found nothing ends with no row of its kind.
    SetContents::WalkSync empty;
    ASSERT_EQ(cache.EndWalk(empty, 4), 0);
    EXPECT_EQ(Sqlite3(DataFilePath("cache.dat"), "SELECT group_concat(path, ' ') FROM files"),
              "/a /a1 /b /e /g\n");
    EXPECT_EQ(Sqlite3(DataFilePath("cache.dat"), "PRAGMA integrity_check"), "ok\n");
}

// A walk that found nothing skips reading the rows only while none can carry its bit: rows an
// earlier opening of the cache left lose the bit all the same.
TEST_F(ScanCacheTest, AWalkThatFoundNothingClearsRowsLeftByAnEarlierOpening) {
    {
        SetContents first;
        SetContents::WalkSync none;
        ASSERT_EQ(first.EndWalk(none, 4), 0);
        ASSERT_EQ(first.Add({Found("/a"), Found("/f")}, 4, nullptr), 0);
        ASSERT_EQ(first.Add({Found("/a"), Found("/s")}, 2, nullptr), 0);
    }
    SetContents cache;
    for (const int bit : {4, 2}) {
        SetContents::WalkSync none;
        ASSERT_EQ(cache.EndWalk(none, bit), 0);
    }
    EXPECT_EQ(Rows(), "");
}

// A cache file of the older shape (rows keyed by a row number, the path in an index of its
// own) is made anew, and a full walk is asked for.
TEST_F(ScanCacheTest, AnOlderCacheIsBuiltAnew) {
    std::filesystem::create_directories(DataFilePath("cache.dat").parent_path());
    Sqlite3(DataFilePath("cache.dat"),
            "CREATE TABLE files (path TEXT NOT NULL, timestamp INTEGER NOT NULL, flag_set_fs "
            "INTEGER NOT NULL, referSets STRING NOT NULL, attrib INTEGER NOT NULL, mtime INTEGER "
            "NOT NULL, size INTEGER NOT NULL, PRIMARY KEY(path)); INSERT INTO files VALUES "
            "('/old', 0, 2, '', 32, 5, 1)");
    SetContents cache;
    ASSERT_TRUE(cache.IsOpen());
    EXPECT_TRUE(settings.setScan && settings.fsScan);
    EXPECT_EQ(Rows(), "");
    ASSERT_EQ(cache.Add({Found("/new")}, 4, nullptr), 0);
    EXPECT_EQ(Rows(), "/new|4||5|4294967298\n");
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
        // A list replaces the last; saving nothing over nothing writes nothing.
        SaveSkippedExternalDriveFiles(cache, {});
        EXPECT_EQ(Sqlite3(DataFilePath("cache.dat"), "SELECT * FROM skipped_external_drive_files"),
                  "");
        const std::string counter = DatabaseChangeCounter(DataFilePath("cache.dat"));
        SaveSkippedExternalDriveFiles(cache, {});
        EXPECT_EQ(DatabaseChangeCounter(DataFilePath("cache.dat")), counter);
    }
    settings.vssScan = settings.setScan = false;
    Sqlite3(DataFilePath("cache.dat"), "DROP TABLE vss_files");
    SetContents reopened;
    EXPECT_TRUE(settings.vssScan);
    EXPECT_FALSE(settings.setScan);
    EXPECT_TRUE(reopened.GetVssFilesInBackupSet("g2").empty());
}

// The merge with a selection that holds every file in set 0 and reads log paths as they are;
// with BRELLOC_TEST_KILL_AT set the process kills itself when that many files were matched.
class KillingSelection : public ScanCacheSelection {
public:
    std::vector<wxString> LocalPaths(const std::pair<wxString, wxString>& location) override {
        return {location.second};
    }
    Match MatchFile(const wxString&, const platform::WIN32_FILE_ATTRIBUTE_DATA&) override {
        if (const char* at = std::getenv("BRELLOC_TEST_KILL_AT"); at && ++matched == std::atoi(at))
            ::raise(SIGKILL);
        return {false, {0}};
    }
    std::uint32_t BaseFolderFlags(const wxString&) override { return 0x200; }
    bool IsDefaultExcluded(const wxString&) override { return false; }
    int matched = 0;
};

TEST_F(ScanCacheTest, MergeSeesAChangeLoggedThisSecond) {
    const std::filesystem::path file = root.path() / "just-changed";
    std::ofstream(file) << "new";
    std::filesystem::create_directories(DataFilePath("changes.dat").parent_path());
    Sqlite3(DataFilePath("changes.dat"),
            "CREATE TABLE files (id INTEGER, device TEXT, filename TEXT); CREATE TABLE ops "
            "(filename_id INTEGER, timestamp INTEGER, type INTEGER, start INTEGER, end INTEGER); "
            "INSERT INTO files VALUES (1, 'dev', '" +
                file.string() + "');");
    KillingSelection selection;
    CandidateMap candidates;
    SetReferenceMap refs;
    SetContents cache;
    // Logged a moment before the merge, most likely in the same second.
    wxSQLite3Database log;
    OpenStoreFile(log, DataFilePath("changes.dat"), 0600);
    log.ExecuteUpdate(wxString::Format("INSERT INTO ops VALUES (1, %lld, 0, 0, 1)",
                                       static_cast<long long>(GetSystemFileTime())));
    log.Close();
    ASSERT_EQ(cache.MergeChange(candidates, refs, selection), 0);
    EXPECT_EQ(candidates.count(PathString(wxString::FromUTF8(file.string()))), 1u);
}

// A change log that cannot be read is no log of no change: the merge fails instead of keeping
// the cache's rows of files that may have changed.
TEST_F(ScanCacheTest, AnUnreadableChangeLogMergesNothing) {
    std::filesystem::create_directories(DataFilePath("changes.dat"));  // opens as no database
    KillingSelection selection;
    CandidateMap candidates;
    SetReferenceMap refs;
    SetContents cache;
    EXPECT_EQ(cache.MergeChange(candidates, refs, selection), SetContents::kScanCacheError);
    EXPECT_TRUE(candidates.empty());
}

// The change log is read a page at a time: a change logged after a full page of other
// programs' vanished files still reaches the map.
TEST_F(ScanCacheTest, MergeReachesChangesBeyondTheLogsFirstPage) {
    const std::filesystem::path file = root.path() / "logged-last";
    std::ofstream(file) << "new";
    std::filesystem::create_directories(DataFilePath("changes.dat").parent_path());
    const auto others = std::to_string(ChangedFilesDatabase::kPageRows + 1);
    Sqlite3(DataFilePath("changes.dat"),
            "CREATE TABLE files (id INTEGER, device TEXT, filename TEXT); CREATE TABLE ops "
            "(filename_id INTEGER, timestamp INTEGER, type INTEGER, start INTEGER, end INTEGER); "
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" +
                others +
                ") INSERT INTO files SELECT i, 'dev', '/gone/' || i FROM n; "
                "INSERT INTO files VALUES (" +
                others + " + 1, 'dev', '" + file.string() +
                "'); INSERT INTO ops SELECT id, 1, 0, 0, 1 FROM files;");
    KillingSelection selection;
    CandidateMap candidates;
    SetReferenceMap refs;
    SetContents cache;
    ASSERT_EQ(cache.MergeChange(candidates, refs, selection), 0);
    EXPECT_EQ(candidates.count(PathString(wxString::FromUTF8(file.string()))), 1u);
    EXPECT_EQ(candidates.size(), 1u);
}

// Walks that refilled an emptied cache hand their map to the merge as complete: the logged
// changes reach the map and the cache alike (a changed file updated, a vanished one gone from
// both, a job step's entry kept) and the rows are not read back; otherwise they are.
TEST_F(ScanCacheTest, MergeKeepsTheWalkedMapAndTheCacheInStep) {
    namespace fs = std::filesystem;
    const fs::path changed = root.path() / "changed", vanished = root.path() / "vanished",
                   component = root.path() / "component", quiet = root.path() / "quiet";
    std::ofstream(changed) << "now longer";
    fs::create_directories(DataFilePath("changes.dat").parent_path());
    std::string sql =
        "CREATE TABLE files (id INTEGER, device TEXT, filename TEXT); CREATE TABLE ops "
        "(filename_id INTEGER, timestamp INTEGER, type INTEGER, start INTEGER, end INTEGER);";
    int id = 0;
    for (const fs::path& logged : {changed, vanished, component}) {
        ++id;
        sql += "INSERT INTO files VALUES (" + std::to_string(id) + ", 'dev', '" + logged.string() +
               "'); INSERT INTO ops VALUES (" + std::to_string(id) + ", 1, 0, 0, 1);";
    }
    Sqlite3(DataFilePath("changes.dat"), sql);
    auto key = [](const fs::path& p) { return PathString(wxString::FromUTF8(p.string())); };

    for (const bool complete : {true, false}) {
        SetContents cache;
        ASSERT_EQ(cache.InvalidateSets(6), 0);
        ASSERT_EQ(cache.Add({Found(changed.c_str()), Found(vanished.c_str()), Found(quiet.c_str()),
                             Found("/not-walked-into-the-map")},
                            2, nullptr),
                  0);
        CandidateMap candidates;
        SetReferenceMap refs;
        for (const fs::path& walked : {changed, vanished, quiet}) {
            candidates[key(walked)] = {0x20, 5, 0x100000002, 0};  // as the walk found them
            AddSetRef(refs, key(walked), 0);
        }
        candidates[key(component)] = {0x80, 7, 3, 0x100};  // put there by the job, not a walk
        KillingSelection selection;
        ASSERT_EQ(cache.MergeChange(candidates, refs, selection, complete), 0) << complete;

        EXPECT_EQ(candidates.count(key(vanished)), 0u) << complete;
        EXPECT_EQ(refs.count(key(vanished)), 0u) << complete;
        EXPECT_EQ(candidates.at(key(changed)).size, 10) << complete;
        EXPECT_EQ(candidates.at(key(quiet)).size, 0x100000002) << complete;
        EXPECT_EQ(candidates.at(key(component)).flags, 0x100u) << complete;
        EXPECT_EQ(candidates.count(PathString("/not-walked-into-the-map")), complete ? 0u : 1u);
        EXPECT_EQ(Sqlite3(DataFilePath("cache.dat"), "SELECT count(*) FROM files WHERE path IN ('" +
                                                         changed.string() + "', '" +
                                                         quiet.string() + "')"),
                  "2\n");
    }
}

class ScanCacheMergeCrash : public ScanCacheTest {
protected:
    static constexpr int kFiles = 200;
    void SetUp() override {
        std::filesystem::create_directories(DataFilePath("changes.dat").parent_path());
        std::string sql =
            "CREATE TABLE files (id INTEGER, device TEXT, filename TEXT); CREATE TABLE ops "
            "(filename_id INTEGER, timestamp INTEGER, type INTEGER, start INTEGER, end "
            "INTEGER); BEGIN;";
        std::vector<SetContents::ScanRecord> before;
        for (int i = 0; i < kFiles; ++i) {
            std::filesystem::path file = root.path() / ("f" + std::to_string(i));
            std::ofstream(file) << "new";
            sql += "INSERT INTO files VALUES (" + std::to_string(i) + ", 'dev', '" + file.string() +
                   "'); INSERT INTO ops VALUES (" + std::to_string(i) + ", 1, 0, 0, 1);";
            before.push_back(Found(file.c_str()));
        }
        Sqlite3(DataFilePath("changes.dat"), sql + "COMMIT;");
        SetContents cache;
        ASSERT_EQ(cache.Add(before, 4, nullptr), 0);
        oldRows = Summary();
    }
    std::string Summary() {
        return Sqlite3(DataFilePath("cache.dat"),
                       "SELECT count(*), sum(size), group_concat(DISTINCT flag_set_fs) FROM files");
    }
    std::string oldRows;
};

// The child of the crash test: merges the parent's files until the parent's kill point.
TEST(ScanCacheMergeCrashChild, DISABLED_Merge) {
    if (!std::getenv("BRELLOC_TEST_KILL_AT"))
        GTEST_SKIP() << "run by ScanCacheMergeCrash.KilledMergeLeavesTheCacheAsItWas";
    KillingSelection selection;
    CandidateMap candidates;
    SetReferenceMap refs;
    SetContents cache;
    cache.MergeChange(candidates, refs, selection);
}

TEST_F(ScanCacheMergeCrash, KilledMergeLeavesTheCacheAsItWas) {
    EXPECT_EQ(oldRows, "200|858993459600|4\n");
    for (int killAt : {1, 77, kFiles}) {
        ::setenv("BRELLOC_TEST_KILL_AT", std::to_string(killAt).c_str(), 1);
        pid_t child = testing_support::spawnProcess(
            {"/proc/self/exe", "--gtest_also_run_disabled_tests",
             "--gtest_filter=ScanCacheMergeCrashChild.DISABLED_Merge"});
        ::unsetenv("BRELLOC_TEST_KILL_AT");
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        // The next connection rolls the hot journal back: no file merged, none lost.
        EXPECT_EQ(Summary(), oldRows) << killAt;
        EXPECT_EQ(Sqlite3(DataFilePath("cache.dat"), "PRAGMA integrity_check"), "ok\n");
    }
    KillingSelection selection;
    CandidateMap candidates;
    SetReferenceMap refs;
    SetContents cache;
    ASSERT_EQ(cache.MergeChange(candidates, refs, selection), 0);
    EXPECT_EQ(Summary(), "200|600|2\n");
    EXPECT_EQ(candidates.size(), 200u);
    EXPECT_EQ(refs.size(), 200u);
}

TEST_F(ScanCacheMergeCrash, AFailedStatementMergesNothing) {
    // Another connection holds the write lock: the merge fails whole and reports it.
    SetStoreBusyTimeout(50);
    wxSQLite3Database other;
    OpenStoreFile(other, DataFilePath("cache.dat"), 0600);
    other.ExecuteUpdate("BEGIN IMMEDIATE");
    KillingSelection selection;
    CandidateMap candidates;
    SetReferenceMap refs;
    {
        SetContents cache;
        EXPECT_EQ(cache.MergeChange(candidates, refs, selection), SetContents::kScanCacheError);
    }
    other.ExecuteUpdate("ROLLBACK");
    other.Close();
    SetStoreBusyTimeout(60000);
    EXPECT_TRUE(candidates.empty());
    EXPECT_EQ(Summary(), oldRows);
}

}  // namespace
