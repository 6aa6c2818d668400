/*
 * Checks the scan cache against the real file system: each test builds small trees in a temporary
 * folder, scans them, and compares the rows with what the `find` command reports or with totals
 * worked out by hand. The fixture opens a new database for every test; its helpers bring cache
 * rows and `find` output into the same folder-relative form, so that two maps or sets compare
 * directly. Some tests also write to the database behind the cache's back, to plant a counter,
 * another schema version or a failing trigger. Where such a change touches what the cache holds in
 * memory, the test closes and opens it again to have it read.
 */
#include "conf/scancache/scan_cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "conf/scancache/folder_scan.h"
#include "testing/support/testing.h"

namespace {

namespace fs = std::filesystem;
using namespace brelloc::conf;
using testing_support::TempDir;
using testing_support::writeWhole;

// The path must be valid UTF-8, because FromUTF8 gives an empty string for bytes it cannot decode.
// The test with undecodable names therefore passes only its readable paths through here.
wxString W(const fs::path& path) {
    return wxString::FromUTF8(path.string());
}

class ScanCacheTest : public ::testing::Test {
protected:
    // A failed ASSERT in SetUp makes the test framework skip the test's body, so no test runs on a
    // closed cache.
    void SetUp() override { ASSERT_TRUE(cache.Open(dir / "scancache.dat")); }

    // name -> size of every row below `folder`, as "folder-relative path".
    std::map<std::string, std::int64_t> Rows(const fs::path& folder) {
        // `folder` must carry no trailing "/", since the cut takes its length plus one for the
        // separator. With "/t/tree", the row path "/t/tree/docs/" and the name "a.txt" become
        // "docs/a.txt".
        std::map<std::string, std::int64_t> rows;
        // The ids include that of `folder` itself, so files lying directly in it are counted too.
        for (std::uint32_t id : cache.PathIdsUnder(W(folder))) {
            const std::optional<PathEntry> entry = cache.GetPathEntry(id);
            for (const ScanFileRow& row : cache.GetFolderFiles(id)) {
                const std::string path = (entry->path + row.name).utf8_string();
                rows[path.substr(folder.string().size() + 1)] = row.size;
            }
        }
        return rows;
    }

    // The same from find: regular files only, no link followed, one file system.
    static std::map<std::string, std::int64_t> Found(const fs::path& folder) {
        std::map<std::string, std::int64_t> found;
        // The folder stands in single quotes for the shell, so its path may hold no single quote.
        // Without -L, find reports a link as a link, and `-type f` then leaves it out, as it does
        // pipes.
        std::istringstream lines(testing_support::runCommand(
            "find '" + folder.string() + "' -xdev -type f -printf '%P\\t%s\\n'"));
        std::string line;
        while (std::getline(lines, line)) {
            // The line is split at its first tab and ends at the newline, so the trees compared
            // this way may hold neither character in their names.
            const size_t tab = line.find('\t');
            found[line.substr(0, tab)] = std::stoll(line.substr(tab + 1));
        }
        return found;
    }

    // Folder rows below `folder` (not itself), folder-relative, without the trailing "/".
    std::set<std::string> FolderRows(const fs::path& folder) {
        std::set<std::string> rows;
        for (const PathEntry& entry : cache.PathsUnder(W(folder))) {
            const std::string path = entry.path.utf8_string();
            // The row of `folder` itself is exactly one character longer than `folder` (the
            // closing "/"), so this test leaves it out.
            if (path.size() > folder.string().size() + 1) {
                // Two characters come off the length: the "/" after the prefix and the closing
                // one. For "/t/tree" (7) and "/t/tree/docs/" (13) this takes 13 - 7 - 2 = 4
                // characters from position 8, "docs".
                rows.insert(path.substr(folder.string().size() + 1,
                                        path.size() - folder.string().size() - 2));
            }
        }
        return rows;
    }

    // The counterpart of FolderRows: `-mindepth 1` leaves out the folder itself, as the length
    // test does there.
    static std::set<std::string> FoundFolders(const fs::path& folder) {
        std::set<std::string> found;
        std::istringstream lines(testing_support::runCommand(
            "find '" + folder.string() + "' -xdev -mindepth 1 -type d -printf '%P\\n'"));
        std::string line;
        while (std::getline(lines, line)) {
            found.insert(line);
        }
        return found;
    }

    // Gives the first column of the first row. A query without a row gives -1, which cannot pass
    // for an expected count of 0.
    std::int64_t Count(const char* sql) {
        wxSQLite3ResultSet row = cache.Database().ExecuteQuery(sql);
        return row.NextRow() ? row.GetInt64(0).GetValue() : -1;
    }

    // Declared before the cache so that it outlives it: members are destroyed in reverse order,
    // and the database file lies in this folder.
    TempDir dir;
    ScanCache cache;
};

// Opens one file four times: new, unchanged, with another schema version, and overwritten with
// bytes that are no database. Only the unchanged one may keep its rows.
TEST_F(ScanCacheTest, OpensMakesItsTablesAndStartsAgainOnAnotherSchemaOrADamagedFile) {
    EXPECT_TRUE(cache.WasReset()) << "a new file has no schema yet";
    for (const char* table : {"files", "paths", "sets", "rules", "drives", "meta"}) {
        EXPECT_TRUE(cache.Database().TableExists(table)) << table;
    }
    // A folder, and a folder's subfolders, are found through an index on paths, not by reading
    // all of them.
    for (const auto& [query, index] :
         {std::pair{"SELECT id FROM paths WHERE path='/x/'", "INDEX paths_path_idx"},
          std::pair{"SELECT path FROM paths WHERE parentId=7", "INDEX paths_parent_idx"}}) {
        // Column 3 of EXPLAIN QUERY PLAN is the text of a step, which names the index used. These
        // queries read one table by one column, so the first row tells all that is needed.
        wxSQLite3ResultSet plan =
            cache.Database().ExecuteQuery(wxString("EXPLAIN QUERY PLAN ") + query);
        ASSERT_TRUE(plan.NextRow());
        EXPECT_TRUE(plan.GetString(3).Contains(index)) << plan.GetString(3);
    }
    // Made here so that the next opening has a row to bring back, with its next path id. Were that
    // number lost, new folders could be given ids already in use.
    const DriveEntry drive = cache.EnsureDrive("/", "root-uuid");
    cache.Close();

    ASSERT_TRUE(cache.Open(dir / "scancache.dat"));
    EXPECT_FALSE(cache.WasReset());
    ASSERT_EQ(1u, cache.Drives().size()) << "drives are kept";
    EXPECT_EQ(drive.lastPathId, cache.Drives()[0].lastPathId);
    // Any number other than kScanCacheSchemaVersion (4) will do. The version is looked at when the
    // file is opened, hence the close and reopening that follow.
    cache.Database().ExecuteUpdate("UPDATE meta SET value=1 WHERE key='schema_version'");
    cache.Close();

    ASSERT_TRUE(cache.Open(dir / "scancache.dat"));
    EXPECT_TRUE(cache.WasReset());
    EXPECT_TRUE(cache.Drives().empty()) << "another schema's tables start empty";
    cache.Close();

    // Overwritten only after Close, so no connection holds the file. The text lacks SQLite's file
    // header, so it reads as no database at all, which is another case than a database of another
    // schema.
    writeWhole(dir / "scancache.dat", std::string(8192, 'x'));
    ASSERT_TRUE(cache.Open(dir / "scancache.dat")) << "a damaged file is set aside";
    EXPECT_TRUE(fs::exists(dir / "scancache.dat.bad"));
}

TEST_F(ScanCacheTest, RegexpMatchesWholeTextsWithoutCaseAndReportsABadPattern) {
    // The cases pin down three rules: the pattern must cover the whole text ("b" does not match
    // "abc"), case is ignored, and escaped text stands for itself. Unescaped, "report[1].txt"
    // would be a character class and match "report1.txt" rather than the name it was made from.
    struct Case {
        const char* text;
        wxString pattern;
        int expected;
    } cases[] = {
        {"Report.DOCX", ".*\\.docx", 1},
        {"Report.docx.bak", ".*\\.docx", 0},
        {"abc", "b", 0},
        {"report[1].txt", EscapeRegex("report[1].txt"), 1},
        {"report1.txt", EscapeRegex("report[1].txt"), 0},
        {"a{2}+(b)|c^$.txt", EscapeRegex("A{2}+(B)|C^$.TXT"), 1},
        {"x\\y", EscapeRegex("x\\y"), 1},
    };
    for (const Case& c : cases) {
        // SQLite turns `X REGEXP Y` into a call of regexp(Y, X), so the function gets the pattern
        // first, although the text is bound first here.
        wxSQLite3Statement query = cache.Database().PrepareStatement("SELECT ? REGEXP ?");
        query.Bind(1, wxString::FromUTF8(c.text));
        query.Bind(2, c.pattern);
        wxSQLite3ResultSet row = query.ExecuteQuery();
        ASSERT_TRUE(row.NextRow());
        EXPECT_EQ(c.expected, row.GetInt(0)) << c.text << " ~ " << c.pattern;
    }
    wxSQLite3Statement bad = cache.Database().PrepareStatement("SELECT 'a' REGEXP '(['");
    // Running the statement and fetching its row are both inside the check, so it does not matter
    // which of the two raises the error.
    EXPECT_THROW(bad.ExecuteQuery().NextRow(), wxSQLite3Exception)
        << "a pattern that does not compile fails its statement";
    wxSQLite3Statement after = cache.Database().PrepareStatement("SELECT 'ab' REGEXP 'a.'");
    wxSQLite3ResultSet row = after.ExecuteQuery();
    ASSERT_TRUE(row.NextRow());
    EXPECT_EQ(1, row.GetInt(0)) << "the function works on after a failure";
}

// Covers how drive ids are handed out, how a path finds its drive, and how folder ids, parents and
// ancestor lists are built from them.
TEST_F(ScanCacheTest, DrivesTakeTheLowestFreeIdAndPathsFindTheirLongestRoot) {
    const DriveEntry a = cache.EnsureDrive("/", "a");
    const DriveEntry b = cache.EnsureDrive("/home", "b");
    const DriveEntry c = cache.EnsureDrive("/mnt/c", "c");
    EXPECT_EQ((std::vector<std::uint32_t>{1, 2, 3}),
              (std::vector<std::uint32_t>{a.id, b.id, c.id}));
    EXPECT_EQ(b.id, cache.EnsureDrive("/home", "b").id) << "a known volume keeps its id";
    // Deletes the row directly, which the cache's own list of drives does not notice; the
    // reopening makes it load the table again and see that id 2 is free.
    cache.Database().ExecuteUpdate("DELETE FROM drives WHERE id=2");
    cache.Close();
    ASSERT_TRUE(cache.Open(dir / "scancache.dat"));
    EXPECT_EQ(2u, cache.EnsureDrive("/media/d", "d").id) << "the gap is reused";
    // Ids 1 and 3 are still held by "/" and "/mnt/c", and 2 has just been taken, so 4 is the
    // lowest one left.
    EXPECT_EQ(4u, cache.EnsureDrive("/media/e", "e").id);

    EXPECT_EQ("/mnt/c", cache.FindDriveForPath("/mnt/c/x")->root);
    // "/mnt/cx/x" begins with the letters of "/mnt/c" but goes on with "x" instead of "/", so only
    // "/" holds it.
    EXPECT_EQ("/", cache.FindDriveForPath("/mnt/cx/x")->root) << "roots end at a separator";
    EXPECT_EQ("/media/d", cache.FindDriveForPath("/media/d")->root);

    const DriveEntry root = *cache.FindDriveForPath("/");
    // Makes three rows, "/srv", "/srv/data" and "/srv/data/home". The next call finds the first
    // two and adds one row only.
    const PathEntry deep = cache.EnsurePath(root, "/srv/data/home");
    const PathEntry work = cache.EnsurePath(root, "/srv/data/homework/");
    EXPECT_EQ(root.id, DriveOfPathId(deep.id));
    // The mask takes the drive id off. On drive 1 the full id of "/srv" is (1 << 23) + 34 =
    // 8388642, and asking for the folder again returns that row instead of numbering a new one.
    EXPECT_EQ(kFirstScannedNumber, (cache.EnsurePath(root, "/srv").id & kPathNumberMask));
    const PathEntry data = *cache.FindPath("/srv/data");
    EXPECT_EQ(data.id, deep.parentId);
    // The ancestors run from the nearest to the drive's root folder, whose id is built from
    // kRootNumber: on drive 1 the text ends in "8388642,8388613".
    EXPECT_EQ((wxString() << data.id) + "," << cache.FindPath("/srv")->id << ","
                                            << ((root.id << kDriveShift) | kRootNumber),
              deep.hierarchy);
    EXPECT_EQ((std::vector<std::uint32_t>{deep.id}), cache.PathIdsUnder("/srv/data/home"))
        << "\"home\" is no prefix of \"homework\"";
    // The folder itself, "home" and "homework".
    EXPECT_EQ(3u, cache.PathIdsUnder("/srv/data").size());
    EXPECT_NE(work.id, deep.id);
}

// One tree holds what a walk could get wrong: names differing only in case, a dot file, links to
// folders and to a file, and a pipe. It is then scanned again after changes, and the scan's
// options and refusals are tried.
TEST_F(ScanCacheTest, ScanMirrorsFindAndFollowsNoLinkNorLeavesItsFolder) {
    const fs::path tree = dir / "tree";
    fs::create_directories(tree / "docs" / "deep" / "deeper");
    fs::create_directories(tree / "Music");
    writeWhole(tree / "Makefile", "upper");
    writeWhole(tree / "makefile", "lower case, its own row");
    writeWhole(tree / ".hidden", "dot");
    writeWhole(tree / "docs" / "a.txt", std::string(1500, 'a'));
    writeWhole(tree / "docs" / "report[1].TXT", std::string(30, 'r'));
    writeWhole(tree / "docs" / "deep" / "deeper" / "b.jpg", std::string(5000, 'b'));
    writeWhole(tree / "Music" / "song.mp3", std::string(70000, 's'));
    // Points back at the tree, so a scan that followed it would go round without end. The link to
    // /usr would lead out of the tree instead.
    fs::create_directory_symlink("..", tree / "docs" / "loop");
    fs::create_directory_symlink("/usr", tree / "usr-link");
    fs::create_symlink("a.txt", tree / "docs" / "a-link.txt");
    // A pipe is neither a folder nor a regular file, so it gets no row. Opening one for reading
    // could also block for want of a writer.
    ASSERT_EQ(0, ::mkfifo((tree / "pipe").c_str(), 0600));

    std::atomic<std::int64_t> found{0};
    FolderScanOptions options;
    options.filesFound = &found;
    FolderScanResult result = ScanFolderTree(cache, W(tree), options);
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(Found(tree), Rows(tree));
    EXPECT_EQ(7, result.files);
    EXPECT_EQ(7, found.load());
    EXPECT_EQ(5, result.folders) << "the tree, docs, deep, deeper and Music; no link";

    const std::optional<PathEntry> docs = cache.FindPath(W(tree / "docs"));
    ASSERT_TRUE(docs);
    // Both bits are needed for a folder to count as fully listed; each is set for its own half of
    // the work.
    EXPECT_EQ(kSubfoldersListed | kFilesListed, docs->scanState);
    const std::optional<ScanFileRow> report = cache.GetFileEntry(docs->id, "report[1].TXT");
    ASSERT_TRUE(report);
    EXPECT_EQ("txt", report->extension);
    EXPECT_NE(0, report->ctime) << "a birth time, or the modification time in its place";
    struct stat st {};
    ASSERT_EQ(0, ::stat((tree / "docs" / "a.txt").c_str(), &st));
    // Turns Unix time into the cache's unit: the constant is the span from 1601 to 1970 in units
    // of 100 ns, a second is 10,000,000 of them, and the nanoseconds are divided by 100. The
    // division drops the remainder, so the cache has to round down as well.
    const std::int64_t mtime =
        116444736000000000LL + st.st_mtim.tv_sec * 10000000LL + st.st_mtim.tv_nsec / 100;
    EXPECT_EQ(mtime, cache.GetFileEntry(docs->id, "a.txt")->mtime);

    // Scanned again after changes: the rows follow, counters kept.
    cache.Database().ExecuteUpdate(
        wxString::Format("UPDATE files SET included=1 WHERE parentId=%u", docs->id));
    fs::remove(tree / "Makefile");
    writeWhole(tree / "docs" / "a.txt", std::string(10, 'a'));
    writeWhole(tree / "docs" / "new.txt", "new");
    result = ScanFolderTree(cache, W(tree), options);
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(Found(tree), Rows(tree));
    EXPECT_EQ(1, cache.GetFileEntry(docs->id, "a.txt")->included);
    EXPECT_EQ(0, cache.GetFileEntry(docs->id, "new.txt")->included);

    // Only the folder itself without recursion; a stop ends the scan between folders.
    options.recursive = false;
    result = ScanFolderTree(cache, W(tree / "Music"), options);
    EXPECT_EQ(1, result.folders);
    // Raised before the scan starts, so the outcome does not hang on timing between threads.
    std::atomic<bool> stop{true};
    options.stop = &stop;
    options.recursive = true;
    EXPECT_TRUE(ScanFolderTree(cache, W(tree), options).stopped);

    EXPECT_FALSE(ScanFolderTree(cache, W(tree / "missing"), {}).ok);
    EXPECT_FALSE(ScanFolderTree(cache, "/proc/self", {}).ok) << "pseudo file systems are left";
    EXPECT_TRUE(IsSkippedSystemFolder("/run/user"));
    // "/runner" shares its first letters with "/run" but is another folder: system folders are
    // matched by whole components.
    EXPECT_FALSE(IsSkippedSystemFolder("/runner"));
}

// A check's scan keeps what folders shown before listed: it lists only the folders the cache
// lacks (walking the listed ones' subfolders from the cache), and ends with the rows a whole
// scan gives; a listing stopped before its subfolders had rows is listed again.
TEST_F(ScanCacheTest, AScanKeepingListedFoldersListsOnlyWhatTheCacheLacks) {
    const fs::path tree = dir / "kept";
    fs::create_directories(tree / "shown" / "below" / "deeper");
    fs::create_directories(tree / "other");
    writeWhole(tree / "top.txt", "t");
    writeWhole(tree / "shown" / "a.txt", std::string(20, 'a'));
    writeWhole(tree / "shown" / "below" / "b.txt", std::string(300, 'b'));
    writeWhole(tree / "shown" / "below" / "deeper" / "c.txt", std::string(4000, 'c'));
    writeWhole(tree / "other" / "d.txt", std::string(50000, 'd'));

    // Two scans without recursion stand for folders the user has opened. They list the tree and
    // "shown", and leave "other" and "below" with rows but nothing listed in them.
    FolderScanOptions shown;
    shown.recursive = false;
    ASSERT_TRUE(ScanFolderTree(cache, W(tree), shown).ok);
    ASSERT_TRUE(ScanFolderTree(cache, W(tree / "shown"), shown).ok);
    const std::optional<PathEntry> below = cache.FindPath(W(tree / "shown" / "below"));
    ASSERT_TRUE(below) << "a listed folder's subfolders have rows";
    // State 0 sets a folder that is merely known apart from one that was listed and found empty;
    // the scan that keeps listed folders relies on the difference.
    EXPECT_EQ(0, below->scanState);

    FolderScanOptions kept;
    kept.keepListed = true;
    const FolderScanResult result = ScanFolderTree(cache, W(tree), kept);
    ASSERT_TRUE(result.ok);
    // The three files are "b.txt", "c.txt" and "d.txt"; "top.txt" and "a.txt" already had their
    // rows.
    EXPECT_EQ(3, result.folders) << "other, below and deeper; not the two listed";
    EXPECT_EQ(3, result.files);
    // The tree's subfolders are reported although the tree was among the folders kept, not listed
    // anew.
    EXPECT_EQ((std::vector<wxString>{"other", "shown"}), result.subfolders);
    EXPECT_EQ(Found(tree), Rows(tree));

    // A folder whose subfolders got no rows (a listing cut short) is listed again.
    ASSERT_TRUE(cache.SetScanState(cache.FindPath(W(tree / "other"))->id, kFilesListed));
    fs::create_directories(tree / "other" / "new");
    writeWhole(tree / "other" / "new" / "e.txt", "e");
    EXPECT_EQ(2, ScanFolderTree(cache, W(tree), kept).folders);
    EXPECT_EQ(Found(tree), Rows(tree));
}

// A folder listed again drops the rows of what left it: a file, a subfolder with everything
// below it (one range of paths, its like-named siblings kept), a folder that became a file or a
// link, a file that became a folder. What is still there keeps its row, id, check and scan state.
TEST_F(ScanCacheTest, AFolderListedAgainForgetsWhatIsGoneAndKeepsWhatIsThere) {
    struct Case {
        const char* name;
        const char* rescanned;  // folder-relative; "" for the tree
        bool recursive;
        std::function<void(const fs::path& tree)> change;
    };
    // Each case changes the tree after a full scan and rescans either the whole of it or just
    // "docs" without recursion. In the latter, the rows deep below a vanished folder have to go
    // although no listing reaches them.
    const Case cases[] = {
        {"a file deleted", "", true, [](const fs::path& t) { fs::remove(t / "docs" / "a.txt"); }},
        {"a deep subfolder deleted", "docs", false,
         [](const fs::path& t) { fs::remove_all(t / "docs" / "deep"); }},
        {"a folder replaced by a file", "", true,
         [](const fs::path& t) {
             fs::remove_all(t / "music");
             writeWhole(t / "music", std::string(77, 'm'));
         }},
        {"a file replaced by a folder", "", true,
         [](const fs::path& t) {
             fs::remove(t / "notes.txt");
             fs::create_directory(t / "notes.txt");
             writeWhole(t / "notes.txt" / "x.txt", std::string(9, 'x'));
         }},
        {"a folder replaced by a link to one", "docs", false,
         [](const fs::path& t) {
             fs::remove_all(t / "docs" / "deep");
             // The link leads to a folder that has files, so following it would bring rows back
             // under "deep". A link is no subfolder, so the old rows go and none replace them.
             fs::create_directory_symlink(t / "music", t / "docs" / "deep");
         }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SelectedTotals counts the whole table, so rows left by the case before would spoil the
        // sums below. Their trees stay on disk, hence a new name for each.
        ASSERT_TRUE(cache.ClearCachedData());
        const fs::path tree = dir / ("tree" + std::to_string(n++));
        fs::create_directories(tree / "docs" / "deep" / "deeper" / "deepest");
        // These two siblings sort right around what lies below "deep": "deep.old" comes before
        // "deep/" and "deep0" after it, as "." , "/" and "0" follow one another in ASCII. A range
        // of paths one step too wide would delete one of them.
        fs::create_directories(tree / "docs" / "deep0");
        fs::create_directories(tree / "docs" / "deep.old");
        fs::create_directories(tree / "music" / "album");
        writeWhole(tree / "notes.txt", "n");
        writeWhole(tree / "docs" / "a.txt", std::string(10, 'a'));
        writeWhole(tree / "docs" / "b.txt", std::string(20, 'b'));
        writeWhole(tree / "docs" / "deep" / "c.txt", std::string(300, 'c'));
        writeWhole(tree / "docs" / "deep" / "deeper" / "d.txt", std::string(4000, 'd'));
        writeWhole(tree / "docs" / "deep" / "deeper" / "deepest" / "e.txt", std::string(500, 'e'));
        writeWhole(tree / "docs" / "deep0" / "f.txt", std::string(60, 'f'));
        writeWhole(tree / "docs" / "deep.old" / "g.txt", std::string(7, 'g'));
        writeWhole(tree / "music" / "song.mp3", std::string(8000, 's'));
        writeWhole(tree / "music" / "album" / "track.mp3", std::string(900, 't'));

        // Everything checked at first; what appears later is not.
        FolderScanOptions first;
        first.chosen = [](const PathEntry&, const wxString&) { return true; };
        ASSERT_TRUE(ScanFolderTree(cache, W(tree), first).ok);
        ASSERT_EQ(Found(tree), Rows(tree));
        // Taken before the change: the counting below needs to know which paths were there when
        // everything was checked.
        const std::map<std::string, std::int64_t> before = Found(tree);
        std::map<std::string, PathEntry> folders;
        for (const PathEntry& entry : cache.PathsUnder(W(tree))) {
            folders[entry.path.utf8_string()] = entry;
        }

        c.change(tree);
        // New options without `chosen`, so a file first met now is not checked, while rows kept
        // from the first scan hold their own check.
        FolderScanOptions again;
        again.recursive = c.recursive;
        // Joining an empty name adds a "/" to the path, so the cases for the whole tree also show
        // that a trailing separator is accepted.
        ASSERT_TRUE(ScanFolderTree(cache, W(tree / c.rescanned), again).ok);

        const std::map<std::string, std::int64_t> after = Found(tree);
        EXPECT_EQ(after, Rows(tree));
        EXPECT_EQ(FoundFolders(tree), FolderRows(tree));
        EXPECT_EQ(0, Count("SELECT COUNT(*) FROM files WHERE parentId NOT IN (SELECT id FROM "
                           "paths)"))
            << "no file row outlives its folder's row";
        // A drive's root folder has parent 0 and is left out, as it has no row above it.
        EXPECT_EQ(0, Count("SELECT COUNT(*) FROM paths WHERE parentId<>0 AND parentId NOT IN "
                           "(SELECT id FROM paths)"))
            << "no folder row outlives its parent's row";
        for (const PathEntry& entry : cache.PathsUnder(W(tree))) {
            const auto old = folders.find(entry.path.utf8_string());
            // A folder without an old entry appeared with the change and has no id to keep.
            if (old != folders.end()) {
                EXPECT_EQ(old->second.id, entry.id) << entry.path;
                EXPECT_EQ(old->second.scanState, entry.scanState) << entry.path;
            }
        }
        // The checked files still there, and only they, are counted.
        SelectionTotals expected;
        // The old files total 10 with 13798 bytes; with "a.txt" (10 bytes) deleted, 9 files and
        // 13788 bytes must remain. The new file "music" was a folder before, so its path is not in
        // `before` and it adds nothing.
        for (const auto& [path, size] : after) {
            if (before.count(path) != 0) {
                expected.files += 1;
                expected.bytes += size;
            }
        }
        EXPECT_EQ(expected, cache.SelectedTotals());
    }
}

// Follows three files through two ordinary sets and one exclusion as these are switched on and
// off, then through a choice made by hand.
TEST_F(ScanCacheTest, SetCountersGoUpAndDownAndAnExclusionWinsWhileSelected) {
    const fs::path tree = dir / "counted";
    fs::create_directories(tree);
    writeWhole(tree / "small.txt", "s");
    writeWhole(tree / "big.txt", std::string(4000, 'b'));
    writeWhole(tree / "big.log", std::string(8000, 'l'));
    ASSERT_TRUE(ScanFolderTree(cache, W(tree), {}).ok);
    const std::uint32_t folder = cache.FindPath(W(tree))->id;
    // The numbers come in the order included, excluded, selected; the expected lists below are to
    // be read that way.
    const auto state = [&](const char* name) {
        const ScanFileRow row = *cache.GetFileEntry(folder, name);
        return std::vector<int>{row.included, row.excluded, row.selected};
    };

    ASSERT_TRUE(
        cache.StoreSet("{text}", "Text", {"extension IN (?)", {wxString("txt")}}, false, false));
    ASSERT_TRUE(
        cache.StoreSet("{big}", "Big", {"fileSize > ?", {std::int64_t{1000}}}, false, false));
    // The upper-case pattern still matches "big.log", since REGEXP ignores case. The sets are
    // stored as not selected, so no counter moves until ApplySetSelection is called.
    ASSERT_TRUE(cache.StoreSet("{logs}", "No logs", {"filename REGEXP ?", {wxString(".*\\.LOG")}},
                               false, true));
    EXPECT_FALSE(cache.ApplySetSelection("{unknown}", true));

    ASSERT_TRUE(cache.ApplySetSelection("{text}", true));
    ASSERT_TRUE(cache.ApplySetSelection("{big}", true));
    EXPECT_EQ((std::vector<int>{2, 0, 1}), state("big.txt"));
    EXPECT_EQ((std::vector<int>{1, 0, 1}), state("small.txt"));
    // "big.txt" is held by both sets but counts once: 1 + 4000 + 8000 = 12001 bytes.
    EXPECT_EQ((SelectionTotals{3, 12001}), cache.SelectedTotals());

    ASSERT_TRUE(cache.ApplySetSelection("{logs}", true));
    EXPECT_EQ((std::vector<int>{1, 1, 0}), state("big.log")) << "excluded wins";
    ASSERT_TRUE(cache.ApplySetSelection("{text}", false));
    // Only one of its two sets was taken away, so the count falls from 2 to 1 and the file stays
    // selected. A plain flag in place of a count would have lost it here.
    EXPECT_EQ((std::vector<int>{1, 0, 1}), state("big.txt"));
    EXPECT_EQ((std::vector<int>{0, 0, 0}), state("small.txt"));
    ASSERT_TRUE(cache.ApplySetSelection("{logs}", false));
    EXPECT_EQ((std::vector<int>{1, 0, 1}), state("big.log"))
        << "a file the exclusion held back is selected again";
    ASSERT_TRUE(cache.ApplySetSelection("{big}", false));
    // The second call finds the counters at 0 already. Were they to go to -1, the next selection
    // of the set would bring them only to 0 and the file would stay unselected.
    ASSERT_TRUE(cache.ApplySetSelection("{big}", false));
    EXPECT_EQ((std::vector<int>{0, 0, 0}), state("big.log")) << "never below 0";

    // A file chosen by hand stays selected without a set, until an exclusion holds it back.
    ASSERT_TRUE(cache.UpdateChosen(
        {folder}, [](const PathEntry&, const wxString& name) { return name == "big.log"; }));
    EXPECT_EQ((std::vector<int>{0, 0, 1}), state("big.log"));
    ASSERT_TRUE(cache.ApplySetSelection("{logs}", true));
    EXPECT_EQ((std::vector<int>{0, 1, 0}), state("big.log"));
    EXPECT_EQ((SelectionTotals{0, 0}), cache.SelectedTotals());
}

// Names that are not UTF-8 cannot be named in the cache: such files and folders are left out,
// and the scan goes on with the rest (a folder so named was taken for its parent and listed
// again for ever; two files so named made one row twice and ended the scan).
TEST_F(ScanCacheTest, NamesThatAreNotUtf8AreLeftOutAndTheRestScanned) {
    const fs::path tree = dir / "names";
    fs::create_directories(tree / "caf\xc3\xa9" / "sub");
    // The byte 0xff occurs nowhere in UTF-8, and neither does 0xfe in the file names below.
    fs::create_directories(tree / "bad\xff");
    writeWhole(tree / "caf\xc3\xa9" / "r\xc3\xa9sum\xc3\xa9.PDF", std::string(11, 'r'));
    writeWhole(tree / "caf\xc3\xa9" / "sub" / "x.txt", std::string(3, 'x'));
    writeWhole(tree / "bad\xff" / "inside.txt", "i");
    writeWhole(tree / "one\xfe.txt", "1");
    writeWhole(tree / "two\xfe.txt", "2");
    writeWhole(tree / "kept.txt", std::string(5, 'k'));

    const FolderScanResult result = ScanFolderTree(cache, W(tree), {});
    ASSERT_TRUE(result.ok);
    // "inside.txt" has a readable name but is left out with its folder, which can have no row to
    // be its parent.
    EXPECT_EQ(3, result.files);
    // Written out by hand, because `find` would list the undecodable names as well.
    EXPECT_EQ((std::map<std::string, std::int64_t>{{"caf\xc3\xa9/r\xc3\xa9sum\xc3\xa9.PDF", 11},
                                                   {"caf\xc3\xa9/sub/x.txt", 3},
                                                   {"kept.txt", 5}}),
              Rows(tree));
    EXPECT_EQ((std::set<std::string>{"caf\xc3\xa9", "caf\xc3\xa9/sub"}), FolderRows(tree));
    const std::optional<PathEntry> cafe = cache.FindPath(W(tree / "caf\xc3\xa9"));
    ASSERT_TRUE(cafe);
    EXPECT_EQ(
        "pdf",
        cache.GetFileEntry(cafe->id, wxString::FromUTF8("r\xc3\xa9sum\xc3\xa9.PDF"))->extension);
}

// A write that fails during a scan ends it and undoes the scan's unsaved writes: no folder is left
// half written, and the next scan starts from what was there before.
TEST_F(ScanCacheTest, AWriteFailingDuringAScanEndsItAndLeavesNoFolderHalfWritten) {
    const struct {
        const char* name;
        // Completes a CREATE TRIGGER statement. In GLOB, "*" also spans "/", so the second pattern
        // matches a folder "boom" at any depth.
        const char* trigger;
    } cases[] = {
        {"a file's row", "BEFORE INSERT ON files WHEN NEW.filename='boom.txt'"},
        {"a new subfolder's row", "BEFORE INSERT ON paths WHEN NEW.path GLOB '*/boom/'"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path tree = dir / ("failing" + std::to_string(n++));
        fs::create_directories(tree / "a" / "deep");
        fs::create_directories(tree / "b");
        writeWhole(tree / "a" / "one.txt", "1");
        writeWhole(tree / "a" / "deep" / "two.txt", "22");
        writeWhole(tree / "b" / "three.txt", "333");
        ASSERT_TRUE(ScanFolderTree(cache, W(tree), {}).ok);
        // Taken from the cache, not from disk: after the failed scan the rows must equal this
        // earlier state, whatever the disk holds by then.
        const std::map<std::string, std::int64_t> before = Rows(tree);
        const std::set<std::string> foldersBefore = FolderRows(tree);

        // The changes in "a" could be written without trouble. They show that a failure in "b"
        // undoes the other folders' unsaved writes too, not just its own.
        fs::remove(tree / "a" / "one.txt");
        writeWhole(tree / "a" / "new.txt", "new");
        fs::create_directories(tree / "b" / "boom");
        writeWhole(tree / "b" / "boom.txt", "boom");
        // The trigger is temporary and belongs to this connection. ABORT undoes just the statement
        // that fired it and leaves the transaction open, so bringing the older rows back is up to
        // the cache's own rollback.
        cache.Database().ExecuteUpdate(wxString("CREATE TEMP TRIGGER fail ") + c.trigger +
                                       " BEGIN SELECT RAISE(ABORT, 'injected'); END");
        EXPECT_FALSE(ScanFolderTree(cache, W(tree), {}).ok);
        EXPECT_EQ(before, Rows(tree));
        EXPECT_EQ(foldersBefore, FolderRows(tree));

        cache.Database().ExecuteUpdate("DROP TRIGGER fail");
        // Succeeds only if the failure left no transaction open and no lasting mark on the cache.
        ASSERT_TRUE(ScanFolderTree(cache, W(tree), {}).ok);
        EXPECT_EQ(Found(tree), Rows(tree));
        EXPECT_EQ(FoundFolders(tree), FolderRows(tree));
    }
}

}  // namespace

namespace {

// A network or FUSE volume comes back under a new number at every mount: it takes the place of
// the one before it at its root, and once every id is taken, drives no longer mounted give
// theirs up. Scans of new mounts never run out of ids.
TEST_F(ScanCacheTest, DriveIdsOfVolumesGoneAreGivenBack) {
    const DriveEntry root = cache.EnsureDrive("/", "root-uuid");
    cache.EnsurePath(root, "/srv/kept");
    DriveEntry nfs;
    // 510 mounts, twice the number of ids, at one root: unless each volume gave its id back to the
    // next, the ids would run out about halfway.
    for (int mount = 0; mount < 2 * static_cast<int>(kMaxDrives); ++mount) {
        ASSERT_NO_THROW(nfs = cache.EnsureDrive("/mnt/nfs", wxString::Format("0:%d", 100 + mount)))
            << mount;
        // Gives each volume a row besides its root folder, so that forgetting it has more than one
        // row to remove.
        cache.EnsurePath(nfs, "/mnt/nfs/below");
    }
    EXPECT_EQ(2u, cache.Drives().size());
    ASSERT_TRUE(cache.FindPath("/mnt/nfs/below"));
    EXPECT_EQ(nfs.id, DriveOfPathId(cache.FindPath("/mnt/nfs/below")->id));
    // The pattern also matches "/mnt/nfs/" itself, since "*" may stand for nothing; with "below"
    // that makes the last volume's two rows.
    EXPECT_EQ(2, cache.Database().ExecuteScalar("SELECT COUNT(*) FROM paths WHERE path GLOB "
                                                "'/mnt/nfs/*'"))
        << "the volumes before left no rows behind";

    // Fills up every id with roots that exist nowhere, and so are not mounted. Two drives are
    // there already, so 253 are added, up to "gone252".
    for (std::uint32_t n = 0; cache.Drives().size() < kMaxDrives; ++n) {
        cache.EnsureDrive(wxString::Format("/media/gone%u", n), wxString::Format("id%u", n));
    }
    // The 256th drive: no id is free, so room has to come from the unmounted ones, while "/" with
    // its rows must be spared.
    const DriveEntry fresh = cache.EnsureDrive("/media/new", "new-id");
    EXPECT_TRUE(cache.FindDriveByIdentity("root-uuid")) << "a mounted drive keeps its id";
    EXPECT_TRUE(cache.FindPath("/srv/kept"));
    EXPECT_EQ(fresh.id, cache.FindDriveForPath("/media/new/x")->id);
    EXPECT_FALSE(cache.FindDriveByIdentity("id0"));
}

}  // namespace

namespace {

// Pages of the files a condition matches, with the list's filter: the filter's text is matched
// as it stands (quotes, LIKE's own wildcards), anywhere in the name and in either case.
TEST_F(ScanCacheTest, PagesOfFilesMatchTheFilterAsWritten) {
    const fs::path tree = dir / "listed";
    fs::create_directories(tree);
    // The names set traps for a filter pasted into SQL or LIKE: a quote would end the text, "%"
    // would match everything, and "_" in "a_b" would match "axb" as well. "notes.md" falls outside
    // the condition.
    for (const char* name : {"Report.txt", "report-2.txt", "o'neil.txt", "100%.txt", "a_b.txt",
                             "axb.txt", "notes.md"}) {
        writeWhole(tree / name, "x");
    }
    ASSERT_TRUE(ScanFolderTree(cache, W(tree), {}).ok);
    const SqlCondition text{"extension=?", {wxString("txt")}};
    const auto names = [&](const wxString& pattern, std::int64_t limit, std::int64_t offset) {
        std::vector<ScanFileRow> rows;
        EXPECT_TRUE(cache.GetFiles(text, limit, offset, pattern, true, rows)) << pattern;
        // Gathered in a set because the order of the rows is the database's own and not part of
        // what is checked.
        std::set<wxString> found;
        for (const ScanFileRow& row : rows) {
            found.insert(row.name);
        }
        return found;
    };
    const std::pair<const char*, std::set<wxString>> cases[] = {
        {"report", {"Report.txt", "report-2.txt"}},
        {"*PORT*", {"Report.txt", "report-2.txt"}},
        {"o'n", {"o'neil.txt"}},
        {"%", {"100%.txt"}},
        {"a_b", {"a_b.txt"}},
        {"***", {"Report.txt", "report-2.txt", "o'neil.txt", "100%.txt", "a_b.txt", "axb.txt"}},
    };
    // The last pattern is nothing but stars; with these removed the filter is empty and all six
    // text files match.
    for (const auto& [pattern, expected] : cases) {
        EXPECT_EQ(expected, names(pattern, 0, 0)) << pattern;
    }
    std::set<wxString> paged = names("", 4, 0);
    EXPECT_EQ(4u, paged.size());
    // A limit of 0 means all rows, here from the fifth on: 4 and then 2 make the 6 files, with
    // none seen twice.
    for (const wxString& name : names("", 0, 4)) {
        EXPECT_TRUE(paged.insert(name).second) << "pages do not overlap: " << name;
    }
    EXPECT_EQ(6u, paged.size());

    std::vector<ScanFileRow> rows;
    EXPECT_TRUE(cache.GetFiles({"0", {}}, 0, 0, "", true, rows));
    EXPECT_TRUE(rows.empty()) << "\"0\" matches nothing";
    // Raised before the call, which ends at once with success and lowers the flag itself; left up,
    // it would cut short the next query as well.
    cache.cancelFileQuery = true;
    EXPECT_TRUE(cache.GetFiles(text, 0, 0, "", true, rows));
    EXPECT_TRUE(rows.empty());
    EXPECT_FALSE(cache.cancelFileQuery) << "a cancel is taken down";
}

}  // namespace
