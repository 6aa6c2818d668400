/*
 * Checks the queue's supersede and interrupt rules on one thread, then the worker with a real
 * thread behind it. The queue tests schedule requests and compare what Next hands out, written as
 * kind and value. The worker test uses a Journal both to record what ran and to hold a handler at
 * a known point, so its outcome does not depend on thread timing.
 */
#include "conf/worker/request_queue.h"

#include <gtest/gtest.h>
#include <wx/init.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "conf/worker/background_worker.h"

namespace brelloc::conf {
namespace {

BackgroundRequest Make(RequestKind kind, std::int32_t value = 0, const char* path = "") {
    BackgroundRequest request;
    request.kind = kind;
    request.valueLow = value;
    request.path = path;
    return request;
}

// Serves the queue to its end as a worker would, with Finished after each request. A file list of
// value 3 comes out as "101:3".
std::vector<std::string> Drain(RequestQueue& queue) {
    std::vector<std::string> out;
    while (auto request = queue.Next()) {
        out.push_back(std::to_string(static_cast<int>(request->kind)) + ":" +
                      std::to_string(request->valueLow));
        queue.Finished();
    }
    return out;
}

TEST(RequestQueue, SupersedesOnlyWhatTheNewRequestMakesPointless) {
    using K = RequestKind;
    // `served` lists what is left after all of `queued` was scheduled with nothing running. Make
    // leaves the path empty here, so the sort and the list in the sort cases share a path.
    struct Case {
        const char* what;
        std::vector<BackgroundRequest> queued;
        std::vector<std::string> served;
    } cases[] = {
        {"three file lists: the last runs",
         {Make(K::RefreshFileList, 0), Make(K::RefreshFileList, 2), Make(K::RefreshFileList, 3)},
         {"101:3"}},
        {"a set's file list and a folder's do not drop each other",
         {Make(K::RefreshFileList, kSetFileList), Make(K::RefreshFileList, 0),
          Make(K::RefreshFileList, kSetFileList)},
         {"101:0", "101:1"}},
        {"a cache scan is never dropped by a later scan",
         {Make(K::ScanFolders, 3), Make(K::ScanFolders, 4)},
         {"102:3", "102:4"}},
        {"a listing scan is dropped by a later scan",
         {Make(K::ScanFolders, 4), Make(K::ScanFolders, 3)},
         {"102:3"}},
        {"a new list drops a pending sort",
         {Make(K::SortFileList, 5), Make(K::RefreshFileList, 0)},
         {"101:0"}},
        {"a sort does not drop a pending list",
         {Make(K::RefreshFileList, 0), Make(K::SortFileList, 5)},
         {"101:0", "103:5"}},
        {"selection changes always run, in order",
         {Make(K::ToggleTreeNode, 1), Make(K::ToggleTreeNode, 0), Make(K::UpdateSet, 2),
          Make(K::UpdateSet, 3)},
         {"3:1", "3:0", "10:2", "10:3"}},
        {"kinds apart do not touch each other",
         {Make(K::UpdateSetCount, 1), Make(K::RefreshFileList, 2), Make(K::UpdateSetCount, 3)},
         {"101:2", "100:3"}},
    };
    for (const Case& c : cases) {
        RequestQueue queue;
        for (const auto& request : c.queued) {
            queue.Schedule(request);
        }
        EXPECT_EQ(c.served, Drain(queue)) << c.what;
    }
}

TEST(RequestQueue, ANewerRequestInterruptsTheRunningOneOfItsKindOnly) {
    RequestQueue queue;
    queue.Schedule(Make(RequestKind::RefreshFileList));
    // Leaves a folder's list, value 0, marked as running for the checks that follow.
    ASSERT_TRUE(queue.Next());
    queue.Schedule(Make(RequestKind::ScanFolders, 3));
    queue.Schedule(Make(RequestKind::UpdateSetCount));
    EXPECT_FALSE(queue.interrupts().fileList);
    queue.Schedule(Make(RequestKind::RefreshFileList, kSetFileList));
    EXPECT_FALSE(queue.interrupts().fileList) << "a set's list leaves a folder's running";
    // Value 7 is not kSetFileList, so it counts as a folder's list like the running one and raises
    // the flag. The set's list queued before it stays.
    queue.Schedule(Make(RequestKind::RefreshFileList, 7));
    EXPECT_TRUE(queue.interrupts().fileList);
    EXPECT_FALSE(queue.interrupts().scan);
    EXPECT_FALSE(queue.interrupts().countSets);
    queue.Finished();
    // The next list starts without the stop asked of the one before.
    EXPECT_EQ((std::vector<std::string>{"102:3", "100:0", "101:1", "101:7"}), Drain(queue));
    // Next lowered the flag when it handed out 101:1.
    EXPECT_FALSE(queue.interrupts().fileList);
}

TEST(RequestQueue, HoldsAChangeOfTheSelectionUntilItsHandlerEnds) {
    RequestQueue queue;
    EXPECT_FALSE(queue.Holds(ChangesSelection));
    queue.Schedule(Make(RequestKind::ScanFolders, 1));
    EXPECT_FALSE(queue.Holds(ChangesSelection)) << "a scan changes nothing";
    queue.Schedule(Make(RequestKind::ToggleTreeNode, 1, "/home"));
    EXPECT_TRUE(queue.Holds(ChangesSelection)) << "queued";
    ASSERT_TRUE(queue.Next());
    // The first Next took the scan; this one makes the toggle the running request and leaves the
    // queue empty.
    ASSERT_TRUE(queue.Next());
    // A list does not change the selection, so the next check can only be true because of the
    // running toggle.
    queue.Schedule(Make(RequestKind::RefreshFileList));
    EXPECT_TRUE(queue.Holds(ChangesSelection)) << "running";
    queue.Finished();
    EXPECT_FALSE(queue.Holds(ChangesSelection)) << "served";
    for (RequestKind kind : {RequestKind::UpdateFilesSelectedBySets, RequestKind::ToggleTreeNode,
                             RequestKind::UpdateSetAndTreeByFile, RequestKind::RemoveSet,
                             RequestKind::UpdateSet, RequestKind::AddSet}) {
        EXPECT_TRUE(ChangesSelection(kind)) << static_cast<int>(kind);
    }
    for (RequestKind kind :
         {RequestKind::None, RequestKind::InitializeModel, RequestKind::UpdateQuotaMetrics,
          RequestKind::UpdateSetCount, RequestKind::ScanFolders, RequestKind::SortFileList}) {
        EXPECT_FALSE(ChangesSelection(kind)) << static_cast<int>(kind);
    }
}

// Records what the worker ran; waits end in a failure, never a hang (CTest's time-out).
struct Journal {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> ran;
    bool release = false;

    void Add(std::string what) {
        std::lock_guard guard(lock);
        ran.push_back(std::move(what));
        changed.notify_all();
    }
    // `count` is the total since the journal began, not since the last wait. The condition is
    // tested under the lock, so an entry added before the call is not missed.
    void WaitFor(std::size_t count) {
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return ran.size() >= count; });
    }
    // Lowers the gate again, so that the next handler to call WaitReleased blocks. It has to come
    // before that handler's request is scheduled.
    void Hold() {
        std::lock_guard guard(lock);
        release = false;
    }
    void Release() {
        std::lock_guard guard(lock);
        release = true;
        changed.notify_all();
    }
    void WaitReleased() {
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return release; });
    }
};

TEST(BackgroundWorker, ServesInOrderDropsWhatANewerOneSupersedesAndStopsWithWorkQueued) {
    wxInitializer toolkit;  // the worker is a toolkit thread
    Journal journal;
    // Declared after the journal and so destroyed first: its destructor joins the thread while the
    // journal its handlers use still exists.
    BackgroundWorker worker;
    worker.SetHandler(RequestKind::InitializeModel, [&](const BackgroundRequest&, auto&) {
        journal.Add("init");
        journal.WaitReleased();  // holds the worker while the test queues more
    });
    worker.SetHandler(RequestKind::RefreshFileList, [&](const BackgroundRequest& request, auto&) {
        journal.Add("list " + request.path.ToStdString());
    });
    worker.SetHandler(RequestKind::UpdateSet, [&](const BackgroundRequest&, auto&) {
        journal.Add("set");
        // A handler may queue follow-up work: it runs after this one.
        worker.Schedule(Make(RequestKind::RefreshFileList, 0, "after set"));
    });
    worker.Start();
    worker.Schedule(Make(RequestKind::InitializeModel));
    // Once "init" is recorded the worker is held in that handler, so the next four requests are
    // all queued before any is served. Otherwise "a" could run before "b" arrived to replace it.
    journal.WaitFor(1);
    worker.Schedule(Make(RequestKind::RefreshFileList, 0, "a"));
    worker.Schedule(Make(RequestKind::UpdateSet));
    worker.Schedule(Make(RequestKind::RefreshFileList, 0, "b"));
    worker.Schedule(Make(RequestKind::ApplyGraylist));  // no handler: ignored
    journal.Release();
    // "list a" was dropped for "list b", and "list b" for the set's own list.
    journal.WaitFor(3);
    // Read without the lock: no request is left that could add an entry.
    EXPECT_EQ((std::vector<std::string>{"init", "set", "list after set"}), journal.ran);

    // Stop while a handler runs with work queued: the handler ends, the rest is dropped.
    journal.Hold();
    worker.Schedule(Make(RequestKind::InitializeModel));
    // The fourth entry is the second "init", now blocked because the gate is down.
    journal.WaitFor(4);
    worker.Schedule(Make(RequestKind::RefreshFileList, 0, "never"));
    // Stop joins the worker, whose handler waits for the Release below. Called on this thread, it
    // would never return.
    std::thread stopper([&] { worker.Stop(); });
    // The handler may be released only once the stop flag is up; before that, Serve could go on to
    // take the "never" request.
    while (!worker.Stopping()) {
        std::this_thread::yield();
    }
    journal.Release();
    stopper.join();
    // Still four entries, so "never" did not run. The worker has been joined, so no lock is
    // needed.
    EXPECT_EQ(4u, journal.ran.size());
}

}  // namespace
}  // namespace brelloc::conf
