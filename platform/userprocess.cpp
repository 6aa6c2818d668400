/*
 * Looks up a user's account, starts a program detached from its starter, and replaces the running
 * program with a fresh start of itself. A start prepares arguments and environment in the parent,
 * then forks twice: the middle process exits at once, so the program is no child of the caller and
 * leaves it no zombie. A close-on-exec pipe brings back the outcome: an errno when a step failed,
 * end of file once the exec succeeded. The identity that lookupUser fills in is the one the new
 * process switches to.
 */
#include "platform/userprocess.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/errors.h"
#include "platform/faults.h"

extern char** environ;

namespace platform {

namespace {

// The search path for a start as another user, so that the service's own PATH does not choose the
// program; otherwise only the fallback when PATH is unset.
constexpr const char* kStandardPath = "/usr/local/bin:/usr/bin:/bin";

// Done in the parent because execve itself searches no PATH. A name with a slash is taken as it
// is; when no folder has the program, the bare name comes back.
std::string findProgram(const std::string& name, const std::string& searchPath) {
    if (name.find('/') != std::string::npos)
        return name;
    size_t start = 0;
    while (start <= searchPath.size()) {
        // An empty entry means the current folder. "/a::/b" has its colons at 2 and 3, so the
        // rounds start at 0, 3 and 4 and try "/a", "." and "/b"; the last round has no colon and
        // ends at the size, 6.
        const size_t colon = std::min(searchPath.find(':', start), searchPath.size());
        const std::string folder = searchPath.substr(start, colon - start);
        const std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = colon + 1;
    }
    return name;
}

// The result points into `texts`, which must stay unchanged and alive until the exec. execve finds
// the end of the array by the closing null.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (auto& text : texts)
        result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

// For the forked children only. _exit skips the exit handlers and stream buffers copied from the
// parent, and an int is small enough for the pipe to take it in one piece.
void report(int fd, int err) {
    while (::write(fd, &err, sizeof err) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

}  // namespace

BOOL lookupUser(uid_t uid, UserIdentity* user) {
    if (takeInjectedFault("LookupAccountSidW"))
        return FALSE;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // ERANGE means the buffer is too small for the entry, so it is doubled until it fits. A uid
    // without an account ends the loop with `found` null.
    while (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (found == nullptr) {
        SetLastError(ERROR_NONE_MAPPED);
        return FALSE;
    }
    user->uid = entry.pw_uid;
    user->gid = entry.pw_gid;
    user->name = entry.pw_name;
    user->home = entry.pw_dir ? entry.pw_dir : "";
    user->shell = entry.pw_shell ? entry.pw_shell : "";
    int count = 32;
    user->groups.assign(static_cast<size_t>(count), 0);
    // When the array is too short, the call fails and leaves the number needed in `count`. With 40
    // groups the first try with 32 fails and the second has room; the resize then cuts the list to
    // the real number.
    while (::getgrouplist(entry.pw_name, entry.pw_gid, user->groups.data(), &count) < 0)
        user->groups.assign(static_cast<size_t>(count) + 1, 0);
    user->groups.resize(static_cast<size_t>(count));
    return TRUE;
}

BOOL startDetachedProcess(const std::vector<std::string>& argv, const UserIdentity* user,
                          const std::map<std::string, std::string>& extraEnvironment, bool quiet) {
    if (takeInjectedFault(user != nullptr ? "CreateProcessAsUserW" : "CreateProcessW"))
        return FALSE;
    if (argv.empty() || argv[0].empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Everything the children need is prepared here: after fork only async-signal-safe calls.
    std::vector<std::string> arguments = argv;
    std::vector<std::string> environment;
    std::string searchPath;
    if (user != nullptr) {
        searchPath = kStandardPath;
        // Built anew, so that of the service's own variables only LANG gets through. Entries of
        // `extraEnvironment` come last and replace these, PATH included, but the program is still
        // searched for in kStandardPath.
        std::map<std::string, std::string> values = {
            {"HOME", user->home},   {"USER", user->name},    {"LOGNAME", user->name},
            {"SHELL", user->shell}, {"PATH", kStandardPath},
        };
        if (const char* lang = std::getenv("LANG"))
            values["LANG"] = lang;
        const std::string runtime = "/run/user/" + std::to_string(user->uid);
        // Named only when it is there and the user's own; without a session the folder may be
        // missing.
        struct stat st {};
        if (::stat(runtime.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == user->uid)
            values["XDG_RUNTIME_DIR"] = runtime;
        for (const auto& [key, value] : extraEnvironment)
            values[key] = value;
        for (const auto& [key, value] : values)
            environment.push_back(key + "=" + value);
    } else {
        const char* path = std::getenv("PATH");
        searchPath = path ? path : kStandardPath;
        for (char** entry = environ; *entry != nullptr; ++entry)
            environment.emplace_back(*entry);
    }
    const std::string program = findProgram(arguments[0], searchPath);
    std::vector<char*> argp = pointers(arguments);
    std::vector<char*> envp = pointers(environment);

    const int nothing = quiet ? ::open("/dev/null", O_RDWR | O_CLOEXEC) : -1;
    if (quiet && nothing < 0) {
        setLastErrorFromErrno(errno);
        return FALSE;
    }
    // Closes the descriptor on every return of the parent below. The children leave by _exit or
    // execve, which run no destructors.
    struct NullCloser {
        int fd;
        ~NullCloser() {
            if (fd >= 0)
                ::close(fd);
        }
    } closeNothing{nothing};
    // Close-on-exec is what reports success: the exec closes the last write end, and the parent's
    // read then ends with no bytes.
    int status[2];
    if (::pipe2(status, O_CLOEXEC) != 0) {
        setLastErrorFromErrno(errno);
        return FALSE;
    }
    const pid_t middle = ::fork();
    if (middle < 0) {
        const int err = errno;
        ::close(status[0]);
        ::close(status[1]);
        setLastErrorFromErrno(err);
        return FALSE;
    }
    if (middle == 0) {
        ::close(status[0]);
        const pid_t child = ::fork();
        if (child < 0)
            report(status[1], errno);
        if (child > 0)
            ::_exit(0);
        // The signal mask survives an exec; without this the program would start with the signals
        // blocked that the calling thread had blocked.
        sigset_t all;
        sigemptyset(&all);
        ::sigprocmask(SIG_SETMASK, &all, nullptr);
        // dup2 leaves close-on-exec off on the copies, so 0, 1 and 2 stay open across the exec.
        // The call after it only marks the descriptors from 3 up, so the pipe can still report
        // until then.
        if (nothing >= 0 &&
            (::dup2(nothing, 0) < 0 || ::dup2(nothing, 1) < 0 || ::dup2(nothing, 2) < 0))
            report(status[1], errno);
        ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
        if (user != nullptr) {
            // The order matters: once setuid has given up root, setgroups and setgid would be
            // refused.
            if (::setgroups(user->groups.size(), user->groups.data()) != 0 ||
                ::setgid(user->gid) != 0 || ::setuid(user->uid) != 0)
                report(status[1], EPERM);
            // A uid that could switch back would mean the change did not take.
            if (user->uid != 0 && ::setuid(0) == 0)
                report(status[1], EPERM);
        }
        ::execve(program.c_str(), argp.data(), envp.data());
        report(status[1], errno);
    }
    ::close(status[1]);
    // The parent's own write end had to be closed first, or the read below would never see the
    // end. The middle process exits right after its fork, so this wait is short and only reaps it.
    int waitStatus = 0;
    while (::waitpid(middle, &waitStatus, 0) < 0 && errno == EINTR) {
    }
    int childError = 0;
    ssize_t got;
    while ((got = ::read(status[0], &childError, sizeof childError)) < 0 && errno == EINTR) {
    }
    ::close(status[0]);
    if (got > 0) {
        // A refused identity change is reported as EPERM and becomes ERROR_ACCESS_DENIED here, as
        // does an execve that fails with EPERM.
        SetLastError(childError == EPERM ? ERROR_ACCESS_DENIED : errorFromErrno(childError));
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// The exec replaces the program within the same process, so the process id stays and a return
// means failure.
BOOL restartThisProgram() {
    if (takeInjectedFault("restartThisProgram")) {
        return FALSE;
    }
    char path[4096];
    // readlink adds no closing zero, so one byte of the buffer is kept for it.
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) {
        setLastErrorFromErrno(errno);
        return FALSE;
    }
    path[length] = '\0';
    char* const argv[] = {path, nullptr};
    ::execv(path, argv);
    setLastErrorFromErrno(errno);
    return FALSE;
}

}  // namespace platform
