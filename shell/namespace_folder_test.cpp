/*
 * Tests the backup shell namespace against a small SQLite manifest that a fixture builds in a
 * temporary folder. Items made by the Make... functions are closed into lists by OneItemList,
 * passed to folders obtained from root() and bind(), and read back as plain strings by list() and
 * describe(). Listing fetches, and the dialogs and queue behind the menu, are played by recorders
 * installed as process-wide hosts before the code under test is called. Nearly every test is a
 * table of cases, each run under a SCOPED_TRACE. Interfaces and lists handed out belong to the
 * test, which releases or frees them.
 */
#include "shell/namespace_folder.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/shellfolder.h"
#include "service/branding/branding.h"
#include "service/pipe/pipe_message.h"
#include "shell/namespace_icons.h"
#include "shell/namespace_menu.h"
#include "shell/restore_builder.h"
#include "shell/simple_map.h"
#include "testing/support/testing.h"

namespace Shell {
namespace {

using namespace platform;

// An item made with two bytes to spare, made a complete one-item list.
ITEMIDLIST* OneItemList(void* item) {
    // The first two bytes of an item are its own length, low byte first, so the end of the item is
    // found without knowing its kind. A length of 8 puts the two zero bytes at offsets 8 and 9.
    // They are the empty item that ends a list, and the code relies on the caller having asked for
    // two spare bytes (the last argument 2 of the Make... calls); without them this writes past
    // the allocation.
    auto* bytes = static_cast<std::uint8_t*>(item);
    const std::size_t size = bytes[0] | bytes[1] << 8;
    bytes[size] = bytes[size + 1] = 0;
    return static_cast<ITEMIDLIST*>(item);
}

// A manifest copy as the service keeps it, with the versions the tests walk:
//   /data/a.txt         100 (10 bytes), 200 (20 bytes)
//   /data/gone.txt      100 (7 bytes), deleted at 200
//   /data/docs/b.doc    100
//   /data/file9.txt, /data/file10.txt  200
//   //srv/share/c.txt   200
class NamespaceFixture : public ::testing::Test {
protected:
    // Runs once before the first test of each suite that uses the fixture. The branding texts have
    // to be loaded before branded() and the menu or name code read them, and they are looked up
    // beside the module rather than in the working directory.
    static void SetUpTestSuite() { Branding::LoadFrom(fs_beside() / "oem.dat"); }
    static std::filesystem::path fs_beside() {
        return std::filesystem::path(SHELL_MODULE_PATH).parent_path();
    }
    void SetUp() override {
        // A view writes its settings to the registry: the test's own, never the machine's.
        setenv("BRELLOC_ROOT", (m_dir / "root").c_str(), 1);
        sqlite3* db = nullptr;
        // A fatal assertion in SetUp makes gtest skip the test's body, so no test runs against a
        // half-made manifest.
        ASSERT_EQ(sqlite3_open((m_dir / "manifest.dat").c_str(), &db), SQLITE_OK);
        std::string sql =
            "CREATE TABLE files (filename TEXT NOT NULL PRIMARY KEY, checksum INTEGER);";
        // Both tables get the same columns, so one INSERT pattern below can fill either. The
        // primary key allows one version of a file per backup time in each table.
        for (const char* table : {"patches", "deleted_patches"}) {
            sql += std::string("CREATE TABLE ") + table +
                   " (file_id INTEGER NOT NULL, backuptime INTEGER NOT NULL, mtime INTEGER NOT "
                   "NULL, ctime INTEGER NOT NULL, filesize INTEGER NOT NULL, compressedsize "
                   "INTEGER NOT NULL, hash BLOB NOT NULL, patchsize INTEGER NOT NULL, attribs "
                   "INTEGER NOT NULL, PRIMARY KEY (file_id, backuptime));";
        }
        // One row of history: the file, the table it goes into, its backup time and its size. A
        // size of -1 marks a deletion rather than a version with content.
        struct Version {
            const char* name;
            const char* table;
            int time;
            int size;
        };
        // The times 100 and 200 leave room for queries before, between and after the two backups
        // (99, 150, 250). gone.txt has its whole history in deleted_patches, which is why it isn't
        // among the current files. file9 and file10 are there to tell natural order from plain
        // character order.
        const Version versions[] = {
            {"/data/a.txt", "patches", 100, 10},
            {"/data/a.txt", "patches", 200, 20},
            {"/data/gone.txt", "deleted_patches", 100, 7},
            {"/data/gone.txt", "deleted_patches", 200, -1},
            {"/data/docs/b.doc", "patches", 100, 5},
            {"/data/file9.txt", "patches", 200, 9},
            {"/data/file10.txt", "patches", 200, 1},
            {"//srv/share/c.txt", "patches", 200, 3},
        };
        for (const Version& v : versions) {
            // INSERT OR IGNORE keeps one files row per name, since a.txt and gone.txt occur twice.
            // The version row then takes its file_id from that row by SELECT. For a.txt at 200
            // this gives mtime 199, ctime 50, filesize 20, a one-byte hash and attribs 32.
            sql += std::string("INSERT OR IGNORE INTO files (filename) VALUES ('") + v.name +
                   "');INSERT INTO " + v.table + " SELECT rowid, " + std::to_string(v.time) + ", " +
                   std::to_string(v.time - 1) + ", 50, " + std::to_string(v.size) +
                   ", 0, x'00', 0, 32 FROM files WHERE filename='" + v.name + "';";
        }
        // The backup's listing of sets, backed up with the second backup.
        testing_support::writeWhole(m_dir / "map-source", kMap);
        // FileSha1 returns hex digits, which fit straight into an x'...' literal and so become the
        // raw hash blob. It has to be the hash of exactly kMap: a fetched listing is accepted or
        // refused by comparing with it, so the file is written first and hashed from disk.
        const std::string hash = FileSha1(m_dir / "map-source");
        sql +=
            "INSERT INTO files (filename) VALUES ('simple.map');INSERT INTO patches SELECT "
            "rowid, 200, 199, 50, " +
            std::to_string(kMap.size()) + ", 0, x'" + hash +
            "', 0, 32 FROM files WHERE filename='simple.map';";
        char* error = nullptr;
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << error;
        sqlite3_close(db);
        // The database is closed before the store opens it, so the store starts from finished
        // tables.
        m_store = NamespaceStore::Open(m_dir / "manifest.dat");
        ASSERT_NE(m_store, nullptr);
    }

    // The root folder (all versions), through the namespace class.
    IShellFolder2* root() {
        IShellFolder2* folder = nullptr;
        // The expectation isn't an ASSERT because gtest's fatal assertions can't be used in a
        // function that returns a value. On failure the test gets whatever was set, null to begin
        // with, and checks it itself. The caller releases the folder.
        EXPECT_EQ(
            CreateNamespaceRoot(m_store, IID_IShellFolder2, reinterpret_cast<void**>(&folder)),
            S_OK);
        return folder;
    }
    // The folder reached from `from` through the list `text` parses to.
    static IShellFolder2* bind(IShellFolder2* from, const std::u16string& text) {
        ITEMIDLIST* items = nullptr;
        ULONG eaten = 0;
        // Parsing and binding are two steps: the text becomes an item list relative to `from`, and
        // the list is then followed to a folder. Texts used here are paths such as /data/, points
        // in time such as ::B150 and sets such as ::S7. The list is freed once bound, and the
        // child is the caller's to release.
        EXPECT_EQ(from->ParseDisplayName(nullptr, nullptr, text.c_str(), &eaten, &items, nullptr),
                  S_OK);
        IShellFolder2* child = nullptr;
        EXPECT_EQ(
            from->BindToObject(items, nullptr, IID_IShellFolder2, reinterpret_cast<void**>(&child)),
            S_OK);
        ILFree(items);
        return child;
    }
    // Each listed item as "name|backup time|size" (column texts of the name and the raw
    // backup time and size), in the order listed.
    static std::vector<std::string> list(IShellFolder2* folder, DWORD flags) {
        std::vector<std::string> rows;
        IEnumIDList* items = nullptr;
        if (folder->EnumObjects(nullptr, flags, &items) != S_OK) {
            // A made-up row instead of an empty list, so that a folder that gives no enumerator
            // can't pass for one that has nothing to list.
            return {"(no enumerator)"};
        }
        ITEMIDLIST* item = nullptr;
        ULONG fetched = 0;
        // Asks for one item at a time until Next stops returning S_OK. Each item handed out
        // belongs to the caller, so it is freed as soon as it has been described.
        while (items->Next(1, &item, &fetched) == S_OK) {
            rows.push_back(describe(folder, item));
            ILFree(item);
        }
        items->Release();
        return rows;
    }
    static std::string describe(IShellFolder2* folder, const ITEMIDLIST* item) {
        STRRET name;
        std::string text;
        // The in-folder name comes back as an allocated string, which has to be freed with
        // CoTaskMemFree. If the call fails the name stays empty, and the row then differs from
        // what the test expects.
        if (folder->GetDisplayNameOf(item, SHGDN_INFOLDER, &name) == S_OK) {
            text = Utf8Of(name.pOleStr);
            CoTaskMemFree(name.pOleStr);
        }
        const auto read = ReadItem(item, ILGetSize(item));
        // Tests a bit of the kind rather than comparing the whole, so both files and versions of
        // files get their time and size: a.txt at the second backup reads a.txt|200|20. Folders,
        // sets and points in time have no such fields and give the bare name.
        if (read && (read->kind & kFileItem) != 0) {
            text +=
                "|" + std::to_string(read->file.backupTime) + "|" + std::to_string(read->file.size);
        }
        return text;
    }

    // Under CATEGORIES a line is number:flags|name with the flags in hex, so 7:ff is set 7 with
    // flags 0xff. Under FILES a line is a path and the numbers of its sets, split by commas. The
    // line without a bar must be skipped, and set 37 is there because its digits contain both 3
    // and 7, which a search by text would wrongly match.
    static inline const std::string kMap =
        "CATEGORIES\n3:1|Set A\n7:ff|Lot B\nno bar here\n\nFILES\n/data/a.txt|3,7\n"
        "/data/docs/b.doc|7\n/data/gone.txt|37\n";

    // The environment belongs to the whole process, so the variable is removed before the next
    // test can pick it up.
    void TearDown() override { unsetenv("BRELLOC_ROOT"); }

    // Declared before the store so that it is destroyed after it: members go in reverse order, and
    // the store lets go of the manifest while its folder is still there.
    testing_support::TempDir m_dir;
    std::shared_ptr<NamespaceStore> m_store;
};

// The service's side of a listing's fetch, played by the test: each queued restore is written
// (or not) as `write` says and ends with `result` (none: never ends).
struct FakeFetches {
    // `write` is the content put at the target, with an empty string meaning that no file appears.
    // `result` is what each poll reports: 0 for success, another number for a failed restore, no
    // value for one still running. `targets` keeps the path of each queued fetch, so its size
    // tells how many fetches were started.
    std::string write;
    std::optional<int> result = 0;
    std::vector<std::string> targets;
    void Install() {
        // The first function queues a fetch and returns its number, 1 for the first; the second is
        // asked for the result of a number. Both hold `this`, so the object must stay where it is
        // for as long as the host is installed.
        SetSimpleMapHost({[this](const NamespaceFileFields&, const std::string& target) {
                              targets.push_back(target);
                              if (!write.empty()) {
                                  testing_support::writeWhole(target, write);
                              }
                              return static_cast<std::int64_t>(targets.size());
                          },
                          [this](std::int64_t) { return result; }});
    }
    // Puts an empty host back, because the installed functions point into this object and the next
    // test must start without a fetching program.
    ~FakeFetches() { SetSimpleMapHost({}); }
};

// The user's cache folder lies in the fixture's root, in the test's own folder.
class SimpleMapFixture : public NamespaceFixture {
protected:
    // The names in the copies' folder.
    static std::set<std::string> copies() {
        std::set<std::string> names;
        // Names are gathered in a set because a directory is read in no fixed order. The iterator
        // throws when the folder is missing, so an empty result means an existing folder with
        // nothing in it.
        for (const auto& entry : std::filesystem::directory_iterator(SimpleMapFolder())) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }
};

// The time argument has three meanings: -1 looks through all versions, 0 through the current
// files, and a positive value takes the newest version at or before that second. For a.txt, 150
// therefore finds the version of 100 and 99 finds nothing. For gone.txt, 250 reaches the deletion
// of 200 and so gives no version, while 150 still finds the 7 bytes of 100.
TEST_F(NamespaceFixture, StoreAnswersByPointInTime) {
    struct Case {
        const char* path;
        std::int64_t time;
        std::int64_t backupTime;  // 0: none
        std::int64_t size;
    };
    const Case cases[] = {
        {"/data/a.txt", -1, 200, 20},    {"/data/a.txt", 0, 200, 20},
        {"/data/a.txt", 150, 100, 10},   {"/data/a.txt", 99, 0, 0},
        {"/data/gone.txt", -1, 200, -1},  // a look-up of all versions sees the deletion
        {"/data/gone.txt", 150, 100, 7}, {"/data/gone.txt", 250, 0, 0},
        {"/data/gone.txt", 0, 0, 0},  // not among the current files
        {"/nothing", -1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " at " + std::to_string(c.time));
        const auto version = m_store->Version(Utf16Of(c.path), c.time);
        // A missing version is read as time 0 and size 0, which no row of the manifest has. That
        // keeps "nothing found" apart from a deletion, which is found with size -1.
        EXPECT_EQ(version ? version->backupTime : 0, c.backupTime);
        EXPECT_EQ(version ? version->size : 0, c.size);
    }
    // Each backup time is given once however many files share it, in ascending order.
    EXPECT_EQ(m_store->BackupTimes(), (std::vector<std::int64_t>{100, 200}));
    EXPECT_EQ(m_store->Roots(-1), (std::vector<std::u16string>{u"/", u"//srv/share"}));
    // The share's one file was first backed up at 200, so at 150 the share isn't a root yet. The
    // listing simple.map has no slash in its name and adds no root either.
    EXPECT_EQ(m_store->Roots(150), (std::vector<std::u16string>{u"/"}));
    EXPECT_EQ(m_store->Subfolders(u"/", -1), (std::vector<std::u16string>{u"data"}));
    EXPECT_EQ(m_store->Subfolders(u"/data/", 150), (std::vector<std::u16string>{u"docs"}));
    // The files come from every level below the folder, in plain character order: file10 before
    // file9, unlike the natural order CompareIDs uses. gone.txt is left out because at 250 its
    // newest entry is the deletion. The folder may be given with or without the closing slash.
    EXPECT_EQ(m_store->FilesBelow(u"/data", 250),
              (std::vector<std::u16string>{u"/data/a.txt", u"/data/docs/b.doc", u"/data/file10.txt",
                                           u"/data/file9.txt"}));
}

TEST_F(NamespaceFixture, WalkFromTheRootToAFilesVersions) {
    IShellFolder2* top = root();
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(list(top, SHCONTF_FOLDERS | SHCONTF_NONFOLDERS),
              (std::vector<std::string>{"File System (/)", "//srv/share"}));
    // Roots count as folders, so a listing of non-folders still gets an enumerator, one that
    // yields nothing.
    EXPECT_EQ(list(top, SHCONTF_NONFOLDERS), std::vector<std::string>{});

    IShellFolder2* data = bind(top, u"/data/");
    ASSERT_NE(data, nullptr);
    // A deleted file stays in the all-versions view and is shown with its last real version,
    // 100|7, not with the deletion of 200. Folders come before files.
    EXPECT_EQ(list(data, SHCONTF_FOLDERS | SHCONTF_NONFOLDERS),
              (std::vector<std::string>{"docs", "a.txt|200|20", "file10.txt|200|1",
                                        "file9.txt|200|9", "gone.txt|100|7"}));
    // A file can be entered here as a folder of its versions, yet the enumerator still counts it
    // as a non-folder.
    EXPECT_EQ(list(data, SHCONTF_FOLDERS), std::vector<std::string>{"docs"});
    {
        // Skip moves as Next would; a clone goes on from where its source stood.
        IEnumIDList* items = nullptr;
        ASSERT_EQ(data->EnumObjects(nullptr, SHCONTF_FOLDERS | SHCONTF_NONFOLDERS, &items), S_OK);
        // Skipping three passes docs, a.txt and file10.txt, so file9.txt and gone.txt are left for
        // the clone.
        EXPECT_EQ(items->Skip(3), S_OK);
        IEnumIDList* copy = nullptr;
        ASSERT_EQ(items->Clone(&copy), S_OK);
        ITEMIDLIST* got[10] = {};
        ULONG fetched = 0;
        // Asking for ten when two are left gives S_OK with the count 2; S_FALSE comes when nothing
        // more is found, as the next call shows. Callers have to go by `fetched`, not by the
        // result, to know how many entries are filled.
        EXPECT_EQ(copy->Next(10, got, &fetched), S_OK);
        ASSERT_EQ(fetched, 2U);
        EXPECT_EQ(describe(data, got[0]), "file9.txt|200|9");
        EXPECT_EQ(copy->Next(10, got + 2, &fetched), S_FALSE);
        EXPECT_EQ(fetched, 0U);
        // Resetting the source starts it again at docs, whatever the clone has read meanwhile.
        // With one item asked for, the count pointer may be null.
        EXPECT_EQ(items->Reset(), S_OK);
        EXPECT_EQ(items->Next(1, got + 2, nullptr), S_OK);
        EXPECT_EQ(describe(data, got[2]), "docs");
        // Three entries were filled: two by the clone and the third by the source after its reset,
        // as the clone's second call wrote none.
        for (int i = 0; i < 3; ++i) {
            ILFree(got[i]);
        }
        copy->Release();
        items->Release();
    }

    // A file of the all-versions view is a folder of its versions, newest first; a deletion is
    // no version.
    for (const auto& [path, versions] :
         std::vector<std::pair<std::u16string, std::vector<std::string>>>{
             {u"/data/a.txt", {"a.txt|200|20", "a.txt|100|10"}},
             {u"/data/gone.txt", {"gone.txt|100|7"}}}) {
        IShellFolder2* file = bind(top, path);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(list(file, SHCONTF_FOLDERS | SHCONTF_NONFOLDERS), versions);
        // 9 is no column number in use, so reading 1 afterwards shows that the call really wrote
        // the sort column.
        ULONG sort = 9, display = 9;
        EXPECT_EQ(file->GetDefaultColumn(0, &sort, &display), S_OK);
        EXPECT_EQ(sort, 1U);  // by backup time
        file->Release();
    }

    // The top of the tree (a root item, which no listing builds): every point in time.
    const std::uint8_t rootItem[] = {8, 0, 1, 0, 0, 0, 0, 0, 0, 0};
    IShellFolder2* machine = nullptr;
    // The bytes are a finished list: length 8, six bytes of item, then the two zero bytes that end
    // it. They are written out by hand because no folder hands out such an item.
    ASSERT_EQ(
        top->BindToObject(rootItem, nullptr, IID_IShellFolder2, reinterpret_cast<void**>(&machine)),
        S_OK);
    // The top lists the backup times as folders, oldest first, named by their local date. The
    // expected texts go through FormatLocalTime as well, so the test holds in any time zone.
    EXPECT_EQ(
        list(machine, SHCONTF_FOLDERS),
        (std::vector<std::string>{Utf8Of(FormatLocalTime(100)), Utf8Of(FormatLocalTime(200))}));
    EXPECT_EQ(list(machine, SHCONTF_NONFOLDERS), std::vector<std::string>{});
    machine->Release();

    // A point in time: chosen from the all-versions root, not from a folder at a time.
    IShellFolder2* then = bind(top, u"::B150");
    ASSERT_NE(then, nullptr);
    // 150 is no backup time itself; the folder shows the state as of that second. The share, first
    // seen at 200, is therefore missing.
    EXPECT_EQ(list(then, SHCONTF_FOLDERS), std::vector<std::string>{"File System (/)"});
    IShellFolder2* dataThen = bind(then, u"/data");
    ASSERT_NE(dataThen, nullptr);
    // The time is inherited by the child: /data shows the versions of 100, gone.txt is still
    // there, and file9.txt and file10.txt don't exist yet.
    EXPECT_EQ(list(dataThen, SHCONTF_FOLDERS | SHCONTF_NONFOLDERS),
              (std::vector<std::string>{"docs", "a.txt|100|10", "gone.txt|100|7"}));
    ITEMIDLIST* time = OneItemList(MakeTimeItem(100, 2));
    void* ignored = nullptr;
    // A time inside a time is refused, and the out pointer must be null afterwards so that a
    // caller can't release something it never got.
    EXPECT_EQ(then->BindToObject(time, nullptr, IID_IShellFolder2, &ignored), E_FAIL);
    EXPECT_EQ(ignored, nullptr);
    ILFree(time);

    // The path each folder was reached by is its own list.
    ITEMIDLIST* own = nullptr;
    IPersistFolder2* persist = nullptr;
    ASSERT_EQ(dataThen->QueryInterface(IID_IPersistFolder2, reinterpret_cast<void**>(&persist)),
              S_OK);
    ASSERT_EQ(persist->GetCurFolder(&own), S_OK);
    // The list runs from the top to this folder, so it includes the item for the time that its
    // parent was bound by: 16 + 12 + 20 bytes of items and the 2-byte end make 50. A shorter list
    // would mean the child had lost part of its way.
    EXPECT_EQ(ILGetSize(own), 16U + 12U + 20U + 2U);  // ::B150, "/", "data"
    ILFree(own);
    persist->Release();

    dataThen->Release();
    then->Release();
    data->Release();
    top->Release();
}

// Children bound from one root share its store and are called from several host threads at
// once: every thread sees the whole listing.
TEST_F(NamespaceFixture, OneTreeCalledFromManyThreads) {
    IShellFolder2* top = root();
    ASSERT_NE(top, nullptr);
    IShellFolder2* data = bind(top, u"/data/");
    ASSERT_NE(data, nullptr);
    // The listing made on one thread, before the others start, is the yardstick for what each of
    // them has to see.
    const std::vector<std::string> expected = list(data, SHCONTF_FOLDERS | SHCONTF_NONFOLDERS);
    // Sized in advance so that each thread writes to its own element and no lock is needed;
    // growing the vector from the threads would move the elements under one another.
    std::vector<std::vector<std::string>> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        // The index is copied into the thread because the loop variable moves on. The rest is
        // shared by reference, which holds because the threads are joined before anything leaves
        // scope.
        threads.emplace_back([&, i] {
            // Half list the shared folder, half bind children of their own.
            IShellFolder2* folder = i % 2 == 0 ? data : bind(top, u"/data");
            seen[i] = list(folder, SHCONTF_FOLDERS | SHCONTF_NONFOLDERS);
            // Only a child bound by this thread is its own to release. The shared folder is used
            // without an added reference, so it may be released only after the joins below.
            if (folder != data) {
                folder->Release();
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const auto& listing : seen) {
        EXPECT_EQ(listing, expected);
    }
    data->Release();
    top->Release();
}

TEST_F(NamespaceFixture, CompareOrdersKindsThenFields) {
    NamespaceFileFields older, newer;
    // The older version is the larger one, so ordering by time and ordering by size give opposite
    // answers and a mix-up of columns shows. With fileA newer and fileB older, size compares 5 to
    // 50 and gives -1, while backup time compares 200 to 100 and gives 1.
    older.backupTime = 100;
    older.size = 50;
    newer.backupTime = 200;
    newer.size = 5;
    ITEMIDLIST* time = OneItemList(MakeTimeItem(5, 2));
    ITEMIDLIST* file9 = OneItemList(MakeFolderItem(u"file9", 5, 2));
    ITEMIDLIST* file10 = OneItemList(MakeFolderItem(u"FILE10", 6, 2));
    ITEMIDLIST* fileA = OneItemList(MakeFileItem(u"a", 1, newer, false, 2));
    ITEMIDLIST* fileB = OneItemList(MakeFileItem(u"b", 1, older, false, 2));
    ITEMIDLIST* versionOld = OneItemList(MakeFileItem(u"a", 1, older, true, 2));
    ITEMIDLIST* versionNew = OneItemList(MakeFileItem(u"a", 1, newer, true, 2));
    ITEMIDLIST* set = OneItemList(MakeBackupSetItem(u"s", 1, 1, 0, 2));
    // ILCombine makes a new list that begins with file9 and goes on with fileA, so it is freed on
    // its own, beside the two it was made from.
    ITEMIDLIST* path = ILCombine(file9, fileA);
    struct Case {
        const char* what;
        LPARAM how;
        const ITEMIDLIST* a;
        const ITEMIDLIST* b;
        int order;
    };
    // Kinds sort before any field: time, folder, file, version, set, whatever the column. Names
    // compare by number and without case, so file9 comes before FILE10, where comparing characters
    // would put the 1 first. Versions of one file share a name, so the name column falls back to
    // the backup time.
    const Case cases[] = {
        {"time before folder", 0, time, file9, -1},
        {"folder before file", 2, file9, fileA, -1},
        {"file before version", 0, fileA, versionOld, -1},
        {"version before set", 0, versionNew, set, -1},
        {"names in natural order, any case", 0, file9, file10, -1},
        {"files by name", 0, fileA, fileB, -1},
        {"files by size", 2, fileA, fileB, -1},
        {"files by backup time", 1, fileA, fileB, 1},
        {"files by all fields", static_cast<LPARAM>(SHCIDS_ALLFIELDS), fileA, fileB, -1},
        {"files by exact name", SHCIDS_CANONICALONLY, fileB, fileA, 1},
        // A column with a flag above it is still that column.
        {"size column with a flag", static_cast<LPARAM>(0x20000000 | 2), fileA, fileB, -1},
        {"versions by time in the name column", 0, versionOld, versionNew, -1},
        {"versions by size", 2, versionOld, versionNew, 1},
        {"a list that begins a longer one sorts first", 0, file9, path, -1},
        {"equal lists", 0, path, path, 0},
    };
    IShellFolder2* top = root();
    ASSERT_NE(top, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each pair is compared both ways round: a sort needs swapped arguments to give the
        // opposite sign, and equal lists to give 0 both times. CompareResult packs the sign into
        // the HRESULT form that CompareIDs returns.
        EXPECT_EQ(top->CompareIDs(c.how, c.a, c.b), CompareResult(c.order));
        EXPECT_EQ(top->CompareIDs(c.how, c.b, c.a), CompareResult(-c.order));
    }
    top->Release();
    for (ITEMIDLIST* item :
         {time, file9, file10, fileA, fileB, versionOld, versionNew, set, path}) {
        ILFree(item);
    }
}

TEST_F(NamespaceFixture, AttributesColumnsAndDetails) {
    IShellFolder2* top = root();
    ASSERT_NE(top, nullptr);
    NamespaceFileFields fields;
    // The values are picked for their texts: 2048 bytes shows as 2.00 KB, and 0x21 is the
    // read-only and archive bits, shown as RA.
    fields.size = 2048;
    fields.attributes = 0x21;
    fields.mtime = 86400;
    fields.backupTime = 0;
    ITEMIDLIST* dir = OneItemList(MakeFolderItem(u"docs", 4, 2));
    ITEMIDLIST* file = OneItemList(MakeFileItem(u"a.txt", 5, fields, false, 2));
    ITEMIDLIST* time = OneItemList(MakeTimeItem(100, 2));

    // Attributes: in the all-versions view a file is a folder of its versions.
    const ITEMIDLIST* both[] = {dir, file};
    // The mask goes both ways: it holds the attributes asked for and comes back with those that
    // apply to the whole selection. It has to be set to all bits again before each call, since the
    // last answer would otherwise limit the next question.
    DWORD attributes = 0xFFFFFFFF;
    EXPECT_EQ(top->GetAttributesOf(2, both, &attributes), S_OK);
    EXPECT_EQ(attributes, 0xA0004000U);
    IShellFolder2* then = bind(top, u"::B150");
    attributes = 0xFFFFFFFF;
    // The same two items give less at a point in time. The file is no folder of versions there, so
    // SFGAO_FOLDER (0x20000000) and the other bit of 0xA0000000 drop out for the pair, though the
    // folder alone would still qualify.
    EXPECT_EQ(then->GetAttributesOf(2, both, &attributes), S_OK);
    EXPECT_EQ(attributes, 0x00004000U);
    then->Release();
    const ITEMIDLIST* times[] = {time};
    attributes = 0xFFFFFFFF;
    EXPECT_EQ(top->GetAttributesOf(1, times, &attributes), S_OK);
    EXPECT_EQ(attributes, 0xA0104000U);

    // Headers: right-aligned size, six columns.
    SHELLDETAILS details;
    // Without an item the call describes the column itself: its heading, alignment and width.
    // Columns run from 0 to 5, and 6 fails, which is how a caller counting upwards finds the end.
    ASSERT_EQ(top->GetDetailsOf(nullptr, 2, &details), S_OK);
    EXPECT_EQ(details.fmt, LVCFMT_RIGHT);
    EXPECT_EQ(Utf8Of(details.str.pOleStr), "Size");
    EXPECT_EQ(details.cxChar, 12);
    CoTaskMemFree(details.str.pOleStr);
    EXPECT_EQ(top->GetDetailsOf(nullptr, 6, &details), E_FAIL);

    // Texts and values of each column (a folder and a point in time have no file fields).
    struct Case {
        const ITEMIDLIST* item;
        UINT column;
        const char* text;
        VARTYPE type;
    };
    const Case cases[] = {
        {file, 0, "a.txt", VT_BSTR}, {file, 2, "2.00 KB", VT_UI8}, {file, 5, "RA", VT_UI4},
        {dir, 2, "", VT_EMPTY},      {dir, 5, "", VT_UI4},         {time, 3, "", VT_EMPTY},
        {file, 1, "", VT_EMPTY},  // backup time 0: none shown, though a value is given
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.column) + " of " + std::string(c.text));
        ASSERT_EQ(top->GetDetailsOf(c.item, c.column, &details), S_OK);
        EXPECT_EQ(Utf8Of(details.str.pOleStr), c.text);
        CoTaskMemFree(details.str.pOleStr);
        SHCOLUMNID property;
        // The same column is asked for twice, as text and as a typed value through its property
        // id, because a view shows the first and sorts or filters by the second. A folder's
        // attributes give an empty text but still a VT_UI4 value.
        ASSERT_EQ(top->MapColumnToSCID(c.column, &property), S_OK);
        PROPVARIANT value;
        ASSERT_EQ(top->GetDetailsEx(c.item, &property, &value), S_OK);
        // The backup-time row has an empty text while a value is still returned, so its listed
        // type doesn't apply and isn't compared.
        if (c.column != 1) {
            EXPECT_EQ(value.vt, c.type);
        }
        // Frees what the value holds, such as the string of a VT_BSTR name, and is harmless for
        // the plain numbers.
        PropVariantClear(&value);
    }
    // The name of a point in time is its date, never bytes of the item read as text.
    ASSERT_EQ(top->GetDetailsOf(time, 0, &details), S_OK);
    EXPECT_EQ(Utf8Of(details.str.pOleStr), Utf8Of(FormatLocalTime(100)));
    CoTaskMemFree(details.str.pOleStr);
    EXPECT_EQ(top->GetDetailsOf(nullptr, 6, &details), E_FAIL);
    // The column is checked before the out pointer is touched, so a null pointer with a column out
    // of range fails instead of crashing.
    EXPECT_EQ(top->MapColumnToSCID(6, nullptr), E_FAIL);
    top->Release();
    for (ITEMIDLIST* item : {dir, file, time}) {
        ILFree(item);
    }
}

TEST_F(NamespaceFixture, RestoreRowsTargetsAndVersions) {
    // A pick is a path and a time, with the path of a folder ending in a slash. `base` is the
    // front part of the path that is cut off, and `destination` is put before what remains, empty
    // meaning in place. `existing` stands for the files on disk, and `invalid` names versions by
    // path and backup time that may not be used.
    struct Case {
        const char* what;
        RestorePick pick;
        const char16_t* base;
        const char16_t* destination;
        std::set<std::u16string> existing;
        std::set<std::pair<std::u16string, std::int64_t>> invalid;
        // "target@backup time" per row, then "refused" per file left out.
        std::vector<std::string> rows;
    };
    // At 150 with base /data/ and destination /out/, a.txt loses the base and becomes /out/a.txt,
    // from the version of 100. If that is taken the number goes before the extension, a (1).txt,
    // then a (2).txt. For a folder the number goes on the folder itself, docs (1)/b.doc, so its
    // files stay together. With an empty base the whole path is kept, and a share's two leading
    // slashes become one.
    const Case cases[] = {
        {"in place, newest", {u"/data/a.txt", -1}, u"", u"", {}, {}, {"/data/a.txt@200"}},
        {"newest invalid: the one before",
         {u"/data/a.txt", -1},
         u"",
         u"",
         {},
         {{u"/data/a.txt", 200}},
         {"/data/a.txt@100"}},
        {"deleted last: the version before",
         {u"/data/gone.txt", -1},
         u"",
         u"",
         {},
         {},
         {"/data/gone.txt@100"}},
        {"a deletion is never restored", {u"/data/gone.txt", 250}, u"", u"", {}, {}, {"refused"}},
        {"at a point in time",
         {u"/data/a.txt", 150},
         u"/data/",
         u"/out/",
         {},
         {},
         {"/out/a.txt@100"}},
        {"target taken: a new name",
         {u"/data/a.txt", 150},
         u"/data/",
         u"/out/",
         {u"/out/a.txt"},
         {},
         {"/out/a (1).txt@100"}},
        {"two taken",
         {u"/data/a.txt", 150},
         u"/data/",
         u"/out/",
         {u"/out/a.txt", u"/out/a (1).txt"},
         {},
         {"/out/a (2).txt@100"}},
        {"a folder in place beside itself",
         {u"/data/docs/", -1},
         u"/data/",
         u"",
         {u"/data/docs/b.doc"},
         {},
         {"/data/docs (1)/b.doc@100"}},
        {"a folder's files",
         {u"/data/", 150},
         u"/",
         u"/out",
         {},
         {},
         {"/out/data/a.txt@100", "/out/data/docs/b.doc@100", "/out/data/gone.txt@100"}},
        {"whole path below the destination",
         {u"/data/docs/b.doc", -1},
         u"",
         u"/out",
         {},
         {},
         {"/out/data/docs/b.doc@100"}},
        {"a share's path",
         {u"//srv/share/c.txt", -1},
         u"",
         u"/out/",
         {},
         {},
         {"/out/srv/share/c.txt@200"}},
        {"unknown file", {u"/data/none", -1}, u"", u"", {}, {}, {"refused"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RestoreTargetRules rules;
        rules.base = c.base;
        rules.destination = c.destination;
        rules.invalid = c.invalid;
        // The rules see the disk only through this function, so the cases need no real files. It
        // holds the case by reference, which outlives the rules made in the same pass.
        rules.exists = [&c](const std::u16string& path) { return c.existing.count(path) != 0; };
        const RestoreBuild build = BuildRestore(*m_store, {c.pick}, rules);
        std::vector<std::string> rows;
        for (const RestoreRow& row : build.rows) {
            // A row is written as target@time so that one comparison checks the path, the chosen
            // version and the order of the rows.
            rows.push_back(Utf8Of(row.targetPath) + "@" + std::to_string(row.version.backupTime));
            EXPECT_NE(row.version.size, -1);
        }
        // Refused files are added as one word each after the rows, which checks that a file left
        // out is counted as refused and doesn't silently vanish.
        rows.insert(rows.end(), build.refused.size(), "refused");
        EXPECT_EQ(rows, c.rows);
    }
    const auto none = [](const std::u16string&) { return false; };
    // The numbering starts at 1 even when nothing is taken, because the plain name has already
    // been ruled out by the caller. README has no extension, and the leading dot of .profile
    // doesn't begin one, so in both the number goes at the end.
    EXPECT_EQ(FreeRestoreName(u"/x", u"README", none), u"/x/README (1)");
    EXPECT_EQ(FreeRestoreName(u"/x/", u".profile", none), u"/x/.profile (1)");
    // Every candidate taken: no name, and the file is left out rather than overwriting one.
    EXPECT_EQ(FreeRestoreName(u"/x", u"a.txt", [](const std::u16string&) { return true; }), u"");
    // With no destination and every name taken, the file has no free target. It must end up among
    // the refused, with no row at all.
    RestoreTargetRules full;
    full.exists = [](const std::u16string&) { return true; };
    full.base = u"/data/";
    const RestoreBuild crowded = BuildRestore(*m_store, {{u"/data/a.txt", -1}}, full);
    EXPECT_TRUE(crowded.rows.empty());
    EXPECT_EQ(crowded.refused.size(), 1U);
}

TEST_F(SimpleMapFixture, FetchedOnceIntoAnOwnerOnlyFolderAndCheckedOnReuse) {
    namespace fs = std::filesystem;
    // The hash is 40 hex digits. The second check uses the well-known SHA-1 of "abc", so that a
    // wrong hash function can't pass by agreeing with itself: the fixture takes the manifest's
    // hash from the same function.
    EXPECT_EQ(FileSha1(m_dir / "map-source").size(), 40U);
    testing_support::writeWhole(m_dir / "abc", "abc");
    EXPECT_EQ(FileSha1(m_dir / "abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");

    FakeFetches service;
    service.write = kMap;
    service.Install();
    const SimpleMapFetch fetch;
    // The first call finds no copy and fetches one. The backup time it reports is that of the
    // listing's version, 200, not the -1 that was asked for.
    const SimpleMapCopy first = GetSimpleMap(*m_store, -1, &fetch);
    ASSERT_EQ(first.outcome, SimpleMapOutcome::ready);
    EXPECT_EQ(first.backupTime, 200);
    EXPECT_EQ(testing_support::readWhole(first.path), kMap);
    // The copy names the user's files, so both it and its folder are open to their owner and to
    // nobody else.
    EXPECT_EQ(fs::status(first.path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(SimpleMapFolder()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(copies(), std::set<std::string>{first.path.filename().string()})
        << "no temporary name is left";

    // Reused while its content matches: nothing fetched again, even without a host's fetch.
    EXPECT_EQ(GetSimpleMap(*m_store, -1, nullptr).outcome, SimpleMapOutcome::ready);
    // 250 and -1 lead to the same version of the listing, that of 200, and so to the same file;
    // the count of one target shows that no second fetch was started.
    EXPECT_EQ(GetSimpleMap(*m_store, 250, &fetch).path, first.path);
    EXPECT_EQ(service.targets.size(), 1U);

    // A copy changed since, or a link put in its place, is not used: fetched again, and the
    // link's target is left as it was.
    testing_support::writeWhole(first.path, "CATEGORIES\n1|forged\n");
    // Content that doesn't match the hash in the manifest counts as no copy. Without a fetch the
    // answer is `none`, and the altered file is removed rather than left for the next call.
    EXPECT_EQ(GetSimpleMap(*m_store, -1, nullptr).outcome, SimpleMapOutcome::none);
    EXPECT_FALSE(fs::exists(first.path));
    testing_support::writeWhole(m_dir / "elsewhere", "kept");
    // The link lies exactly where the copy is expected. The new copy has to replace the link
    // itself; writing through it would overwrite the file it points to, which is why that file's
    // content is checked afterwards.
    fs::create_symlink(m_dir / "elsewhere", first.path);
    ASSERT_EQ(GetSimpleMap(*m_store, -1, &fetch).outcome, SimpleMapOutcome::ready);
    EXPECT_EQ(service.targets.size(), 2U);
    EXPECT_FALSE(fs::is_symlink(first.path));
    EXPECT_EQ(testing_support::readWhole(m_dir / "elsewhere"), "kept");

    // Before the listing's first backup there is none to fetch.
    EXPECT_EQ(GetSimpleMap(*m_store, 150, &fetch).outcome, SimpleMapOutcome::none);
}

// In the first case the content is right but the restore reports 5, in the second it reports
// success but the content has another hash: either one alone is enough to fail. The last two write
// nothing and report no result, so the wait ends by the time limit or by the cancel flag.
TEST_F(SimpleMapFixture, AFetchThatFailsLeavesNothing) {
    struct Case {
        const char* what;
        std::string write;
        std::optional<int> result;
        bool cancel;
        SimpleMapOutcome outcome;
    };
    const Case cases[] = {
        {"the restore failed", kMap, 5, false, SimpleMapOutcome::failed},
        {"other content than the version's", "CATEGORIES\n", 0, false, SimpleMapOutcome::failed},
        {"the restore never ends", "", std::nullopt, false, SimpleMapOutcome::timedOut},
        {"cancelled", "", std::nullopt, true, SimpleMapOutcome::cancelled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeFetches service;
        service.write = c.write;
        service.result = c.result;
        service.Install();
        std::atomic<bool> cancel{c.cancel};
        SimpleMapFetch fetch;
        // Short times keep the test quick: the wait gives up after 200 ms and polls every 5 ms.
        // The cancel flag is an atomic because it is meant to be set from another thread during
        // the wait.
        fetch.bound = std::chrono::milliseconds(200);
        fetch.step = std::chrono::milliseconds(5);
        fetch.cancel = &cancel;
        const SimpleMapCopy copy = GetSimpleMap(*m_store, -1, &fetch);
        EXPECT_EQ(copy.outcome, c.outcome);
        // Whatever went wrong, no path is handed out and no file stays behind, finished or
        // temporary. One target is counted in each case, the cancelled one included: the flag ends
        // the wait, it doesn't prevent the fetch from being queued.
        EXPECT_TRUE(copy.path.empty());
        EXPECT_EQ(service.targets.size(), 1U);
        EXPECT_TRUE(copies().empty());
    }
}

TEST_F(SimpleMapFixture, BackupSetsListedAndWalked) {
    // A listing without its CATEGORIES part is treated as unreadable as a whole: it gives no sets
    // and also no files, though its FILES line would fit set 1.
    testing_support::writeWhole(m_dir / "bad", "FILES\n/a|1\n");
    EXPECT_TRUE(ReadBackupSets(m_dir / "bad").empty());
    EXPECT_TRUE(ReadBackupSetFiles(m_dir / "bad", 1).empty());
    const auto sets = ReadBackupSets(m_dir / "map-source");
    // Three lines stand under CATEGORIES, but the one without a bar is no set. The map is keyed by
    // the set's number, and the flags are read as hex, so ff gives 0xff.
    ASSERT_EQ(sets.size(), 2U);
    EXPECT_EQ(sets.at(3).name, u"Set A");
    EXPECT_EQ(sets.at(7).flags, 0xff);
    EXPECT_EQ(ReadBackupSetFiles(m_dir / "map-source", 7),
              (std::vector<std::u16string>{u"/data/a.txt", u"/data/docs/b.doc"}));
    EXPECT_EQ(ReadBackupSetFiles(m_dir / "map-source", 3),
              (std::vector<std::u16string>{u"/data/a.txt"}))
        << "set 37 is not set 3";

    // Without a program that fetches listings the root lists no sets.
    IShellFolder2* top = root();
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(list(top, SHCONTF_FOLDERS),
              (std::vector<std::string>{"File System (/)", "//srv/share"}));
    top->Release();

    // The fake must be installed before the new root is made and listed, as the sets appear only
    // when something can fetch the listing. They come after the file system's roots.
    FakeFetches service;
    service.write = kMap;
    service.Install();
    top = root();
    EXPECT_EQ(list(top, SHCONTF_FOLDERS),
              (std::vector<std::string>{"File System (/)", "//srv/share", "Set A", "Lot B"}));
    // A set's files by their names, as of the listing's backup; each binds to its versions.
    IShellFolder2* set = bind(top, u"::S7");
    ASSERT_NE(set, nullptr);
    // The set shows each file by its bare name, without the folders /data and /data/docs, in the
    // version that was newest at the listing's backup. b.doc was not backed up again at 200, so it
    // stands with 100.
    EXPECT_EQ(list(set, SHCONTF_FOLDERS | SHCONTF_NONFOLDERS),
              (std::vector<std::string>{"a.txt|200|20", "b.doc|100|5"}));
    IEnumIDList* files = nullptr;
    ASSERT_EQ(set->EnumObjects(nullptr, SHCONTF_NONFOLDERS, &files), S_OK);
    ITEMIDLIST* first = nullptr;
    ASSERT_EQ(files->Next(1, &first, nullptr), S_OK);
    files->Release();
    // An item taken from the set's own listing is asked for its attributes and then bound, because
    // the view enters an item only if it is marked as a folder.
    DWORD attributes = 0xFFFFFFFF;
    const ITEMIDLIST* one[] = {first};
    EXPECT_EQ(set->GetAttributesOf(1, one, &attributes), S_OK);
    EXPECT_EQ(attributes & SFGAO_FOLDER, SFGAO_FOLDER);
    IShellFolder2* versions = nullptr;
    ASSERT_EQ(
        set->BindToObject(first, nullptr, IID_IShellFolder2, reinterpret_cast<void**>(&versions)),
        S_OK);
    EXPECT_EQ(list(versions, SHCONTF_NONFOLDERS),
              (std::vector<std::string>{"a.txt|200|20", "a.txt|100|10"}));
    versions->Release();
    ILFree(first);
    set->Release();
    top->Release();
}

// FILETIME counts steps of 100 ns from 1601, so a day adds 864000000000 to the value for 1970. The
// variant date counts days from the end of 1899: 1970 starts at 25569, and 43200 seconds, half a
// day, gives 25569.5. The negative case shows that times before 1970 go down and don't wrap.
TEST(NamespaceTime, Conversions) {
    struct Case {
        std::int64_t seconds;
        std::uint64_t fileTime;
        double date;
    };
    const Case cases[] = {
        {0, 116444736000000000ULL, 25569.0},
        {86400, 116445600000000000ULL, 25570.0},
        {43200, 116445168000000000ULL, 25569.5},
        {-86400, 116443872000000000ULL, 25568.0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(UnixToFileTime(c.seconds), c.fileTime) << c.seconds;
        EXPECT_DOUBLE_EQ(UnixToVariantDate(c.seconds), c.date) << c.seconds;
    }
    // Zero and negative times stand for "no time" and give an empty text instead of a date in 1970
    // or before.
    EXPECT_EQ(FormatLocalTime(0), u"");
    EXPECT_EQ(FormatLocalTime(-1), u"");
    // The local date: one second before midnight in a zone east of UTC is still that day.
    const char* zone = getenv("TZ");
    // Copied before TZ is changed, because the pointer from getenv may no longer be valid after
    // setenv. An unset variable is told apart from an empty one by the null pointer, so it can be
    // unset again at the end.
    const std::string saved = zone == nullptr ? "" : zone;
    setenv("TZ", "Asia/Tokyo", 1);
    tzset();
    // 86400 - 32400 - 1 is 53999 seconds, 14:59:59 UTC. Tokyo is nine hours ahead, which makes
    // 23:59:59 on the same day.
    EXPECT_EQ(FormatLocalTime(86400 - 9 * 3600 - 1), u"01/01/70 23:59:59");
    zone == nullptr ? unsetenv("TZ") : setenv("TZ", saved.c_str(), 1);
    // The C library keeps the zone it last read, so tzset is needed after restoring the variable
    // too, or later tests would go on in Tokyo time.
    tzset();
}

TEST(NamespaceIcons, LocationsByKind) {
    struct Case {
        NamespaceIconKind kind;
        const char16_t* file;
        UINT flags;
        HRESULT result;
        std::string name;  // empty: any
    };
    const Case cases[] = {
        {NamespaceIconKind::time, u"", 0, S_OK, "x-office-calendar"},
        {NamespaceIconKind::drive, u"", 0, S_OK, "drive-harddisk"},
        {NamespaceIconKind::share, u"", 0, S_OK, "folder-remote"},
        {NamespaceIconKind::folder, u"", 0, S_OK, "folder"},
        {NamespaceIconKind::folder, u"", GIL_OPENICON, S_OK, "folder-open"},
        {NamespaceIconKind::file, u"report.txt", 0, S_OK, ""},
        {NamespaceIconKind::file, u"README", 0, E_FAIL, ""},  // no type without an extension
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Utf8Of(c.file) + " " + c.name);
        IExtractIconW* icon = CreateNamespaceIcon(c.kind, c.file);
        ASSERT_NE(icon, nullptr);
        char16_t text[64] = {};
        // Starts at a value that no case expects, so that the 0 checked below must have been
        // written by the call.
        int index = 7;
        UINT out = 0;
        EXPECT_EQ(icon->GetIconLocation(c.flags, text, 64, &index, &out), c.result);
        // The null index is refused in each case, even for README, which fails with E_FAIL
        // otherwise: the pointers are checked before the icon is looked up.
        EXPECT_EQ(icon->GetIconLocation(c.flags, text, 64, nullptr, &out), E_POINTER);
        if (c.result == S_OK) {
            EXPECT_EQ(out, GIL_PERCLASS);
            EXPECT_EQ(index, 0);
            EXPECT_FALSE(Utf8Of(text).empty());
            if (!c.name.empty()) {
                EXPECT_EQ(Utf8Of(text), c.name);
            }
        }
        // S_FALSE tells the caller to load the icon itself from the location it was given; no
        // image is made here.
        EXPECT_EQ(icon->Extract(text, 0, nullptr, nullptr, 0), S_FALSE);
        icon->Release();
    }
    // One type per extension, whatever the name before it.
    EXPECT_EQ(FileTypeIconName(u"a.txt"), FileTypeIconName(u"b.txt"));
}

TEST_F(NamespaceFixture, IconObjectsBySelection) {
    IShellFolder2* top = root();
    ASSERT_NE(top, nullptr);
    NamespaceFileFields fields;
    ITEMIDLIST* rootItem = OneItemList(MakeFolderItem(u"/", 1, 2));
    ITEMIDLIST* dir = OneItemList(MakeFolderItem(u"docs", 4, 2));
    ITEMIDLIST* fileA = OneItemList(MakeFileItem(u"a.txt", 5, fields, false, 2));
    ITEMIDLIST* fileB = OneItemList(MakeFileItem(u"b.txt", 5, fields, false, 2));
    struct Case {
        const char* what;
        std::vector<const ITEMIDLIST*> items;
        HRESULT result;
        bool object;
    };
    const Case cases[] = {
        {"none", {}, S_OK, false},
        {"one file", {fileA}, S_OK, true},
        {"two files", {fileA, fileB}, E_FAIL, false},
        {"a root and a folder", {rootItem, dir}, E_FAIL, false},
        {"two folders", {dir, dir}, S_OK, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A pointer that isn't null, so the test can see that the call clears it in the cases that
        // give no object. An empty selection is a success without an object, so a caller has to
        // look at the pointer as well as the result.
        void* icon = reinterpret_cast<void*>(1);
        // One icon has to stand for the whole selection. Folders of the same kind share one, but
        // two files are refused, and so are a root and an ordinary folder.
        EXPECT_EQ(top->GetUIObjectOf(nullptr, static_cast<UINT>(c.items.size()),
                                     const_cast<const ITEMIDLIST**>(c.items.data()),
                                     IID_IExtractIconW, nullptr, &icon),
                  c.result);
        EXPECT_EQ(icon != nullptr, c.object);
        if (icon != nullptr) {
            static_cast<IExtractIconW*>(icon)->Release();
        }
    }
    top->Release();
    for (ITEMIDLIST* item : {rootItem, dir, fileA, fileB}) {
        ILFree(item);
    }
}

// A picked item of the menu tests: "f:name@time" a file (of a version folder when the time is
// given), "d:name" a folder, "t:time" a point in time.
ITEMIDLIST* PickedItem(const std::string& spec) {
    // For f:a.txt@100 the @ is at position 7, so five characters are taken: a.txt. Without an @
    // the count becomes huge and substr stops at the end of the text, which is what is wanted for
    // a plain name.
    const std::u16string name = Utf16Of(spec.substr(2, spec.find('@') - 2));
    switch (spec[0]) {
        case 'f': {
            NamespaceFileFields fields;
            const std::size_t at = spec.find('@');
            if (at != std::string::npos) {
                fields.backupTime = std::stoll(spec.substr(at + 1));
            }
            // The time does two things: it fills in the backup time, and it makes the item a
            // version rather than a file, which changes both the menu and what is restored.
            return OneItemList(
                MakeFileItem(name.c_str(), name.size(), fields, at != std::string::npos, 2));
        }
        case 'd':
            return OneItemList(MakeFolderItem(name.c_str(), name.size(), 2));
        default:
            return OneItemList(MakeTimeItem(std::stoll(spec.substr(2)), 2));
    }
}

// The menu over `place`'s folder for the picked items, through the folder's GetUIObjectOf.
IContextMenu* MenuFor(const std::shared_ptr<NamespaceStore>& store, const NamespacePlace& place,
                      const std::vector<std::string>& picked) {
    auto* folder = new NamespaceFolder(store, place);  // one reference, the test's
    std::vector<ITEMIDLIST*> items;
    for (const std::string& spec : picked) {
        items.push_back(PickedItem(spec));
    }
    IContextMenu* menu = nullptr;
    const HRESULT result = folder->GetUIObjectOf(
        nullptr, static_cast<UINT>(items.size()), const_cast<const ITEMIDLIST**>(items.data()),
        IID_IContextMenu, nullptr, reinterpret_cast<void**>(&menu));
    EXPECT_EQ(result == S_OK, menu != nullptr);
    // The picked items are freed before the menu is used, so the tests also show that the menu
    // works from its own copy of them.
    for (ITEMIDLIST* item : items) {
        ILFree(item);
    }
    folder->Release();  // the menu holds its own reference
    return menu;
}

std::string wide(const std::wstring& text) {
    return std::string(wxString(text).utf8_string());
}
std::string branded(std::uint32_t id) {
    return std::string(Branding::GetText(id).utf8_string());
}

TEST_F(NamespaceFixture, MenuEntriesByWhatIsPickedAndWhere) {
    // A place is the level, the time (-1 for all versions), the path and one more number that
    // stays -1 here. The same file gets another menu depending on it: under /data/ at -1 it can be
    // opened as a folder of versions, at 200 it can only be restored.
    const NamespacePlace allVersions{NamespaceLevel::Folder, -1, u"/data/", -1};
    const NamespacePlace pointInTime{NamespaceLevel::Folder, 200, u"/data/", -1};
    const NamespacePlace versions{NamespaceLevel::File, -1, u"/data/a.txt", -1};
    const NamespacePlace times{NamespaceLevel::MachineRoot, -1, u"", -1};
    const NamespacePlace roots{NamespaceLevel::FSRoot, -1, u"", -1};
    struct Case {
        const char* what;
        NamespacePlace place;
        std::vector<std::string> picked;
        UINT flags;
        std::vector<std::string> entries;  // "offset:verb" in menu order, "*" before the default
        HRESULT result;
    };
    // The result is one more than the highest offset used, not the number of entries: 1, 2, 0, 3
    // gives 4, and three entries with changetime (offset 4) give 5. A host uses it to place the
    // next ids, so counting entries instead would let ids collide. When nothing is added the
    // result is 0.
    const Case cases[] = {
        {"a file, all versions",
         allVersions,
         {"f:a.txt"},
         CMF_NORMAL,
         {"*1:open", "2:explore", "0:restore", "3:restoreto"},
         4},
        {"a file at a point in time",
         pointInTime,
         {"f:a.txt"},
         CMF_NORMAL,
         {"*0:restore", "3:restoreto"},
         4},
        {"a version of a file",
         versions,
         {"f:a.txt@100"},
         CMF_NORMAL,
         {"*0:restore", "3:restoreto"},
         4},
        {"one folder",
         pointInTime,
         {"d:docs"},
         CMF_NORMAL,
         {"*1:open", "2:explore", "0:restore", "3:restoreto", "4:changetime"},
         5},
        {"two folders",
         roots,
         {"d:/", "d://srv/share"},
         CMF_NORMAL,
         {"*1:open", "2:explore", "0:restore", "3:restoreto"},
         4},
        {"double click on a folder",
         allVersions,
         {"d:docs"},
         CMF_DEFAULTONLY,
         {"*1:open", "0:restore"},
         2},
        {"double click on a file at a point in time",
         pointInTime,
         {"f:a.txt"},
         CMF_DEFAULTONLY,
         {"*0:restore"},
         1},
        {"a point in time names no file: no restore",
         times,
         {"t:200"},
         CMF_NORMAL,
         {"*1:open", "2:explore", "4:changetime"},
         5},
        {"no verbs", allVersions, {"d:docs"}, CMF_NOVERBS, {}, 0},
    };
    // Both arrays are indexed by the command's offset, not by its place in the menu, because open
    // is shown before restore though its offset is higher.
    const char* const verbs[] = {"restore", "open", "explore", "restoreto", "changetime"};
    const std::uint32_t texts[] = {1671, 1667, 1669, 1674, 1729};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IContextMenu* menu = MenuFor(m_store, c.place, c.picked);
        ASSERT_NE(menu, nullptr);
        HMENU host = CreatePopupMenu();
        InsertMenuW(host, 0, MF_BYPOSITION | MF_STRING, 1, L"host's own");
        // Entries go in at position 0 with ids from 100 up, so an entry's offset is its id minus
        // 100. The host's own entry, id 1, must remain the last.
        EXPECT_EQ(menu->QueryContextMenu(host, 0, 100, 200, c.flags), c.result);
        // The host adds its own before them afterwards: the default stays on its item.
        InsertMenuW(host, 0, MF_BYPOSITION | MF_STRING, 2, L"host's first");
        std::vector<std::string> entries;
        // Leaves out the first and the last entry, which the host put there itself.
        for (int i = 1; i + 1 < GetMenuItemCount(host); ++i) {
            const int offset = GetMenuItemIdAt(host, i) - 100;
            ASSERT_TRUE(offset >= 0 && offset <= 4) << offset;
            EXPECT_EQ(wide(GetMenuItemTextAt(host, i)), branded(texts[offset]));
            // The default is asked for by id and by position, and both must name the same entry. A
            // default remembered by position would now point one entry too high, as the host has
            // inserted another above.
            const bool isDefault =
                GetMenuDefaultItem(host, 0, 0) == static_cast<UINT>(GetMenuItemIdAt(host, i)) &&
                GetMenuDefaultItem(host, 1, 0) == static_cast<UINT>(i);
            entries.push_back((isDefault ? "*" : "") + std::to_string(offset) + ":" +
                              verbs[offset]);
        }
        EXPECT_EQ(entries, c.entries);
        EXPECT_EQ(GetMenuItemIdAt(host, GetMenuItemCount(host) - 1), 1);
        DestroyMenu(host);
        menu->Release();
    }
}

TEST_F(NamespaceFixture, MenuVerbsAndHelpTexts) {
    IContextMenu* one = MenuFor(m_store, {NamespaceLevel::Folder, -1, u"/data/", -1}, {"f:a.txt"});
    IContextMenu* two =
        MenuFor(m_store, {NamespaceLevel::Folder, -1, u"/data/", -1}, {"f:a.txt", "d:docs"});
    ASSERT_NE(one, nullptr);
    ASSERT_NE(two, nullptr);
    wchar_t wideText[64];
    char text[64];
    struct Case {
        IContextMenu* menu;
        ULONG_PTR offset;
        UINT type;
        HRESULT result;
        std::string written;
    };
    // The help text for one picked file contains its name; with more than one item picked the menu
    // uses another text, without a name.
    const std::string named =
        std::string(Branding::FormatString(1672, {wxString("a.txt")}).utf8_string());
    // Commands run from 0 to 4. The verb of changetime is known even on a menu that doesn't show
    // it, as for this file. Offset 7 is outside: asked to validate, that is the answer S_FALSE;
    // asked for its verb, it is the error E_INVALIDARG.
    const Case cases[] = {
        {one, 3, GCS_VERBW, S_OK, "restoreto"},
        {one, 4, GCS_VERBA, S_OK, "changetime"},
        {one, 3, GCS_VALIDATEW, S_OK, ""},
        {one, 7, GCS_VALIDATEA, S_FALSE, ""},
        {one, 7, GCS_VERBA, E_INVALIDARG, ""},
        {one, 0, GCS_HELPTEXTW, S_OK, named},
        {two, 0, GCS_HELPTEXTA, S_OK, branded(1673)},
        {two, 1, GCS_HELPTEXTW, S_OK, branded(1668)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + "/" + std::to_string(c.type));
        // Both buffers are emptied first, so a request that writes nothing reads as an empty text
        // and not as what the last case left.
        wideText[0] = L'\0';
        text[0] = '\0';
        const bool isWide = c.type == GCS_VERBW || c.type == GCS_HELPTEXTW;
        // The interface has a single char pointer for both widths, so the wide buffer is passed by
        // a cast, and 64 counts characters in either case.
        EXPECT_EQ(c.menu->GetCommandString(c.offset, c.type, nullptr,
                                           isWide ? reinterpret_cast<char*>(wideText) : text, 64),
                  c.result);
        EXPECT_EQ(isWide ? wide(wideText) : std::string(text), c.written);
    }
    // Cut to the buffer, and said so.
    EXPECT_EQ(one->GetCommandString(3, GCS_VERBA, nullptr, text, 5), STRSAFE_E_INSUFFICIENT_BUFFER);
    // Five characters hold four letters and the closing zero, so "restoreto" is cut to "rest" and
    // still ends properly.
    EXPECT_EQ(std::string(text), "rest");
    one->Release();
    two->Release();
}

// The hosting program's part, played by the test: each dialog answers as the case says and
// leaves a line in `said`; queued requests are kept.
struct RecordingMenuHost {
    // These fields are the answers, set up by a case before Make. The overwrite answer is 0 for
    // Cancel, 1 for No (keep both) and 2 for Yes. A folder or file name without a value means the
    // dialog was cancelled, and free space or a rule without a value gives the menu nothing to
    // object to.
    std::set<std::u16string> existing;
    int overwriteAnswer = 1;
    std::optional<std::u16string> folder, fileName;
    bool token = true, yes = true;
    std::optional<std::uint64_t> free;
    std::optional<NetworkRule> rule;
    // A number that isn't negative stands for a queued restore; the case with -1 plays a queue
    // that refuses.
    std::int64_t queueResult = 7;

    std::vector<std::string> said;
    std::vector<std::string> asked;    // the messages of the questions, in order
    std::vector<std::string> volumes;  // the free space asked of
    std::vector<std::string> queued;   // "source@time -> target overwrite"
    int begun = 0, progress = 0;
    std::vector<std::string> browsed;

    // The functions hold `this`, so the recorder has to outlive the host and each menu made with
    // it. Answers are read at the time of the call, which lets a test change them after Make.
    std::shared_ptr<NamespaceMenuHost> Make() {
        auto host = std::make_shared<NamespaceMenuHost>();
        host->exists = [this](const std::u16string& path) { return existing.count(path) != 0; };
        host->askOverwrite = [this](const std::u16string& name) {
            said.push_back("overwrite?" + Utf8Of(name));
            return overwriteAnswer;
        };
        host->chooseFolder = [this] {
            said.push_back("folder?");
            return folder;
        };
        host->chooseFileName = [this](const std::u16string& suggested) {
            said.push_back("name?" + Utf8Of(suggested));
            return fileName;
        };
        host->ensureToken = [this] {
            said.push_back("token");
            return token;
        };
        host->tell = [this](const std::u16string&, const std::u16string& caption) {
            said.push_back("tell:" + Utf8Of(caption));
        };
        host->ask = [this](const std::u16string& message, const std::u16string& caption) {
            said.push_back("ask:" + Utf8Of(caption));
            asked.push_back(Utf8Of(message));
            return yes;
        };
        host->freeBytes = [this](const std::string& volume) {
            volumes.push_back(volume);
            return free;
        };
        host->ruleInForce = [this] { return rule; };
        host->queue = [this](const RestoreBuild& build) {
            // Rows are recorded before the result is returned, so a refused request shows up in
            // `queued` as well; that is why the tests also look at the result.
            for (const RestoreRow& row : build.rows) {
                queued.push_back(Utf8Of(row.manifestPath) + "@" +
                                 std::to_string(row.version.backupTime) + " -> " +
                                 Utf8Of(row.targetPath) + (row.overwrite ? " overwrite" : ""));
            }
            return queueResult;
        };
        host->send = [this](const brelloc::pipe::PipeMessageBase& message) {
            // Messages come in by their base class. The cast picks out the plain ones, and only
            // the one that announces a restore is counted, so other messages neither count nor
            // fail the test.
            const auto* generic = dynamic_cast<const brelloc::pipe::PipeMessage*>(&message);
            begun +=
                generic != nullptr && generic->id == brelloc::pipe::PipeMessageId::QM_BEGIN_RESTORE;
            return true;
        };
        host->showProgress = [this] { ++progress; };
        host->browse = [this](NamespaceFolder&, const std::vector<std::uint8_t>& item,
                              bool newWindow) {
            browsed.push_back(Utf8Of(ReadItem(item.data(), item.size())->name) +
                              (newWindow ? " new" : ""));
            return S_OK;
        };
        return host;
    }
};

TEST_F(NamespaceFixture, RestoreCommandsQueueOnlyWhatEveryCheckAllows) {
    const NamespacePlace data{NamespaceLevel::Folder, -1, u"/data/", -1};
    const NamespacePlace data250{NamespaceLevel::Folder, 250, u"/data/", -1};
    const NamespacePlace roots{NamespaceLevel::FSRoot, -1, u"", -1};
    const NamespacePlace versions{NamespaceLevel::File, -1, u"/data/a.txt", -1};
    NetworkRule noRestores;
    noRestores.allowRestores = false;
    NetworkRule small;
    // One byte less than the newest a.txt, which has 20, so that the limit is passed by the
    // smallest possible amount.
    small.disallowRestoresLargerThan = 19;
    NetworkRule warn;
    warn.warnRestores = true;
    struct Case {
        const char* what;
        NamespacePlace place;
        std::vector<std::string> picked;
        unsigned command;
        std::function<void(RecordingMenuHost&)> setUp;
        HRESULT result;
        std::vector<std::string> said;
        std::vector<std::string> queued;
    };
    const std::string freeCaption = branded(20111);
    // `said` fixes the order of the steps: a rule that forbids restores speaks before any dialog,
    // then come the questions about the target, the sign-in, and after it the limit, the warning
    // and the free space. A cancelled step ends with S_OK and nothing queued, since that is the
    // user's choice; a refused or unqueued restore ends with E_FAIL and a message.
    const Case cases[] = {
        {"a file that is gone comes back in place",
         data,
         {"f:a.txt"},
         kNsRestore,
         {},
         S_OK,
         {"token"},
         {"/data/a.txt@200 -> /data/a.txt"}},
        {"a file that exists, Yes: overwritten",
         data,
         {"f:a.txt"},
         kNsRestore,
         [](RecordingMenuHost& h) {
             h.existing = {u"/data/a.txt"};
             // 2 is Yes: the row keeps the original path and carries the overwrite mark. With the
             // default 1 the next case gets the free name a (1).txt instead.
             h.overwriteAnswer = 2;
         },
         S_OK,
         {"overwrite?a.txt", "token"},
         {"/data/a.txt@200 -> /data/a.txt overwrite"}},
        {"a file that exists, No: both kept",
         data,
         {"f:a.txt"},
         kNsRestore,
         [](RecordingMenuHost& h) { h.existing = {u"/data/a.txt"}; },
         S_OK,
         {"overwrite?a.txt", "token"},
         {"/data/a.txt@200 -> /data/a (1).txt"}},
        {"a file that exists, Cancel",
         data,
         {"f:a.txt"},
         kNsRestore,
         [](RecordingMenuHost& h) {
             h.existing = {u"/data/a.txt"};
             // Cancel ends the command at once, so no sign-in is asked for.
             h.overwriteAnswer = 0;
         },
         S_OK,
         {"overwrite?a.txt"},
         {}},
        {"a folder whose files are all gone: no question",
         data,
         {"d:docs"},
         kNsRestore,
         [](RecordingMenuHost& h) { h.existing = {u"/data/docs/"}; },
         S_OK,
         {"token"},
         {"/data/docs/b.doc@100 -> /data/docs/b.doc"}},
        {"a folder with a file still there: asked without a name",
         data,
         {"d:docs"},
         kNsRestore,
         [](RecordingMenuHost& h) {
             // The case before has the folder alone on disk and isn't asked about. It takes one of
             // the files to be restored, here b.doc, to raise the question, and since the
             // selection is a folder no name is given in it.
             h.existing = {u"/data/docs/", u"/data/docs/b.doc"};
         },
         S_OK,
         {"overwrite?", "token"},
         {"/data/docs/b.doc@100 -> /data/docs (1)/b.doc"}},
        {"an older version in place",
         versions,
         {"f:a.txt@100"},
         kNsRestore,
         {},
         S_OK,
         {"token"},
         {"/data/a.txt@100 -> /data/a.txt"}},
        {"sign-in cancelled",
         data,
         {"f:a.txt"},
         kNsRestore,
         [](RecordingMenuHost& h) { h.token = false; },
         S_OK,
         {"token"},
         {}},
        {"only a deletion there: refused, nothing queued",
         data250,
         {"f:gone.txt"},
         kNsRestore,
         {},
         E_FAIL,
         {"token", "tell:" + branded(1001)},
         {}},
        {"one file to a new name",
         data,
         {"f:a.txt"},
         kNsRestoreTo,
         [](RecordingMenuHost& h) { h.fileName = u"/out/new.txt"; },
         S_OK,
         {"name?/data/a.txt", "token"},
         {"/data/a.txt@200 -> /out/new.txt overwrite"}},
        {"one file, save dialog cancelled",
         data,
         {"f:a.txt"},
         kNsRestoreTo,
         {},
         S_OK,
         {"name?/data/a.txt"},
         {}},
        {"a folder into a chosen folder",
         data,
         {"d:docs", "f:file9.txt"},
         kNsRestoreTo,
         [](RecordingMenuHost& h) { h.folder = u"/out"; },
         S_OK,
         {"folder?", "token"},
         {"/data/docs/b.doc@100 -> /out/docs/b.doc", "/data/file9.txt@200 -> /out/file9.txt"}},
        {"a chosen folder where the file is: asked",
         data,
         {"d:docs"},
         kNsRestoreTo,
         [](RecordingMenuHost& h) {
             // Given with a closing slash here and without one in the case above; both must lead
             // to a path with a single slash between the folder and docs.
             h.folder = u"/out/";
             h.existing = {u"/out/docs/b.doc"};
             h.overwriteAnswer = 2;
         },
         S_OK,
         {"folder?", "overwrite?", "token"},
         {"/data/docs/b.doc@100 -> /out/docs/b.doc overwrite"}},
        {"a root at the top: its whole path below the chosen folder",
         roots,
         {"d://srv/share", "d:/"},
         kNsRestoreTo,
         [](RecordingMenuHost& h) { h.folder = u"/out"; },
         S_OK,
         {"folder?", "token"},
         {"//srv/share/c.txt@200 -> /out/srv/share/c.txt", "/data/a.txt@200 -> /out/data/a.txt",
          "/data/docs/b.doc@100 -> /out/data/docs/b.doc",
          "/data/file10.txt@200 -> /out/data/file10.txt",
          "/data/file9.txt@200 -> /out/data/file9.txt",
          "/data/gone.txt@100 -> /out/data/gone.txt"}},
        {"folder choice cancelled", data, {"d:docs"}, kNsRestoreTo, {}, S_OK, {"folder?"}, {}},
        {"too little room, No: nothing queued",
         data,
         {"f:a.txt"},
         kNsRestore,
         [](RecordingMenuHost& h) {
             // The restore needs 20 bytes, so 19 is one too few and brings the question; the later
             // case with exactly 20 passes without it.
             h.free = 19;
             h.yes = false;
         },
         S_OK,
         {"token", "ask:" + freeCaption},
         {}},
        {"too little room, Yes: queued",
         data,
         {"f:a.txt"},
         kNsRestore,
         [](RecordingMenuHost& h) { h.free = 19; },
         S_OK,
         {"token", "ask:" + freeCaption},
         {"/data/a.txt@200 -> /data/a.txt"}},
        {"room enough: not asked",
         data,
         {"f:a.txt"},
         kNsRestore,
         [](RecordingMenuHost& h) { h.free = 20; },
         S_OK,
         {"token"},
         {"/data/a.txt@200 -> /data/a.txt"}},
        {"the mobile rule forbids restores, before any dialog",
         data,
         {"f:a.txt"},
         kNsRestoreTo,
         [&](RecordingMenuHost& h) { h.rule = noRestores; },
         S_OK,
         {"tell:" + branded(20210)},
         {}},
        {"larger than the rule allows",
         data,
         {"f:a.txt"},
         kNsRestore,
         [&](RecordingMenuHost& h) { h.rule = small; },
         S_OK,
         {"token", "tell:" + branded(20212)},
         {}},
        {"the rule warns, No",
         data,
         {"f:a.txt"},
         kNsRestore,
         [&](RecordingMenuHost& h) {
             // The warning is a question of its own: with No nothing is queued, though the restore
             // itself would be allowed.
             h.rule = warn;
             h.yes = false;
         },
         S_OK,
         {"token", "ask:" + branded(20214)},
         {}},
        {"the rule warns, Yes",
         data,
         {"f:a.txt"},
         kNsRestore,
         [&](RecordingMenuHost& h) { h.rule = warn; },
         S_OK,
         {"token", "ask:" + branded(20214)},
         {"/data/a.txt@200 -> /data/a.txt"}},
        {"the queue refuses: a failure, said",
         data,
         {"f:a.txt"},
         kNsRestore,
         [](RecordingMenuHost& h) { h.queueResult = -1; },
         E_FAIL,
         {"token", "tell:" + branded(1001)},
         {"/data/a.txt@200 -> /data/a.txt"}},
        {"a point in time is not restored",
         {NamespaceLevel::MachineRoot, -1, u"", -1},
         {"t:200"},
         kNsRestore,
         {},
         E_FAIL,
         {},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingMenuHost recorder;
        // A case without a setup has an empty function, and calling that would throw.
        if (c.setUp) {
            c.setUp(recorder);
        }
        SetNamespaceMenuHost(recorder.Make());
        IContextMenu* menu = MenuFor(m_store, c.place, c.picked);
        // The host is taken away before the command runs, so the dialogs recorded below show that
        // the menu kept the host it found when it was made.
        SetNamespaceMenuHost(nullptr);
        ASSERT_NE(menu, nullptr);
        CMINVOKECOMMANDINFO info;
        // The command's number is passed in the place of the verb's string pointer, as the shell
        // does for a menu offset.
        info.lpVerb = MAKEINTRESOURCEA(c.command);
        EXPECT_EQ(menu->InvokeCommand(&info), c.result);
        EXPECT_EQ(recorder.said, c.said);
        EXPECT_EQ(recorder.queued, c.queued);
        // The service is told and the progress window shown once per queued restore. The row of
        // the refusing queue is in `queued` too, so the result has to be part of the condition.
        const int announced = c.result == S_OK && !c.queued.empty() ? 1 : 0;
        EXPECT_EQ(recorder.begun, announced);
        EXPECT_EQ(recorder.progress, announced);
        for (const std::string& volume : recorder.volumes) {
            // Where the volume is mounted, the path free space is asked of.
            EXPECT_TRUE(volume.ends_with('/') && std::filesystem::is_directory(volume)) << volume;
        }
        menu->Release();
    }
}

// Without a stand-in for the disk: a version larger than any disk's free space is asked about,
// naming the folder the volume is mounted on, and nothing is queued when the user says No.
TEST_F(NamespaceFixture, TooLittleRoomOnTheRealDiskIsAskedAbout) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((m_dir / "manifest.dat").c_str(), &db), SQLITE_OK);
    // The size is 2 to the power of 60 bytes, far beyond the free space of a real disk but still
    // within a signed 64-bit number.
    ASSERT_EQ(sqlite3_exec(db,
                           "INSERT INTO files (filename) VALUES ('/data/huge.bin');"
                           "INSERT INTO patches SELECT rowid, 200, 199, 50, 1152921504606846976, "
                           "0, x'00', 0, 32 FROM files WHERE filename='/data/huge.bin';",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    // A new store replaces the fixture's, opened after the row has been added, so the menu is
    // certain to find the file.
    m_store = NamespaceStore::Open(m_dir / "manifest.dat");
    ASSERT_NE(m_store, nullptr);
    for (const bool yes : {false, true}) {
        SCOPED_TRACE(yes ? "Yes" : "No");
        RecordingMenuHost recorder;
        recorder.yes = yes;
        auto host = recorder.Make();
        // Without this function the menu has to ask the real file system. The rest of the recorder
        // stays, so the question is still answered and noted.
        host->freeBytes = nullptr;
        SetNamespaceMenuHost(host);
        IContextMenu* menu =
            MenuFor(m_store, {NamespaceLevel::Folder, -1, u"/data/", -1}, {"f:huge.bin"});
        SetNamespaceMenuHost(nullptr);
        ASSERT_NE(menu, nullptr);
        CMINVOKECOMMANDINFO info;
        info.lpVerb = MAKEINTRESOURCEA(kNsRestore);
        EXPECT_EQ(menu->InvokeCommand(&info), S_OK);
        EXPECT_EQ(recorder.said, (std::vector<std::string>{"token", "ask:" + branded(20111)}));
        ASSERT_EQ(recorder.asked.size(), 1u);
        const std::string& message = recorder.asked[0];
        // The message begins with the volume, followed by a space. It must be a real folder and
        // the start of the target's path: /data/huge.bin need not exist, so the nearest mounted
        // folder above it is what is named.
        const std::string volume = message.substr(0, message.find(' '));
        EXPECT_TRUE(volume.ends_with('/') && std::filesystem::is_directory(volume) &&
                    std::string("/data/huge.bin").starts_with(volume))
            << message;
        EXPECT_EQ(recorder.queued.size(), yes ? 1u : 0u);
        menu->Release();
    }
}

TEST_F(NamespaceFixture, MenuOpensAndExploresThroughTheHost) {
    RecordingMenuHost recorder;
    SetNamespaceMenuHost(recorder.Make());
    IContextMenu* menu = MenuFor(m_store, {NamespaceLevel::Folder, -1, u"/data/", -1},
                                 {"f:a.txt", "d:docs", "f:file9.txt"});
    SetNamespaceMenuHost(nullptr);
    ASSERT_NE(menu, nullptr);
    CMINVOKECOMMANDINFO info;
    // Open goes to a single item in the same window, here file9.txt, the last one picked. Explore
    // opens a new window for each of the three, and the order in which they come is part of what
    // is checked.
    for (unsigned command : {kNsOpen, kNsExplore}) {
        info.lpVerb = MAKEINTRESOURCEA(command);
        EXPECT_EQ(menu->InvokeCommand(&info), S_OK);
    }
    EXPECT_EQ(recorder.browsed,
              (std::vector<std::string>{"file9.txt", "docs new", "a.txt new", "file9.txt new"}));
    // The command is accepted by its number alone. The word is refused even though
    // GetCommandString gives it out as the verb, and so is 5, the first number past the last
    // command; neither may queue anything.
    info.lpVerb = "restore";
    EXPECT_EQ(menu->InvokeCommand(&info), E_INVALIDARG);
    info.lpVerb = MAKEINTRESOURCEA(5);
    EXPECT_EQ(menu->InvokeCommand(&info), E_INVALIDARG);
    EXPECT_TRUE(recorder.queued.empty());
    menu->Release();
}

TEST_F(NamespaceFixture, NamesForTheAddressBarTheFolderAndParsing) {
    const NamespacePlace roots{NamespaceLevel::FSRoot, -1, u"", -1};
    const NamespacePlace allVersions{NamespaceLevel::Folder, -1, u"/data", -1};
    const NamespacePlace latest{NamespaceLevel::Folder, 0, u"/data", -1};
    const NamespacePlace pointInTime{NamespaceLevel::Folder, 200, u"/data", -1};
    const NamespacePlace versions{NamespaceLevel::File, -1, u"/data/a.txt", -1};
    // Builds the expected date from the same local parts as the names do, so the cases don't
    // depend on the machine's time zone.
    const auto at = [](std::int64_t seconds) {
        const auto [date, time] = LocalDateAndTime(seconds);
        return Utf8Of(date) + " " + Utf8Of(time);
    };
    constexpr DWORD kAddress = SHGDN_FORADDRESSBAR;
    constexpr DWORD kParsing = SHGDN_FORPARSING;
    struct Case {
        const char* what;
        NamespacePlace place;
        std::string item;  // as PickedItem reads it; "s:" a set (number 3, flags 0x1a)
        DWORD flags;
        std::string name;
    };
    // The flags decide how much is said. An address adds the time in brackets: all versions for
    // -1, latest for 0, the date otherwise; in-folder leaves it out again. Names for parsing put
    // the time in front, ::B200/data/docs, except for a version, which is named below its file as
    // /data/a.txt/::B100. A set is dated by the backup of its listing, even from a folder of all
    // versions.
    const Case cases[] = {
        {"the file system's root in its folder", roots, "d:/", SHGDN_INFOLDER, "File System (/)"},
        {"the file system's root alone", roots, "d:/", SHGDN_NORMAL, "File System (/) on Brelloc"},
        {"a share's root", roots, "d://srv/share", SHGDN_INFOLDER, "//srv/share"},
        {"a folder in its folder", allVersions, "d:docs", SHGDN_INFOLDER, "docs"},
        {"a folder alone", allVersions, "d:docs", SHGDN_NORMAL, "docs on Brelloc"},
        {"a folder's address, all versions", allVersions, "d:docs", kAddress | kParsing,
         "/data/docs (all versions)"},
        {"a folder's address, latest", latest, "d:docs", kAddress | kParsing,
         "/data/docs (latest)"},
        {"a folder's address at a backup", pointInTime, "d:docs", kAddress | kParsing,
         "/data/docs (" + at(200) + ")"},
        {"a folder's short address", allVersions, "d:docs", kAddress, "docs (all versions)"},
        {"a part of the address names no time", allVersions, "d:docs", kAddress | SHGDN_INFOLDER,
         "docs"},
        {"a folder for parsing", pointInTime, "d:docs", kParsing, "::B200/data/docs"},
        {"a file alone", allVersions, "f:a.txt", SHGDN_NORMAL, "a.txt in /data"},
        {"a file's address", pointInTime, "f:a.txt", kAddress | kParsing,
         "/data/a.txt (" + at(200) + ")"},
        {"a file's short address", pointInTime, "f:a.txt", kAddress, "a.txt (" + at(200) + ")"},
        {"a version's address is its file's", versions, "f:a.txt@100", kAddress | kParsing,
         "/data/a.txt (all versions)"},
        {"a version for parsing", versions, "f:a.txt@100", kParsing, "/data/a.txt/::B100"},
        {"a point in time alone", roots, "t:200", SHGDN_NORMAL,
         "Brelloc Backup backup of " + at(200)},
        {"a point in time in its folder", roots, "t:200", SHGDN_INFOLDER, at(200)},
        {"a point in time's address", roots, "t:200", kAddress, at(200)},
        {"a point in time in its folder for parsing", roots, "t:200", kParsing | SHGDN_INFOLDER,
         "::B200"},
        {"a set in its folder", roots, "s:", SHGDN_INFOLDER, "Set A"},
        {"a set alone, as its listing's backup took it", roots, "s:", SHGDN_NORMAL,
         "Set A (" + at(200) + ")"},
        {"a set's address", roots, "s:", kAddress | kParsing, "Set A (" + at(200) + ")"},
        {"a set for parsing", roots, "s:", kParsing, "::B200/::S3:1a"},
        {"a set in its folder for parsing", roots, "s:", kParsing | SHGDN_INFOLDER, "::S3:1a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto* folder = new NamespaceFolder(m_store, c.place);
        // Sets have no form in PickedItem, so this one is made here: name of 5 characters, number
        // 3, flags 0x1a. The flags appear in hex in its parsing name, ::S3:1a.
        ITEMIDLIST* item = c.item == "s:" ? OneItemList(MakeBackupSetItem(u"Set A", 5, 3, 0x1a, 2))
                                          : PickedItem(c.item);
        STRRET name;
        ASSERT_EQ(folder->GetDisplayNameOf(item, c.flags, &name), S_OK);
        EXPECT_EQ(Utf8Of(name.pOleStr), c.name);
        CoTaskMemFree(name.pOleStr);
        ILFree(item);
        folder->Release();
    }
}

TEST_F(NamespaceFixture, AFilesVersionsViewInDetailsNewestFirst) {
    struct Case {
        NamespacePlace place;
        HRESULT result;
        int mode, direction, column;  // as written; 0 untouched
    };
    const Case cases[] = {
        {{NamespaceLevel::File, -1, u"/data/a.txt", -1}, S_OK, FVM_DETAILS, -1, 1},
        {{NamespaceLevel::Folder, -1, u"/data", -1}, E_NOTIMPL, 0, 0, 0},
        {{NamespaceLevel::FSRoot, -1, u"", -1}, E_NOTIMPL, 0, 0, 0},
    };
    for (const Case& c : cases) {
        auto* folder = new NamespaceFolder(m_store, c.place);
        IShellFolderViewCB* callback = nullptr;
        // An interface the folder has no view object for is refused. The test uses the same
        // pointer variable for the next call, which has to set it.
        EXPECT_EQ(folder->CreateViewObject(nullptr, IID_IContextMenu,
                                           reinterpret_cast<void**>(&callback)),
                  E_NOINTERFACE);
        ASSERT_EQ(folder->CreateViewObject(nullptr, IID_IShellFolderViewCB,
                                           reinterpret_cast<void**>(&callback)),
                  S_OK);
        folder->Release();  // the callback keeps the folder
        // Zeros to begin with, so that the cases answered with E_NOTIMPL also show that nothing
        // was written.
        int mode = 0, direction = 0, column = 0;
        // The message carries the address of an int in its second parameter, and the sort defaults
        // use both parameters, direction first and column second. For a file's versions that gives
        // -1 and 1: descending by backup time, the newest on top.
        EXPECT_EQ(callback->MessageSFVCB(SFVM_DEFVIEWMODE, 0, reinterpret_cast<LPARAM>(&mode)),
                  c.result);
        EXPECT_EQ(callback->MessageSFVCB(SFVM_GETSORTDEFAULTS, reinterpret_cast<WPARAM>(&direction),
                                         reinterpret_cast<LPARAM>(&column)),
                  c.result);
        // Both addresses may be null; the result is then the same, so a caller can ask whether
        // there are defaults without taking them.
        EXPECT_EQ(callback->MessageSFVCB(SFVM_GETSORTDEFAULTS, 0, 0), c.result) << "no out values";
        // A message the callback doesn't handle must give E_NOTIMPL, which leaves the view to its
        // own behaviour.
        EXPECT_EQ(callback->MessageSFVCB(1, 0, 0), E_NOTIMPL);
        EXPECT_EQ(std::tie(mode, direction, column), std::tie(c.mode, c.direction, c.column));
        callback->Release();
    }
}

}  // namespace
}  // namespace Shell
