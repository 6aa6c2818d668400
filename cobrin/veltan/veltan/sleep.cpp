#include "veltan/sleep.h"

#include <algorithm>

#include "platform/thread.h"
#include "veltan/fiber.h"
#include "veltan/scheduler.h"

namespace Veltan {

void sleep(TimerManager& timerManager, std::uint64_t us) {
    Scheduler* scheduler = Scheduler::currentScheduler();
    Fiber::ptr fiber = Fiber::currentFiber();
    timerManager.registerTimer(us, [scheduler, fiber] { scheduler->schedule(fiber); });
    Scheduler::yieldTo();
}

void sleep(std::uint64_t us) {
    // INFINITE is all bits set; one below it is the longest finite wait.
    constexpr std::uint64_t kLongest = 0xFFFFFFFE;
    platform::Sleep(static_cast<platform::DWORD>(std::min(us / 1000, kLongest)));
}

}  // namespace Veltan
