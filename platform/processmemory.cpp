#include "platform/processmemory.h"

#include <malloc.h>

#include <cerrno>
#include <cstdio>

#include "platform/errors.h"
#include "platform/faults.h"

namespace platform {

BOOL GetProcessMemoryInfo(PROCESS_MEMORY_COUNTERS_EX* counters) {
    if (takeInjectedFault("GetProcessMemoryInfo")) {
        return FALSE;
    }
    std::FILE* file = std::fopen("/proc/self/status", "re");
    if (!file) {
        setLastErrorFromErrno(errno);
        return FALSE;
    }
    std::size_t rss = 0, hwm = 0, anon = 0, swap = 0;
    char line[256];
    while (std::fgets(line, sizeof line, file)) {
        unsigned long kib = 0;
        if (std::sscanf(line, "VmRSS: %lu kB", &kib) == 1) {
            rss = kib;
        } else if (std::sscanf(line, "VmHWM: %lu kB", &kib) == 1) {
            hwm = kib;
        } else if (std::sscanf(line, "RssAnon: %lu kB", &kib) == 1) {
            anon = kib;
        } else if (std::sscanf(line, "VmSwap: %lu kB", &kib) == 1) {
            swap = kib;
        }
    }
    std::fclose(file);
    counters->cb = sizeof *counters;
    counters->WorkingSetSize = rss * 1024;
    counters->PeakWorkingSetSize = hwm * 1024;
    counters->PrivateUsage = (anon + swap) * 1024;
    return TRUE;
}

void releaseFreeHeapMemory() {
    if (takeInjectedFault("releaseFreeHeapMemory")) {
        return;
    }
    ::malloc_trim(0);
}

void limitHeapArenas(int count) {
    if (takeInjectedFault("limitHeapArenas")) {
        return;
    }
    ::mallopt(M_ARENA_MAX, count);
}

}  // namespace platform
