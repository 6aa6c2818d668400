#include "conf/selection/selection_requests.h"

#include <gtest/gtest.h>
#include <wx/init.h>

#include <chrono>
#include <condition_variable>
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
    ASSERT_TRUE(sink.WaitFor(7));
    const auto& r = sink.results;
    EXPECT_EQ(RequestKind::ScanFolders, r[0].kind);
    EXPECT_EQ(3, r[0].scan.files);
    ASSERT_EQ(2u, r[1].files.size());
    EXPECT_EQ("one.txt", r[1].files[0].name);
    EXPECT_EQ("two.log", r[1].files[1].name);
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
    ASSERT_TRUE(sink.WaitFor(8));
    EXPECT_FALSE(r[7].ok);
    EXPECT_EQ((SelectionTotals{3, 32100}), r[7].totals);
}

}  // namespace
