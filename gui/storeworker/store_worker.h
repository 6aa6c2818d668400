// A thread that runs a page's store reads (the manifest copy, state.dat) in the order they were
// posted, so that the GUI thread never waits on a database. A job hands what it found to the
// page with the page's CallAfter; the page stops the worker before it goes, so no job outlives
// it and nothing reaches a page that is gone (pending calls die with their handler).
//
// Threads: Post from any thread; Stop (and the destructor) from the owner's thread: the running
// job ends, queued ones are dropped, and the thread is joined.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include <wx/event.h>

#include "platform/types.h"

namespace brelloc::gui {

class StoreWorker {
public:
    StoreWorker();
    ~StoreWorker();
    StoreWorker(const StoreWorker&) = delete;
    StoreWorker& operator=(const StoreWorker&) = delete;

    void Post(std::function<void()> job);
    void Stop();
    // True once Stop began: long jobs end early.
    bool Stopping() const;

private:
    class Thread;
    bool Next(std::function<void()>& job);

    mutable std::mutex m_lock;
    std::deque<std::function<void()>> m_jobs;
    bool m_stopping = false;
    platform::HANDLE m_queued = nullptr;
    std::unique_ptr<Thread> m_thread;
};

// One round trip of a page: `read` runs on the worker with the page's store (`store`, made
// there on first use and only ever touched there), then what it returns runs on `page`'s GUI
// thread. `pending` counts the rounds on their way (the GUI thread's).
template <class Store>
void PostRound(StoreWorker& worker, wxEvtHandler& page, std::unique_ptr<Store>& store, int& pending,
               std::function<std::function<void()>(Store&)> read) {
    ++pending;
    worker.Post([&page, &store, &pending, read = std::move(read)] {
        if (!store) {
            store = std::make_unique<Store>();
        }
        std::function<void()> show = read(*store);
        page.CallAfter([&pending, show = std::move(show)] {
            --pending;
            if (show) {
                show();
            }
        });
    });
}

}  // namespace brelloc::gui
