#include "platform/systemstate.h"

#include <thread>

#include <gtest/gtest.h>

namespace platform {
namespace {

// Each thread's wake request is its own: another thread's call sees its own previous state,
// and releasing one request leaves the other standing.
TEST(ExecutionState, EachThreadHoldsItsOwnRequest) {
    const DWORD awake = ES_CONTINUOUS | ES_SYSTEM_REQUIRED;
    ASSERT_EQ(SetThreadExecutionState(awake), ES_CONTINUOUS);
    DWORD otherPrevious = 0, otherAfter = 0;
    std::thread other([&] {
        otherPrevious = SetThreadExecutionState(awake);
        otherAfter = SetThreadExecutionState(ES_CONTINUOUS);
    });
    other.join();
    EXPECT_EQ(otherPrevious, ES_CONTINUOUS);
    EXPECT_EQ(otherAfter, awake);
    // This thread's request outlived the other's release.
    EXPECT_EQ(SetThreadExecutionState(ES_CONTINUOUS), awake);
    EXPECT_EQ(SetThreadExecutionState(ES_CONTINUOUS), ES_CONTINUOUS);
}

}  // namespace
}  // namespace platform
