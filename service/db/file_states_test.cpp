#include "service/db/file_states.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "service/db/database.h"
#include "service/db/db_test_support.h"
#include "service/db/invalid_files.h"
#include "service/db/manifest_fixture.h"
#include "service/db/settings_access.h"
#include "service/db/sqlite_manifest.h"

namespace fs = std::filesystem;

namespace {

class FileStatesTest : public ::testing::Test {
protected:
    FileStatesTest() { SetDatabaseSettings(&settings); }
    ~FileStatesTest() override { SetDatabaseSettings(nullptr); }
    std::string Shell(const std::string& sql) { return Sqlite3(DataFilePath("state.dat"), sql); }
    static FileStates::ScanRecord Scan(const char* path, std::int64_t mtime, std::int64_t size,
                                       int state = 0) {
        return {PathString(path), mtime, size, state};
    }

    TempDataRoot root;
    MemoryDatabaseSettings settings;
    FileStates states;
};

TEST_F(FileStatesTest, ScanMergeKeepsStateAndPatchTime) {
    EXPECT_EQ(states.GetState(PathString("/a")), FileStates::kUnknownState);
    settings.fileStatesDirty = true;
    ASSERT_TRUE(states.UpdateFromScan({Scan("/a", 10, 100, 1), Scan("/b", 20, 200)}));
    EXPECT_FALSE(settings.fileStatesDirty);
    ASSERT_TRUE(states.SetFileStatesAndPatchTimes({{L"/a", 555}}, 1));
    ASSERT_TRUE(states.UpdateFromScan({Scan("/a", 11, 101, 0)}));
    EXPECT_EQ(Shell("SELECT state, filename, patchtime, mtime, filesize, pending FROM file_states "
                    "ORDER BY filename"),
              "1|/a|555|11|101|1\n0|/b||20|200|1\n");
    EXPECT_EQ(Shell("PRAGMA integrity_check; PRAGMA journal_mode"), "ok\ndelete\n");
    EXPECT_EQ(Shell(".schema file_states"),
              "CREATE TABLE file_states (\nstate INTEGER NOT NULL,\nfilename TEXT NOT NULL "
              "PRIMARY KEY,\nrdiff BLOB,\npatchtime INTEGER, \nmtime INTEGER NOT NULL DEFAULT 0, "
              "\nfilesize INTEGER NOT NULL DEFAULT 0, \npending INTEGER NOT NULL DEFAULT 0 \n);\n"
              "CREATE INDEX file_states_pending_idx ON file_states(pending);\n");
}

TEST_F(FileStatesTest, StateChanges) {
    ASSERT_TRUE(states.UpdateFromScan({Scan("/a", 10, 100), Scan("/b", 20, 200)}));
    ASSERT_TRUE(states.SetFileStatesAndPatchTimes({{L"/a", 7}, {L"/b", 8}}, 1));
    // Without a row nothing is added, and the call still succeeds.
    ASSERT_TRUE(states.SetFileStatesAndPatchTimes({{L"/none", 9}}, 1));
    ASSERT_TRUE(states.SetStates({PathString("/a"), PathString("/new")}, 1, true));
    ASSERT_TRUE(states.SetStates({PathString("/b"), PathString("/new2")}, 2, false));
    EXPECT_EQ(
        Shell("SELECT filename, state, ifnull(patchtime, 'null') FROM file_states ORDER BY 1"),
        "/a|1|4008636142\n/b|2|8\n/new|1|4008636142\n/new2|2|null\n");
    EXPECT_EQ(states.CountDeletedFiles(), 2);
    EXPECT_EQ(states.GetPatchFiles().size(), 2u);
    std::unordered_set<PathString> files;
    states.GetFullAndPatchFiles(files);
    EXPECT_EQ(files.size(), 2u);
    EXPECT_TRUE(files.count(PathString("/a")));
    ASSERT_TRUE(states.SetFullState(PathString("/a")));
    states.GetFilesInState(0, files);
    EXPECT_EQ(files, std::unordered_set<PathString>{PathString("/a")});
    ASSERT_TRUE(states.RemoveStates(wxArrayString(1, "/new2")));
    settings.recoverFileStates = true;
    ASSERT_TRUE(states.ResetStates());
    EXPECT_FALSE(settings.recoverFileStates);
    EXPECT_EQ(Shell("SELECT group_concat(state) FROM file_states"), "0,0,0\n");
}

// The uploads' record binds each name's UTF-8 itself: it must find the rows the scan wrote
// for names beyond ASCII (two, three and four bytes a character) and longer than any short
// buffer, each row written once.
TEST_F(FileStatesTest, UploadsFindRowsOfAnyName) {
    const wxString longName = "/" + wxString('x', 300);
    const wxString names[] = {wxString::FromUTF8("/d\xc3\xa9j\xc3\xa0/\xe2\x82\xac"),
                              wxString::FromUTF8("/\xf0\x9d\x84\x9e.txt"), longName, "/z"};
    std::vector<FileStates::ScanRecord> scan;
    for (const wxString& name : names) {
        scan.push_back({PathString(name), 1, 1, 0});
    }
    ASSERT_TRUE(states.UpdateFromScan(scan));
    const std::string before = Shell("SELECT count + 4 FROM write_generation");
    std::vector<FileStates::UploadRecord> uploads;
    std::int64_t time = 100;
    for (const wxString& name : names) {
        uploads.push_back({std::wstring_view(name.wx_str(), name.length()), ++time});
    }
    ASSERT_TRUE(states.SetFileStatesAndPatchTimes(uploads, 1));
    std::string longHex = "2F";
    for (int i = 0; i < 300; ++i) {
        longHex += "78";
    }
    EXPECT_EQ(Shell("SELECT hex(filename), state, patchtime, pending FROM file_states ORDER BY "
                    "patchtime"),
              "2F64C3A96AC3A02FE282AC|1|101|0\n2FF09D849E2E747874|1|102|0\n" + longHex +
                  "|1|103|0\n2F7A|1|104|0\n");
    EXPECT_EQ(Shell("SELECT count FROM write_generation"), before);
}

TEST_F(FileStatesTest, Signatures) {
    wxMemoryBuffer rdiff;
    rdiff.AppendData("\0sig\xff", 5);
    EXPECT_FALSE(states.SetRdiff(PathString("/a"), rdiff));
    ASSERT_TRUE(states.UpdateFromScan({Scan("/a", 1, 1)}));
    wxMemoryBuffer out;
    EXPECT_FALSE(states.GetRdiff(out, PathString("/a")));
    ASSERT_TRUE(states.SetRdiff(PathString("/a"), rdiff));
    ASSERT_TRUE(states.GetRdiff(out, PathString("/a")));
    EXPECT_EQ(std::string(static_cast<char*>(out.GetData()), out.GetDataLen()),
              std::string("\0sig\xff", 5));
}

TEST_F(FileStatesTest, MissingSizesComeFromTheManifest) {
    SqliteManifest* m = SqliteManifest::Open(nullptr, "", false, false);
    std::vector<FixtureRecord> records = {{"/big", {FixtureVersion(100, 500)}},
                                          {"/one", {FixtureVersion(100, 1)}},
                                          {"conf.dat", {FixtureVersion(100, 50)}}};
    ASSERT_TRUE(m->Import(std::make_shared<TextStream>(FixtureManifest(records, "h"))));
    m->Release();
    ASSERT_TRUE(states.SetStates({PathString("/big"), PathString("/one"), PathString("conf.dat")},
                                 1, false));
    ASSERT_TRUE(states.FillMissingSizes());
    EXPECT_EQ(Shell("SELECT filename, mtime, filesize FROM file_states ORDER BY 1"),
              "/big|90|499\n/one|90|0\nconf.dat|0|0\n");
}

TEST_F(FileStatesTest, ListingsTakePatternsAsValues) {
    std::vector<FileStates::ScanRecord> scan;
    for (const char* name :
         {"/d/100%.txt", "/d/1000.txt", "/d/a_b", "/d/axb", "/d/it's", "simple.map", "/d/zero"}) {
        scan.push_back(Scan(name, std::string(name) == "/d/zero" ? 0 : 5, 1));
    }
    ASSERT_TRUE(states.UpdateFromScan(scan));
    const struct {
        const char* pattern;
        std::vector<std::string> want;
    } cases[] = {
        {"/d/100\\%%", {"/d/100%.txt"}},
        {"%a\\_b", {"/d/a_b"}},
        {"%it's", {"/d/it's"}},
        {"%' OR 1=1 --", {}},
        {"", {"/d/100%.txt", "/d/1000.txt", "/d/a_b", "/d/axb", "/d/it's"}},
    };
    for (const auto& c : cases) {
        std::vector<FileStateEntry> entries;
        FileStateSort sort{FileStateSort::filename, true};
        ASSERT_TRUE(states.GetEntries(0, 0, sort, entries, true, c.pattern)) << c.pattern;
        std::vector<std::string> got;
        for (const auto& e : entries)
            got.push_back(e.path.GetFullPath().utf8_string());
        EXPECT_EQ(got, c.want) << c.pattern;
        std::int64_t count = -1;
        ASSERT_TRUE(states.CountEntries(true, c.pattern, count));
        EXPECT_EQ(count, static_cast<std::int64_t>(c.want.size())) << c.pattern;
    }
    // A page starts at its row: the data folder's files are left out before the LIMIT, so that
    // positions agree with the counts (descending, simple.map would come first).
    std::vector<FileStateEntry> page;
    ASSERT_TRUE(states.GetEntries(1, 2, {FileStateSort::filename, false}, page, true, ""));
    ASSERT_EQ(page.size(), 2u);
    EXPECT_EQ(page[0].path.folder(), "/d/");
    EXPECT_EQ(page[0].path.name(), "axb");
    EXPECT_EQ(page[1].path.name(), "a_b");
}

TEST_F(FileStatesTest, ListingsSortByEveryTermInTurn) {
    ASSERT_TRUE(states.UpdateFromScan({Scan("/b/z.txt", 5, 30), Scan("/a/z.txt", 5, 10),
                                       Scan("/c/y.odt", 5, 10), Scan("/c/noext", 5, 20)}));
    using S = FileStateSort;
    const struct {
        std::vector<FileStateSort> sort;
        std::vector<std::string> want;
    } cases[] = {
        {{{S::name, true}, {S::filename, false}}, {"/c/noext", "/c/y.odt", "/b/z.txt", "/a/z.txt"}},
        {{{S::name, false}, {S::filename, true}}, {"/a/z.txt", "/b/z.txt", "/c/y.odt", "/c/noext"}},
        // Without a dot the whole path is the type.
        {{{S::type, true}, {S::filename, false}}, {"/c/y.odt", "/b/z.txt", "/a/z.txt", "/c/noext"}},
        {{{S::filesize, true}, {S::name, false}}, {"/a/z.txt", "/c/y.odt", "/c/noext", "/b/z.txt"}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        std::vector<FileStateEntry> entries;
        ASSERT_TRUE(states.GetEntries(0, 0, c.sort, entries, true, ""));
        std::vector<std::string> got;
        for (const auto& e : entries)
            got.push_back(e.path.GetFullPath().utf8_string());
        if (!c.want.empty())
            EXPECT_EQ(got, c.want) << c.sort.size();
        else
            EXPECT_EQ(got.size(), 4u);
    }
}

// A reader's lookups leave no read lock behind: another connection (the upload's bookkeeping
// beside the preparation's lookups) commits at once instead of waiting out the busy time.
TEST_F(FileStatesTest, LookupsLeaveNoReadLockBehind) {
    ASSERT_TRUE(states.UpdateFromScan({Scan("/a", 10, 100), Scan("/b", 20, 200)}));
    SetStoreBusyTimeout(0);
    FileStates writer;
    EXPECT_EQ(states.GetState(PathString("/a")), 0);
    EXPECT_TRUE(writer.SetStates({PathString("/b")}, 1, false));
    std::int64_t count = 0;
    ASSERT_TRUE(states.CountEntries(true, "", count));
    EXPECT_TRUE(writer.SetStates({PathString("/a")}, 1, false));
    EXPECT_EQ(Shell("SELECT group_concat(state) FROM file_states"), "1,1\n");
    // Many files at once: answered in the order asked (they are looked up in name order),
    // unknown files as such, and no lock left behind either.
    EXPECT_TRUE(writer.SetStates({PathString("/b")}, 2, false));
    EXPECT_EQ(states.GetStates({PathString("/b"), PathString("/none"), PathString("/a")}),
              (std::vector<int>{2, FileStates::kUnknownState, 1}));
    EXPECT_TRUE(writer.SetStates({PathString("/a")}, 0, false));
    EXPECT_EQ(Shell("SELECT group_concat(state) FROM file_states"), "0,2\n");
    EXPECT_TRUE(states.GetStates({}).empty());
    SetStoreBusyTimeout(kBusyTimeoutMs);
}

TEST_F(FileStatesTest, VacuumOnlyWhenWorthIt) {
    states.Vacuum();  // an empty file: nothing to do, nothing to divide by
    std::vector<FileStates::ScanRecord> scan;
    for (int i = 0; i < 4000; ++i) {
        scan.push_back(Scan(("/f/" + std::to_string(i) + std::string(200, 'x')).c_str(), 1, 1));
    }
    ASSERT_TRUE(states.UpdateFromScan(scan));
    ASSERT_TRUE(states.SetStates({}, 0, false));
    Shell("DELETE FROM file_states WHERE rowid > 1000");
    std::string before = Shell("PRAGMA freelist_count");
    ASSERT_NE(before, "0\n");
    states.Vacuum();
    EXPECT_EQ(Shell("PRAGMA freelist_count"), "0\n");
}

}  // namespace

namespace {

class SynchronizeTest : public FileStatesTest {
protected:
    void SetUp() override {
        std::vector<FixtureRecord> records;
        // "/m/\xc3\xa4-rolled" sorts after every ASCII name of "/m/", "/m/b-unlisted" has a row
        // but no version: the manifest is read in name order beside the rows.
        for (const char* name :
             {"/m/whole", "/m/delta-same", "/m/delta-changed", "/m/gone", "/mnt/offline/x",
              "/m/rolled", "/m/marker", "/m/older", "/m/\xc3\xa4-rolled"}) {
            records.push_back({name, {FixtureVersion(200, 90), FixtureVersion(300, 100)}});
        }
        manifest = SqliteManifest::Open(nullptr, "", false, false);
        ASSERT_TRUE(manifest->Import(std::make_shared<TextStream>(FixtureManifest(records, "h"))));
        ASSERT_TRUE(states.Open());
        Shell(
            "INSERT INTO file_states (state, filename, patchtime, mtime, filesize, pending) VALUES "
            "(0, '/m/whole', 300, 50, 100, 0), (1, '/m/delta-same', 300, 50, 96, 0), "
            "(1, '/m/delta-changed', 300, 50, 95, 0), (1, '/m/gone', 300, 50, 100, 0), "
            "(1, '/mnt/offline/x', 300, 77, 88, 0), (1, '/m/rolled', 400, 50, 100, 0), "
            "(1, '/m/marker', 4008636142, 50, 100, 0), (1, '/m/older', 200, 50, 100, 0), "
            "(1, '/old-row', 1, 1, 1, 0), (1, 'conf.dat', 1, 1, 1, 0), "
            "(0, '/pending-new', NULL, 1, 1, 1), (1, '/m/\xc3\xa4-rolled', 400, 50, 100, 0), "
            "(1, '/m/b-unlisted', 300, 50, 100, 0)");
        for (const char* name :
             {"/m/whole", "/m/delta-same", "/m/delta-changed", "/m/rolled", "/m/marker", "/m/older",
              "/new", "/m/\xc3\xa4-rolled", "/m/b-unlisted"}) {
            // Scanned with the row's time (50 s) and size 100.
            scan[PathString(wxString::FromUTF8(name))] = {
                0x20, 50 * 10000000LL + 116444736000000000LL, 100, 0};
        }
    }
    void TearDown() override { manifest->Release(); }

    SqliteManifest* manifest = nullptr;
    CandidateMap scan;
    CandidateMap skipped;
};

TEST_F(SynchronizeTest, ReconcilesRowsAndFlagsTheScan) {
    auto absent = [](const wxString& path) { return path.StartsWith("/mnt/offline/"); };
    ASSERT_TRUE(states.Synchronize(*manifest, scan, skipped, 8, absent));
    const struct {
        const char* name;
        std::uint32_t flags;
    } flags[] = {{"/m/whole", 0x12},    {"/m/delta-same", 0x22},        {"/m/delta-changed", 0x422},
                 {"/m/rolled", 0x8012}, {"/m/marker", 0x8012},          {"/m/older", 0x22},
                 {"/new", 0x11},        {"/m/\xc3\xa4-rolled", 0x8012}, {"/m/b-unlisted", 0x11}};
    for (const auto& f : flags) {
        EXPECT_EQ(scan[PathString(wxString::FromUTF8(f.name))].flags, f.flags) << f.name;
    }
    // The file of the unmounted volume is skipped with what its row holds, not deleted.
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped.begin()->first, PathString("/mnt/offline/x"));
    EXPECT_EQ(skipped.begin()->second.mtime, 77);
    EXPECT_EQ(skipped.begin()->second.size, 88);
    EXPECT_EQ(Shell("SELECT filename, state, pending FROM file_states ORDER BY filename"),
              "/m/b-unlisted|1|0\n/m/delta-changed|1|0\n/m/delta-same|1|0\n/m/gone|2|0\n"
              "/m/marker|0|0\n/m/older|1|0\n/m/rolled|0|0\n/m/whole|0|0\n"
              "/m/\xc3\xa4-rolled|0|0\n/mnt/offline/x|1|0\n");
}

TEST_F(SynchronizeTest, CancelledRunChangesNothing) {
    std::string before = Shell("SELECT * FROM file_states ORDER BY filename");
    settings.cancel = [] { return true; };
    EXPECT_FALSE(states.Synchronize(*manifest, scan, skipped, 8, nullptr));
    EXPECT_EQ(Shell("SELECT * FROM file_states ORDER BY filename"), before);
}

TEST_F(SynchronizeTest, DriveRecordsAndBlockSizeFromTheSettings) {
    // 16-byte blocks: 105 and 100 both round up to 112 (under 8-byte blocks 112 and 104).
    Shell("UPDATE file_states SET filesize=105 WHERE filename='/m/delta-changed'");
    settings.encryptionType = 17;
    ExternalDriveFlags drives = {{"/mnt/offline", kDriveInUse},
                                 {"/m", kDriveInUse | kDriveAttached}};
    ASSERT_TRUE(states.Synchronize(*manifest, scan, drives, skipped));
    EXPECT_EQ(scan[PathString("/m/delta-changed")].flags, 0x22u);
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(Shell("SELECT state FROM file_states WHERE filename='/m/gone'"), "2\n");

    // Once the drive is attached (or not recorded), its missing files are deletions.
    scan.erase(PathString("/m/whole"));
    ExternalDriveFlags attached = {{"/mnt/offline", kDriveInUse | kDriveAttached}};
    ASSERT_TRUE(states.Synchronize(*manifest, scan, attached, skipped));
    EXPECT_TRUE(skipped.empty());
    EXPECT_EQ(Shell("SELECT state FROM file_states WHERE filename='/mnt/offline/x'"), "2\n");
}

// The newest version the pass notes for a scanned file answers as the manifest's own lookup
// of the version current since the file's time would; a file it notes nothing for is left to
// that lookup.
TEST_F(FileStatesTest, SynchronizeNotesTheVersionCurrentSinceTheFileTime) {
    // "/v/back"'s newest version holds an older file time than the version before it.
    std::string back = FixtureVersion(300, 100);
    back.replace(back.find(':') + 1, 3, "40");
    SqliteManifest* manifest = SqliteManifest::Open(nullptr, "", false, false);
    ASSERT_TRUE(manifest->Import(std::make_shared<TextStream>(
        FixtureManifest({{"/v/file", {FixtureVersion(200, 90), FixtureVersion(300, 100)}},
                         {"/v/back", {FixtureVersion(200, 90), back}}},
                        "h"))));
    const struct {
        const char* name;
        std::int64_t seconds, stored;
        bool noted;
    } cases[] = {
        {"/v/file", 50, 100, true},    // the newest version, of that size
        {"/v/file", 50, 104, true},    // the newest version, of another size
        {"/v/file", 290, 100, true},   // the newest version's own second
        {"/v/file", 291, 100, false},  // later than every version
        {"/v/back", 100, 90, false},   // only the older version is as late
        {"/v/back", 30, 100, true},
    };
    const DelimitedList none;
    for (const auto& c : cases) {
        CandidateMap scan, skipped;
        const PathString key(c.name);
        scan[key] = {0x20, c.seconds * 10000000LL + 116444736000000000LL, 1, 0};
        ASSERT_TRUE(states.Synchronize(*manifest, scan, skipped, 8, nullptr));
        const BackupCandidate& found = scan[key];
        const bool current = manifest->IsVersionCurrent(c.name, c.seconds, c.stored, none);
        EXPECT_EQ(found.newestTime >= 0, c.noted) << c.name << " " << c.seconds;
        if (found.newestTime >= 0) {
            EXPECT_EQ(found.newestTime, 300) << c.name << " " << c.seconds;
            EXPECT_EQ(found.newestSize == c.stored, current) << c.name << " " << c.seconds;
        }
    }
    manifest->Release();
}

// The pass keeps a file's folder apart from its name: the byte order of whole paths must hold
// where a folder's "/" sorts among its siblings' characters ("a-b" < "a.c" < "a/b" < "a0"),
// where deeper folders come back to a shallower one, and whatever order the table's rows come
// in. The scan's files come in the walk's order where it ranked them: a rank is a hint, so
// ranks out of order, repeated, missing for some files or far apart give the same result. A
// misordered head shows as a known file taken for new, or as a deletion.
TEST_F(FileStatesTest, SynchronizeKeepsTheOrderOfWholePathsAcrossFolders) {
    const char* const names[] = {"/t/a",    "/t/a-b",      "/t/a.c",          "/t/a/b",
                                 "/t/a/b-", "/t/a/b/c",    "/t/a/b/c/d/e",    "/t/a0",
                                 "/t/ab",   "/t/\xc3\xa4", "/t/z/\xc3\xa4/x", "/u"};
    const std::string gone = "/t/a/b";  // not scanned: becomes a deletion
    std::vector<FixtureRecord> records;
    std::string rows;
    // Rows added deepest first, then the others backwards, so that no folder's rows follow
    // each other in the order the pass reads them.
    std::vector<std::string> order(std::rbegin(names), std::rend(names));
    std::stable_partition(order.begin(), order.end(), [](const std::string& n) {
        return std::count(n.begin(), n.end(), '/') > 3;
    });
    for (const std::string& name : order) {
        records.push_back({name, {FixtureVersion(300, 100)}});
        rows += std::string(rows.empty() ? "" : ", ") + "(1, '" + name + "', 300, 50, 100, 0)";
    }
    SqliteManifest* manifest = SqliteManifest::Open(nullptr, "", false, false);
    ASSERT_TRUE(manifest->Import(std::make_shared<TextStream>(FixtureManifest(records, "h"))));
    ASSERT_TRUE(states.Open());
    const std::uint32_t count = std::size(names);
    const struct {
        const char* label;
        std::uint32_t (*rank)(std::uint32_t i, std::uint32_t count);
    } ranks[] = {
        {"not walked", [](std::uint32_t, std::uint32_t) { return 0u; }},
        {"in the walk's order", [](std::uint32_t i, std::uint32_t) { return 2 * i + 1; }},
        {"backwards", [](std::uint32_t i, std::uint32_t n) { return n - i; }},
        {"every other walked", [](std::uint32_t i, std::uint32_t) { return i % 2 ? 0u : i + 1; }},
        {"the last ones walked", [](std::uint32_t i, std::uint32_t) { return i < 5 ? 0u : i; }},
        {"repeated", [](std::uint32_t i, std::uint32_t) { return i / 3 + 1; }},
        {"far apart", [](std::uint32_t i, std::uint32_t) { return 1000 * i + 1; }},
    };
    for (const auto& r : ranks) {
        Shell(
            "DELETE FROM file_states; INSERT INTO file_states (state, filename, patchtime, "
            "mtime, filesize, pending) VALUES " +
            rows);
        CandidateMap scan, skipped;
        for (std::uint32_t i = 0; i < count; ++i) {
            if (names[i] != gone) {
                BackupCandidate& c = scan[PathString(wxString::FromUTF8(names[i]))];
                c = {0x20, 50 * 10000000LL + 116444736000000000LL, 100, 0};
                c.walkRank = r.rank(i, count);
            }
        }
        ASSERT_TRUE(states.Synchronize(*manifest, scan, skipped, 8, nullptr)) << r.label;
        for (const auto& [path, candidate] : scan) {
            EXPECT_EQ(candidate.flags, 0x22u) << r.label << " " << path.GetFullPath();
            EXPECT_EQ(candidate.newestTime, 300) << r.label << " " << path.GetFullPath();
        }
        EXPECT_EQ(Shell("SELECT filename FROM file_states WHERE state<>1"), gone + "\n") << r.label;
        EXPECT_EQ(Shell("SELECT count(*) FROM file_states"), std::to_string(count) + "\n")
            << r.label;
    }
    manifest->Release();
}

// The pass reads the table a bounded number of rows at a time while it writes to it: over
// several such chunks, every row is visited once whatever its neighbours' fate (a row removed,
// one marked deleted, a row added for a deletion between two reads), in the order of names
// rather than the order the rows were added in.
TEST_F(FileStatesTest, SynchronizeVisitsEveryRowOnceAcrossReads) {
    constexpr int kFiles = 2600;
    enum Kind { kKept, kRowOnly, kGoneWithRow, kGoneWithoutRow };
    const auto name = [](int i) {
        char text[32];
        std::snprintf(text, sizeof text, "/c/%05d", i);
        return std::string(text);
    };
    std::vector<FixtureRecord> records;
    std::string rows;
    CandidateMap scan, skipped;
    for (int i = kFiles - 1; i >= 0; --i) {
        const Kind kind = static_cast<Kind>(i % 4);
        if (kind != kRowOnly) {
            records.push_back({name(i), {FixtureVersion(300, 100)}});
        }
        if (kind != kGoneWithoutRow) {
            rows +=
                std::string(rows.empty() ? "" : ", ") + "(1, '" + name(i) + "', 300, 50, 100, 0)";
        }
        if (kind == kKept) {
            scan[PathString(name(i))] = {0x20, 50 * 10000000LL + 116444736000000000LL, 100, 0};
        }
    }
    std::reverse(records.begin(), records.end());
    SqliteManifest* manifest = SqliteManifest::Open(nullptr, "", false, false);
    ASSERT_TRUE(manifest->Import(std::make_shared<TextStream>(FixtureManifest(records, "h"))));
    ASSERT_TRUE(states.Open());
    Shell("INSERT INTO file_states (state, filename, patchtime, mtime, filesize, pending) VALUES " +
          rows);
    ASSERT_TRUE(states.Synchronize(*manifest, scan, skipped, 8, nullptr));
    std::string expected;
    for (int i = 0; i < kFiles; ++i) {
        const Kind kind = static_cast<Kind>(i % 4);
        if (kind != kRowOnly) {
            expected += name(i) + (kind == kKept ? "|1\n" : "|2\n");
        }
        if (kind == kKept) {
            EXPECT_EQ(scan[PathString(name(i))].flags, 0x22u) << name(i);
        }
    }
    EXPECT_EQ(Shell("SELECT filename, state FROM file_states ORDER BY filename"), expected);
    manifest->Release();
}

TEST(DetachedDrives, DeepestRecordedMountPointDecides) {
    ExternalDriveFlags drives = {
        {"/media", kDriveInUse | kDriveAttached}, {"/media/usb", kDriveInUse}, {"/media/usb2/", 0}};
    EXPECT_TRUE(IsOnDetachedDrive("/media/usb/a", drives));
    EXPECT_FALSE(IsOnDetachedDrive("/media/usb2/a", drives));
    EXPECT_FALSE(IsOnDetachedDrive("/media/other/a", drives));
    EXPECT_FALSE(IsOnDetachedDrive("/home/a", drives));
}

TEST(UnmountedVolumes, ExpectedButNotMounted) {
    testing_support::TempDir dir;
    std::string fstab = (dir.path() / "fstab").string(),
                mounts = (dir.path() / "mountinfo").string();
    std::ofstream(fstab)
        << "# comment\nUUID=1 / ext4 defaults 0 1\nUUID=2 /data ext4 defaults 0 2\n"
           "server:/x /net/share nfs defaults 0 0\n/swapfile none swap sw 0 0\n";
    std::ofstream(mounts) << "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                             "30 22 0:50 / /net/share rw - nfs server:/x rw\n";
    EXPECT_TRUE(IsOnUnmountedVolumeIn("/data/file", fstab.c_str(), mounts.c_str()));
    EXPECT_TRUE(IsOnUnmountedVolumeIn("/data", fstab.c_str(), mounts.c_str()));
    EXPECT_FALSE(IsOnUnmountedVolumeIn("/database/file", fstab.c_str(), mounts.c_str()));
    EXPECT_FALSE(IsOnUnmountedVolumeIn("/net/share/f", fstab.c_str(), mounts.c_str()));
    EXPECT_FALSE(IsOnUnmountedVolumeIn("/home/u/f", fstab.c_str(), mounts.c_str()));
}

}  // namespace
