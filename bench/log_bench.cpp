// Cost of log statements: one filtered out at the call site (no text built, no allocation) and
// one delivered to a sink that discards it (event, formatting of the text, delivery).
#include <benchmark/benchmark.h>

#include "veltan/log.h"

namespace {

using namespace Veltan;

class DiscardingSink : public LogSink {
public:
    void log(const std::string&, boost::posix_time::ptime, std::uint64_t, std::uint32_t,
             const void*, Log::Level, const std::string& text, const char*, int) override {
        benchmark::DoNotOptimize(text.data());
    }
};

void BM_FilteredStatement(benchmark::State& state) {
    static Logger::ptr logger = lookupLogger("bench:filtered");
    for (auto _ : state) {
        VELTAN_LOG_TRACE(logger) << "never built " << 42;
    }
}
BENCHMARK(BM_FilteredStatement);

void BM_DeliveredStatement(benchmark::State& state) {
    static Logger::ptr logger = lookupLogger("bench:delivered");
    auto sink = std::make_shared<DiscardingSink>();
    logger->addSink(sink);
    for (auto _ : state) {
        VELTAN_LOG_INFO(logger) << "delivered " << 42;
    }
    logger->removeSink(sink);
}
BENCHMARK(BM_DeliveredStatement);

}  // namespace
