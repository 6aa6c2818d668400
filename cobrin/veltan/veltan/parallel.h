// Running work concurrently on the current scheduler and waiting for all of it.
//
// parallel_do   runs each callable of a list on a fiber of its own (new, or the caller's fiber
//               i for callable i) and returns when all have ended. With no current scheduler,
//               or fewer than two callables, they run one after the other on the calling
//               fiber and the first exception leaves at once. Otherwise every callable runs to
//               its end and the exception of the lowest-numbered failing callable is rethrown,
//               its backtrace joined to the caller's.
// parallel_for  calls a function for each element of [begin, end) with `parallelism` workers
//               (-1: 4), callables on the scheduler that take elements until the range is
//               exhausted. With parallelism 1 or no current scheduler the elements are handled
//               in order on the calling fiber. After a failure no element is handed out; the
//               elements already taken finish, and the failure stored last is rethrown.
//               A parallelism of 0 or below -1 throws std::invalid_argument (nothing would
//               ever resume the caller).
//
// The shared state lives on the calling fiber's stack, which stays suspended until every
// worker has counted itself complete. Call from a fiber; the caller is resumed on any thread of
// the current scheduler. With one-thread schedulers this gives concurrency of waiting (while
// one worker waits for I/O another runs), not parallel use of processors.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "veltan/exception.h"
#include "veltan/fiber.h"
#include "veltan/log.h"
#include "veltan/scheduler.h"

namespace Veltan {

void parallel_do(const std::vector<std::function<void()>>& callables);
// Runs callable i on fibers[i], which the caller keeps for reuse: fibers must hold at least as
// many fibers as there are callables, each in a state Fiber::reset accepts. When the call
// returns every fiber used has finished switching away and may be reset again.
void parallel_do(const std::vector<std::function<void()>>& callables,
                 const std::vector<Fiber::ptr>& fibers);

namespace detail {

const Logger::ptr& parallelLogger();

template <class Iterator, class Function>
struct ParallelForState {
    Iterator position;
    Iterator end;
    Function& function;
    std::mutex mutex;  // guards position and exception
    std::exception_ptr exception;
    Scheduler* scheduler;
    Fiber::ptr caller;
    std::atomic<std::int32_t> count;
};

template <class Iterator, class Function>
void parallelForWorker(ParallelForState<Iterator, Function>& state) {
    for (;;) {
        Iterator current;
        {
            std::lock_guard lock(state.mutex);
            if (state.position == state.end || state.exception) {
                break;
            }
            current = state.position++;
        }
        try {
            state.function(*current);
        } catch (boost::exception& e) {
            trimSharedFrames(e);
            std::lock_guard lock(state.mutex);
            state.exception = std::current_exception();
            break;
        } catch (...) {
            std::lock_guard lock(state.mutex);
            state.exception = std::current_exception();
            break;
        }
    }
    // Read before counting down: once the last worker has, the caller may return and free the
    // state.
    Scheduler* scheduler = state.scheduler;
    Fiber::ptr caller = state.caller;
    if (state.count.fetch_sub(1) == 1) {
        scheduler->schedule(std::move(caller));
    }
}

}  // namespace detail

template <class Iterator, class Function>
void parallel_for(Iterator begin, Iterator end, Function function, int parallelism = -1) {
    if (parallelism == 0 || parallelism < -1) {
        throw std::invalid_argument("parallel_for: parallelism must be -1 or at least 1");
    }
    if (parallelism == -1) {
        parallelism = 4;
    }
    const Logger::ptr& log = detail::parallelLogger();
    Scheduler* scheduler = Scheduler::currentScheduler();
    if (parallelism == 1 || scheduler == nullptr) {
        VELTAN_LOG_DEBUG(log) << " running parallel_for sequentially";
        for (; begin != end; ++begin) {
            function(*begin);
        }
        return;
    }
    VELTAN_LOG_DEBUG(log) << " running parallel_for with " << parallelism << " fibers";
    detail::ParallelForState<Iterator, Function> state{
        begin, end, function, {}, nullptr, scheduler, Fiber::currentFiber(), {parallelism}};
    for (int i = 0; i < parallelism; ++i) {
        scheduler->schedule(std::function<void()>([&state] { detail::parallelForWorker(state); }));
    }
    Scheduler::yieldTo();
    if (state.exception) {
        rethrowWithBacktrace(state.exception);
    }
}

}  // namespace Veltan
