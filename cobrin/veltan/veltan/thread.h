// Thread: one operating-system thread that starts at construction, runs one callable, and can
// be joined. Held by shared pointers by whoever started it (the scheduler's workers, the I/O
// manager's wait threads). Dropping the last pointer without joining only closes the thread's
// handle: the thread runs on, detached.
//
// A Thread object is used by the thread that owns it; `join` must not run twice or
// concurrently. The callable is copied to the new thread; nothing else is shared with it.
//
// An exception that escapes the callable ends the process after its diagnostic text (with
// the backtrace it carries) has been logged at FATAL on the root logger, or written to
// standard error when the root has no sink.
//
// Throws: the constructor when the thread cannot be started (API "CreateThread"; no thread
// runs then), `join` when the wait fails (API "WaitForSingleObject"; the handle stays open).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/types.h"

namespace Veltan {

class Thread {
public:
    using ptr = std::shared_ptr<Thread>;

    // Starts a thread running `callable`. A non-null name is given to the thread as the
    // system's tools show it (cut to what the system keeps).
    Thread(std::function<void()> callable, const char* name);
    ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Waits until the thread has ended, then closes its handle.
    void join();

private:
    platform::DWORD m_id = 0;
    platform::HANDLE m_handle = nullptr;
};

// Threads that each run one piece of work handed off by a caller that must not wait for it
// (a stop asked for on a thread that answers requests). A thread whose work has returned is
// joined when a later one starts, so a long-lived owner keeps none per hand-off; the others
// are joined by joinAll, which the destructor calls too. No lock is held across a join.
//
// start and joinAll may be called from any thread; joinAll never from one of the set's own
// threads (it would wait for itself). An exception from the work ends the process as Thread's
// do; start throws as Thread's constructor does (nothing is started then).
class WorkThreads {
public:
    WorkThreads() = default;
    ~WorkThreads();
    WorkThreads(const WorkThreads&) = delete;
    WorkThreads& operator=(const WorkThreads&) = delete;

    void start(std::function<void()> work, const char* name);
    void joinAll();

private:
    struct Worker {
        std::shared_ptr<std::atomic<bool>> ended;  // set by the thread as its work returns
        std::unique_ptr<Thread> thread;
    };
    std::mutex m_lock;  // guards m_workers
    std::vector<Worker> m_workers;
};

// Names the thread of this process with the given id, as the system's tools and debuggers show
// it. Failure (an ended thread, a null name) changes nothing and is not reported.
void setThreadName(platform::DWORD threadId, const char* name);

}  // namespace Veltan
