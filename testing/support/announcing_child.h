// A test peer that tells how to reach it on the first line of its standard output (such as
// "PORT 40123") and stops when its standard input closes, so that it never outlives the test.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace testing_support {

struct AnnouncingChild {
    pid_t pid = -1;
    // The write end of the child's standard input; closing it asks the child to stop.
    int input = -1;
    std::string firstLine;
};

// Starts `args` (standard error appended to `log`) and waits for its first line. There is no
// deadline: an interpreter can take a minute to start on a loaded machine, and a child that
// fails closes its output, which ends the wait. Throws std::runtime_error with `what` and the
// log when the output ends without a line (the child is then killed and reaped).
AnnouncingChild spawnAnnouncing(const std::vector<std::string>& args,
                                const std::filesystem::path& log, const std::string& what);

// Waits until `ready()` holds (true) or the child `pid` has exited (false; it is then reaped).
// No deadline: a peer can take a long time to start on a loaded machine, and one that hangs is
// ended by the test's own time-out.
bool waitUntilReady(pid_t pid, const std::function<bool()>& ready);

}  // namespace testing_support
