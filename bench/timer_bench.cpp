// Cost of arming and expiring timers: N timers registered with scattered deadlines, then
// collected by one expiry pass and their callbacks run, against the same work on a bare
// std::multimap keyed by deadline (no lock, no shared timer objects, no logging checks).
#include <benchmark/benchmark.h>

#include <functional>
#include <map>
#include <random>
#include <vector>

#include "veltan/timer.h"

namespace {

using namespace Veltan;

class SteppedTimerManager : public TimerManager {
public:
    SteppedTimerManager() {
        setClock([this] { return clock; });
    }
    std::uint64_t clock = 1000000000;
};

std::vector<std::uint64_t> intervals(std::size_t n) {
    std::mt19937_64 random(42);
    std::vector<std::uint64_t> result(n);
    for (auto& us : result) {
        us = random() % 1000000;
    }
    return result;
}

void BM_TimerRegisterExpire(benchmark::State& state) {
    const auto us = intervals(static_cast<std::size_t>(state.range(0)));
    SteppedTimerManager manager;
    std::uint64_t fired = 0;
    for (auto _ : state) {
        for (std::uint64_t interval : us) {
            manager.registerTimer(interval, [&fired] { ++fired; });
        }
        manager.clock += 1000000;
        for (auto& callback : manager.processTimers()) {
            callback();
        }
    }
    benchmark::DoNotOptimize(fired);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TimerRegisterExpire)->Arg(100)->Arg(10000);

void BM_MultimapInsertErase(benchmark::State& state) {
    const auto us = intervals(static_cast<std::size_t>(state.range(0)));
    std::multimap<std::uint64_t, std::function<void()>> timers;
    std::uint64_t clock = 1000000000;
    std::uint64_t fired = 0;
    for (auto _ : state) {
        for (std::uint64_t interval : us) {
            timers.emplace(clock + interval, [&fired] { ++fired; });
        }
        clock += 1000000;
        auto end = timers.upper_bound(clock);
        std::vector<std::function<void()>> due;
        for (auto it = timers.begin(); it != end; ++it) {
            due.push_back(std::move(it->second));
        }
        timers.erase(timers.begin(), end);
        for (auto& callback : due) {
            callback();
        }
    }
    benchmark::DoNotOptimize(fired);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MultimapInsertErase)->Arg(100)->Arg(10000);

}  // namespace
