// The hardware performance counter, as the library's monotonic clock reads it: on Linux the
// counter is CLOCK_MONOTONIC in nanoseconds, so the frequency is a constant 1,000,000,000.
//
// Any thread may call these. QueryPerformanceCounter supports fault injection under its own
// name, so that the callers' failure path can be tested.
#pragma once

#include "platform/types.h"

namespace platform {

inline constexpr LONGLONG kPerformanceFrequency = 1000000000;

// Stores the current counter; FALSE with the last error set when the clock cannot be read.
BOOL QueryPerformanceCounter(LARGE_INTEGER* count);

// Stores the counter's ticks per second; FALSE (ERROR_NOACCESS) only for a null pointer.
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);

}  // namespace platform
