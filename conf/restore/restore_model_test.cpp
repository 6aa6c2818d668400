#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "conf/restore/backup_times.h"
#include "conf/restore/restore_catalog.h"
#include "conf/restore/restore_request.h"
#include "conf/restore/restore_verify.h"
#include "service/db/backup_time_hashes.h"
#include "service/db/database.h"
#include "service/db/db_test_support.h"
#include "service/db/invalid_files.h"
#include "service/db/manifest_fixture.h"
#include "service/db/settings_access.h"
#include "service/db/state_database.h"
#include "testing/support/testing.h"

namespace {

using namespace brelloc::conf;

TEST(BackupPoints, RunsWithinFiveMinutesShowAsTheirLatestTime) {
    const std::int64_t day = 86400 * 20000;  // a midnight
    const std::int64_t ten = day + 10 * 3600;
    struct Case {
        std::vector<std::int64_t> times;
        std::vector<std::int64_t> points;
    } cases[] = {
        {{ten, ten + 299, ten + 598}, {ten + 598}},  // each less than 300 s after the one before
        {{ten, ten + 300}, {ten, ten + 300}},
        {{day - 1, day, day + 86399, day + 86400}, {day, day + 86399}},  // the day's bounds
        {{}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BackupPointsOfDay(c.times, day), c.points) << c.times.size();
    }
    EXPECT_EQ(BackupPoints({1, 2, 1000, 1299}), (std::vector<std::int64_t>{2, 1299}));
}

TEST(RestoreTargets, OneRuleForEveryName) {
    struct Case {
        const char* name;
        const char* folder;
        const char* target;
    } cases[] = {
        {"/home/u/a.txt", "", "/home/u/a.txt"},
        {"/home/u/a.txt", "/tmp/r", "/tmp/r/home/u/a.txt"},
        {"/home/u/a.txt", "/tmp/r/", "/tmp/r/home/u/a.txt"},
        {"/home/u/c:d", "/tmp/r", "/tmp/r/home/u/c:d"},  // a colon is part of the name
        {"/a:b", "/t", "/t/a:b"},
        {"/home/u/*?\\<>|\"", "/t", "/t/home/u/*?\\<>|\""},  // legal characters stay
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RestoreTargetFor(c.name, c.folder), c.target) << c.name;
    }
    struct Check {
        const char* name;
        bool fine;
    } checks[] = {
        {"/home/u/a.txt", true},   {"/home/u/..a", true}, {"/home/u/a..", true},
        {"/home/../etc/x", false}, {"/home/./x", false},  {"/..", false},
        {"home/u/a", false},       {"", false},           {"/home/u/..", false},
        {"/home/u/.", false},      {"/home/u/.x/", true},
    };
    for (const Check& c : checks) {
        EXPECT_EQ(CheckBackupName(c.name).empty(), c.fine) << c.name;
    }
}

class RestoreModelTest : public ::testing::Test {
protected:
    RestoreModelTest() {
        SetDatabaseSettings(&settings);
        std::filesystem::create_directories(DataFilePath("state.dat").parent_path());
        EXPECT_TRUE(CheckStateDb());
        manifest.reset(SqliteManifest::Open(nullptr, "", false, false));
        // Three backups: a.txt changes at 2000 and is deleted at 3000; old.txt only at 1000.
        const std::vector<FixtureRecord> records = {
            {"/home/u/docs/a.txt",
             {FixtureVersion(1000, 10), FixtureVersion(2000, 20), FixtureVersion(3000, -1)}},
            {"/home/u/docs/b.txt", {FixtureVersion(1000, 11), FixtureVersion(3000, 31)}},
            {"/home/u/docs/sub/c.txt", {FixtureVersion(2000, 12)}},
            {"/home/u/odd:name", {FixtureVersion(1000, 13)}},
            {"/home/u/../escape", {FixtureVersion(1000, 14)}},
            {"simple.map", {FixtureVersion(1000, 15)}},
            {"VSS/writer.xml", {FixtureVersion(1000, 16)}},
        };
        EXPECT_TRUE(manifest->Import(std::make_shared<TextStream>(FixtureManifest(records, "h"))));
        catalog = std::make_unique<RestoreCatalog>(manifest.get());
    }
    ~RestoreModelTest() override {
        catalog.reset();
        manifest.reset();
        SetDatabaseSettings(nullptr);
    }

    static std::vector<wxString> Names(const FolderListing& listing) {
        std::vector<wxString> names = listing.folders;
        for (const CatalogFile& f : listing.files)
            names.push_back(f.name + "@" + std::to_string(f.version.backuptime));
        return names;
    }

    struct Releaser {
        void operator()(SqliteManifest* m) const { m->Release(); }
    };
    TempDataRoot root;
    MemoryDatabaseSettings settings;
    std::unique_ptr<SqliteManifest, Releaser> manifest;
    std::unique_ptr<RestoreCatalog> catalog;
};

TEST_F(RestoreModelTest, BrowsesFoldersVersionsAndSearchesAtAPointInTime) {
    ASSERT_TRUE(catalog->HasBackups());
    EXPECT_EQ(catalog->BackupTimes(), (std::vector<std::int64_t>{1000, 2000, 3000}));
    struct Case {
        const char* folder;
        std::int64_t time;
        std::vector<wxString> names;
    } cases[] = {
        {"/home/u/docs", kLatest, {"sub", "b.txt@3000"}},  // a.txt is deleted by now
        {"/home/u/docs/", 2500, {"sub", "a.txt@2000", "b.txt@1000"}},
        {"/home/u/docs", 1000, {"a.txt@1000", "b.txt@1000"}},
        {"/home/u", 1000, {"docs", "odd:name@1000"}},
        {"/nowhere", kLatest, {}},
        {"/", kLatest, {"home"}},
        {"", kLatest, {"home"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Names(catalog->List(c.folder, c.time)), c.names) << c.folder << " " << c.time;
    }
    const auto versions = catalog->Versions("/home/u/docs/a.txt");
    ASSERT_EQ(versions.size(), 2u) << "the deletion is no version to restore";
    EXPECT_EQ(versions[0].backuptime, 2000u);
    EXPECT_EQ(versions[1].backuptime, 1000u);

    struct Search {
        const char* text;
        std::int64_t time;
        std::vector<wxString> found;
    } searches[] = {
        {"B.TX", kLatest, {"/home/u/docs/b.txt"}},
        {"c.txt", 1000, {}},  // not backed up yet then
        {"c.txt", 2000, {"/home/u/docs/sub/c.txt"}},
        {"simple", kLatest, {}},  // the service's own files never show
        {"writer", kLatest, {}},
        {"%", kLatest, {}},  // taken literally
        {"", kLatest, {}},
    };
    for (const Search& s : searches) {
        EXPECT_EQ(catalog->Search(s.text, s.time, 100), s.found) << s.text;
    }
    EXPECT_EQ(catalog->Search(".txt", 2000, 2).size(), 2u) << "the limit holds";
}

// Names that sort next to a subfolder's ("sub.txt" and "sub-x" before "sub/", "sub0" after it),
// and subfolders whose files are deleted or not yet backed up at the time asked: the listing
// jumps over each subfolder's names yet sees every name beside them.
TEST_F(RestoreModelTest, ListsFoldersBesideNamesThatSortAroundThem) {
    const std::vector<FixtureRecord> records = {
        {"/t/sub.txt", {FixtureVersion(1000, 1)}},
        {"/t/sub-x/a", {FixtureVersion(1000, 2)}},
        {"/t/sub/a", {FixtureVersion(1000, 3)}},
        {"/t/sub/deep/b", {FixtureVersion(2000, 4)}},
        {"/t/sub0", {FixtureVersion(1000, 5)}},
        {"/t/gone/a", {FixtureVersion(1000, 6), FixtureVersion(2000, -1)}},
        {"/t/later/a", {FixtureVersion(2000, 7)}},
        {"/t/z", {FixtureVersion(1000, 8)}},
        {"/t//odd", {FixtureVersion(1000, 9)}},
        {"/t/sub/deep/c", {FixtureVersion(2000, 10), FixtureVersion(4000, -1)}},
    };
    ASSERT_TRUE(manifest->Import(std::make_shared<TextStream>(FixtureManifest(records, "h"))));
    // A time that only deleted files is no point to restore from.
    EXPECT_EQ(catalog->BackupTimes(), (std::vector<std::int64_t>{1000, 2000}));
    struct Case {
        const char* folder;
        std::int64_t time;
        std::vector<wxString> names;
    } cases[] = {
        {"/t",
         kLatest,
         {"later", "sub", "sub-x", "/odd@1000", "sub.txt@1000", "sub0@1000", "z@1000"}},
        {"/t", 1000, {"gone", "sub", "sub-x", "/odd@1000", "sub.txt@1000", "sub0@1000", "z@1000"}},
        {"/t", 2000, {"later", "sub", "sub-x", "/odd@1000", "sub.txt@1000", "sub0@1000", "z@1000"}},
        {"/t/sub", 1000, {"a@1000"}},
        {"/t/sub", 2000, {"deep", "a@1000"}},
        {"/t/gone", 2000, {}},
        {"/", kLatest, {"t"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Names(catalog->List(c.folder, c.time)), c.names) << c.folder << " " << c.time;
    }
}

// Files of several versions, deleted files and files of later backups, directly in /w between
// its subfolders' names ("/w/b.txt" < "/w/b/x" < "/w/c"), beside a large subtree.
std::vector<FixtureRecord> FolderOfOwnFiles() {
    std::vector<FixtureRecord> records = {
        {"/w/a", {FixtureVersion(1000, 1), FixtureVersion(3000, 2)}},
        {"/w/b.txt", {FixtureVersion(1000, 3), FixtureVersion(2000, -1)}},
        {"/w/b/x", {FixtureVersion(1000, 4)}},
        {"/w/c", {FixtureVersion(2000, 5), FixtureVersion(3000, -1), FixtureVersion(4000, 6)}},
        {"/w/sub0", {FixtureVersion(1000, 7)}},
        {"/w/z", {FixtureVersion(4000, 8)}},
        {"/w/zz/y", {FixtureVersion(1000, 9), FixtureVersion(3000, -1)}},
        {"/w//odd", {FixtureVersion(2000, 10)}},
    };
    for (int i = 0; i < 200; ++i) {
        records.push_back(
            {"/w/sub/f" + std::to_string(i), {FixtureVersion(1000 + i % 3 * 1000, i)}});
    }
    return records;
}

// A folder's own files are read run by run between its subfolders, never through the
// subfolders' names: the answers equal those of the folder's whole range read at once.
TEST_F(RestoreModelTest, AFoldersOwnFilesAnswerAsItsWholeRange) {
    ASSERT_TRUE(
        manifest->Import(std::make_shared<TextStream>(FixtureManifest(FolderOfOwnFiles(), "h"))));
    for (const char* folder : {"/w", "/w/", "/w/sub", "/w/b", "/"}) {
        for (std::int64_t time : {kLatest, std::int64_t{1000}, std::int64_t{2000},
                                  std::int64_t{3000}, std::int64_t{4000}}) {
            std::vector<SqliteManifest::ChildFile> whole;
            ASSERT_TRUE(manifest->ListChildFiles(folder, time, whole));
            std::sort(whole.begin(), whole.end(),
                      [](const auto& a, const auto& b) { return a.name < b.name; });
            std::vector<wxString> expected;
            for (const SqliteManifest::ChildFile& f : whole) {
                if (f.filesize >= 0)
                    expected.push_back(f.name + "@" + std::to_string(f.backuptime));
            }
            std::vector<wxString> listed;
            for (const CatalogFile& f : catalog->List(folder, time).files)
                listed.push_back(f.name + "@" + std::to_string(f.version.backuptime));
            EXPECT_EQ(listed, expected) << folder << " " << time;
        }
    }
    EXPECT_EQ(Names(catalog->List("/w", 3000)),
              (std::vector<wxString>{"b", "sub", "/odd@2000", "a@3000", "sub0@1000"}));
}

// A folder read in two steps (every subfolder and its first names' files, then the others):
// the first step's files are those of the first names that exist then, the second's all
// follow them, and together they are the folder read at once, wherever the first step ends.
TEST_F(RestoreModelTest, AFolderReadInTwoStepsIsTheFolderReadAtOnce) {
    ASSERT_TRUE(
        manifest->Import(std::make_shared<TextStream>(FixtureManifest(FolderOfOwnFiles(), "h"))));
    const auto names = [](const std::vector<CatalogFile>& files) {
        std::vector<wxString> out;
        for (const CatalogFile& f : files)
            out.push_back(f.name + "@" + std::to_string(f.version.backuptime));
        return out;
    };
    // The names in /w: "/odd", "a", "b.txt", "c", "sub0", "z".
    struct Case {
        std::int64_t time;
        std::size_t first;
        std::vector<wxString> firstFiles, restFiles;
    } cases[] = {
        // Several versions: the newest; b.txt's newest is a deletion.
        {kLatest, 4, {"/odd@2000", "a@3000", "c@4000"}, {"sub0@1000", "z@4000"}},
        // The step ends past a subfolder (b), at a file deleted then (c).
        {3000, 3, {"/odd@2000", "a@3000"}, {"sub0@1000"}},
        {3000, 1, {"/odd@2000"}, {"a@3000", "sub0@1000"}},
        // Before "/odd", c and z existed: the first names may show fewer files.
        {1000, 2, {"a@1000"}, {"b.txt@1000", "sub0@1000"}},
        {1000, 0, {}, {"a@1000", "b.txt@1000", "sub0@1000"}},
        {2000, 100, {"/odd@2000", "a@1000", "c@2000", "sub0@1000"}, {}},
    };
    for (const Case& c : cases) {
        ListingRest rest;
        const FolderListing first = catalog->List("/w", c.time, c.first, rest);
        EXPECT_EQ(names(first.files), c.firstFiles) << c.time << " " << c.first;
        EXPECT_EQ(names(catalog->ListRest(rest)), c.restFiles) << c.time << " " << c.first;
        EXPECT_EQ(rest.files.empty(), c.first >= 6) << "runs left exactly when names are";
    }
    for (const char* folder : {"/w", "/w/sub", "/"}) {
        for (std::int64_t time : {kLatest, std::int64_t{-1}, std::int64_t{1000}, std::int64_t{3000},
                                  std::int64_t{4000}}) {
            const FolderListing whole = catalog->List(folder, time);
            for (std::size_t first : {0, 1, 2, 5, 150}) {
                ListingRest rest;
                FolderListing stepped = catalog->List(folder, time, first, rest);
                EXPECT_EQ(stepped.folders, whole.folders) << folder << " " << time;
                for (CatalogFile& f : catalog->ListRest(rest))
                    stepped.files.push_back(std::move(f));
                EXPECT_EQ(names(stepped.files), names(whole.files))
                    << folder << " " << time << " " << first;
            }
        }
    }
}

// The files below a folder with their versions, in one query: each version is the one a look-up
// of its own finds, for files of several versions, deleted ones, and times before some existed.
TEST_F(RestoreModelTest, AFoldersFilesAndTheirVersionsAreReadAtOnce) {
    ASSERT_TRUE(
        manifest->Import(std::make_shared<TextStream>(FixtureManifest(FolderOfOwnFiles(), "h"))));
    const auto below = [&](const char* folder, std::int64_t time) {
        std::vector<SqliteManifest::FileVersion> files;
        EXPECT_TRUE(manifest->ListFilesBelow(folder, time, files)) << folder << " " << time;
        std::vector<wxString> out;
        for (const auto& [name, version] : files) {
            out.push_back(name + "@" + std::to_string(version.backuptime) + ":" +
                          std::to_string(version.filesize));
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    struct Case {
        const char* folder;
        std::int64_t time;
        std::vector<wxString> files;
    } cases[] = {
        {"/w/zz", 1000, {"/w/zz/y@1000:9"}},
        {"/w/zz", 3000, {}},     // deleted then
        {"/w/zz", kLatest, {}},  // its newest version is a deletion
        {"/w/b/", kLatest, {"/w/b/x@1000:4"}},
        {"/w/sub/f1", 2000, {}},  // a file, not a folder
    };
    for (const Case& c : cases) {
        EXPECT_EQ(below(c.folder, c.time), c.files) << c.folder << " " << c.time;
    }
    for (const char* folder : {"/w", "/w/sub", "/"}) {
        for (std::int64_t time : {kLatest, std::int64_t{500}, std::int64_t{1000},
                                  std::int64_t{2000}, std::int64_t{3000}, std::int64_t{4000}}) {
            std::vector<wxString> names, expected;
            manifest->GetRecursiveChildren(names, folder, wxString(), time);
            for (const wxString& name : names) {
                const std::unique_ptr<ManifestEntry> v =
                    manifest->GetPatchInfo(nullptr, name, time);
                ASSERT_NE(v, nullptr) << name;
                expected.push_back(name + "@" + std::to_string(v->backuptime) + ":" +
                                   std::to_string(v->filesize));
            }
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(below(folder, time), expected) << folder << " " << time;
        }
    }
    std::vector<SqliteManifest::FileVersion> none;
    EXPECT_FALSE(manifest->ListFilesBelow("/w", -1, none))
        << "time -1 is looked up a file at a time";
}

TEST_F(RestoreModelTest, PlansFilesFoldersAndVersionsThenQueuesThemForTheUser) {
    const auto Known = [](std::uint32_t time, std::int64_t size) {
        ManifestEntry version;
        version.backuptime = time;
        version.filesize = size;
        return std::optional(version);
    };
    struct Case {
        std::vector<RestoreChoice> choices;
        const char* target;
        // name -> (target, backup time)
        std::vector<std::tuple<wxString, wxString, std::int64_t>> files;
        std::size_t refused;
    } cases[] = {
        {{{"/home/u/docs/a.txt", false, 1000}},
         "",
         {{"/home/u/docs/a.txt", "/home/u/docs/a.txt", 1000}},
         0},
        {{{"/home/u/docs/a.txt", false, 2500}},
         "/r",
         {{"/home/u/docs/a.txt", "/r/home/u/docs/a.txt", 2000}},
         0},
        // A whole folder at a time, with one of its files at a version of its own.
        {{{"/home/u/docs", true, 2000}, {"/home/u/docs/b.txt", false, 3000}},
         "/r",
         {{"/home/u/docs/b.txt", "/r/home/u/docs/b.txt", 3000},
          {"/home/u/docs/a.txt", "/r/home/u/docs/a.txt", 2000},
          {"/home/u/docs/sub/c.txt", "/r/home/u/docs/sub/c.txt", 2000}},
         0},
        {{{"/home/u/odd:name", false, kLatest}},
         "/r",
         {{"/home/u/odd:name", "/r/home/u/odd:name", 1000}},
         0},
        // A version the tab read is taken as it is; one of another time is read again.
        {{{"/home/u/docs/b.txt", false, 3000, Known(3000, 31)},
          {"/home/u/docs/a.txt", false, 2000, Known(1000, 10)}},
         "/r",
         {{"/home/u/docs/b.txt", "/r/home/u/docs/b.txt", 3000},
          {"/home/u/docs/a.txt", "/r/home/u/docs/a.txt", 2000}},
         0},
        // A deletion is never restored, whoever read it.
        {{{"/home/u/docs/a.txt", false, 3000, Known(3000, -1)}}, "/r", {}, 1},
        // Refusals: a name with "..", a file not there at that time, a deleted newest version.
        {{{"/home/u/../escape", false, kLatest},
          {"/home/u/docs/sub/c.txt", false, 1000},
          {"/home/u/docs/a.txt", false, kLatest}},
         "/r",
         {},
         3},
    };
    for (const Case& c : cases) {
        const RestorePlan plan = BuildRestorePlan(*catalog, c.choices, c.target, true);
        std::vector<std::tuple<wxString, wxString, std::int64_t>> files;
        for (const RestoreFileEntry& e : plan.files)
            files.emplace_back(e.serverName, e.targetPath, e.timestamp);
        // Files chosen alone come first, each folder's files in the manifest's order.
        auto want = c.files;
        for (auto* list : {&files, &want}) {
            if (!list->empty())
                std::sort(list->begin() + 1, list->end());
        }
        EXPECT_EQ(files, want) << c.choices[0].path;
        EXPECT_EQ(plan.refused.size(), c.refused) << c.choices[0].path;
    }

    // Queued in the user's name: the request records who asked and every row.
    const testing_support::TempDir target;
    RestorePlan plan =
        BuildRestorePlan(*catalog, {{"/home/u/docs", true, 2000}}, target.path().string(), false);
    ASSERT_EQ(plan.files.size(), 3u);
    EXPECT_EQ(plan.bytes, 20 + 11 + 12);
    const std::int64_t id = QueueRestorePlan(::getuid(), plan);
    ASSERT_GT(id, 0);
    const std::string state = DataFilePath("state.dat").string();
    EXPECT_EQ(
        Sqlite3(state, "SELECT requester FROM restores WHERE restore_id=" + std::to_string(id)),
        std::to_string(::getuid()) + "\n");
    EXPECT_EQ(
        Sqlite3(state, "SELECT count(*) FROM restore_files WHERE restore_id=" + std::to_string(id)),
        "3\n");

    // A target that leads elsewhere through a link is refused, and nothing is queued.
    std::filesystem::create_directory_symlink("/", target.path() / "link");
    plan = BuildRestorePlan(*catalog, {{"/home/u/docs/b.txt", false, kLatest}},
                            (target.path() / "link").string(), false);
    ASSERT_EQ(plan.files.size(), 1u);
    EXPECT_EQ(QueueRestorePlan(::getuid(), plan), -1);
    EXPECT_EQ(QueueRestorePlan(::getuid(), RestorePlan{}), -1) << "nothing chosen, nothing queued";
    EXPECT_EQ(Sqlite3(state, "SELECT count(*) FROM restores"), "1\n");
}

// The service lists versions it knows to be damaged: the latest view restores and finds the
// newest good version of such a file, never the damaged one (the service would skip it as a
// partial file), and leaves out a file with no good version; a chosen time takes what it names.
TEST_F(RestoreModelTest, TheLatestViewGoesBackPastInvalidVersions) {
    {
        InvalidFilesHelper invalid;
        invalid.Add("/home/u/docs/b.txt", "3000");
        invalid.Add("/home/u/docs/sub/c.txt", "2000");
    }
    struct Case {
        std::vector<RestoreChoice> choices;
        std::vector<std::pair<wxString, std::int64_t>> files;  // name, backup time
        std::size_t refused;
    } cases[] = {
        {{{"/home/u/docs/b.txt", false, kLatest}}, {{"/home/u/docs/b.txt", 1000}}, 0},
        {{{"/home/u/docs/sub/c.txt", false, kLatest}}, {}, 1},
        // A folder's files the same way.
        {{{"/home/u/docs", true, kLatest}}, {{"/home/u/docs/b.txt", 1000}}, 1},
        // A version chosen by its time is the one asked for.
        {{{"/home/u/docs/b.txt", false, 3000}}, {{"/home/u/docs/b.txt", 3000}}, 0},
    };
    for (const Case& c : cases) {
        const RestorePlan plan = BuildRestorePlan(*catalog, c.choices, "/r", false);
        std::vector<std::pair<wxString, std::int64_t>> files;
        for (const RestoreFileEntry& e : plan.files)
            files.emplace_back(e.serverName, e.timestamp);
        EXPECT_EQ(files, c.files) << c.choices[0].path;
        EXPECT_EQ(plan.refused.size(), c.refused) << c.choices[0].path;
    }

    struct Search {
        const char* text;
        std::int64_t time;
        std::vector<std::pair<wxString, std::int64_t>> found;
    } searches[] = {
        {"b.txt", kLatest, {{"/home/u/docs/b.txt", 1000}}},
        {"c.txt", kLatest, {}},
        {"b.txt", 3000, {}},  // the version then is invalid
        {"b.txt", 2000, {{"/home/u/docs/b.txt", 1000}}},
    };
    // Listed and offered in the versions a restore takes.
    EXPECT_EQ(Names(catalog->List("/home/u/docs", kLatest)),
              (std::vector<wxString>{"sub", "b.txt@1000"}));
    EXPECT_EQ(Names(catalog->List("/home/u/docs/sub", kLatest)), std::vector<wxString>{});
    const auto versions = catalog->Versions("/home/u/docs/b.txt");
    ASSERT_EQ(versions.size(), 1u);
    EXPECT_EQ(versions[0].backuptime, 1000u);
    for (const Search& search : searches) {
        std::vector<std::pair<wxString, std::int64_t>> found;
        for (const CatalogFile& f : catalog->SearchVersions(search.text, search.time, 100))
            found.emplace_back(f.name, f.version.backuptime);
        EXPECT_EQ(found, search.found) << search.text << " at " << search.time;
    }
}

// A search matches the file part of a name, not its folders, with "*" and "?" patterns.
TEST_F(RestoreModelTest, SearchMatchesFileNamesWithPatterns) {
    struct Case {
        const char* text;
        std::vector<wxString> found;
    } cases[] = {
        {"docs", {}},  // only in the folders' names
        // a.txt: deleted by now, yet named (its version is the caller's to look at).
        {"*.txt", {"/home/u/docs/a.txt", "/home/u/docs/b.txt", "/home/u/docs/sub/c.txt"}},
        {"?.TXT", {"/home/u/docs/a.txt", "/home/u/docs/b.txt", "/home/u/docs/sub/c.txt"}},
        {"b?txt", {"/home/u/docs/b.txt"}},
        {"*name", {"/home/u/odd:name"}},
        {"odd*", {"/home/u/odd:name"}},
        {"dd:na", {"/home/u/odd:name"}},
        {"*.doc", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(catalog->Search(c.text, kLatest, 100), c.found) << c.text;
    }
}

TEST(RestoreQuestions, FreeSpaceLimitAndWarningInTheirOrder) {
    std::vector<platform::MountEntry> mounts(3);
    mounts[0].mountPoint = "/";
    mounts[1].mountPoint = "/home";
    mounts[2].mountPoint = "/home/u/disk";
    RestorePlan plan;
    for (const auto& [target, size] : std::vector<std::pair<const char*, std::int64_t>>{
             {"/home/u/a", 100}, {"/home/u/disk/b", 50}, {"/home/u/diskette", 7}, {"/tmp/x", 3}}) {
        plan.files.emplace_back("/n", target, size, false, 0, 0, 0, 0, 0);
    }
    const std::map<wxString, std::int64_t> volumes = BytesByVolume(plan, mounts);
    EXPECT_EQ(volumes,
              (std::map<wxString, std::int64_t>{{"/", 3}, {"/home/", 107}, {"/home/u/disk/", 50}}));

    NetworkRule limited;
    limited.disallowRestoresLargerThan = 150;
    NetworkRule warns;
    warns.warnRestores = true;
    struct Case {
        std::optional<NetworkRule> rule;
        std::optional<std::uint64_t> homeFree;
        bool yes;
        const char* asked;
        bool go;
    } cases[] = {
        {std::nullopt, std::nullopt, false, "", true},   // free space unknown: no question
        {std::nullopt, 106, true, "low /home/;", true},  // one volume short, answered Yes
        {std::nullopt, 106, false, "low /home/;", false},
        {limited, 1000, true, "over;", false},  // 160 bytes in all
        {warns, 1000, true, "warn;", true},
        {warns, 1000, false, "warn;", false},
        {warns, 5, false, "low /home/;", false},  // a No ends the questions
    };
    for (const Case& c : cases) {
        std::string asked;
        RestoreQuestions questions;
        questions.freeBytes = [&](const wxString& volume) -> std::optional<std::uint64_t> {
            if (volume == "/home/")
                return c.homeFree;
            return 1u << 30;
        };
        questions.lowSpace = [&](const wxString& volume, std::int64_t needed, std::uint64_t) {
            EXPECT_EQ(needed, 107);
            asked += "low " + volume.ToStdString() + ";";
            return c.yes;
        };
        questions.overLimit = [&] { asked += "over;"; };
        questions.warn = [&] {
            asked += "warn;";
            return c.yes;
        };
        EXPECT_EQ(AskRestoreQuestions(volumes, c.rule, questions), c.go) << c.asked;
        EXPECT_EQ(asked, c.asked);
    }
}

// Verification, the service's part played by the test: what it queues, where each version
// lands, and what a restored file with one byte changed, or missing, comes to.
TEST_F(RestoreModelTest, VerificationRestoresIntoAPrivateFolderAndReportsAChangedByte) {
    const testing_support::TempDir parent;
    EXPECT_TRUE(StartVerification(*catalog, ::getuid(), parent.path().string()).nothingToDo);
    {
        BackupTimeHashDatabase hashes;
        ASSERT_TRUE(
            hashes.AddHash({{"/home/u/docs/a.txt", 2000, "2c1743a391305fbf367df8e4f069f9f9"},
                            {"/home/u/docs/b.txt", 3000, "FD9AB41E47A9EF4F6477A8A000BF404F"},
                            {"/home/u/docs/sub/c.txt", 2000, "bf779e0933a882808585d19455cd7937"},
                            {"/home/u/gone", 1000, "bf779e0933a882808585d19455cd7937"},
                            {"/home/u/../escape", 1000, "bf779e0933a882808585d19455cd7937"},
                            {"simple.map", 1000, "bf779e0933a882808585d19455cd7937"}}));
    }
    VerifyRun run = StartVerification(*catalog, ::getuid(), parent.path().string());
    ASSERT_TRUE(run.error.empty()) << run.error;
    ASSERT_GT(run.restoreId, 0);
    ASSERT_EQ(run.items.size(), 5u) << "the service's own files are not the user's to verify";
    const std::filesystem::path folder = run.folder.utf8_string();
    EXPECT_EQ(folder.parent_path(), parent.path());
    EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms::owner_all);
    // Only the versions in the backup are asked for, each below its backup time's folder.
    const std::string state = DataFilePath("state.dat").string();
    EXPECT_EQ(Sqlite3(state,
                      "SELECT manifest_path, target_path, overwrite FROM restore_files "
                      "WHERE restore_id=" +
                          std::to_string(run.restoreId) + " ORDER BY manifest_path"),
              "/home/u/docs/a.txt|" + (folder / "2000/home/u/docs/a.txt").string() + "|1\n" +
                  "/home/u/docs/b.txt|" + (folder / "3000/home/u/docs/b.txt").string() + "|1\n" +
                  "/home/u/docs/sub/c.txt|" + (folder / "2000/home/u/docs/sub/c.txt").string() +
                  "|1\n");

    std::filesystem::create_directories(folder / "2000/home/u/docs");
    std::filesystem::create_directories(folder / "3000/home/u/docs");
    testing_support::writeWhole(folder / "2000/home/u/docs/a.txt", "alpha");
    testing_support::writeWhole(folder / "3000/home/u/docs/b.txt", "bravX");  // one byte changed
    // A link in the folder is removed with it; what it leads to stays.
    testing_support::writeWhole(parent.path() / "outside", "kept");
    std::filesystem::create_directory_symlink(parent.path(), folder / "2000/link");

    EXPECT_EQ(run.bytes, 63u) << "the three versions' sizes, the gauge's whole";
    EXPECT_EQ(Sqlite3(state, "SELECT internal FROM restores WHERE restore_id=" +
                                 std::to_string(run.restoreId)),
              "2\n")
        << "the program's own restore, kept out of the history";
    const std::string hashFile = DataFilePath("backuptimehashes.dat").string();
    // Stopped at its first block: nothing is recorded, every version stays to verify.
    std::uint64_t heard = 0;
    const VerifySummary stopped = CheckRestoredFiles(run, true, [&](std::uint64_t done) {
        heard = done;
        return false;
    });
    EXPECT_TRUE(stopped.cancelled);
    EXPECT_EQ(heard, 5u);
    EXPECT_EQ(Sqlite3(hashFile, "SELECT count(*) FROM hashes WHERE restorehash IS NOT NULL"),
              "0\n");

    const VerifySummary summary = CheckRestoredFiles(run, true, [&](std::uint64_t done) {
        heard = done;
        return true;
    });
    EXPECT_FALSE(summary.cancelled);
    EXPECT_EQ(heard, 10u) << "both restored files' bytes";
    EXPECT_EQ(summary.good, 1);
    EXPECT_EQ(summary.bad, 1);
    EXPECT_EQ(summary.notRestored, 3);
    ASSERT_EQ(summary.problems.size(), 4u);
    EXPECT_EQ(summary.problems[0].filename, "/home/u/docs/b.txt");
    EXPECT_EQ(summary.problems[0].state, VerifyItem::State::Bad);
    EXPECT_EQ(summary.problems[0].restoreHash, "a47f7575b62ee41398d3b6c51e03b5f7");
    EXPECT_EQ(summary.Text(),
              "1 file verified correctly.\n1 file verified incorrectly.\n3 files were not "
              "restored.\n");
    // The files read leave the list to verify (the changed one with what it hashed to); those
    // not restored stay for the next run.
    EXPECT_EQ(Sqlite3(hashFile, "SELECT filename, restorehash FROM hashes ORDER BY filename"),
              "/home/u/../escape|\n/home/u/docs/a.txt|2c1743a391305fbf367df8e4f069f9f9\n"
              "/home/u/docs/b.txt|a47f7575b62ee41398d3b6c51e03b5f7\n/home/u/docs/sub/c.txt|\n"
              "/home/u/gone|\nsimple.map|\n");

    RemoveVerifyFolder(run);
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_EQ(testing_support::readWhole(parent.path() / "outside"), "kept");
    EXPECT_EQ(Md5OfFile(wxString::FromUTF8((parent.path() / "outside").string())),
              "4d8b6084f3d167b76cac66a22a91be02");
    EXPECT_EQ(Md5OfFile("/nonexistent/file"), "");
}

}  // namespace
