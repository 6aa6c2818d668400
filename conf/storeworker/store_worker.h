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

#include "platform/types.h"

namespace brelloc::conf {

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

}  // namespace brelloc::conf
