// How a job's steps learn that the job is being stopped: a test they call between units of
// work, and the job thread's cancel event, which every wait of a step watches besides what it
// waits for. Copyable; any thread may ask.
#pragma once

#include <functional>

#include "platform/types.h"

struct JobStop {
    std::function<bool()> requested;    // true once the job is being stopped
    platform::HANDLE cancel = nullptr;  // signalled while stopped; may be null

    bool Requested() const { return requested && requested(); }
    // Sleeps up to `milliseconds`, waking at once when the job is stopped; false then.
    bool Sleep(platform::DWORD milliseconds) const;
    // Waits for `handle` while watching the stop: true when it was signalled, false when the
    // job was stopped first (or the wait failed).
    bool WaitFor(platform::HANDLE handle) const;
};
