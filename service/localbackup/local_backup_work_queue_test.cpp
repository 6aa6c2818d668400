#include "service/localbackup/local_backup_work_queue.h"

#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "testing/support/testing.h"

namespace fs = std::filesystem;

namespace {

class LocalBackupWorkQueueTest : public ::testing::Test {
protected:
    void SetUp() override { queue.SetDiskPath(wxString::FromUTF8(file.string())); }

    testing_support::TempDir dir;
    fs::path file = dir / "local_backup.dat";
    LocalBackupWorkQueue queue;
};

TEST_F(LocalBackupWorkQueueTest, ItemsAreTakenSkippedForTheRunAndRemoved) {
    testing_support::writeWhole(dir / "f", "12345");
    const wxString f = wxString::FromUTF8((dir / "f").string());
    ASSERT_EQ(queue.AddToQueue(true, f, 99), 0);
    // The same path again replaces its row.
    ASSERT_EQ(queue.AddToQueue(false, f), 0);
    ASSERT_EQ(queue.AddToQueue(true, "/gone", 7), 0);
    EXPECT_EQ(queue.PendingCount(), 2u);
    EXPECT_EQ(queue.GetDeletedFilesSize(), 7u);

    EXPECT_FALSE(queue.IsDone());  // not complete, whatever is queued
    std::unique_ptr<LocalBackupFileInfo> first = queue.GetNext();
    ASSERT_TRUE(first);
    const wxString firstPath = first->path;
    if (firstPath == f) {
        EXPECT_FALSE(first->isDelete);
        EXPECT_EQ(first->fileSize, 5);
    }
    queue.Skip(first);
    EXPECT_FALSE(first);
    std::unique_ptr<LocalBackupFileInfo> second = queue.GetNext();
    ASSERT_TRUE(second);
    EXPECT_NE(second->path, firstPath);
    queue.Remove(second);
    EXPECT_FALSE(queue.GetNext());  // the skipped one waits for the next run
    queue.SetComplete(true);
    EXPECT_TRUE(queue.IsDone());
    queue.ClearSkips();
    EXPECT_FALSE(queue.IsDone());
    std::unique_ptr<LocalBackupFileInfo> again = queue.GetNext();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->path, firstPath);
}

// Skipping an item whose row went meanwhile changes nothing else: the queue keeps its other
// work and keeps working.
TEST_F(LocalBackupWorkQueueTest, SkippingAVanishedRowKeepsTheQueue) {
    ASSERT_EQ(queue.AddToQueue(false, "/a", 1), 0);
    ASSERT_EQ(queue.AddToQueue(false, "/b", 2), 0);
    std::unique_ptr<LocalBackupFileInfo> taken = queue.GetNext();
    ASSERT_TRUE(taken);
    const wxString path = taken->path;
    std::unique_ptr<LocalBackupFileInfo> copy = std::make_unique<LocalBackupFileInfo>(*taken);
    queue.Remove(copy);
    queue.Skip(taken);
    EXPECT_FALSE(queue.IsBroken());
    EXPECT_EQ(queue.PendingCount(), 1u);
    ASSERT_EQ(queue.AddToQueue(false, "/c", 3), 0);
    EXPECT_EQ(queue.PendingCount(), 2u);
    std::unique_ptr<LocalBackupFileInfo> next = queue.GetNext();
    ASSERT_TRUE(next);
    EXPECT_NE(next->path, path);
}

// The rows of a batch still at work are left out of the next, and leave the queue by their
// rows: a path queued again meanwhile stays queued for its next copy.
TEST_F(LocalBackupWorkQueueTest, ABatchAtWorkIsLeftOutAndLeavesByItsRows) {
    for (const char* path : {"/a", "/b", "/c"})
        ASSERT_EQ(queue.AddToQueue(false, path, 1), 0);
    const auto rowsAndPaths = [](const std::vector<std::unique_ptr<LocalBackupFileInfo>>& batch,
                                 std::set<std::int64_t>* rows) {
        std::set<std::string> paths;
        for (const auto& item : batch) {
            EXPECT_NE(item->row, 0) << item->path;
            rows->insert(item->row);
            paths.insert(item->path.utf8_string());
        }
        return paths;
    };
    auto first = queue.GetNextBatch(2);
    std::set<std::int64_t> firstRows;
    const std::set<std::string> firstPaths = rowsAndPaths(first, &firstRows);
    ASSERT_EQ(firstPaths.size(), 2u);
    std::set<std::int64_t> secondRows;
    const std::set<std::string> secondPaths =
        rowsAndPaths(queue.GetNextBatch(2, firstRows), &secondRows);
    ASSERT_EQ(secondPaths.size(), 1u);
    EXPECT_EQ(firstPaths.count(*secondPaths.begin()), 0u);

    const std::string again = *firstPaths.begin();
    ASSERT_EQ(queue.AddToQueue(false, wxString::FromUTF8(again), 2), 0);
    queue.RemoveBatch(first);
    EXPECT_EQ(queue.PendingCount(), 2u);
    std::set<std::int64_t> thirdRows;
    EXPECT_EQ(rowsAndPaths(queue.GetNextBatch(10, secondRows), &thirdRows),
              std::set<std::string>{again});
}

// A damaged file is set aside and made again, and so is a deleted one: the work queued after
// either is kept.
TEST_F(LocalBackupWorkQueueTest, ADamagedOrMissingFileIsMadeAgain) {
    ASSERT_EQ(queue.AddToQueue(false, "/a", 1), 0);
    fs::remove(file);
    ASSERT_EQ(queue.AddToQueue(false, "/b", 1), 0);
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(queue.PendingCount(), 1u);

    LocalBackupWorkQueue reopened;
    testing_support::writeWhole(file, std::string(4096, 'x'));
    for (const char* suffix : {"-wal", "-shm"})
        fs::remove(dir / ("local_backup.dat" + std::string(suffix)));
    reopened.SetDiskPath(wxString::FromUTF8(file.string()));
    ASSERT_EQ(reopened.AddToQueue(false, "/c", 1), 0);
    EXPECT_EQ(reopened.PendingCount(), 1u);
    EXPECT_FALSE(reopened.IsBroken());
}

// A job's controller and a tool's (a restore, the command line) hold the file open together.
TEST_F(LocalBackupWorkQueueTest, TwoQueuesOnOneFileBothWork) {
    ASSERT_EQ(queue.AddToQueue(false, "/a", 1), 0);
    LocalBackupWorkQueue other;
    other.SetDiskPath(wxString::FromUTF8(file.string()));
    ASSERT_EQ(other.AddToQueue(false, "/b", 1), 0);
    ASSERT_EQ(queue.AddToQueue(true, "/c", 2), 0);
    EXPECT_EQ(other.PendingCount(), 3u);
    EXPECT_EQ(other.RemoveWhere([](const LocalBackupFileInfo& item) { return item.isDelete; }), 0);
    EXPECT_EQ(queue.PendingCount(), 2u);
    EXPECT_FALSE(queue.IsBroken());
    EXPECT_FALSE(other.IsBroken());
}

}  // namespace
