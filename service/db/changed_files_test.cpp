#include "service/db/changed_files.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <iterator>
#include <optional>

#include "service/db/database.h"
#include "service/db/db_test_support.h"

namespace {

class ChangedFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(DataFilePath("changes.dat").parent_path());
        // The writer's tables, as the filter handler makes them.
        Shell(
            "CREATE TABLE files (id INTEGER, device TEXT, filename TEXT); CREATE TABLE ops "
            "(filename_id INTEGER, timestamp INTEGER, type INTEGER, start INTEGER, end "
            "INTEGER);");
    }
    std::string Shell(const std::string& sql) { return Sqlite3(DataFilePath("changes.dat"), sql); }
    // File `id` with the operations (type, start, end) at times 1, 2, ...
    void Log(int id, const std::vector<std::array<long long, 3>>& ops) {
        std::string sql = "INSERT INTO files VALUES (" + std::to_string(id) + ", 'dev', '/f" +
                          std::to_string(id) + "');";
        long long t = 1;
        for (const auto& op : ops) {
            sql += "INSERT INTO ops VALUES (" + std::to_string(id) + "," + std::to_string(t++) +
                   "," + std::to_string(op[0]) + "," + std::to_string(op[1]) + "," +
                   std::to_string(op[2]) + ");";
        }
        Shell(sql);
    }
    TempDataRoot root;
};

TEST_F(ChangedFilesTest, WhatOperationsAmountTo) {
    const struct {
        std::vector<std::array<long long, 3>> ops;
        int kind;
        long long size;
        std::set<std::int64_t> blocks;
        bool full;
    } cases[] = {
        {{{0, 0, 100}, {0, 8192, 8193}}, FileChange::blocksOnly, -1, {0, 2}, false},
        {{{0, 0, 12288}, {4, 10000, 100}}, FileChange::blocksOnly, 100, {0}, false},
        {{{4, 100, 10000}, {0, 9000, 12000}}, FileChange::blocksOnly, 12000, {0, 1, 2}, false},
        {{{3, 0, 0}, {1, 0, 0}}, FileChange::unknownRanges, -1, {}, true},
        {{{1, 0, 0}}, FileChange::whole, -1, {}, true},
        {{{0, 0, 100}, {2, 0, 0}}, FileChange::gone, -1, {}, false},
        {{{0, 0, 100}, {9, 0, 0}}, FileChange::whole, -1, {}, true},
        {{{6, 0, 0}, {0, 0, 100}}, FileChange::unknownRanges, -1, {}, true},
    };
    int id = 0;
    for (const auto& c : cases)
        Log(++id, c.ops);
    ChangedFilesDatabase db;
    ASSERT_TRUE(db.IsOpen());
    id = 0;
    for (const auto& c : cases) {
        ++id;
        FileChange change;
        db.GetFileChanges({"dev", "/f" + std::to_string(id)}, change, 100);
        EXPECT_EQ(change.kind, c.kind) << id;
        EXPECT_EQ(change.size, c.size) << id;
        EXPECT_EQ(change.blocks, c.blocks) << id;
        EXPECT_EQ(change.NeedsFullUpload(), c.full) << id;
    }
    // Later operations are ignored; an unknown file has nothing recorded.
    FileChange early;
    db.GetFileChanges({"dev", "/f6"}, early, 1);
    EXPECT_EQ(early.kind, FileChange::blocksOnly);
    EXPECT_EQ(early.blocks, std::set<std::int64_t>{0});
    FileChange none;
    db.GetFileChanges({"dev", "/none"}, none, 100);
    EXPECT_TRUE(none.NeedsFullUpload());
    EXPECT_EQ(db.GetLastChangeTime({"dev", "/f1"}), 2);
    EXPECT_EQ(db.GetLastChangeTime({"dev", "/none"}), -1);
    std::vector<ChangedFilesDatabase::DeviceFile> files;
    db.GetChangedFiles(1, files);
    EXPECT_EQ(files.size(), std::size(cases));
    db.GetRenamedDirectories(100, files);
    EXPECT_TRUE(files.empty());
}

// A log that cannot be read is not a log of no change: the reader says it failed, a visit answers
// false, and a file's changes read as a whole change. A log never written is none of that.
TEST_F(ChangedFilesTest, ALogThatCannotBeReadIsNoLogOfNoChange) {
    Log(1, {{0, 0, 100}});
    const struct {
        const char* what;
        std::function<void()> spoil;  // after the reader opened
        bool failed;
    } cases[] = {
        {"readable", [] {}, false},
        {"a table gone", [this] { Shell("DROP TABLE ops;"); }, true},
        {"no database",
         [] {
             std::filesystem::remove(DataFilePath("changes.dat"));
             std::filesystem::create_directories(DataFilePath("changes.dat"));
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const bool opensLater = std::string(c.what) == "no database";
        std::optional<ChangedFilesDatabase> db;
        if (!opensLater)
            db.emplace();
        c.spoil();
        if (opensLater)
            db.emplace();
        std::size_t seen = 0;
        EXPECT_EQ(db->VisitChangedFiles(100, ChangedFilesDatabase::kPageRows,
                                        [&](auto& page) { seen += page.size(); }),
                  !c.failed);
        EXPECT_EQ(db->Failed(), c.failed);
        FileChange change;
        db->GetFileChanges({"dev", "/f1"}, change, 100);
        EXPECT_EQ(change.kind, c.failed ? int{FileChange::whole} : int{FileChange::blocksOnly});
        EXPECT_TRUE(change.NeedsFullUpload() || !c.failed);
        EXPECT_EQ(seen, c.failed ? 0u : 1u);
    }
    std::filesystem::remove_all(DataFilePath("changes.dat"));
    ChangedFilesDatabase never;
    EXPECT_FALSE(never.Failed());
    EXPECT_TRUE(never.VisitChangedFiles(100, 10, [](auto&) {}));
}

// The job keeps a reader open while it clears other files' changes through the writer: a
// lookup that left its statement on a row would hold the read lock the writer's commit needs.
TEST_F(ChangedFilesTest, LookupsLeaveNoLockBehind) {
    Log(1, {{0, 0, 100}});
    Log(2, {{0, 0, 100}});
    ChangedFilesDatabase db;
    ASSERT_TRUE(db.IsOpen());
    FileChange change;
    db.GetFileChanges({"dev", "/f1"}, change, 100);
    EXPECT_EQ(db.GetLastChangeTime({"dev", "/f1"}), 1);
    wxSQLite3Database writer;
    writer.Open(DataFilePath("changes.dat").string());
    writer.SetBusyTimeout(0);
    EXPECT_NO_THROW(writer.ExecuteUpdate("DELETE FROM ops WHERE filename_id=2"));
    writer.Close();
}

// The log holds every change of the watched file systems: a job reads it a page at a time and
// clears the files it does not select between pages, through another connection.
TEST_F(ChangedFilesTest, VisitsChangedFilesInPagesAWriterMayClear) {
    // Files 1..7 changed at time 1, but file 4 only after the time asked for.
    for (int id : {1, 2, 3, 5, 6, 7})
        Log(id, {{0, 0, 1}});
    Shell("INSERT INTO files VALUES (4, 'dev', '/f4'); INSERT INTO ops VALUES (4, 2, 0, 0, 1);");
    const struct {
        std::size_t pageRows;
        std::vector<std::size_t> pages;
    } cases[] = {{3, {3, 3}}, {6, {6}}, {100, {6}}, {1, {1, 1, 1, 1, 1, 1}}};
    for (const auto& c : cases) {
        ChangedFilesDatabase db;
        ASSERT_TRUE(db.IsOpen());
        std::vector<std::size_t> pages;
        std::vector<wxString> seen;
        db.VisitChangedFiles(1, c.pageRows,
                             [&](std::vector<ChangedFilesDatabase::DeviceFile>& page) {
                                 pages.push_back(page.size());
                                 for (const auto& file : page)
                                     seen.push_back(file.second);
                                 // The writer deletes what it was handed at once: no read lock is
                                 // held.
                                 wxSQLite3Database writer;
                                 writer.Open(DataFilePath("changes.dat").string());
                                 writer.SetBusyTimeout(0);
                                 for (const auto& file : page) {
                                     EXPECT_NO_THROW(writer.ExecuteUpdate(
                                         "UPDATE ops SET timestamp=timestamp+0 WHERE filename_id=" +
                                         file.second.Mid(2)));
                                 }
                                 writer.Close();
                             });
        EXPECT_EQ(pages, c.pages) << c.pageRows;
        EXPECT_EQ(seen, (std::vector<wxString>{"/f1", "/f2", "/f3", "/f5", "/f6", "/f7"}))
            << c.pageRows;
    }
    // Rows deleted during the visit do not shift the pages that follow.
    ChangedFilesDatabase db;
    std::vector<wxString> seen;
    db.VisitChangedFiles(1, 2, [&](std::vector<ChangedFilesDatabase::DeviceFile>& page) {
        for (const auto& file : page) {
            seen.push_back(file.second);
            Shell("DELETE FROM ops WHERE filename_id=" + file.second.Mid(2).ToStdString() +
                  "; DELETE FROM files WHERE id=" + file.second.Mid(2).ToStdString());
        }
    });
    EXPECT_EQ(seen, (std::vector<wxString>{"/f1", "/f2", "/f3", "/f5", "/f6", "/f7"}));
    std::vector<ChangedFilesDatabase::DeviceFile> left;
    db.GetChangedFiles(100, left);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].second, "/f4");
}

TEST_F(ChangedFilesTest, MirrorSinceTheLastFullScan) {
    {
        ChangedFilesDatabase db;  // makes the mirror table
    }
    Shell(
        "INSERT INTO opsMirror VALUES ('dev', '/gone', 5, 1), ('dev', '/changed', 6, 0), "
        "('dev', '/later', 50, 0)");
    ChangedFilesDatabase db;
    std::vector<ChangedFilesDatabase::DeviceFile> removed, changed;
    ASSERT_TRUE(db.GetChangesSinceFullScan(10, removed, changed));
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].second, "/gone");
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].second, "/changed");
    EXPECT_EQ(Shell("SELECT filename FROM opsMirror"), "/later\n");
    db.ClearMirror();
    EXPECT_EQ(Shell("SELECT count(*) FROM opsMirror"), "0\n");
}

TEST(ChangedFilesWithoutLog, AnswersNothing) {
    TempDataRoot root;
    ChangedFilesDatabase db;
    EXPECT_FALSE(db.IsOpen());
    FileChange change;
    db.GetFileChanges({"dev", "/f"}, change, 100);
    EXPECT_TRUE(change.NeedsFullUpload());
    EXPECT_EQ(db.GetLastChangeTime({"dev", "/f"}), -1);
}

}  // namespace
