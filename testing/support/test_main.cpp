#include <gtest/gtest.h>

#include "testing/support/machine_guard.h"
#include "testing/support/testing.h"

// CTest counts a suite as skipped only through the exit status: a program whose tests were all
// skipped (or that ran none) says so apart from one whose tests failed, which a pattern over
// the output cannot tell when no test passed.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    testing_support::startMachineGuard();
    int result = RUN_ALL_TESTS();
    if (!testing_support::finishMachineGuard())
        result = 1;
    const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
    if (result == 0 && !GTEST_FLAG_GET(list_tests) && unit.successful_test_count() == 0 &&
        unit.failed_test_count() == 0)
        return testing_support::kTestProgramRanNothing;
    return result;
}
