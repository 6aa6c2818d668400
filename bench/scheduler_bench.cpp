// The scheduler's cost per item and the fiber mutex's cost per uncontended lock, each beside
// what it stands in for, in the same run:
// - a callable scheduled on a one-thread scheduler (the system's configuration) and run there,
//   the scheduling fiber yielding to let it run, against calling a std::function directly
//   plus setting and taking an event (the cheapest way to hand work to a waiting thread);
// - the same across threads: a callable scheduled from outside onto a one-worker pool, which
//   signals its completion, against a plain thread woken by an event that signals back;
// - FiberMutex lock/unlock with no contention against std::mutex.
#include <benchmark/benchmark.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/event.h"
#include "platform/handle.h"
#include "platform/wait.h"
#include "testing/support/event_scheduler.h"
#include "veltan/fibersynchronization.h"
#include "veltan/scheduler.h"

namespace {

using testing_support::EventScheduler;

platform::HANDLE makeEvent() {
    return platform::CreateEventW(nullptr, platform::FALSE, platform::FALSE, nullptr);
}

void BM_ScheduleAndRunCallable(benchmark::State& state) {
    EventScheduler scheduler;
    long runs = 0;
    std::function<void()> callable = [&runs] { ++runs; };
    for (auto _ : state) {
        scheduler.schedule(callable);
        Veltan::Scheduler::yield();
    }
    benchmark::DoNotOptimize(runs);
}
BENCHMARK(BM_ScheduleAndRunCallable);

void BM_FunctionCallPlusEventSetWait(benchmark::State& state) {
    platform::HANDLE event = makeEvent();
    long runs = 0;
    std::function<void()> callable = [&runs] { ++runs; };
    for (auto _ : state) {
        callable();
        platform::SetEvent(event);
        platform::WaitForSingleObject(event, platform::INFINITE);
    }
    benchmark::DoNotOptimize(runs);
    platform::CloseHandle(event);
}
BENCHMARK(BM_FunctionCallPlusEventSetWait);

void BM_ScheduleOntoPoolAndWait(benchmark::State& state) {
    EventScheduler pool(1, false);
    platform::HANDLE done = makeEvent();
    std::function<void()> callable = [done] { platform::SetEvent(done); };
    for (auto _ : state) {
        pool.schedule(callable);
        platform::WaitForSingleObject(done, platform::INFINITE);
    }
    pool.stop();
    platform::CloseHandle(done);
}
BENCHMARK(BM_ScheduleOntoPoolAndWait)->UseRealTime();

void BM_EventPingPongWithThread(benchmark::State& state) {
    platform::HANDLE go = makeEvent();
    platform::HANDLE done = makeEvent();
    std::atomic<bool> quit{false};
    std::function<void()> callable = [done] { platform::SetEvent(done); };
    std::thread worker([&] {
        for (;;) {
            platform::WaitForSingleObject(go, platform::INFINITE);
            if (quit.load()) {
                return;
            }
            callable();
        }
    });
    for (auto _ : state) {
        platform::SetEvent(go);
        platform::WaitForSingleObject(done, platform::INFINITE);
    }
    quit = true;
    platform::SetEvent(go);
    worker.join();
    platform::CloseHandle(go);
    platform::CloseHandle(done);
}
BENCHMARK(BM_EventPingPongWithThread)->UseRealTime();

void BM_FiberMutexUncontended(benchmark::State& state) {
    EventScheduler scheduler;
    Veltan::FiberMutex mutex;
    for (auto _ : state) {
        mutex.lock();
        mutex.unlock();
    }
}
BENCHMARK(BM_FiberMutexUncontended);

void BM_StdMutexUncontended(benchmark::State& state) {
    std::mutex mutex;
    for (auto _ : state) {
        mutex.lock();
        mutex.unlock();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_StdMutexUncontended);

}  // namespace
