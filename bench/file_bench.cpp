// Sequential reading of a 256 MiB file (from the page cache after the first pass) in 64 KiB
// chunks: through a FileStream into the NullStream, pointer form and Buffer form, against a
// raw read(2) loop on the same file in the same run. The difference is what the stream layer
// (handle table, logging checks, capability-free blocking path) costs per chunk.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "veltan/streams/buffer.h"
#include "veltan/streams/file.h"
#include "veltan/streams/null.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFileSize = 256u << 20;
constexpr std::size_t kChunk = 64u << 10;

const std::string& benchFile() {
    static bench_support::BenchFile file("file_bench", kFileSize);
    return file.path();
}

void BM_RawRead(benchmark::State& state) {
    std::vector<char> chunk(kChunk);
    for (auto _ : state) {
        int fd = ::open(benchFile().c_str(), O_RDONLY | O_CLOEXEC);
        std::size_t total = 0;
        ssize_t n;
        while ((n = ::read(fd, chunk.data(), chunk.size())) > 0) {
            total += static_cast<std::size_t>(n);
        }
        ::close(fd);
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFileSize));
}
BENCHMARK(BM_RawRead)->Unit(benchmark::kMillisecond);

void BM_FileStreamToNull(benchmark::State& state) {
    std::vector<char> chunk(kChunk);
    Veltan::NullStream& null = Veltan::NullStream::get();
    for (auto _ : state) {
        Veltan::FileStream file(benchFile(), Veltan::FileStream::READ,
                                Veltan::FileStream::OPEN_EXISTING);
        std::size_t total = 0;
        std::size_t n;
        while ((n = file.read(chunk.data(), chunk.size())) > 0) {
            total += null.write(chunk.data(), n);
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFileSize));
}
BENCHMARK(BM_FileStreamToNull)->Unit(benchmark::kMillisecond);

// As a transfer to the NullStream reads: one Buffer, cleared before each read.
void BM_FileStreamBufferToNull(benchmark::State& state) {
    Veltan::NullStream& null = Veltan::NullStream::get();
    Veltan::Buffer buffer;
    for (auto _ : state) {
        Veltan::FileStream file(benchFile(), Veltan::FileStream::READ,
                                Veltan::FileStream::OPEN_EXISTING);
        std::size_t total = 0;
        std::size_t n;
        for (;;) {
            buffer.clear(false);
            if ((n = file.read(buffer, kChunk)) == 0) {
                break;
            }
            total += null.write(buffer, n);
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFileSize));
}
BENCHMARK(BM_FileStreamBufferToNull)->Unit(benchmark::kMillisecond);

}  // namespace
