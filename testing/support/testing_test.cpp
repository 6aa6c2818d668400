#include "testing/support/testing.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace testing_support {
namespace {

// Runs `script` under sh with `options` and waits for it; returns its exit status.
int runShell(const std::string& script, const SpawnOptions& options) {
    pid_t pid = spawnProcess({"sh", "-c", script}, options);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Waits until `path` holds `text` (a child's sign that it is ready).
bool waitFor(const std::filesystem::path& path, const std::string& text) {
    for (int i = 0; i < 1000; ++i) {
        if (readWhole(path).find(text) != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Whether `pid` is a live process (not gone, not a zombie waiting to be reaped).
bool running(pid_t pid) {
    std::string stat = readWhole("/proc/" + std::to_string(pid) + "/stat");
    std::size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

// CI=true turns the skip for an absent peer into a failure.
void needAbsentPeer() {
    SKIP_WITHOUT_PEER(false, "the peer is not installed");
}

TEST(PeerSkips, BecomeFailuresUnderCi) {
    const char* saved = std::getenv("CI");
    std::string before = saved ? saved : "";
    ::setenv("CI", "true", 1);
    EXPECT_TRUE(peersRequired());
    EXPECT_FATAL_FAILURE(needAbsentPeer(), "CI=true requires every installed peer");
    ::unsetenv("CI");
    EXPECT_FALSE(peersRequired());
    if (saved) {
        ::setenv("CI", before.c_str(), 1);
    }
}

// Children of the exit-status table below: one fails, one skips.
TEST(DISABLED_ExitStatusChild, Fails) {
    ADD_FAILURE() << "failing on purpose";
}
TEST(DISABLED_ExitStatusChild, Skips) {
    GTEST_SKIP() << "skipping on purpose";
}

// CTest takes the exit status for the verdict: a program whose only tests failed must not look
// like one that skipped them (no test passed in either).
TEST(TestProgramExit, TellsFailuresFromSkipsAndEmptyRuns) {
    char self[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    struct Case {
        const char* filter;
        int status;
    } cases[] = {
        {"DISABLED_ExitStatusChild.Fails", 1},
        {"DISABLED_ExitStatusChild.*", 1},
        {"DISABLED_ExitStatusChild.Skips", kTestProgramRanNothing},
        {"NoSuchSuite.*", kTestProgramRanNothing},
        {"PeerSkips.*", 0},
    };
    TempDir dir;
    SpawnOptions options;
    options.output = Redirection::file(dir.path() / "out");
    options.error = Redirection::sameAsOutput();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filter);
        const pid_t pid = spawnProcess(
            {self, "--gtest_also_run_disabled_tests", std::string("--gtest_filter=") + c.filter},
            options);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << readWhole(dir.path() / "out");
        EXPECT_EQ(WEXITSTATUS(status), c.status) << readWhole(dir.path() / "out");
    }
}

TEST(SpawnProcess, SendsEachStandardStreamWhereAsked) {
    const std::string script = "read line; echo \"out:$line\"; echo err >&2";
    struct Case {
        const char* name;
        Redirection output;
        Redirection error;
        std::string log;    // what "log" holds afterwards; it starts as "old\n"
        std::string other;  // what "other" holds afterwards
    };
    TempDir dir;
    const auto log = dir / "log";
    const auto other = dir / "other";
    const Case cases[] = {
        {"error shares truncated output", Redirection::file(log), Redirection::sameAsOutput(),
         "out:in\nerr\n", ""},
        // The shared stream comes first in descriptor order: its target must be set up before.
        {"output shares appended error", Redirection::sameAsError(), Redirection::appendTo(log),
         "old\nout:in\nerr\n", ""},
        {"separate files", Redirection::appendTo(log), Redirection::file(other), "old\nout:in\n",
         "err\n"},
        {"error thrown away", Redirection::file(log), Redirection{}, "out:in\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeWhole(log, "old\n");
        std::filesystem::remove(other);
        writeWhole(dir / "input", "in\n");
        SpawnOptions options;
        options.input = Redirection::file(dir / "input");
        options.output = c.output;
        options.error = c.error;
        EXPECT_EQ(runShell(script, options), 0);
        EXPECT_EQ(readWhole(log), c.log);
        EXPECT_EQ(readWhole(other), c.other);
    }
}

TEST(SpawnProcess, ReadsInputFromADescriptorOrNothing) {
    TempDir dir;
    SpawnOptions options;
    options.output = Redirection::file(dir / "out");
    // The default input is /dev/null: read meets its end at once.
    EXPECT_EQ(runShell("read line || echo none", options), 0);
    EXPECT_EQ(readWhole(dir / "out"), "none\n");

    int in[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    options.input = Redirection::descriptor(in[0]);
    pid_t pid = spawnProcess({"sh", "-c", "read line; echo \"got:$line\""}, options);
    ::close(in[0]);
    ASSERT_EQ(::write(in[1], "piped\n", 6), 6);
    ::close(in[1]);
    ::waitpid(pid, nullptr, 0);
    EXPECT_EQ(readWhole(dir / "out"), "got:piped\n");
}

TEST(SpawnProcess, RefusesWhatCannotStart) {
    try {
        spawnProcess({"no-such-program-here"});
        FAIL() << "started a missing program";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "cannot start no-such-program-here");
    }
    TempDir dir;
    SpawnOptions unwritable;
    unwritable.output = Redirection::file(dir / "missing" / "log");
    EXPECT_THROW(spawnProcess({"true"}, unwritable), std::runtime_error);

    SpawnOptions circular;
    circular.output = Redirection::sameAsError();
    circular.error = Redirection::sameAsOutput();
    EXPECT_THROW(spawnProcess({"true"}, circular), std::invalid_argument);
    EXPECT_THROW(spawnProcess({}), std::invalid_argument);
}

// A child that ignores SIGTERM, and forks one that does too: only the group, and SIGKILL after
// the grace time, end both.
TEST(TerminateProcess, EndsTheWholeGroupOfAStubbornChild) {
    TempDir dir;
    SpawnOptions options;
    options.output = Redirection::file(dir / "out");
    options.newProcessGroup = true;
    pid_t pid =
        spawnProcess({"sh", "-c", "trap '' TERM; sleep 60 & echo \"ready $!\"; wait"}, options);
    EXPECT_EQ(::getpgid(pid), pid);
    ASSERT_TRUE(waitFor(dir / "out", "\n"));
    pid_t grandchild = std::stoi(readWhole(dir / "out").substr(6));
    EXPECT_EQ(::getpgid(grandchild), pid);

    terminateProcess(pid, SIGTERM, true);
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);  // reaped
    // The orphaned grandchild is ended too (whoever reaps it, and when).
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
        gone = !running(grandchild);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace testing_support
