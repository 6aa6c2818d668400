// ThrottleStream: a filter that limits the rate of reads and writes through it.
//
// Before every operation the stream asks `rateCallback` for the allowed rate in bits per
// second (0 or all ones: no limit), so the owner may change the limit at any moment. A
// throttled operation moves at most a tenth of a second's worth of bytes (rate / 80, at least
// 1), so callers loop. Reads and writes are paced independently, each to the full rate.
//
// Pacing: each direction keeps the time its last operation was allowed to start and the bytes
// that operation moved; the next may start once those bytes' share of the rate has elapsed.
// The stream waits exactly the shortfall, so the rate delivered over time is the configured
// one; a shortfall below 10 ms is not slept but carried to the following operations until it
// adds up (no stream of tiny sleeps). Time the owner left unused is not saved up: after a
// pause the stream does not burst. The wait is a fiber sleep on `timerManager` when one is
// given (the thread runs other fibers), otherwise the thread sleeps, rounded up to whole
// milliseconds.
//
// Ownership: as FilterStream; the timer manager, when given, must outlive the stream.
//
// Threads: no lock; one reading and one writing fiber at a time (each touches only its own
// direction). The callback runs on the fiber of the operation and may block it.
//
// Throws: std::bad_function_call from the first operation when the callback is empty; the
// parent's exceptions (the byte count of the direction then stays that of the operation
// before).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "veltan/streams/filter.h"

namespace Veltan {

class TimerManager;

class ThrottleStream : public FilterStream {
public:
    using ptr = std::shared_ptr<ThrottleStream>;
    using RateCallback = std::function<std::uint32_t()>;

    // Shortfalls below this are carried over instead of slept (microseconds).
    static constexpr std::uint64_t kMinimumSleep = 10000;

    ThrottleStream(Stream::ptr parent, RateCallback rateCallback, TimerManager* timerManager,
                   bool own = true);

    using Stream::read;
    using Stream::write;
    std::size_t read(Buffer& buffer, std::size_t length) override;
    std::size_t write(const Buffer& buffer, std::size_t length) override;

protected:
    // The clock and the pause of the pacing; tests replace them to run long periods at once.
    virtual std::uint64_t now();
    virtual void pause(std::uint64_t us);

private:
    struct Direction {
        std::uint32_t lastBytes = 0;
        // When the last throttled operation was allowed to start, on the schedule the rate
        // sets: lies ahead of the clock while a shortfall is carried, and behind it by at most
        // one operation's share after a pause that overran.
        std::uint64_t lastTime = 0;
        // Part of a microsecond owed from earlier operations, in units of 1/rate µs, so that
        // many small operations add up to the exact time their bytes need.
        std::uint64_t remainder = 0;
        std::uint32_t remainderRate = 0;
    };

    template <class Operation>
    std::size_t throttled(Direction& direction, const char* name, std::size_t length,
                          Operation operation);

    RateCallback m_rateCallback;
    Direction m_read;
    Direction m_write;
    TimerManager* m_timerManager;
};

}  // namespace Veltan
