/*
 * Tests two parts that need neither a display nor the service: the answers to requests on the
 * program's socket, and the crash handler, run in a forked child because it ends its process.
 */
#include "stat/app/stat_app.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/locations.h"
#include "testing/support/testing.h"

namespace brelloc::stat {
namespace {

TEST(StatusSocketRequests, WhoMayAskWhat) {
    constexpr unsigned kUser = 1000;
    // The request must match whole and in case: "SHOW" and "show now" get 1 even from the
    // program's own user, while a known request from the wrong sender gets 5.
    const struct {
        const char* request;
        unsigned sender;
        unsigned long answer;
    } cases[] = {
        {"show", kUser, 0},
        {"show", 0, 0},
        {"show", 1001, 5},
        {"close", kUser, 0},
        {"close", 0, 0},
        {"close", 1001, 5},
        {"restart", kUser, 0},
        {"restart", 0, 0},
        {"restart", 1001, 5},
        {"reinstall-close", 0, 0},
        {"reinstall-close", kUser, 5},
        {"reinstall-close", 1001, 5},
        {"", kUser, 1},
        {"SHOW", kUser, 1},
        {"show now", kUser, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DecideSocketRequest(c.request, c.sender, kUser), c.answer)
            << c.request << " from " << c.sender;
    }
    EXPECT_TRUE(StatusProgramName().ends_with("stat"));
}

// A crash leaves the program's own dump, named for it, and still ends the process by its signal.
TEST(StatusCrashHandler, WritesTheProgramsDumpAndEndsByTheSignal) {
    testing_support::TempDir dir;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves by _exit on both failure paths, so it never runs the destructor of `dir`,
    // which the parent still reads.
    if (child == 0) {
        if (!InstallStatusCrashHandler((dir / "crashes").string())) {
            ::_exit(3);
        }
        ::raise(SIGFPE);
        ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    // An exit code fails here and prints as a raw status: 768 (3 * 256) means the handler was not
    // installed, 1024 that raise returned.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(SIGFPE, WTERMSIG(status));
    std::vector<std::string> dumps;
    for (const auto& entry : std::filesystem::directory_iterator(dir / "crashes")) {
        dumps.push_back(entry.path().filename().string());
    }
    ASSERT_EQ(1u, dumps.size());
    EXPECT_EQ(0u, dumps[0].rfind(platform::productCodeName() + "stat-", 0)) << dumps[0];
    EXPECT_TRUE(dumps[0].ends_with(".dmp")) << dumps[0];
}

}  // namespace
}  // namespace brelloc::stat
