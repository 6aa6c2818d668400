// Buffer throughput on 64 MiB against the plain C library on the same data in the same run:
// copyIn and copyOut against memcpy, find of a byte against memchr, find of a text against
// memmem. Buffers are measured in one segment and in 64 KiB segments (the usual stream chunk).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "veltan/streams/buffer.h"

namespace {

using Veltan::Buffer;

constexpr std::size_t kSize = 64u << 20;
constexpr std::size_t kChunk = 64u << 10;

// Pre-faulted source and destination blocks shared by all cases.
struct Blocks {
    Blocks() : source(new char[kSize]), target(new char[kSize]) {
        for (std::size_t i = 0; i < kSize; ++i) {
            // No '\n' and no "\r\n\r\n"; a lone '\r' every 64 bytes makes the text search stop
            // and compare often.
            source[i] = i % 64 == 63 ? '\r' : static_cast<char>('a' + i % 26);
        }
        std::memset(target.get(), 0, kSize);
    }
    std::unique_ptr<char[]> source;
    std::unique_ptr<char[]> target;
};

Blocks& blocks() {
    static Blocks instance;
    return instance;
}

// A buffer holding the source, in one block or in 64 KiB segments.
Buffer filled(bool segmented) {
    Buffer buffer;
    if (!segmented) {
        buffer.copyIn(blocks().source.get(), kSize);
        return buffer;
    }
    for (std::size_t at = 0; at < kSize; at += kChunk) {
        buffer.copyIn(blocks().source.get() + at, kChunk);
    }
    return buffer;
}

void BM_Memcpy(benchmark::State& state) {
    blocks();
    for (auto _ : state) {
        std::memcpy(blocks().target.get(), blocks().source.get(), kSize);
        benchmark::DoNotOptimize(blocks().target.get());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

// copyIn into write space that already exists (adopted, pre-faulted): the copy path alone.
void BM_CopyInAdopted(benchmark::State& state) {
    blocks();
    for (auto _ : state) {
        Buffer buffer;
        buffer.adopt(blocks().target.get(), kSize);
        buffer.copyIn(blocks().source.get(), kSize);
        benchmark::DoNotOptimize(buffer.readAvailable());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_CopyInAdopted)->Unit(benchmark::kMillisecond);

// The baseline of the next case: a fresh block of the same size, then memcpy into it.
void BM_NewBlockMemcpy(benchmark::State& state) {
    const std::size_t chunk = static_cast<std::size_t>(state.range(0));
    blocks();
    for (auto _ : state) {
        std::vector<std::unique_ptr<char[]>> kept;
        for (std::size_t at = 0; at < kSize; at += chunk) {
            kept.push_back(std::make_unique_for_overwrite<char[]>(chunk));
            std::memcpy(kept.back().get(), blocks().source.get() + at, chunk);
        }
        benchmark::DoNotOptimize(kept.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_NewBlockMemcpy)->Arg(kSize)->Arg(kChunk)->Unit(benchmark::kMillisecond);

// copyIn into a fresh buffer: one new block per call, sized to the data (allocation and first
// touch of its pages included), whole or in 64 KiB calls.
void BM_CopyInNewBlocks(benchmark::State& state) {
    const std::size_t chunk = static_cast<std::size_t>(state.range(0));
    blocks();
    for (auto _ : state) {
        Buffer buffer;
        for (std::size_t at = 0; at < kSize; at += chunk) {
            buffer.copyIn(blocks().source.get() + at, chunk);
        }
        benchmark::DoNotOptimize(buffer.readAvailable());
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_CopyInNewBlocks)->Arg(kSize)->Arg(kChunk)->Unit(benchmark::kMillisecond);

void BM_CopyOut(benchmark::State& state) {
    Buffer buffer = filled(state.range(0) != 0);
    for (auto _ : state) {
        buffer.copyOut(blocks().target.get(), kSize);
        benchmark::DoNotOptimize(blocks().target.get());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_CopyOut)->ArgName("segmented")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Memchr(benchmark::State& state) {
    blocks();
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::memchr(blocks().source.get(), '\n', kSize));
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_Memchr)->Unit(benchmark::kMillisecond);

void BM_FindByte(benchmark::State& state) {
    Buffer buffer = filled(state.range(0) != 0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(buffer.find('\n'));
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_FindByte)->ArgName("segmented")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Memmem(benchmark::State& state) {
    blocks();
    for (auto _ : state) {
        benchmark::DoNotOptimize(memmem(blocks().source.get(), kSize, "\r\n\r\n", 4));
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_Memmem)->Unit(benchmark::kMillisecond);

void BM_FindText(benchmark::State& state) {
    Buffer buffer = filled(state.range(0) != 0);
    const std::string text("\r\n\r\n");
    for (auto _ : state) {
        benchmark::DoNotOptimize(buffer.find(text));
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_FindText)->ArgName("segmented")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
