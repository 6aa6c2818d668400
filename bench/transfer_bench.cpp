// transferStream of a 256 MiB file (from the page cache after the first pass) against
// `cat file > /dev/null` on the same file, both timed in every iteration of one run. The
// reported time is the transfer's; the counters give both throughputs and their ratio (cat's
// time over the transfer's: above 1 means the transfer is faster).
//
// ToNull copies into the NullStream instance (reads only, one buffer, no fibers); ToDevNull
// writes to a FileStream on /dev/null on a one-thread scheduler, so each pass reads the next
// chunk and writes the previous one on two fibers.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "testing/support/event_scheduler.h"
#include "veltan/streams/file.h"
#include "veltan/streams/null.h"
#include "veltan/streams/transfer.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFileSize = 256u << 20;

const std::string& benchFile() {
    static bench_support::BenchFile file("transfer_bench", kFileSize);
    return file.path();
}

double seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

template <class Transfer>
void compareWithCat(benchmark::State& state, Transfer transfer) {
    const std::string command = "cat '" + benchFile() + "' > /dev/null";
    double catTotal = 0;
    double transferTotal = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("cat failed");
            return;
        }
        auto middle = std::chrono::steady_clock::now();
        std::uint64_t copied = transfer();
        auto end = std::chrono::steady_clock::now();
        if (copied != kFileSize) {
            state.SkipWithError("short transfer");
            return;
        }
        catTotal += seconds(middle - start);
        transferTotal += seconds(end - middle);
        state.SetIterationTime(seconds(end - middle));
    }
    const double mib = double(kFileSize) / (1 << 20) * double(state.iterations());
    state.counters["cat_MiBps"] = mib / catTotal;
    state.counters["transfer_MiBps"] = mib / transferTotal;
    state.counters["ratio"] = catTotal / transferTotal;
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFileSize));
}

void BM_TransferToNull(benchmark::State& state) {
    compareWithCat(state, [] {
        Veltan::FileStream file(benchFile(), Veltan::FileStream::READ,
                                Veltan::FileStream::OPEN_EXISTING);
        return Veltan::transferStream(file, Veltan::NullStream::get());
    });
}
BENCHMARK(BM_TransferToNull)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_TransferToDevNull(benchmark::State& state) {
    testing_support::EventScheduler scheduler;
    compareWithCat(state, [] {
        Veltan::FileStream file(benchFile(), Veltan::FileStream::READ,
                                Veltan::FileStream::OPEN_EXISTING);
        Veltan::FileStream sink("/dev/null", Veltan::FileStream::WRITE,
                                Veltan::FileStream::OPEN_EXISTING);
        return Veltan::transferStream(file, sink);
    });
}
BENCHMARK(BM_TransferToDevNull)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
