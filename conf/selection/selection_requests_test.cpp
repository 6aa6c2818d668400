#include "conf/selection/selection_requests.h"

#include <gtest/gtest.h>
#include <wx/init.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>

#include "service/selection/selection_test_support.h"
#include "testing/support/testing.h"

namespace {

namespace fs = std::filesystem;
using namespace brelloc::conf;
using testing_support::TempDir;

// Stands in for the windows: keeps what the worker hands over and wakes the test; the test
// thread plays the GUI thread and takes the events off the queue itself.
class Sink : public wxEvtHandler {
public:
    Sink() {
        Bind(wxEVT_SELECTION_RESULT,
             [this](SelectionResultEvent& event) { results.push_back(event.Result()); });
    }
    void QueueEvent(wxEvent* event) override {
        wxEvtHandler::QueueEvent(event);
        std::lock_guard<std::mutex> lock(m_lock);
        ++m_queued;
        m_changed.notify_all();
    }
    // Waits for the `count`th result in all and handles what is queued; false after a minute.
    bool WaitFor(std::size_t count) {
        {
            std::unique_lock<std::mutex> lock(m_lock);
            if (!m_changed.wait_for(lock, std::chrono::minutes(1),
                                    [&] { return m_queued >= count; })) {
                return false;
            }
        }
        for (std::size_t i = 0; i < count && results.size() < count; ++i) {
            ProcessPendingEvents();
        }
        return results.size() >= count;
    }
    std::vector<SelectionResult> results;

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::size_t m_queued = 0;
};

class SelectionRequestsTest : public SelectionTest {
protected:
    void SetUp() override {
        SelectionTest::SetUp();
        root = tree.path() / "root";
        WriteFile(root / "a" / "one.txt", 100);
        WriteFile(root / "a" / "two.log", 2000);
        WriteFile(root / "b" / "three.txt", 30000);
        ASSERT_TRUE(model.Open(cache.path() / "scancache.dat"));
        BackupFilesystem paths(1);
        paths.SetFlags(W(root), kSelMarked | kSelRecursive);
        ASSERT_TRUE(model.PutSet(BackupSet("{text}", "Text", {},
                                           {BackupSetRule::Extension({"txt"}, 0, true)}, paths,
                                           BackupFilesystem(1), BackupFilesystem(1), true, false,
                                           false, false, false, false, -1)));
        InstallSelectionRequests(worker, model, sink);
        worker.Start();
    }
    void TearDown() override {
        worker.Stop();
        SelectionTest::TearDown();
    }

    wxInitializer toolkit;
    TempDir tree;
    TempDir cache;
    fs::path root;
    FileSelectionModel model;
    BackgroundWorker worker;
    Sink sink;
};

TEST_F(SelectionRequestsTest, ResultsReachTheGuiThreadAsNewRowsInTheOrderAsked) {
    worker.Schedule(ScanRequest(W(root), true));
    worker.Schedule(FileListRequest(W(root / "a")));
    // Two quick clicks on one set: each carries its own state, so the second undoes the first.
    worker.Schedule(SetCheckedRequest("{text}", true));
    worker.Schedule(SetCheckedRequest("{text}", false));
    worker.Schedule(SetCheckedRequest("{text}", true));
    worker.Schedule(FolderCheckedRequest(W(root / "a"), true));
    worker.Schedule(SetCountRequest());
    // Each change also hands over the list shown, read again in its order: the boxes follow.
    ASSERT_TRUE(sink.WaitFor(7 + 4));
    std::vector<SelectionResult> r;
    std::vector<SelectionResult> relisted;
    for (const SelectionResult& result : sink.results) {
        (result.keepOrder ? relisted : r).push_back(result);
    }
    ASSERT_EQ(4u, relisted.size());
    const auto selected = [](const SelectionResult& list) {
        std::vector<int> flags;
        for (const ScanFileRow& row : *list.files) {
            flags.push_back(row.selected);
        }
        return flags;
    };
    EXPECT_EQ(W(root / "a"), relisted[0].folder);
    EXPECT_EQ((std::vector<int>{1, 0}), selected(relisted[0])) << "one.txt by the set";
    EXPECT_EQ((std::vector<int>{0, 0}), selected(relisted[1]));
    EXPECT_EQ((std::vector<int>{1, 1}), selected(relisted[3])) << "the folder checked";
    ASSERT_TRUE(r[5].folderStates);
    EXPECT_EQ(BoxState::Checked, r[5].folderStates->at(W(root / "a")));
    EXPECT_EQ(BoxState::Partly, r[5].folderStates->at(W(root)));
    EXPECT_EQ(RequestKind::ScanFolders, r[0].kind);
    EXPECT_EQ(3, r[0].scan.files);
    ASSERT_TRUE(r[1].files);
    ASSERT_EQ(2u, r[1].files->size());
    EXPECT_FALSE(r[1].firstPage) << "a list of one page comes whole";
    EXPECT_EQ("one.txt", (*r[1].files)[0].name);
    EXPECT_EQ("two.log", (*r[1].files)[1].name);
    EXPECT_EQ((SelectionTotals{2, 30100}), r[2].totals);
    EXPECT_EQ((SelectionTotals{0, 0}), r[3].totals);
    EXPECT_EQ((SelectionTotals{2, 30100}), r[4].totals);
    ASSERT_EQ(1u, r[4].sets.size());
    EXPECT_EQ("{text}", r[4].sets[0].first);
    EXPECT_EQ((SelectionTotals{2, 30100}), r[4].sets[0].second.selected);
    EXPECT_EQ((SelectionTotals{3, 32100}), r[5].totals) << "the folder adds its log file";
    EXPECT_EQ(RequestKind::UpdateSetCount, r[6].kind);
    ASSERT_EQ(1u, r[6].sets.size());
    EXPECT_EQ(0, worker.progressIndex.load());

    // An unknown set is reported, and changes nothing.
    worker.Schedule(SetCheckedRequest("{unknown}", false));
    ASSERT_TRUE(sink.WaitFor(7 + 4 + 2));
    EXPECT_FALSE(sink.results.back().ok);
    EXPECT_EQ((SelectionTotals{3, 32100}), sink.results.back().totals);
}

// A folder of more than a page: its first page comes at once, then the whole list; listed again,
// the cached page shows while the folder is scanned again, and only once.
// What the status bar shows beside "Scanning": the files each scan found, from 0 at its start.
TEST_F(SelectionRequestsTest, ScansCountTheFilesTheyFindIntoTheScanCounter) {
    const struct {
        const char* what;
        BackgroundRequest request;
        std::int64_t found;
    } cases[] = {
        {"a tree", ScanRequest(W(root), true), 3},
        {"the tree again: what was listed is not read again", ScanRequest(W(root), true), 0},
        {"the default exclusions rebuilt: every cached file", GraylistRequest(), 3},
        {"a folder listed again", ScanRequest(W(root / "a"), false), 2},
    };
    std::size_t results = 0;
    for (const auto& c : cases) {
        worker.scanCounter = -1;
        worker.Schedule(c.request);
        // A folder listed before shows its cached page first: the scan's own result ends it.
        do {
            ASSERT_TRUE(sink.WaitFor(++results)) << c.what;
        } while (sink.results.back().firstPage);
        EXPECT_EQ(c.found, worker.scanCounter.load()) << c.what;
    }
}

TEST_F(SelectionRequestsTest, ABigFolderComesAsItsFirstPageThenWhole) {
    const fs::path big = root / "big";
    const std::size_t count = kFileListPage * 2 + 50;
    for (std::size_t i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "f%04zu.dat", count - i);
        WriteFile(big / name, i);
    }
    worker.Schedule(ScanRequest(W(big), false));
    ASSERT_TRUE(sink.WaitFor(2));
    auto& r = sink.results;
    EXPECT_EQ(RequestKind::RefreshFileList, r[0].kind);
    EXPECT_TRUE(r[0].firstPage);
    ASSERT_TRUE(r[0].files);
    ASSERT_EQ(kFileListPage, r[0].files->size());
    EXPECT_EQ("f0001.dat", r[0].files->front().name) << "in name order";
    EXPECT_EQ(RequestKind::ScanFolders, r[1].kind);
    EXPECT_FALSE(r[1].firstPage);
    ASSERT_TRUE(r[1].files);
    ASSERT_EQ(count, r[1].files->size());
    EXPECT_EQ(W(big), r[1].folder);

    worker.Schedule(ScanRequest(W(big), false));
    worker.Schedule(FileListRequest(W(big)));
    ASSERT_TRUE(sink.WaitFor(6));
    EXPECT_TRUE(r[2].firstPage) << "the cached page, before the scan";
    EXPECT_EQ(RequestKind::ScanFolders, r[3].kind);
    ASSERT_EQ(count, r[3].files->size());
    EXPECT_TRUE(r[4].firstPage);
    EXPECT_EQ(RequestKind::RefreshFileList, r[5].kind);
    EXPECT_FALSE(r[5].firstPage);
    ASSERT_EQ(count, r[5].files->size());

    // A folder never scanned has no list.
    worker.Schedule(FileListRequest(W(root / "nowhere")));
    ASSERT_TRUE(sink.WaitFor(7));
    EXPECT_FALSE(r[6].files);
}

// Sorts reorder the list last handed over, as the header clicked asks, and nothing else.
TEST_F(SelectionRequestsTest, ASortReordersTheListShown) {
    WriteFile(root / "a" / "big.bin", 5000);
    worker.Schedule(FileListRequest(W(root / "a")));
    worker.Schedule(ScanRequest(W(root / "a"), false));
    ASSERT_TRUE(sink.WaitFor(2));
    // One at a time: a newer sort replaces a queued one.
    worker.Schedule(SortRequest(W(root / "a"), 2, true));
    ASSERT_TRUE(sink.WaitFor(3));
    worker.Schedule(SortRequest(W(root / "b"), 2, true));
    ASSERT_TRUE(sink.WaitFor(4));
    const auto& r = sink.results;
    EXPECT_FALSE(r[0].files) << "not scanned yet";
    EXPECT_EQ(RequestKind::SortFileList, r[2].kind);
    ASSERT_TRUE(r[2].files);
    std::vector<std::int64_t> sizes;
    for (const ScanFileRow& row : *r[2].files) {
        sizes.push_back(row.size);
    }
    EXPECT_EQ((std::vector<std::int64_t>{5000, 2000, 100}), sizes);
    EXPECT_EQ("big.bin", (*r[1].files)[0].name) << "the list handed over before stays as it was";
    EXPECT_FALSE(r[3].ok) << "a folder not shown is not sorted";
    EXPECT_FALSE(r[3].files);
}

// A set's files come as a list of their own, each with its folder; a change of the selection
// hands the set's list over again beside the folder's, and a sort reorders the one it names.
TEST_F(SelectionRequestsTest, ASetsFilesAreAListOfTheirOwnWithTheirFolders) {
    worker.Schedule(ScanRequest(W(root), true));
    worker.Schedule(SetFileListRequest("{text}"));
    worker.Schedule(FileListRequest(W(root / "a")));
    worker.Schedule(SetCheckedRequest("{text}", true));
    worker.Schedule(SortRequest("{text}", 2, true));
    ASSERT_TRUE(sink.WaitFor(7));
    // Asked at once, a set's list would have replaced the one queued before.
    worker.Schedule(SetFileListRequest("{unknown}"));
    ASSERT_TRUE(sink.WaitFor(8));
    const auto& r = sink.results;
    const auto names = [](const SelectionResult& list) {
        std::vector<std::string> out;
        for (const ScanFileRow& row : *list.files) {
            out.push_back(row.name.utf8_string() + ":" + std::to_string(row.selected) + ":" +
                          list.folderPaths->at(row.parentId).utf8_string());
        }
        return out;
    };
    const std::string a = W(root / "a").utf8_string() + "/";
    const std::string b = W(root / "b").utf8_string() + "/";
    ASSERT_TRUE(r[1].setFiles);
    EXPECT_EQ("{text}", r[1].folder);
    ASSERT_TRUE(r[1].files && r[1].folderPaths);
    std::vector<std::string> listed = names(r[1]);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ((std::vector<std::string>{"one.txt:0:" + a, "three.txt:0:" + b}), listed);
    EXPECT_FALSE(r[2].setFiles);
    // The check: the set's list and the folder's, each read again, then the check's result.
    ASSERT_TRUE(r[3].setFiles && r[3].keepOrder);
    listed = names(r[3]);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ((std::vector<std::string>{"one.txt:1:" + a, "three.txt:1:" + b}), listed);
    EXPECT_EQ(W(root / "a"), r[4].folder);
    EXPECT_FALSE(r[4].setFiles);
    EXPECT_EQ(RequestKind::UpdateFilesSelectedBySets, r[5].kind);
    EXPECT_EQ(RequestKind::SortFileList, r[6].kind);
    ASSERT_TRUE(r[6].setFiles && r[6].files && r[6].folderPaths);
    EXPECT_EQ((std::vector<std::string>{"three.txt:1:" + b, "one.txt:1:" + a}), names(r[6]));
    ASSERT_TRUE(r[7].setFiles && r[7].files);
    EXPECT_TRUE(r[7].files->empty()) << "an unknown set has no files";
}

TEST(SortFileRows, EachCodeOrdersByItsColumn) {
    const auto row = [](const char* name, const char* extension, std::int64_t size,
                        std::int64_t mtime) {
        ScanFileRow file;
        file.name = name;
        file.extension = extension;
        file.size = size;
        file.mtime = mtime;
        return file;
    };
    const std::vector<ScanFileRow> rows = {row("b.txt", "txt", 30, 2), row("a.jpg", "jpg", 10, 3),
                                           row("c.doc", "doc", 20, 1)};
    const struct {
        int code;
        std::vector<const char*> names;
    } cases[] = {
        {0, {"a.jpg", "b.txt", "c.doc"}},  {1, {"c.doc", "b.txt", "a.jpg"}},
        {4, {"a.jpg", "c.doc", "b.txt"}},  {5, {"b.txt", "c.doc", "a.jpg"}},
        {6, {"b.txt", "a.jpg", "c.doc"}},  {7, {"c.doc", "a.jpg", "b.txt"}},
        {8, {"c.doc", "b.txt", "a.jpg"}},  {9, {"a.jpg", "b.txt", "c.doc"}},
        {12, {"b.txt", "a.jpg", "c.doc"}}, {-1, {"b.txt", "a.jpg", "c.doc"}},
    };
    for (const auto& c : cases) {
        std::vector<ScanFileRow> sorted = rows;
        SortFileRows(sorted, c.code);
        std::vector<wxString> names;
        for (const ScanFileRow& file : sorted) {
            names.push_back(file.name);
        }
        EXPECT_EQ(std::vector<wxString>(c.names.begin(), c.names.end()), names)
            << "code " << c.code;
    }
}

}  // namespace
