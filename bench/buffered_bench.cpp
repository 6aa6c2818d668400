// Small reads through a BufferedStream over an in-memory parent against memcpy from a flat
// buffer of the same data in the same run: the cost the buffered layer adds per read. Reads
// of 16 and 256 bytes, memory form and Buffer form; the parent is refilled in 64 KiB blocks
// and wraps around its data, so it never ends.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "veltan/streams/buffer.h"
#include "veltan/streams/buffered.h"

namespace {

using Veltan::Buffer;
using Veltan::BufferedStream;

constexpr std::size_t kSize = 16u << 20;

const std::string& source() {
    static const std::string data = [] {
        std::string s(kSize, '\0');
        for (std::size_t i = 0; i < kSize; ++i) {
            s[i] = static_cast<char>('a' + i % 26);
        }
        return s;
    }();
    return data;
}

// Serves the source endlessly, one copy per parent read (as a socket or file would fill it).
class MemoryParent : public Veltan::Stream {
public:
    using Stream::read;

    bool supportsRead() override { return true; }
    std::size_t read(Buffer& buffer, std::size_t length) override {
        std::size_t n = std::min(length, kSize - m_position);
        buffer.copyIn(source().data() + m_position, n);
        m_position = (m_position + n) % kSize;
        return n;
    }

private:
    std::size_t m_position = 0;
};

void BM_FlatMemcpy(benchmark::State& state) {
    const std::size_t length = static_cast<std::size_t>(state.range(0));
    const char* data = source().data();
    char target[256];
    std::size_t position = 0;
    for (auto _ : state) {
        std::memcpy(target, data + position, length);
        benchmark::DoNotOptimize(target);
        benchmark::ClobberMemory();
        position += length;
        if (position + length > kSize) {
            position = 0;
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(length));
}
BENCHMARK(BM_FlatMemcpy)->ArgName("bytes")->Arg(16)->Arg(256);

void BM_BufferedRead(benchmark::State& state) {
    const std::size_t length = static_cast<std::size_t>(state.range(0));
    auto stream = std::make_shared<BufferedStream>(std::make_shared<MemoryParent>());
    char target[256];
    for (auto _ : state) {
        benchmark::DoNotOptimize(stream->read(target, length));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(length));
}
BENCHMARK(BM_BufferedRead)->ArgName("bytes")->Arg(16)->Arg(256);

void BM_BufferedReadIntoBuffer(benchmark::State& state) {
    const std::size_t length = static_cast<std::size_t>(state.range(0));
    auto stream = std::make_shared<BufferedStream>(std::make_shared<MemoryParent>());
    Buffer target;
    for (auto _ : state) {
        benchmark::DoNotOptimize(stream->read(target, length));
        target.clear();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(length));
}
BENCHMARK(BM_BufferedReadIntoBuffer)->ArgName("bytes")->Arg(16)->Arg(256);

}  // namespace
