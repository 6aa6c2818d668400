#include "veltan/streams/throttle.h"

#include <algorithm>
#include <utility>

#include "veltan/log.h"
#include "veltan/sleep.h"
#include "veltan/timer.h"

namespace Veltan {

namespace {

const Logger::ptr& throttleLog() {
    static const Logger::ptr log = lookupLogger("veltan:streams:throttle");
    return log;
}

[[maybe_unused]] const Logger::ptr& g_throttleLog = throttleLog();

constexpr std::uint32_t kUnlimited = 0xFFFFFFFFu;

}  // namespace

ThrottleStream::ThrottleStream(Stream::ptr parent, RateCallback rateCallback,
                               TimerManager* timerManager, bool own)
    : FilterStream(std::move(parent), own),
      m_rateCallback(std::move(rateCallback)),
      m_timerManager(timerManager) {}

std::uint64_t ThrottleStream::now() {
    return TimerManager::now();
}

void ThrottleStream::pause(std::uint64_t us) {
    if (m_timerManager != nullptr) {
        sleep(*m_timerManager, us);
    } else {
        // The thread sleep counts whole milliseconds; rounding down would run ahead of the rate.
        sleep((us + 999) / 1000 * 1000);
    }
}

template <class Operation>
std::size_t ThrottleStream::throttled(Direction& direction, const char* name, std::size_t length,
                                      Operation operation) {
    std::uint32_t rate = m_rateCallback();
    if (rate == 0 || rate == kUnlimited) {
        direction.lastBytes = 0;
        direction.remainder = 0;
        return operation(length);
    }
    std::uint64_t start = now();
    if (direction.remainderRate != rate) {
        direction.remainder = 0;
        direction.remainderRate = rate;
    }
    // At most 2^32 * 8 * 10^6 + rate: no overflow in 64 bits.
    std::uint64_t owed = std::uint64_t(direction.lastBytes) * 8u * 1000000u + direction.remainder;
    std::uint64_t minimum = owed / rate;
    direction.remainder = owed % rate;
    std::uint64_t earliest = direction.lastTime + minimum;
    VELTAN_LOG_DEBUG(throttleLog())
        << this << " " << name << " " << direction.lastBytes << "B throttle " << rate << "bps now "
        << start << "us last " << direction.lastTime << "us min" << minimum << " us actual "
        << static_cast<std::int64_t>(start - direction.lastTime) << "us";
    if (start >= earliest) {
        // Time left unused is not saved up, so a pause is not followed by a burst.
        direction.lastTime = start;
    } else {
        if (earliest - start >= kMinimumSleep) {
            pause(earliest - start);
            // The next operations make up for a pause that overran (timer latency, a busy
            // thread), but by no more than one operation's worth, so that no burst follows.
            std::uint64_t after = now();
            direction.lastTime = std::max(earliest, after - std::min(after, minimum));
        } else {
            direction.lastTime = earliest;
        }
    }
    std::size_t chunk = std::min<std::size_t>(length, std::max<std::uint32_t>(rate / 80, 1));
    std::size_t result = operation(chunk);
    direction.lastBytes = static_cast<std::uint32_t>(result);
    return result;
}

std::size_t ThrottleStream::read(Buffer& buffer, std::size_t length) {
    return throttled(m_read, "read", length,
                     [&](std::size_t chunk) { return parent()->read(buffer, chunk); });
}

std::size_t ThrottleStream::write(const Buffer& buffer, std::size_t length) {
    return throttled(m_write, "write", length,
                     [&](std::size_t chunk) { return parent()->write(buffer, chunk); });
}

}  // namespace Veltan
