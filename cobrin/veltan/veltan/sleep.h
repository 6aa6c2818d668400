// Sleeping for an interval: a fiber on its scheduler, or a whole thread.
//
// The fiber form hands the thread to the scheduler while it waits, so the thread's other
// fibers go on running; the thread form blocks everything on the thread. Any thread; the fiber
// form only from a fiber running on a scheduler whose loop will run the timer's callback (the
// I/O manager that owns the timer manager, normally).
#pragma once

#include <cstdint>

#include "veltan/timer.h"

namespace Veltan {

// Suspends the calling fiber for `us` microseconds: a one-shot timer on `timerManager`
// schedules it again on the scheduler that was current at the call. Throws only as
// registerTimer does (nothing is armed then).
void sleep(TimerManager& timerManager, std::uint64_t us);

// Blocks the calling thread for `us` microseconds, in whole milliseconds (rounded down, at
// most 0xFFFFFFFE ms, so that a huge interval never turns into "for ever"). Never throws.
void sleep(std::uint64_t us);

}  // namespace Veltan
