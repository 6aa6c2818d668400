/*
 * Runs real programs through runAndCaptureOutput and checks the result, output, exit code and last
 * error, once for programs that end by themselves or cannot start and once for one that has to be
 * killed.
 */
#include "platform/capture.h"

#include <gtest/gtest.h>

#include "platform/errors.h"

namespace platform {
namespace {

TEST(RunAndCaptureOutput, CollectsWhatTheProgramPrintsAndNothingIsShellSyntax) {
    struct Case {
        std::vector<std::string> argv;
        BOOL ran;
        std::string output;
        DWORD error;
        int exitCode;
    } cases[] = {
        {{"printf", "%s\\n", "a b", "$(id) `id` ;|&"}, TRUE, "a b\n$(id) `id` ;|&\n", 0, 0},
        // Standard error is dropped; the exit status is the caller's to judge.
        {{"sh", "-c", "echo out; echo err >&2; exit 3"}, TRUE, "out\n", 0, 3},
        {{"sh", "-c", "kill -9 $$"}, TRUE, "", 0, -1},
        {{"/no/such/program"}, FALSE, "", ERROR_FILE_NOT_FOUND, 99},
        {{}, FALSE, "", ERROR_INVALID_PARAMETER, 99},
    };
    for (const Case& c : cases) {
        std::string output;
        // 99 is a marker: the two cases that start no program expect it back, which shows that
        // exitCode is left alone on those paths.
        int exitCode = 99;
        EXPECT_EQ(runAndCaptureOutput(c.argv, &output, std::chrono::seconds(60), &exitCode), c.ran);
        EXPECT_EQ(output, c.output);
        EXPECT_EQ(exitCode, c.exitCode);
        // The last error is compared only on failure, as success does not reset it.
        if (!c.ran) {
            EXPECT_EQ(GetLastError(), c.error);
        }
    }
}

// The exec makes tail replace the shell, so the kill reaches the very process that holds the pipe.
TEST(RunAndCaptureOutput, AProgramPastItsLimitIsKilledAndItsOutputKept) {
    std::string output;
    // A program that never ends by itself.
    EXPECT_FALSE(runAndCaptureOutput({"sh", "-c", "echo first; exec tail -f /dev/null"}, &output,
                                     std::chrono::milliseconds(300)));
    EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
    EXPECT_EQ(output, "first\n");
}

}  // namespace
}  // namespace platform
