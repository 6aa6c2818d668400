// A test peer that tells how to reach it on the first line of its standard output (such as
// "PORT 40123") and stops when its standard input closes, so that it never outlives the test.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

struct AnnouncingChild {
    pid_t pid = -1;
    // The write end of the child's standard input; closing it asks the child to stop.
    int input = -1;
    std::string firstLine;
};

// Starts `args` (standard error appended to `log`) and waits up to `timeoutMs` for its first
// line. Throws std::runtime_error with `what` and the log when no line comes (the child is then
// killed and reaped).
AnnouncingChild spawnAnnouncing(const std::vector<std::string>& args,
                                const std::filesystem::path& log, const std::string& what,
                                int timeoutMs = 30000);

}  // namespace testing_support
