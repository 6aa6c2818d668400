/*
 * Checks the counter's unit, that it does not run backwards, and its failure by an injected fault
 * and by a null pointer.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/faults.h"

namespace {

using namespace platform;

TEST(PlatformClock, CounterRunsInNanosecondsAndInjectedFaultsFailIt) {
    LARGE_INTEGER frequency, first, second;
    ASSERT_EQ(QueryPerformanceFrequency(&frequency), TRUE);
    EXPECT_EQ(frequency.QuadPart, 1000000000);
    ASSERT_EQ(QueryPerformanceCounter(&first), TRUE);
    ASSERT_EQ(QueryPerformanceCounter(&second), TRUE);
    EXPECT_GE(second.QuadPart, first.QuadPart);

    injectFault("QueryPerformanceCounter", ERROR_NOT_SUPPORTED);
    // Clears the last error, so that the code seen below must come from the failing call; the
    // fault is used up by that call.
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(QueryPerformanceCounter(&first), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(QueryPerformanceCounter(&first), TRUE);

    EXPECT_EQ(QueryPerformanceCounter(nullptr), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_NOACCESS);
}

}  // namespace
