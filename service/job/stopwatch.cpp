/*
 * Finds the job's two loggers and writes stage times and private memory to the performance log.
 */
#include "service/job/stopwatch.h"

#include "platform/processmemory.h"

Veltan::Logger::ptr ScanPerformanceLog() {
    // Looked up on the first call only; later calls return the same pointer.
    static Veltan::Logger::ptr log = Veltan::lookupLogger("brelloc:timers:scanperformance");
    return log;
}

Veltan::Logger::ptr BackupLog() {
    static Veltan::Logger::ptr log = Veltan::lookupLogger("brelloc:backup");
    return log;
}

std::uint64_t PrivateMegabytes() {
    platform::PROCESS_MEMORY_COUNTERS_EX counters{};
    if (!platform::GetProcessMemoryInfo(&counters)) {
        return 0;
    }
    // Shifting by 20 divides by 1048576 and rounds down, so anything under one MiB shows as 0, as
    // a failed reading does.
    return counters.PrivateUsage >> 20;
}

void LogMemoryLine(const std::string& place) {
    auto log = ScanPerformanceLog();
    VELTAN_LOG_DEBUG(log) << "MEMORY " << place << " =" << PrivateMegabytes() << "Meg";
}

void LogStageTime(const std::string& label, double seconds) {
    auto log = ScanPerformanceLog();
    VELTAN_LOG_DEBUG(log) << label << seconds << " secs";
}
