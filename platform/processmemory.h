// The calling process's memory counters (GetProcessMemoryInfo with the extended counters).
//
// On Linux from /proc/self/status: the working set is VmRSS, its peak VmHWM, and the private
// bytes are the anonymous resident memory plus what of it is swapped out (RssAnon + VmSwap).
// Any thread; nothing throws.
#pragma once

#include <cstddef>

#include "platform/types.h"

namespace platform {

struct PROCESS_MEMORY_COUNTERS_EX {
    DWORD cb;
    std::size_t PeakWorkingSetSize;
    std::size_t WorkingSetSize;
    std::size_t PrivateUsage;
};

// FALSE when the counters cannot be read ("GetProcessMemoryInfo" injectable).
BOOL GetProcessMemoryInfo(PROCESS_MEMORY_COUNTERS_EX* counters);

}  // namespace platform
