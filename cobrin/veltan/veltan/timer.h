// Timers and the library's monotonic clock.
//
// TimerManager::now is the one clock of the library: microseconds since an arbitrary origin,
// read from the hardware performance counter, monotonic as far as that counter is. It is a
// static operation and needs no timer manager; any thread may call it at any time. It throws
// the mapped exception of the last error, with the API name "QueryPerformanceCounter", when the
// counter cannot be read.
//
// The timer manager itself (timers of one scheduler, their expiry and re-arming) joins this
// class later; for now the class carries only the clock.
#pragma once

#include <cstdint>

namespace Veltan {

class TimerManager {
public:
    static std::uint64_t now();
};

// counter * 1,000,000 / frequency, truncated, computed without floating point and without
// overflowing the 64-bit product: exact whenever the quotient fits in 64 bits. frequency must
// not be 0.
std::uint64_t counterToMicroseconds(std::uint64_t counter, std::uint64_t frequency);

}  // namespace Veltan
