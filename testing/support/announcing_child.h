// A test peer that tells how to reach it on the first line of its standard output (such as
// "PORT 40123") and stops when its standard input closes, so that it never outlives the test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// A child that is killed and reaped if the test leaves before it has ended; a test that reaped
// it itself sets `pid` to -1.
struct ChildGuard {
    pid_t pid;
    ~ChildGuard();
};

struct AnnouncingChild {
    pid_t pid = -1;
    // The write end of the child's standard input; closing it asks the child to stop.
    int input = -1;
    std::string firstLine;
    // With keepOutput: the read end of the child's standard output, for the caller to close, and
    // what the child wrote after its first line so far. Otherwise -1 and empty.
    int output = -1;
    std::string rest;
};

// Starts `args` (standard error appended to `log`) and waits for its first line. There is no
// deadline: an interpreter can take a minute to start on a loaded machine, and a child that
// fails closes its output, which ends the wait. Throws std::runtime_error with `what` and the
// log when the output ends without a line (the child is then killed and reaped). With
// `keepOutput` the child's later output stays readable through `output`; without it, the child
// must not write more.
AnnouncingChild spawnAnnouncing(const std::vector<std::string>& args,
                                const std::filesystem::path& log, const std::string& what,
                                bool keepOutput = false);

// Waits until `ready()` holds (true) or the child `pid` has exited (false; it is then reaped).
// No deadline: a peer can take a long time to start on a loaded machine, and one that hangs is
// ended by the test's own time-out.
bool waitUntilReady(pid_t pid, const std::function<bool()>& ready);

// How long any one wait of a test for the service (its start, a command line, an answer on its
// pipe) lasts before it fails: far past what the slowest machine needs, well inside CTest's
// time-out, so that a hang is named by its wait.
inline constexpr std::chrono::minutes kWaitBound{3};

// Milliseconds left until `deadline` (0 once past), for poll().
int untilDeadline(std::chrono::steady_clock::time_point deadline);

// Blocks until one of `fds` is readable or hung up and returns its index; nullopt once `bound`
// has passed without either (the caller fails, naming what never came).
std::optional<std::size_t> waitReadableWithin(const std::vector<int>& fds,
                                              std::chrono::milliseconds bound);

// Blocks until one of `fds` is readable or hung up and returns its index. No deadline either:
// a wait that hangs is ended by the test's time-out, and every minute it writes "still waiting
// for <what>" to standard error so that the hung wait is named in the test's output.
std::size_t waitReadable(const std::vector<int>& fds, const std::string& what);

}  // namespace testing_support
