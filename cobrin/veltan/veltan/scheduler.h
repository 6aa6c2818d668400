// Scheduler: runs fibers and callables queued on it, on worker threads of its own and,
// optionally, on the thread that created it (the root thread).
//
// A fiber that must wait queues nothing: it gives up the processor with `yieldTo`, and whoever
// later makes it runnable (an I/O completion, a timer, the holder of a lock) `schedule`s it.
// Items may be bound to one thread; that is how a fiber moves to a given thread (`switchTo`) or
// to another scheduler (`SchedulerSwitcher`).
//
// Scheduler  abstract: a subclass says what a thread does when the queue is empty (`idle`, on
//            the thread's idle fiber; it returns when the scheduler is to stop on that thread)
//            and how a sleeping thread is woken (`tickle`). Built stopped; `start` starts the
//            workers, `stop` runs the queued work to the end, ends the loops and joins the
//            workers; the subclass's destructor calls `stop`. With the caller's thread in use,
//            the constructor makes the root fiber that runs the loop on that thread: the
//            thread's own code runs on its main fiber and hands the thread to the loop
//            whenever it waits.
//            Owns its root fiber, the calling fiber's reference, its worker threads and every
//            queued fiber and callable. A suspended fiber that is not queued is owned by
//            whatever will resume it.
//
// Threads: `schedule` may be called from any thread, on a fiber or not; `switchTo`, `yieldTo`
// and `yield` from a fiber running on a thread of a scheduler; `start` and `stop` from the
// thread that owns the scheduler (stop normally on the root thread's main fiber). An item is
// taken by exactly one thread, and a fiber is never switched to while it still runs on another.
// The scheduler's lock is held only for bookkeeping, never across a switch; `tickle` is called
// after it is released.
//
// Throws: `start` when a thread cannot be started and `stop` when a join fails (thread.h); the
// thread-local slots as fiber.h says. An exception that escapes a fiber or callable run by the
// loop is logged at FATAL on the root logger and leaves the loop: on a worker it ends the
// process (thread.h), on the root fiber it is raised in the root thread's code where it waited.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/types.h"
#include "veltan/fiber.h"
#include "veltan/thread.h"

namespace Veltan {

class Scheduler {
public:
    // The thread of an item that any of the scheduler's threads may take.
    static constexpr platform::DWORD kAnyThread = 0xFFFFFFFF;

    // `threads` counts the caller's thread when useCaller is true; batchSize is the most items
    // one thread takes from the queue in one pass (at least 1).
    Scheduler(unsigned int threads = 1, bool useCaller = true, std::size_t batchSize = 1);
    // Does not stop the scheduler (the subclass's destructor has). Clears the calling thread's
    // current scheduler when it is this one.
    virtual ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // The scheduler whose loop runs on the calling thread, or that was built on it with the
    // caller's thread in use; null otherwise.
    static Scheduler* currentScheduler();

    // Worker threads plus 1 when the root thread runs the loop too.
    std::size_t threadCount() const { return m_threadCount + (m_rootFiber ? 1 : 0); }

    void start();
    // Lets every queued item run, ends the loops and joins the workers.
    void stop();

    // Queues a fiber (to be resumed) or a callable (run on a fiber of the loop), for the thread
    // with that id or for any thread. Wakes a thread only when the queue was empty and the
    // caller is not a thread of this scheduler.
    void schedule(Fiber::ptr fiber, platform::DWORD thread = kAnyThread);
    void schedule(std::function<void()> callable, platform::DWORD thread = kAnyThread);
    // Queues a callable for any thread and wakes an idle thread for it, even when called from a
    // thread of this scheduler: for work that the calling fiber shares with other threads
    // while it keeps running.
    void scheduleAndWake(std::function<void()> callable);
    // Queues every callable of the range, in order, for any thread, under one hold of the lock.
    template <class InputIterator>
    void schedule(InputIterator begin, InputIterator end);

    // Continues the calling fiber on this scheduler, on the given thread (or any of its
    // threads); returns on that thread. Returns at once when the fiber already is there.
    void switchTo(platform::DWORD thread = kAnyThread);

    // Gives the calling thread to its scheduling loop; the calling fiber stays suspended until
    // someone schedules it and a thread switches to it.
    static void yieldTo();
    // Queues the calling fiber on the current scheduler, then `yieldTo`.
    static void yield();

    // True once stopping was asked, the queue is empty and no thread is taking items.
    virtual bool stopping();
    virtual bool hasIdleThreads();

protected:
    // Runs on each thread's idle fiber when it has nothing to do; yields (Fiber::yield) after
    // it made work runnable, and returns when the scheduler is to stop on that thread.
    virtual void idle() = 0;
    // Wakes one thread that sits in `idle`. Called from any thread.
    virtual void tickle() = 0;
    // Whether a schedule that made the queue non-empty must wake a thread.
    virtual bool shouldTickle(bool tickleMe);

    // The loop of one thread: the root fiber's function and each worker's.
    void run();

    // Append an item with the lock held; the result says that a tickle is wanted.
    bool scheduleNoLock(Fiber::ptr fiber, platform::DWORD thread = kAnyThread);
    bool scheduleNoLock(std::function<void()> callable, platform::DWORD thread = kAnyThread);

    std::mutex& mutex() { return m_mutex; }

private:
    struct ScheduleItem {
        Fiber::ptr fiber;
        std::function<void()> callable;
        platform::DWORD thread;
    };

    // Switches to the calling thread's scheduling fiber, restarting its loop when it is not
    // inside it; with returnToCallerAtEnd the caller gets control back when the loop ends.
    void yieldTo(bool returnToCallerAtEnd);
    // Runs one batch; on an escaping exception puts the rest back and rethrows.
    void runBatch(std::vector<ScheduleItem>& batch, Fiber::ptr& callableFiber);

    std::mutex m_mutex;
    std::list<ScheduleItem> m_queue;
    platform::DWORD m_rootThread = kAnyThread;
    Fiber::ptr m_rootFiber;
    Fiber::ptr m_callingFiber;
    std::vector<Thread::ptr> m_threads;
    std::size_t m_threadCount = 0;
    std::size_t m_activeThreadCount = 0;
    std::atomic<std::size_t> m_idleThreadCount{0};
    // Set without the lock by `stop`, read under it.
    std::atomic<bool> m_stopping{true};
    std::size_t m_batchSize;
};

template <class InputIterator>
void Scheduler::schedule(InputIterator begin, InputIterator end) {
    bool tickleMe = false;
    {
        std::lock_guard lock(m_mutex);
        for (; begin != end; ++begin) {
            tickleMe = scheduleNoLock(std::function<void()>(*begin), kAnyThread) || tickleMe;
        }
    }
    if (shouldTickle(tickleMe)) {
        tickle();
    }
}

// Runs a block of code on another scheduler's threads: the constructor moves the calling fiber
// to `target` (nowhere when null), the destructor back to the scheduler that was current at
// construction (nowhere when there was none). Used on fibers only; the destructor's switch is
// not expected to throw.
class SchedulerSwitcher {
public:
    explicit SchedulerSwitcher(Scheduler* target = nullptr);
    ~SchedulerSwitcher();
    SchedulerSwitcher(const SchedulerSwitcher&) = delete;
    SchedulerSwitcher& operator=(const SchedulerSwitcher&) = delete;

private:
    Scheduler* m_caller;
};

}  // namespace Veltan
