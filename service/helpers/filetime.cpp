/*
 * Shifts times between the 1601 and 1970 epochs by a fixed number of seconds and rescales them to
 * 100-ns ticks or milliseconds. Both current-time functions read the same real-time clock through
 * realtimeNow.
 */
#include "service/helpers/filetime.h"

#include <time.h>

namespace {

// Times kTicksPerSecond this is 116444736000000000, the value of kFileTimeUnixEpoch; the two must
// stay in step.
constexpr std::int64_t kEpochSeconds = 11644473600LL;
constexpr std::int64_t kTicksPerSecond = 10000000LL;

timespec realtimeNow() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

}  // namespace

std::uint64_t FileTimeToUnixMs(std::uint64_t fileTime) {
    return (fileTime - kFileTimeUnixEpoch) / 10000;
}

std::int64_t DateTimeToFileTime(const wxDateTime& dateTime) {
    if (!dateTime.IsValid())
        return (kEpochSeconds - 1) * kTicksPerSecond;
    const std::int64_t seconds = dateTime.GetValue().GetValue() / 1000;
    return (seconds + kEpochSeconds) * kTicksPerSecond;
}

std::uint64_t UnixSecondsToFileTime(std::int64_t seconds) {
    return static_cast<std::uint64_t>((seconds + kEpochSeconds) * kTicksPerSecond);
}

std::int64_t GetSystemFileTime() {
    const timespec now = realtimeNow();
    // Nanoseconds divided by 100 are ticks.
    return (static_cast<std::int64_t>(now.tv_sec) + kEpochSeconds) * kTicksPerSecond +
           now.tv_nsec / 100;
}

std::int64_t GetUnixTimeMs() {
    const timespec now = realtimeNow();
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
