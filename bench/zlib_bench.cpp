// Zlib streams against raw zlib at the same level on the same data in the same run:
// compressing 16 MiB of text through a ZlibStream over a discarding sink against deflate into a
// reused 64 KiB block, and reading it back through a decompressing ZlibStream over an
// in-memory source against inflate from memory. Both sides move 64 KiB per call.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <zlib.h>

#include "bench/bench_support.h"
#include "veltan/streams/buffer.h"
#include "veltan/streams/zlib.h"

namespace {

using Veltan::Buffer;
using Veltan::Stream;

constexpr std::size_t kSize = 16u << 20;
constexpr std::size_t kChunk = 64u << 10;

// Log-like text: compresses about 4:1.
const std::string& plainText() {
    // Built once, on the first call, and shared by the benchmarks afterwards.
    static const std::string text = [] {
        std::string t;
        // The last line added may run past kSize before the resize below; the slack keeps that
        // from reallocating.
        t.reserve(kSize + 200);
        unsigned state = 1;
        while (t.size() < kSize) {
            // A linear congruential step; unsigned arithmetic wraps, so the same text comes out on
            // every run.
            state = state * 1103515245 + 12345;
            t += "2024-01-01 12:00:" + std::to_string(state % 60) + " worker " +
                 std::to_string((state >> 8) % 1000) + " moved block " +
                 std::to_string(state >> 4) + "\n";
        }
        // Cuts the last line short so that the length is exactly kSize, which the chunk loops and
        // the byte counters use in place of text.size().
        t.resize(kSize);
        return t;
    }();
    return text;
}

const std::string& compressedText() {
    static const std::string data = [] {
        // compressBound gives the worst-case size, so one compress2 call is enough; compress2 then
        // sets length to the bytes really written, and the resize drops the rest.
        uLongf length = compressBound(kSize);
        std::string out(length, '\0');
        compress2(reinterpret_cast<Bytef*>(out.data()), &length,
                  reinterpret_cast<const Bytef*>(plainText().data()), kSize, Z_DEFAULT_COMPRESSION);
        out.resize(length);
        return out;
    }();
    return data;
}

using bench_support::MemorySource;
using bench_support::NullSink;

// Sets up and ends a deflate state in every iteration, just as BM_ZlibStreamWrite makes a new
// stream each time, so both sides pay for initialization. The output block is overwritten on each
// call and its contents are never kept.
void BM_RawDeflate(benchmark::State& state) {
    const std::string& text = plainText();
    std::vector<unsigned char> out(kChunk);
    for (auto _ : state) {
        z_stream z{};
        // Window bits 15 and memory level 8 are the values plain deflateInit uses, and they select
        // the zlib header and trailer.
        deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
        for (std::size_t at = 0; at < kSize; at += kChunk) {
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data() + at));
            z.avail_in = static_cast<uInt>(std::min(kChunk, kSize - at));
            // deflate returns early when the output block is full, so the same chunk is offered
            // again with an emptied block until all its input is taken. Output still held inside
            // zlib comes out in later calls.
            do {
                z.next_out = out.data();
                z.avail_out = static_cast<uInt>(out.size());
                deflate(&z, Z_NO_FLUSH);
            } while (z.avail_in > 0);
        }
        int rc;
        // With Z_FINISH, Z_OK means that more output is waiting and needs another block;
        // Z_STREAM_END ends the loop once the trailer is written.
        do {
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            rc = deflate(&z, Z_FINISH);
        } while (rc == Z_OK);
        deflateEnd(&z);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_RawDeflate)->Unit(benchmark::kMillisecond);

void BM_ZlibStreamWrite(benchmark::State& state) {
    const std::string& text = plainText();
    for (auto _ : state) {
        Veltan::ZlibStream stream(std::make_shared<NullSink>());
        for (std::size_t at = 0; at < kSize;) {
            // A write may take fewer bytes than offered, so the position advances by the returned
            // count.
            at += stream.write(text.data() + at, std::min(kChunk, kSize - at));
        }
        // Closing stays inside the timed loop, as the Z_FINISH calls do on the raw side.
        stream.close();
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_ZlibStreamWrite)->Unit(benchmark::kMillisecond);

void BM_RawInflate(benchmark::State& state) {
    const std::string& data = compressedText();
    std::vector<unsigned char> out(kChunk);
    for (auto _ : state) {
        z_stream z{};
        inflateInit2(&z, 15);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        // The whole compressed input is handed over at once; only the output is split, into 16 MiB
        // / 64 KiB = 256 full blocks.
        z.avail_in = static_cast<uInt>(data.size());
        int rc;
        // Z_OK means progress with more to come; Z_STREAM_END, or an error, leaves the loop.
        do {
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            rc = inflate(&z, Z_NO_FLUSH);
            benchmark::DoNotOptimize(out.data());
        } while (rc == Z_OK);
        inflateEnd(&z);
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_RawInflate)->Unit(benchmark::kMillisecond);

void BM_ZlibStreamRead(benchmark::State& state) {
    std::vector<char> out(kChunk);
    for (auto _ : state) {
        // A new source and stream for each pass, so that decompression starts again from the first
        // byte.
        Veltan::ZlibStream stream(std::make_shared<MemorySource>(compressedText()));
        while (stream.read(out.data(), out.size()) > 0) {
            benchmark::DoNotOptimize(out.data());
        }
    }
    // Counts decompressed bytes, as BM_RawInflate does, so the two rates can be compared.
    state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_ZlibStreamRead)->Unit(benchmark::kMillisecond);

}  // namespace
