/*
 * Starts child processes that announce themselves with a first line of output, and provides the
 * waits used around them. spawnAnnouncing returns only after a whole line has arrived; the process
 * and the open pipe ends then belong to the caller, whereas on failure it cleans them up and
 * throws. waitUntilReady and waitReadable have no time limit, while waitReadableWithin gives up at
 * a deadline.
 */
#include "testing/support/announcing_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "testing/support/testing.h"

namespace testing_support {

ChildGuard::~ChildGuard() {
    terminateProcess(pid, SIGKILL);
}

AnnouncingChild spawnAnnouncing(const std::vector<std::string>& args,
                                const std::filesystem::path& log, const std::string& what,
                                bool keepOutput) {
    int in[2];
    int out[2];
    // Close-on-exec keeps these descriptors out of other programs the test starts. A stray copy of
    // the write end would hold back the end of file that the read loop relies on.
    if (::pipe2(in, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        throw std::runtime_error("pipe");
    }
    AnnouncingChild child;
    SpawnOptions options;
    options.input = Redirection::descriptor(in[0]);
    options.output = Redirection::descriptor(out[1]);
    options.error = Redirection::appendTo(log);
    try {
        child.pid = spawnProcess(args, options);
    } catch (...) {
        for (int fd : {in[0], in[1], out[0], out[1]}) {
            ::close(fd);
        }
        throw;
    }
    ::close(in[0]);
    ::close(out[1]);
    // The child's ends are closed on this side by now. Were out[1] still open here, the loop below
    // would wait forever on a child that died silently.
    child.input = in[1];
    std::string& line = child.firstLine;
    while (line.find('\n') == std::string::npos) {
        char buffer[64];
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // End of file or a read error: no complete line can follow, and the check after the loop
        // reports it.
        if (n <= 0) {
            break;
        }
        line.append(buffer, static_cast<size_t>(n));
    }
    if (line.find('\n') == std::string::npos) {
        ::close(out[0]);
        ::close(child.input);
        terminateProcess(child.pid, SIGKILL);
        throw std::runtime_error(what + " did not start: " + readWhole(log));
    }
    if (keepOutput) {
        child.output = out[0];
        // A read may bring more than the first line: "ready\nabc" leaves "abc" here and "ready" in
        // firstLine. It must be copied before the resize below cuts it off.
        child.rest = line.substr(line.find('\n') + 1);
    } else {
        ::close(out[0]);
    }
    line.resize(line.find('\n'));
    return child;
}

bool waitUntilReady(pid_t pid, const std::function<bool()>& ready) {
    for (;;) {
        if (ready()) {
            return true;
        }
        // This reaps the child, so after a false answer the pid is no longer the caller's to wait
        // for or signal. `ready` is asked first, so a child that became ready and then exited can
        // still count as ready.
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

int untilDeadline(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Clamped because poll takes a negative time-out as no limit.
    return static_cast<int>(std::max<std::int64_t>(0, left.count()));
}

std::optional<std::size_t> waitReadableWithin(const std::vector<int>& fds,
                                              std::chrono::milliseconds bound) {
    std::vector<pollfd> polled;
    for (int fd : fds) {
        polled.push_back(pollfd{fd, POLLIN, 0});
    }
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        // The time left is worked out anew each round, so interruptions by signals do not stretch
        // the bound.
        const int n = ::poll(polled.data(), polled.size(), untilDeadline(deadline));
        if (n < 0 && errno != EINTR) {
            throw std::runtime_error("poll");
        }
        for (std::size_t i = 0; n > 0 && i < polled.size(); ++i) {
            // Hang-ups and errors count too, so a closed peer ends the wait; the lowest index wins
            // when several are ready.
            if (polled[i].revents != 0) {
                return i;
            }
        }
        if (n == 0) {
            return std::nullopt;
        }
    }
}

std::size_t waitReadable(const std::vector<int>& fds, const std::string& what) {
    std::vector<pollfd> polled;
    for (int fd : fds) {
        polled.push_back(pollfd{fd, POLLIN, 0});
    }
    for (;;) {
        // The time-out only names the wait in the output; the wait itself goes on.
        const int n = ::poll(polled.data(), polled.size(), 60'000);
        if (n < 0 && errno != EINTR) {
            throw std::runtime_error("poll while waiting for " + what);
        }
        if (n == 0) {
            std::fprintf(stderr, "still waiting for %s\n", what.c_str());
        }
        for (std::size_t i = 0; n > 0 && i < polled.size(); ++i) {
            if (polled[i].revents != 0) {
                return i;
            }
        }
    }
}

}  // namespace testing_support
