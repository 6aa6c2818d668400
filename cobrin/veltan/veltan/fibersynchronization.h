// Locks for code that runs on fibers: waiting never blocks the thread, which runs other fibers
// meanwhile; a waiting fiber yields to its scheduler and is scheduled again when its turn comes.
//
// FiberMutex             a mutex whose ownership passes first come, first served: unlock
//                        hands it straight to the longest waiter, so a fiber that locks after
//                        an unlock with waiters queues behind them. Not recursive. The owner
//                        and the waiters are held by shared pointers while they own or wait.
// FiberMutex::ScopedLock takes the mutex for a scope; may be released and retaken around a wait
//                        by code it is handed to.
// FiberCondition         fibers wait, holding the condition's mutex, for a broadcast; each
//                        returns from `wait` once it owns the mutex again. There is no way to
//                        wake a single waiter.
//
// Threads: lock and wait from fibers running on a scheduler (Scheduler::currentScheduler not
// null), unlock by the owner; broadcast from any fiber. A waiter is resumed on a thread of the
// scheduler it waited from, any of them. The inner locks are held only for a few list
// operations and the schedule of a woken fiber, never across a switch. Lock order: condition,
// mutex, scheduler. Destroying a mutex or condition with waiters leaves them suspended.
// Nothing here throws but what Scheduler::schedule and Fiber::currentFiber may throw.
#pragma once

#include <list>
#include <mutex>
#include <utility>

#include "veltan/fiber.h"

namespace Veltan {

class Scheduler;

class FiberMutex {
public:
    class ScopedLock {
    public:
        explicit ScopedLock(FiberMutex& mutex);
        ~ScopedLock();
        ScopedLock(const ScopedLock&) = delete;
        ScopedLock& operator=(const ScopedLock&) = delete;

        void lock();
        void unlock();

    private:
        FiberMutex* m_mutex;
        bool m_locked;
    };

    FiberMutex() = default;
    FiberMutex(const FiberMutex&) = delete;
    FiberMutex& operator=(const FiberMutex&) = delete;

    // Takes the mutex; while it is held the calling fiber is suspended until it is handed over.
    void lock();
    // Releases the mutex, handing it to the first waiter, which is scheduled.
    void unlock();

private:
    friend class FiberCondition;
    using Waiter = std::pair<Scheduler*, Fiber::ptr>;

    void unlockNoLock();

    std::mutex m_mutex;
    Fiber::ptr m_owner;
    std::list<Waiter> m_waiters;
};

class FiberCondition {
public:
    // The condition of `mutex`, which must outlive it.
    explicit FiberCondition(FiberMutex& mutex) : m_fiberMutex(mutex) {}
    FiberCondition(const FiberCondition&) = delete;
    FiberCondition& operator=(const FiberCondition&) = delete;

    // The caller holds the mutex: releases it and suspends until a broadcast; returns owning
    // the mutex again.
    void wait();
    // Moves every waiter onto the mutex: with the mutex free the first owns it at once and is
    // scheduled, the others queue on it.
    void broadcast();

private:
    std::mutex m_mutex;
    FiberMutex& m_fiberMutex;
    std::list<FiberMutex::Waiter> m_waiters;
};

}  // namespace Veltan
