/*
 * Checks both forms of sleep: with manual timers, that other fibers run until the exact expiry,
 * and without a timer manager, that the thread pauses at least the whole milliseconds asked for.
 */
#include "veltan/sleep.h"

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/support/event_scheduler.h"
#include "testing/support/manual_timer_manager.h"
#include "veltan/scheduler.h"

namespace Veltan {
namespace {

using ::testing::ElementsAre;
using testing_support::EventScheduler;
using testing_support::ManualTimerManager;

TEST(Sleep, OnATimerManagerOtherFibersRunWhileTheCallerWaits) {
    EventScheduler scheduler;
    ManualTimerManager timers;
    std::vector<std::string> events;
    scheduler.schedule([&] {
        events.push_back("sleeper starts");
        sleep(timers, 5000);
        events.push_back("sleeper wakes");
    });
    scheduler.schedule([&] { events.push_back("other runs"); });
    // The sleeper's timer cannot fire before timers.fire(), so these yields let the second fiber
    // run without waking the first.
    Scheduler::yield();
    Scheduler::yield();
    EXPECT_THAT(events, ElementsAre("sleeper starts", "other runs"));
    EXPECT_EQ(timers.nextTimer(), 5000u);

    // At 4999 of 5000 microseconds nothing may expire; the next single microsecond reaches the
    // deadline.
    timers.advance(4999);
    EXPECT_EQ(timers.fire(), 0u);
    timers.advance(1);
    EXPECT_EQ(timers.fire(), 1u);
    Scheduler::yield();
    EXPECT_THAT(events, ElementsAre("sleeper starts", "other runs", "sleeper wakes"));
}

TEST(Sleep, WithoutATimerManagerBlocksForTheWholeMilliseconds) {
    auto start = std::chrono::steady_clock::now();
    // 2999 / 1000 truncates to 2, hence the 2 ms lower bound.
    sleep(2999);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2));
}

}  // namespace
}  // namespace Veltan
