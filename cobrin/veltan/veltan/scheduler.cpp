/*
 * Each participating thread executes the same loop: a pass takes a batch from the shared queue
 * under the lock, the batch runs with the lock released, and a thread that finds nothing switches
 * to its idle fiber. Two thread-local slots record the scheduler a thread belongs to and the fiber
 * holding its loop; yielding goes through them to give the thread back to that loop. The queue and
 * the count of active threads change together under the lock, so that a stop can tell finished
 * work from work still in progress. Stopping sets a flag, wakes the threads, and joins the workers
 * only from a place where waiting for them cannot block the loop itself.
 */
#include "veltan/scheduler.h"

#include <utility>

#include <boost/exception/diagnostic_information.hpp>

#include "platform/thread.h"
#include "veltan/log.h"

namespace Veltan {

using platform::DWORD;

namespace {

// The thread's scheduler and the fiber that runs its loop there (the root fiber on the root
// thread, the main fiber on a worker). Raw pointers: the scheduler owns what they point to.
struct SchedulerSlots {
    ThreadLocalStorageBase<Scheduler*> scheduler;
    ThreadLocalStorageBase<Fiber*> fiber;
};

// The function-local static is built on first use, so the order of static initialisation across
// files does not matter.
SchedulerSlots& slots() {
    static SchedulerSlots instance;
    return instance;
}

const Logger::ptr& schedulerLog() {
    static const Logger::ptr logger = lookupLogger("veltan:scheduler");
    return logger;
}

// Allocates the slots and looks the logger up before any scheduler exists.
[[maybe_unused]] const struct SchedulerInitialiser {
    SchedulerInitialiser() {
        slots();
        schedulerLog();
    }
} g_schedulerInitialiser;

// Thread ids in log lines are unsigned long, so that "any thread" reads 4294967295.
unsigned long threadForLog(DWORD thread) {
    return thread;
}

}  // namespace

// With the caller's thread in use, it is counted in `threads`: 3 gives two workers plus the root
// thread, while 1 gives no workers, so queued items run only when the root thread yields or stops.
// A batch size of 0 is raised to 1 because a pass compares the batch with this limit before taking
// an item and would otherwise take none.
Scheduler::Scheduler(unsigned int threads, bool useCaller, std::size_t batchSize)
    : m_batchSize(batchSize == 0 ? 1 : batchSize) {
    if (useCaller) {
        slots().scheduler.set(this);
        // The root fiber is only created here; its loop first runs when code on this thread yields
        // to it.
        m_rootFiber = std::make_shared<Fiber>([this] { run(); }, 0);
        slots().fiber.set(m_rootFiber.get());
        m_rootThread = platform::GetCurrentThreadId();
        m_threadCount = threads == 0 ? 0 : threads - 1;
    } else {
        m_threadCount = threads;
    }
}

Scheduler::~Scheduler() {
    // The slot is cleared only if it still names this scheduler, so another one that has become
    // current on the thread stays in place.
    if (currentScheduler() == this) {
        try {
            slots().scheduler.set(nullptr);
        } catch (...) {
            // Storing null into an allocated slot does not fail.
        }
    }
}

Scheduler* Scheduler::currentScheduler() {
    return slots().scheduler.get();
}

void Scheduler::start() {
    const Logger::ptr& log = schedulerLog();
    VELTAN_LOG_VERBOSE(log) << this << " starting " << m_threadCount << " threads";
    std::lock_guard lock(m_mutex);
    // The flag is initially true and is cleared by the first start, so a second start without a
    // stop in between does nothing.
    if (!m_stopping.load()) {
        return;
    }
    m_stopping = false;
    m_threads.resize(m_threadCount);
    // The lock is held until all workers are created; one that runs early waits for it at its
    // first pass over the queue.
    for (Thread::ptr& thread : m_threads) {
        thread = std::make_shared<Thread>([this] { run(); }, nullptr);
    }
}

// Takes the lock itself, so it must not be called with `mutex()` held. The active count matters
// because a running item may still queue more work after the queue has become empty.
bool Scheduler::stopping() {
    std::lock_guard lock(m_mutex);
    return m_stopping.load() && m_queue.empty() && m_activeThreadCount == 0;
}

bool Scheduler::hasIdleThreads() {
    return m_idleThreadCount.load() != 0;
}

// A caller on one of this scheduler's own threads needs no wake: its loop looks at the queue again
// once the caller gives up the thread.
bool Scheduler::shouldTickle(bool tickleMe) {
    return tickleMe && currentScheduler() != this;
}

bool Scheduler::scheduleNoLock(Fiber::ptr fiber, DWORD thread) {
    const Logger::ptr& log = schedulerLog();
    VELTAN_LOG_DEBUG(log) << this << " scheduling " << fiber.get() << " on thread "
                          << threadForLog(thread);
    // Read before the append, so only the item that ends an empty queue asks for a wake. Two items
    // queued in a row onto an empty queue give true, then false.
    const bool tickleMe = m_queue.empty();
    m_queue.push_back(ScheduleItem{std::move(fiber), {}, thread});
    return tickleMe;
}

bool Scheduler::scheduleNoLock(std::function<void()> callable, DWORD thread) {
    const Logger::ptr& log = schedulerLog();
    VELTAN_LOG_DEBUG(log) << this << " scheduling " << static_cast<bool>(callable) << " on thread "
                          << threadForLog(thread);
    const bool tickleMe = m_queue.empty();
    m_queue.push_back(ScheduleItem{nullptr, std::move(callable), thread});
    return tickleMe;
}

void Scheduler::schedule(Fiber::ptr fiber, DWORD thread) {
    bool tickleMe;
    {
        std::lock_guard lock(m_mutex);
        tickleMe = scheduleNoLock(std::move(fiber), thread);
    }
    if (shouldTickle(tickleMe)) {
        tickle();
    }
}

void Scheduler::schedule(std::function<void()> callable, DWORD thread) {
    bool tickleMe;
    {
        std::lock_guard lock(m_mutex);
        tickleMe = scheduleNoLock(std::move(callable), thread);
    }
    if (shouldTickle(tickleMe)) {
        tickle();
    }
}

void Scheduler::scheduleAndWake(std::function<void()> callable) {
    {
        std::lock_guard lock(m_mutex);
        scheduleNoLock(std::move(callable), kAnyThread);
    }
    // Even with no thread idle yet: one about to idle would otherwise miss the item.
    tickle();
}

void Scheduler::switchTo(DWORD thread) {
    if (currentScheduler() == this &&
        (thread == kAnyThread || thread == platform::GetCurrentThreadId())) {
        return;
    }
    const Logger::ptr& log = schedulerLog();
    VELTAN_LOG_DEBUG(log) << this << " switching to thread " << threadForLog(thread);
    // The fiber is queued while it still runs here. Another thread may see it at once, but `run`
    // passes over it until it has been switched away from.
    schedule(Fiber::currentFiber(), thread);
    // Leaves the scheduler of this thread; a thread of this one takes the fiber up.
    Scheduler::yieldTo();
}

void Scheduler::yieldTo() {
    Scheduler* s = currentScheduler();
    const Logger::ptr& log = schedulerLog();
    VELTAN_LOG_DEBUG(log) << s << " yielding to scheduler";
    if (platform::GetCurrentThreadId() == s->m_rootThread) {
        const Fiber::State state = s->m_rootFiber->state();
        // In either of these states the loop has no suspended position to resume. Recording the
        // caller also lets `stop` recognise the fiber that entered the loop.
        if (state == Fiber::CREATED || state == Fiber::FINISHED) {
            // The loop is not running on this thread: enter it from here, and get the thread
            // back when it ends.
            s->m_callingFiber = Fiber::currentFiber();
            s->yieldTo(true);
            return;
        }
    }
    s->yieldTo(false);
}

// The calling fiber goes to the back of the queue, so items queued earlier are considered first,
// and it may resume on a different thread of the scheduler.
void Scheduler::yield() {
    Scheduler* s = currentScheduler();
    s->schedule(Fiber::currentFiber(), kAnyThread);
    yieldTo();
}

void Scheduler::yieldTo(bool returnToCallerAtEnd) {
    Fiber* loop = slots().fiber.get();
    // A suspended loop continues where it switched to the current fiber; in any other state it is
    // reset, so that it starts from the beginning.
    if (loop->state() != Fiber::SUSPENDED) {
        loop->reset();
    }
    loop->yieldTo(returnToCallerAtEnd);
}

void Scheduler::run() {
    const Logger::ptr& log = schedulerLog();
    const DWORD self = platform::GetCurrentThreadId();
    slots().scheduler.set(this);
    // The constructor has already stored the root fiber for the root thread. On a worker, the
    // fiber that entered this function is the one to which waiting fibers must return.
    if (self != m_rootThread) {
        slots().fiber.set(Fiber::currentFiber().get());
    }
    Fiber::ptr idleFiber = std::make_shared<Fiber>([this] { idle(); }, 0);
    VELTAN_LOG_VERBOSE(log) << this << " starting thread with idle fiber " << idleFiber.get();

    Fiber::ptr callableFiber;
    std::vector<ScheduleItem> batch;
    batch.reserve(m_batchSize);
    bool isActive = false;
    for (;;) {
        batch.clear();
        bool tickleMe = false;
        bool dontIdle = false;
        {
            std::lock_guard lock(m_mutex);
            for (auto it = m_queue.begin(); it != m_queue.end();) {
                // A full batch ends the scan only when looking further is pointless: a wake is
                // already due, or every thread is active. Otherwise the scan goes on to see
                // whether another item could be run elsewhere. With batch size 1, two threads and
                // two free items, the first thread takes one, reaches the second with a full
                // batch, and wakes the other thread for it.
                if ((tickleMe || m_activeThreadCount == threadCount()) &&
                    batch.size() == m_batchSize) {
                    break;
                }
                if (it->thread != kAnyThread && it->thread != self) {
                    VELTAN_LOG_DEBUG(log) << this << " skipping item scheduled for thread "
                                          << threadForLog(it->thread);
                    // A tickle cannot choose which thread wakes, so this thread does not go to
                    // sleep either: it repeats the pass, and the tickle, until the bound item has
                    // been taken.
                    tickleMe = true;
                    dontIdle = true;
                    ++it;
                    continue;
                }
                // Still switching away on another thread: taken in a later pass.
                if (it->fiber && it->fiber->state() == Fiber::RUNNING) {
                    VELTAN_LOG_DEBUG(log)
                        << this << " skipping executing fiber " << it->fiber.get();
                    // No tickle is sent when that fiber finally suspends, so idling now could
                    // leave it queued with nobody awake to take it.
                    dontIdle = true;
                    ++it;
                    continue;
                }
                if (batch.size() == m_batchSize) {
                    tickleMe = true;
                    break;
                }
                batch.push_back(std::move(*it));
                it = m_queue.erase(it);
                // A thread counts once however many items it takes, and stays counted across
                // batches until a pass finds nothing for it. The count rises under the same lock
                // that removes the item, so `stopping` cannot see an empty queue before the item's
                // thread is counted.
                if (!isActive) {
                    ++m_activeThreadCount;
                    isActive = true;
                }
            }
            if (batch.empty() && isActive) {
                --m_activeThreadCount;
                isActive = false;
            }
        }
        if (tickleMe) {
            tickle();
        }
        VELTAN_LOG_DEBUG(log) << this << " got " << batch.size()
                              << " fiber/dgs to process (max: " << m_batchSize
                              << ", active: " << isActive << ")";
        if (!batch.empty()) {
            runBatch(batch, callableFiber);
            continue;
        }
        if (dontIdle) {
            continue;
        }
        // Checked only after a pass that found nothing to take or wait for, so items queued while
        // the idle fiber was ending are still run before the loop ends.
        if (idleFiber->state() == Fiber::FINISHED) {
            VELTAN_LOG_DEBUG(log) << this << " idle fiber terminated";
            if (self == m_rootThread) {
                // An empty calling fiber tells `stop` that no fiber is waiting for the loop on the
                // root thread.
                m_callingFiber.reset();
            }
            // Passes the wake on, so that another thread sleeping in `idle` can notice the stop
            // too.
            if (threadCount() > 1) {
                tickle();
            }
            return;
        }
        VELTAN_LOG_DEBUG(log) << this << " idling";
        ++m_idleThreadCount;
        // Returns when `idle` yields or ends; in both cases the next pass looks at the queue
        // first.
        idleFiber->call();
        --m_idleThreadCount;
    }
}

void Scheduler::runBatch(std::vector<ScheduleItem>& batch, Fiber::ptr& callableFiber) {
    const Logger::ptr& log = schedulerLog();
    for (auto it = batch.begin(); it != batch.end(); ++it) {
        try {
            if (it->fiber) {
                // A queued fiber may have finished by the time its turn comes; such an item is
                // dropped.
                if (it->fiber->state() != Fiber::FINISHED) {
                    VELTAN_LOG_DEBUG(log) << this << " running " << it->fiber.get();
                    it->fiber->yieldTo(true);
                }
            } else {
                // One fiber serves successive callables on this thread as long as each runs to its
                // end without waiting.
                if (!callableFiber) {
                    callableFiber = std::make_shared<Fiber>(std::move(it->callable), 0);
                } else {
                    callableFiber->reset(std::move(it->callable));
                }
                VELTAN_LOG_DEBUG(log) << this << " running " << true;
                callableFiber->yieldTo(true);
                if (callableFiber->state() == Fiber::FINISHED) {
                    callableFiber->reset(nullptr);
                } else {
                    // The callable waits: its fiber belongs to whoever resumes it now.
                    callableFiber.reset();
                }
            }
        } catch (...) {
            try {
                Logger::ptr root = rootLogger();
                VELTAN_LOG_FATAL(root) << boost::current_exception_diagnostic_information();
            } catch (...) {
                // The exception itself is what matters; it is rethrown below.
            }
            {
                std::lock_guard lock(m_mutex);
                // The item that threw is dropped, while those after it return to the end of the
                // queue for other threads. The active count is lowered here because the exception
                // leaves `run` without reaching its own decrement.
                for (auto rest = it + 1; rest != batch.end(); ++rest) {
                    m_queue.push_back(std::move(*rest));
                }
                batch.clear();
                --m_activeThreadCount;
            }
            throw;
        }
    }
}

void Scheduler::stop() {
    const Logger::ptr& log = schedulerLog();
    // With no workers and the loop not running on the root thread, there may be nothing to wait
    // for, so the stop can end here.
    if (m_rootFiber && m_threadCount == 0) {
        const Fiber::State state = m_rootFiber->state();
        if (state == Fiber::FINISHED || state == Fiber::CREATED) {
            VELTAN_LOG_VERBOSE(log) << this << " stopped";
            m_stopping = true;
            // A subclass may still report work (timers, pending I/O): then go on.
            if (stopping()) {
                return;
            }
        }
    }

    bool exitOnThisFiber = false;
    if (m_rootThread != kAnyThread) {
        // The fiber that entered the loop must be back on the root thread before it can drive that
        // loop to its end. If a different fiber entered it, this call only requests the stop and
        // leaves the loop to finish by itself.
        if (m_callingFiber && m_callingFiber == Fiber::currentFiber()) {
            exitOnThisFiber = true;
            VELTAN_LOG_DEBUG(log) << this << " switching to root thread to stop";
            switchTo(m_rootThread);
        } else if (!m_callingFiber) {
            exitOnThisFiber = true;
        }
    }

    m_stopping = true;
    // One tickle for each worker, since each call wakes a single thread.
    for (std::size_t i = 0; i < m_threadCount; ++i) {
        tickle();
    }
    if (m_rootFiber && (m_threadCount != 0 || currentScheduler() != this)) {
        tickle();
    }

    if (exitOnThisFiber) {
        // Each turn runs the root loop until it ends. Workers may still be active or may have
        // queued more by then, so the condition is tested again.
        while (!stopping()) {
            VELTAN_LOG_DEBUG(log) << this << " yielding to this thread to stop";
            yieldTo(true);
        }
    }

    // A fiber running inside one of this scheduler's loops skips the join, since its own thread
    // might be among those waited for.
    if (exitOnThisFiber || currentScheduler() != this) {
        VELTAN_LOG_DEBUG(log) << this << " waiting for other threads to stop";
        std::vector<Thread::ptr> threads;
        {
            std::lock_guard lock(m_mutex);
            // The threads are moved out so that the joins happen without the lock, which the
            // workers need to finish their last passes.
            threads.swap(m_threads);
        }
        for (const Thread::ptr& thread : threads) {
            thread->join();
        }
    }
    VELTAN_LOG_VERBOSE(log) << this << " stopped";
}

// The current scheduler is saved before the switch, because afterwards the thread's slot names the
// target.
SchedulerSwitcher::SchedulerSwitcher(Scheduler* target) : m_caller(Scheduler::currentScheduler()) {
    if (target != nullptr) {
        target->switchTo();
    }
}

SchedulerSwitcher::~SchedulerSwitcher() {
    if (m_caller != nullptr) {
        // Any thread of the former scheduler may take the fiber, so the code after the block can
        // continue on a different thread from the one before it.
        m_caller->switchTo();
    }
}

}  // namespace Veltan
