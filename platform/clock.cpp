/*
 * Presents the monotonic clock as a Windows-style counter and frequency pair, both resting on the
 * one constant that makes a tick a nanosecond.
 */
#include "platform/clock.h"

#include <time.h>

#include <cerrno>

#include "platform/errors.h"
#include "platform/faults.h"

namespace platform {

BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
    // Asked before the pointer test, so an injected fault wins even over a null argument.
    if (takeInjectedFault("QueryPerformanceCounter")) {
        return FALSE;
    }
    if (count == nullptr) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
        setLastErrorFromErrno(errno);
        return FALSE;
    }
    // 2 s and 5 ns give 2,000,000,005.
    count->QuadPart = static_cast<LONGLONG>(ts.tv_sec) * kPerformanceFrequency + ts.tv_nsec;
    return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
    if (frequency == nullptr) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    frequency->QuadPart = kPerformanceFrequency;
    return TRUE;
}

}  // namespace platform
