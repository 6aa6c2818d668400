#include "veltan/sleep.h"

#include <utility>

#include "platform/errors.h"
#include "platform/thread.h"
#include "veltan/fiber.h"
#include "veltan/scheduler.h"
#include "veltan/timer.h"

namespace Veltan {

void sleep(TimerManager& timerManager, std::uint64_t us) {
    Scheduler* scheduler;
    {
        platform::LastErrorPreserver preserver;
        scheduler = Scheduler::currentScheduler();
    }
    Fiber::ptr self = Fiber::currentFiber();
    timerManager.registerTimer(us,
                               [scheduler, self = std::move(self)] { scheduler->schedule(self); });
    Scheduler::yieldTo();
}

void sleep(std::uint64_t us) {
    std::uint64_t ms = us / 1000;
    // INFINITE is all ones: a longer pause than fits below it is cut there, not made endless.
    platform::Sleep(ms >= platform::INFINITE ? platform::INFINITE - 1
                                             : static_cast<platform::DWORD>(ms));
}

}  // namespace Veltan
