/*
 * Runs DeleteDirectoryTree on real folders in a temporary directory and checks both what is left
 * on disk and what was reported. deleteAndRecord gathers the callbacks in order for the tests on
 * links and missing folders. The cancellation test runs the deletion on a toolkit thread of its
 * own, because the stop request is looked up through the current wxThread.
 */
#include "service/helpers/directorytree.h"

#include <gtest/gtest.h>
#include <wx/init.h>
#include <wx/thread.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include "testing/support/testing.h"

namespace {

namespace fs = std::filesystem;

void writeFile(const fs::path& path, std::size_t size) {
    // The temporary stream is closed at the end of the statement, so the file has its full size
    // before a test goes on.
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

struct Reported {
    std::string path;
    bool isFile;
    std::int64_t size;
};

std::vector<Reported> deleteAndRecord(const fs::path& root) {
    std::vector<Reported> seen;
    DeleteDirectoryTree(root.string(), [&](const std::string& p, bool isFile, std::int64_t size) {
        seen.push_back({p, isFile, size});
    });
    return seen;
}

// The service runs with the toolkit initialised, which the cancellation test relies on.
class DeleteTree : public ::testing::Test {
protected:
    // Declared before the folder, so the toolkit is up before the rest of the fixture and is shut
    // down after the folder object is destroyed.
    wxInitializer m_toolkit;
    testing_support::TempDir temp;
};

TEST_F(DeleteTree, RemovesTheTreeButNothingBehindItsLinks) {
    // Kept beside the tree and not in it, so a deletion that followed a link would show up as a
    // missing file here.
    const fs::path outside = temp / "outside";
    fs::create_directories(outside / "folder");
    writeFile(outside / "precious.txt", 7);
    writeFile(outside / "folder" / "kept.txt", 3);

    const fs::path root = temp / "tree";
    fs::create_directories(root / "a" / "b");
    writeFile(root / "top.bin", 10);
    writeFile(root / "a" / "b" / "deep.bin", 1000);
    // Three kinds of link are covered: to a file, to a folder, and to a target that does not
    // exist.
    fs::create_symlink(outside / "precious.txt", root / "a" / "file-link");
    fs::create_directory_symlink(outside / "folder", root / "a" / "folder-link");
    fs::create_symlink(temp / "missing", root / "dangling");

    const std::vector<Reported> seen = deleteAndRecord(root);

    // symlink_status looks at the entry itself, so a link left under this name would also count as
    // still existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root)));
    EXPECT_EQ(fs::file_size(outside / "precious.txt"), 7u);
    EXPECT_EQ(fs::file_size(outside / "folder" / "kept.txt"), 3u);

    std::map<std::string, Reported> byPath;
    std::vector<std::string> order;
    for (const Reported& r : seen) {
        byPath[r.path] = r;
        order.push_back(r.path);
    }
    const std::string base = root.string();
    // A link is reported as a file of size 0, even when it points to a folder or to a file with
    // content: "file-link" gives 0, not the 7 bytes of its target.
    const std::map<std::string, std::pair<bool, std::int64_t>> expected = {
        {base, {false, 0}},
        {base + "/top.bin", {true, 10}},
        {base + "/dangling", {true, 0}},
        {base + "/a", {false, 0}},
        {base + "/a/b", {false, 0}},
        {base + "/a/b/deep.bin", {true, 1000}},
        {base + "/a/file-link", {true, 0}},
        {base + "/a/folder-link", {true, 0}},
    };
    // Equal counts together with the lookup of each expected path rule out both extra entries and
    // paths reported twice, which the map alone would hide.
    ASSERT_EQ(seen.size(), expected.size());
    for (const auto& [path, want] : expected) {
        ASSERT_TRUE(byPath.count(path)) << path;
        EXPECT_EQ(byPath[path].isFile, want.first) << path;
        EXPECT_EQ(byPath[path].size, want.second) << path;
    }
    // A folder is reported after its content, the root last.
    EXPECT_EQ(order.back(), base);
    auto position = [&](const std::string& p) {
        return std::find(order.begin(), order.end(), p) - order.begin();
    };
    // With the check on the last entry, these two fix the order along one branch: deep.bin, then
    // b, then a, then the root.
    EXPECT_LT(position(base + "/a/b/deep.bin"), position(base + "/a/b"));
    EXPECT_LT(position(base + "/a/b"), position(base + "/a"));
}

TEST_F(DeleteTree, ALinkGivenAsTheRootIsNotEntered) {
    fs::create_directories(temp / "real");
    writeFile(temp / "real" / "kept.txt", 4);
    fs::create_directory_symlink(temp / "real", temp / "link");

    const std::vector<Reported> seen = deleteAndRecord(temp / "link");

    EXPECT_EQ(fs::file_size(temp / "real" / "kept.txt"), 4u);
    ASSERT_EQ(seen.size(), 1u);
    // A link given as the root is reported as a folder, unlike links found inside the tree.
    EXPECT_FALSE(seen[0].isFile);
}

TEST_F(DeleteTree, MissingFolderIsReportedOnce) {
    // A path that does not exist still produces one callback, so a report does not prove that
    // something was removed.
    const std::vector<Reported> seen = deleteAndRecord(temp / "absent");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, (temp / "absent").string());
}

// A worker thread asked to end stops before the next entry and reports nothing more.
TEST_F(DeleteTree, CancelledWorkerStopsAtOnce) {
    const fs::path root = temp / "tree";
    fs::create_directories(root);
    for (int i = 0; i < 5; ++i)
        writeFile(root / ("f" + std::to_string(i)), 1);

    // Joinable, so the object can live on the stack and the test can wait for it to finish.
    class Worker : public wxThread {
    public:
        Worker(std::string root) : wxThread(wxTHREAD_JOINABLE), m_root(std::move(root)) {}
        // Stands in for a real stop request: false until the first callback, true from then on.
        // The deletion reaches this override through wxThread::This(), so the stop takes effect
        // right after one entry without depending on timing.
        bool TestDestroy() override { return m_calls > 0; }
        int m_calls = 0;

    private:
        ExitCode Entry() override {
            DeleteDirectoryTree(m_root,
                                [this](const std::string&, bool, std::int64_t) { ++m_calls; });
            return nullptr;
        }
        std::string m_root;
    } worker(root.string());
    ASSERT_EQ(worker.Run(), wxTHREAD_NO_ERROR);
    // Waiting first makes it sound to read m_calls, which the worker changes without a lock.
    worker.Wait();

    EXPECT_EQ(worker.m_calls, 1);
    // The root would go last, after its content, so stopping early must leave it in place.
    EXPECT_TRUE(fs::exists(root));
    int left = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(root))
        ++left;
    // Five files less the one removed before the stop; which one goes first is not fixed, so the
    // test counts instead of naming them.
    EXPECT_EQ(left, 4);
}

}  // namespace
