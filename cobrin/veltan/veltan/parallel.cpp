/*
 * Fans a list of callables out to fibers and blocks the calling fiber until they have ended. Both
 * parallel_do overloads first offer the list to runSequentially; if it declines, they build a
 * ParallelDoState on their own stack, schedule one parallelDoWorker per callable and switch away.
 * The workers meet only in that state: each fills its own exception slot, and the last to count
 * itself schedules the caller, which then looks through the slots.
 */
#include "veltan/parallel.h"

#include <cstddef>
#include <memory>
#include <utility>

namespace Veltan {

namespace detail {

// The function-local static does the lookup on the first call, so callers in other translation
// units do not depend on static initialisation order.
const Logger::ptr& parallelLogger() {
    static const Logger::ptr logger = lookupLogger("veltan:parallel");
    return logger;
}

}  // namespace detail

namespace {

[[maybe_unused]] const Logger::ptr& g_parallelLogger = detail::parallelLogger();

struct ParallelDoState {
    std::atomic<std::size_t> completed{0};
    std::size_t total = 0;
    std::vector<std::exception_ptr> exceptions;
    Scheduler* scheduler = nullptr;
    Fiber::ptr caller;
};

void parallelDoWorker(const std::function<void()>& callable, ParallelDoState& state,
                      std::size_t index) {
    try {
        callable();
    } catch (boost::exception& e) {
        trimSharedFrames(e);
        // No lock is needed: each worker writes only its own index, and the vector is sized before
        // the first worker is scheduled.
        state.exceptions[index] = std::current_exception();
    } catch (...) {
        state.exceptions[index] = std::current_exception();
    }
    // Read before counting: once the last worker has, the caller may return and free the state.
    Scheduler* scheduler = state.scheduler;
    Fiber::ptr caller = state.caller;
    // fetch_add returns the old count, so with a total of 3 only the worker that gets 2 passes the
    // test, and the caller is scheduled exactly once.
    if (state.completed.fetch_add(1) + 1 == state.total) {
        scheduler->schedule(std::move(caller));
    }
}

// Returns true when the callables were run on the calling fiber.
bool runSequentially(const std::vector<std::function<void()>>& callables) {
    if (Scheduler::currentScheduler() != nullptr && callables.size() >= 2) {
        return false;
    }
    for (const auto& callable : callables) {
        callable();
    }
    return true;
}

// Returns normally when every slot is null. With slots null, B, C it throws B, and C is dropped.
void rethrowFirst(const ParallelDoState& state) {
    for (const std::exception_ptr& exception : state.exceptions) {
        if (exception) {
            rethrowWithBacktrace(exception);
        }
    }
}

}  // namespace

void parallel_do(const std::vector<std::function<void()>>& callables) {
    if (runSequentially(callables)) {
        return;
    }
    ParallelDoState state;
    state.total = callables.size();
    state.exceptions.resize(callables.size());
    state.scheduler = Scheduler::currentScheduler();
    state.caller = Fiber::currentFiber();
    std::vector<Fiber::ptr> fibers;
    fibers.reserve(callables.size());
    for (std::size_t i = 0; i < callables.size(); ++i) {
        fibers.push_back(std::make_shared<Fiber>(
            [&callable = callables[i], &state, i] { parallelDoWorker(callable, state, i); }, 0));
        state.scheduler->schedule(fibers.back());
    }
    Scheduler::yieldTo();
    rethrowFirst(state);
}

void parallel_do(const std::vector<std::function<void()>>& callables,
                 const std::vector<Fiber::ptr>& fibers) {
    if (runSequentially(callables)) {
        return;
    }
    ParallelDoState state;
    state.total = callables.size();
    state.exceptions.resize(callables.size());
    state.scheduler = Scheduler::currentScheduler();
    state.caller = Fiber::currentFiber();
    for (std::size_t i = 0; i < callables.size(); ++i) {
        // The lambda refers to the caller's list and state instead of copying them, so both must
        // outlive the worker.
        fibers[i]->reset(
            [&callable = callables[i], &state, i] { parallelDoWorker(callable, state, i); });
        state.scheduler->schedule(fibers[i]);
    }
    Scheduler::yieldTo();
    // A worker counts itself complete before its fiber has switched away; the caller may reset
    // the fibers as soon as this returns.
    for (std::size_t i = 0; i < callables.size(); ++i) {
        while (fibers[i]->state() == Fiber::RUNNING) {
            Scheduler::yield();
        }
    }
    rethrowFirst(state);
}

}  // namespace Veltan
