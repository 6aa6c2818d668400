/*
 * Parks fibers in lists guarded by briefly held std::mutex locks and resumes each through the
 * scheduler stored beside it. The releasing side writes the next owner before the wake-up, so a
 * resumed fiber returns without checking or retrying. A broadcast feeds its waiters into the list
 * that unlocking drains.
 */
#include "veltan/fibersynchronization.h"

#include "veltan/scheduler.h"

namespace Veltan {

FiberMutex::ScopedLock::ScopedLock(FiberMutex& mutex) : m_mutex(&mutex), m_locked(false) {
    m_mutex->lock();
    m_locked = true;
}

FiberMutex::ScopedLock::~ScopedLock() {
    unlock();
}

void FiberMutex::ScopedLock::lock() {
    if (!m_locked) {
        m_mutex->lock();
        m_locked = true;
    }
}

void FiberMutex::ScopedLock::unlock() {
    if (m_locked) {
        m_mutex->unlock();
        m_locked = false;
    }
}

void FiberMutex::lock() {
    {
        std::lock_guard lock(m_mutex);
        if (!m_owner) {
            m_owner = Fiber::currentFiber();
            return;
        }
        // Once listed, this fiber may be scheduled by another thread before it reaches the yield
        // below. The block ends first because a std::mutex must be released by the thread that
        // locked it, and the fiber may resume on another.
        m_waiters.emplace_back(Scheduler::currentScheduler(), Fiber::currentFiber());
    }
    // The unlocker makes this fiber the owner before it schedules it.
    Scheduler::yieldTo();
}

void FiberMutex::unlock() {
    std::lock_guard lock(m_mutex);
    unlockNoLock();
}

void FiberMutex::unlockNoLock() {
    m_owner.reset();
    if (!m_waiters.empty()) {
        Waiter next = std::move(m_waiters.front());
        m_waiters.pop_front();
        m_owner = next.second;
        next.first->schedule(std::move(next.second));
    }
}

void FiberCondition::wait() {
    {
        std::lock_guard lock(m_mutex);
        std::lock_guard mutexLock(m_fiberMutex.m_mutex);
        // Listed before the mutex is released, so a broadcaster that locks the mutex afterwards
        // cannot miss this fiber.
        m_waiters.emplace_back(Scheduler::currentScheduler(), Fiber::currentFiber());
        m_fiberMutex.unlockNoLock();
    }
    // The broadcaster, or an unlocker after it, makes this fiber the owner again.
    Scheduler::yieldTo();
}

void FiberCondition::broadcast() {
    std::lock_guard lock(m_mutex);
    if (m_waiters.empty()) {
        return;
    }
    std::lock_guard mutexLock(m_fiberMutex.m_mutex);
    for (FiberMutex::Waiter& waiter : m_waiters) {
        if (m_fiberMutex.m_owner) {
            m_fiberMutex.m_waiters.push_back(std::move(waiter));
        } else {
            m_fiberMutex.m_owner = waiter.second;
            waiter.first->schedule(std::move(waiter.second));
        }
    }
    m_waiters.clear();
}

}  // namespace Veltan
