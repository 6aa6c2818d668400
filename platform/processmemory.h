// The calling process's memory counters (GetProcessMemoryInfo with the extended counters).
//
// On Linux from /proc/self/status: the working set is VmRSS, its peak VmHWM, and the private
// bytes are the anonymous resident memory plus what of it is swapped out (RssAnon + VmSwap).
// Any thread; nothing throws.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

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

// Hands the heap's free memory back to the system (every thread's arena), as a long-running
// process does after a large piece of work ended. Any thread; cheap to call when little is free
// ("releaseFreeHeapMemory" injectable: then nothing is released).
void releaseFreeHeapMemory();

// Lets the heap keep at most `count` arenas, shared by all threads, where it otherwise makes one
// for each thread that meets a busy one (up to eight per processor). Each arena holds on to the
// free memory of its own peak, so a process whose threads take turns at large transient
// allocations keeps a peak per arena. Call before any thread starts ("limitHeapArenas"
// injectable: then nothing changes).
void limitHeapArenas(int count);

struct ReleasedLibraryPages {
    std::vector<std::string> libraries;  // their paths as loaded
    std::size_t bytes = 0;               // the read-only ranges advised, resident or not
};

// Drops from the process's resident set the read-only pages (code, constants, the loader's
// tables) of every loaded library that only the library holding `address` needs, directly or
// through others: a library that any other loaded object needs keeps its pages, as does the one
// holding `address`. The pages stay in the page cache and come back on their next use; pages the
// loader wrote (relocated data, however protected since) are left alone. For a process that
// links a library for a small part of it, whose dependencies it never calls: what their loading
// and constructors touched goes. Nothing when `address` lies in no loaded library.
ReleasedLibraryPages releaseLibraryPagesOnlyNeededBy(const void* address);

}  // namespace platform
