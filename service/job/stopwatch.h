// Stage timing and memory lines of a backup job, logged at DEBUG on
// "brelloc:timers:scanperformance". A Stopwatch belongs to one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "veltan/log.h"

class Stopwatch {
public:
    Stopwatch() { Start(); }
    void Start() { m_start = std::chrono::steady_clock::now(); }
    double ElapsedSeconds() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
    }
    std::int64_t ElapsedMilliseconds() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - m_start)
            .count();
    }

private:
    std::chrono::steady_clock::time_point m_start;
};

// "brelloc:timers:scanperformance".
Veltan::Logger::ptr ScanPerformanceLog();
// "brelloc:backup".
Veltan::Logger::ptr BackupLog();

// The process's private bytes in MiB (0 when they cannot be read).
std::uint64_t PrivateMegabytes();
// "MEMORY <place> =<MiB>Meg" at DEBUG on the scan-performance logger.
void LogMemoryLine(const std::string& place);
// "<label><seconds> secs" at DEBUG on the scan-performance logger.
void LogStageTime(const std::string& label, double seconds);
