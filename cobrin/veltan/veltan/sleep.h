// Pausing for a number of microseconds.
//
// sleep(timerManager, us)  suspends the calling fiber: a one-shot timer of `us` on the timer
//                          manager schedules it again on its scheduler (any of its threads)
//                          when it expires; meanwhile the thread runs other fibers. Call from a
//                          fiber running on a scheduler whose owner runs the manager's expired
//                          timers (the I/O manager does). Keeps the thread's last error while it
//                          looks the scheduler up.
// sleep(us)                blocks the calling thread, and every fiber on it, for `us` truncated
//                          to whole milliseconds (below 1000 it only gives up the processor).
//
// Throws: what registering a timer or switching fibers may throw (timer.h, scheduler.h).
#pragma once

#include <cstdint>

namespace Veltan {

class TimerManager;

void sleep(TimerManager& timerManager, std::uint64_t us);
void sleep(std::uint64_t us);

}  // namespace Veltan
