/*
 * Starts a child process with its output on a pipe, gathers the pipe's bytes until end of file or
 * a deadline, then reaps the child. Before each read the parent polls for just the time that is
 * left, so waiting for output ends at the limit. A kill turns the result into a failure, but the
 * bytes already appended stay.
 */
#include "platform/capture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errors.h"
#include "platform/faults.h"

extern char** environ;

namespace platform {

namespace {

struct SpawnActions {
    posix_spawn_file_actions_t actions;
    SpawnActions() { posix_spawn_file_actions_init(&actions); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

}  // namespace

BOOL runAndCaptureOutput(const std::vector<std::string>& argv, std::string* output,
                         std::chrono::milliseconds limit, int* exitCode) {
    if (takeInjectedFault("CreateProcessW")) {
        return FALSE;
    }
    if (argv.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    int fds[2];
    // Close-on-exec keeps both ends out of programs that other threads start meanwhile; a stray
    // copy of the write end would hold back the end of file. The dup2 copy at descriptor 1 lacks
    // the flag and survives the exec.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        setLastErrorFromErrno(errno);
        return FALSE;
    }
    SpawnActions spawn;
    posix_spawn_file_actions_addopen(&spawn.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&spawn.actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&spawn.actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp returns its error number instead of setting errno. The parent's write end is
    // closed right after, or the reads below would never reach end of file.
    const int failed = ::posix_spawnp(&pid, args[0], &spawn.actions, nullptr, args.data(), environ);
    ::close(fds[1]);
    if (failed != 0) {
        ::close(fds[0]);
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool killed = false;
    char buffer[65536];
    for (;;) {
        // With a limit of 300 ms and 120 ms gone, poll gets 180; a remainder under 1 ms truncates
        // to 0 and counts as expired.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd wait{fds[0], POLLIN, 0};
        const int ready = left.count() > 0 ? ::poll(&wait, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            ::kill(pid, SIGKILL);
            killed = true;
            break;
        }
        const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        output->append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fds[0]);
    int status = 0;
    // Reaps the child after a kill too, so no zombie stays.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (exitCode != nullptr) {
        *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (killed) {
        SetLastError(ERROR_TIMEOUT);
        return FALSE;
    }
    return TRUE;
}

}  // namespace platform
