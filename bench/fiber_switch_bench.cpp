// A fiber switch round trip at three levels, in the same run: the bare context jump, the layer
// (SwitchToFiber there and back), and the library's Fiber (call, then yield back), so the cost
// each level adds per switch shows. The Fiber figure also counts heap allocations per round
// trip (allocs_per_iter), which must stay 0.
#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include <boost/context/detail/fcontext.hpp>

#include "platform/fiber.h"
#include "veltan/fiber.h"

namespace {
std::atomic<long> g_allocations{0};
}  // namespace

// Counts every allocation of the benchmark binary.
void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
namespace {
// Out of line: once inlined next to a new-expression, free() draws a false mismatch warning
// although this binary's operator new is malloc.
[[gnu::noinline]] void release(void* p) noexcept {
    std::free(p);
}
}  // namespace
void operator delete(void* p) noexcept {
    release(p);
}
void operator delete(void* p, std::size_t) noexcept {
    release(p);
}

namespace {

namespace ctx = boost::context::detail;

void* g_home = nullptr;

void echoRoutine(void*) {
    for (;;) {
        platform::SwitchToFiber(g_home);
    }
}

void BM_SwitchToFiberRoundTrip(benchmark::State& state) {
    g_home = platform::ConvertThreadToFiber(nullptr);
    void* fiber = platform::CreateFiber(0, &echoRoutine, nullptr);
    for (auto _ : state) {
        platform::SwitchToFiber(fiber);
    }
    platform::DeleteFiber(fiber);
    platform::ConvertFiberToThread();
}
BENCHMARK(BM_SwitchToFiberRoundTrip);

void rawEcho(ctx::transfer_t transfer) {
    for (;;) {
        transfer = ctx::jump_fcontext(transfer.fctx, nullptr);
    }
}

void BM_RawJumpFcontextRoundTrip(benchmark::State& state) {
    constexpr std::size_t size = 1024 * 1024;
    void* stack = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ctx::fcontext_t other = ctx::make_fcontext(static_cast<char*>(stack) + size, size, &rawEcho);
    for (auto _ : state) {
        other = ctx::jump_fcontext(other, nullptr).fctx;
    }
    munmap(stack, size);
}
BENCHMARK(BM_RawJumpFcontextRoundTrip);

void BM_FiberCallYieldRoundTrip(benchmark::State& state) {
    Veltan::Fiber::currentFiber();
    auto fiber = std::make_shared<Veltan::Fiber>([] {
        for (;;) {
            Veltan::Fiber::yield();
        }
    });
    fiber->call();  // starts it, so that every measured call resumes a suspended fiber
    const long before = g_allocations.load(std::memory_order_relaxed);
    for (auto _ : state) {
        fiber->call();
    }
    state.counters["allocs_per_iter"] = benchmark::Counter(
        static_cast<double>(g_allocations.load(std::memory_order_relaxed) - before),
        benchmark::Counter::kAvgIterations);
    // The fiber never ends; its stack is freed with it, unwound or not.
}
BENCHMARK(BM_FiberCallYieldRoundTrip);

}  // namespace
