/*
 * Runs the process handle against real children and against the test process itself. The first
 * test forces a pid to be used twice and checks that a handle taken earlier does not reach the
 * newcomer; the others follow a held child to its end and read the test's own environment and
 * command line. Children are reaped explicitly, because a pid becomes free only then.
 */
#include "platform/sessions.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "platform/errors.h"
#include "testing/support/testing.h"

namespace platform {
namespace {

// clone3's arguments up to set_tid_size (the kernel's struct clone_args, version 1).
struct CloneArguments {
    // The kernel reads these by position, so their order and 64-bit width must stay as they are.
    std::uint64_t flags, pidfd, childTid, parentTid, exitSignal, stack, stackSize, tls, setTid,
        setTidSize;
};

TEST(ProcessHandle, ReachesOnlyItsOwnProcessWhenThePidIsTakenAgain) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "choosing a new process's pid is root's";
    const pid_t first = testing_support::spawnProcess({"sleep", "600"});
    ProcessHandle held;
    ASSERT_TRUE(held.Open(first));
    EXPECT_TRUE(held.StillThere());
    // A wait of 0 only looks: the child is still asleep, so this times out at once.
    EXPECT_FALSE(held.WaitForEnd(0));
    EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
    ::kill(first, SIGKILL);
    ::waitpid(first, nullptr, 0);
    EXPECT_FALSE(held.StillThere());
    EXPECT_TRUE(held.WaitForEnd(0));

    // Another process with the ended one's pid.
    pid_t wanted = first;
    CloneArguments arguments{};
    arguments.exitSignal = SIGCHLD;
    // Asks the kernel for this exact pid in place of the next free one; setTidSize is the number
    // of entries, here one.
    arguments.setTid = reinterpret_cast<std::uintptr_t>(&wanted);
    arguments.setTidSize = 1;
    const pid_t second = static_cast<pid_t>(::syscall(SYS_clone3, &arguments, sizeof arguments));
    // With no flags and no stack given, the child goes on from here on a copy of the parent's
    // memory, as after fork.
    if (second == 0) {
        ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (second < 0)
        GTEST_SKIP() << "the pid could not be taken again: " << errno;
    ASSERT_EQ(second, first);
    EXPECT_FALSE(held.Terminate());
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(held.StillThere());
    EXPECT_TRUE(held.WaitForEnd(0));
    std::vector<std::string> commandLine;
    EXPECT_FALSE(held.CommandLine(&commandLine));
    // With WNOHANG, 0 means that the child exists and has not ended, so Terminate above did not
    // hit it.
    EXPECT_EQ(::waitpid(second, nullptr, WNOHANG), 0) << "the new process was reached";
    ::kill(second, SIGKILL);
    ::waitpid(second, nullptr, 0);
}

TEST(ProcessHandle, HeldProcessNamesItsOwnerAndEndsThroughItsHandle) {
    const pid_t child = testing_support::spawnProcess({"sleep", "600"});
    ProcessEntry held;
    // A child just forked may not run its program yet: hold it until it does.
    do {
        ASSERT_TRUE(holdProcess(child, &held));
    } while (held.image != "sleep");
    ASSERT_NE(held.handle, nullptr);
    EXPECT_EQ(held.pid, child);
    EXPECT_EQ(held.handle->Pid(), child);
    EXPECT_EQ(held.owner, ::geteuid());
    EXPECT_TRUE(held.handle->Terminate());
    EXPECT_TRUE(held.handle->WaitForEnd(INFINITE));
    int status = 0;
    // Until this reaps it, the child is a zombie that still has its pid; holdProcess is expected
    // to fail only afterwards.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_FALSE(holdProcess(child, &held));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(ProcessHandle, ReadsTheEnvironmentAndCommandLineOfItsProcess) {
    ProcessHandle self;
    ASSERT_TRUE(self.Open(::getpid()));
    std::map<std::string, std::string> values;
    ASSERT_TRUE(self.Environment({"PATH", "UNIT_NEVER_SET"}, &values));
    ASSERT_NE(std::getenv("PATH"), nullptr);
    // Comparing the whole map also proves that the unset name was left out, not stored as empty
    // text.
    EXPECT_EQ(values, (std::map<std::string, std::string>{{"PATH", std::getenv("PATH")}}));
    std::vector<std::string> arguments;
    ASSERT_TRUE(self.CommandLine(&arguments));
    ASSERT_FALSE(arguments.empty());
    EXPECT_EQ(arguments[0].substr(arguments[0].rfind('/') + 1), "platform_tests");
}

}  // namespace
}  // namespace platform
