/*
 * Cuts each sleep or wait into slices of at most kStep and asks Requested() before each one, so a
 * stop is noticed even without a cancel event. With an event, the slice watches it too and can end
 * early.
 */
#include "service/job/job_stop.h"

#include <algorithm>

#include "platform/errors.h"
#include "platform/thread.h"
#include "platform/wait.h"

namespace {
constexpr platform::DWORD kStep = 100;  // the longest a stop goes unnoticed
}

bool JobStop::Sleep(platform::DWORD milliseconds) const {
    platform::DWORD slept = 0;
    while (!Requested()) {
        if (slept >= milliseconds) {
            return true;
        }
        // A sleep of 250 runs as 100, 100 and 50. `slept` never passes `milliseconds`, so the
        // unsigned subtraction cannot wrap.
        const platform::DWORD step = std::min(kStep, milliseconds - slept);
        if (cancel) {
            if (platform::WaitForSingleObject(cancel, step) == platform::WAIT_OBJECT_0) {
                return false;
            }
        } else {
            platform::Sleep(step);
        }
        slept += step;
    }
    return false;
}

bool JobStop::WaitFor(platform::HANDLE handle) const {
    while (!Requested()) {
        if (cancel) {
            // The order gives the results their meaning: WAIT_OBJECT_0 is `handle`, the next value
            // is `cancel`.
            platform::HANDLE both[2] = {handle, cancel};
            const platform::DWORD r =
                platform::WaitForMultipleObjects(2, both, platform::FALSE, kStep);
            if (r == platform::WAIT_OBJECT_0) {
                return true;
            }
            if (r == platform::WAIT_OBJECT_0 + 1) {
                return false;
            }
            if (r != platform::WAIT_TIMEOUT) {
                return false;
            }
        } else {
            const platform::DWORD r = platform::WaitForSingleObject(handle, kStep);
            if (r == platform::WAIT_OBJECT_0) {
                return true;
            }
            // Any result but a timeout is a failure; going on would repeat it until the job stops.
            if (r != platform::WAIT_TIMEOUT) {
                return false;
            }
        }
    }
    return false;
}
