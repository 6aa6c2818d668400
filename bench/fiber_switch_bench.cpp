// A fiber switch round trip through the layer (SwitchToFiber there and back) against the bare
// context jump it is built on, in the same run, so the layer's own cost per switch shows.
#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <boost/context/detail/fcontext.hpp>

#include "platform/fiber.h"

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

}  // namespace
