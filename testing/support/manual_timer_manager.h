// A TimerManager on a clock that tests move by hand, and that runs its expired timers when the
// test says so. Stands in for the owner of a timer manager (the I/O manager) in tests of code
// that arms timers: the test advances the clock, then `fire` runs the due callbacks on the
// calling fiber.
//
// Header-only; single thread. The static TimerManager::now is not affected.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "veltan/timer.h"

namespace testing_support {

class ManualTimerManager : public Veltan::TimerManager {
public:
    explicit ManualTimerManager(std::uint64_t start = 1000000) : m_now(start) {
        setClock([this] { return m_now; });
    }

    std::uint64_t clock() const { return m_now; }
    void advance(std::uint64_t us) { m_now += us; }

    // Runs the callbacks of the timers due now; returns how many ran.
    std::size_t fire() {
        std::size_t count = 0;
        for (const std::function<void()>& callback : processTimers()) {
            callback();
            ++count;
        }
        return count;
    }

private:
    std::uint64_t m_now;
};

}  // namespace testing_support
