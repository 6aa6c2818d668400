/*
 * Runs a proxy auto-configuration script in a separate, confined helper program and reads the
 * proxy list it returns. runProxyScript forks; the child gives up its rights in confineAndExec and
 * becomes the helper, while the parent sends the request over a socket pair, collects the answer
 * under a deadline, reaps the child and turns its end into an error code. parseProxyScriptAnswer
 * is a separate step that turns an answer into rules. Whether the helper works is remembered per
 * path under g_helperMutex.
 */
#include "platform/proxyscript.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/crtstring.h"
#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/service.h"

namespace platform {

namespace {

#if defined(__x86_64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
#error "the proxy script helper's system-call filter knows no other architecture"
#endif

// Exit codes of the child between fork and exec, apart from any the helper uses.
constexpr int kConfinementFailed = 120;
constexpr int kExecFailed = 121;
constexpr uid_t kHelperUid = 65534;  // nobody
constexpr std::size_t kMaxAnswerBytes = 64u << 10;

// Guards the two variables below. It is not recursive, so proxyScriptHelperPath must not be called
// with it held.
std::mutex g_helperMutex;
std::string g_helperPathForTesting;
// Keyed by path, so a changed helper path gets its own test; failures are kept as well as
// successes.
std::map<std::string, bool> g_helperWorks;

// System calls the helper must not make, each failing with EACCES: a socket is the only way to
// the network a program without one has (an io_uring ring makes sockets without socket(2)), and
// a child would outlive the helper killed at its deadline (the helper runs one thread).
constexpr long kDeniedCalls[] = {
    __NR_socket, __NR_socketpair, __NR_io_uring_setup, __NR_io_uring_enter, __NR_io_uring_register,
    __NR_clone,  __NR_clone3,
#if defined(__NR_fork)
    __NR_fork,
#endif
#if defined(__NR_vfork)
    __NR_vfork,
#endif
};
constexpr std::size_t kDenied = sizeof kDeniedCalls / sizeof kDeniedCalls[0];

// The filter of kDeniedCalls. Calls of another architecture's table (x32 on x86-64) end the
// process. Built on the stack: it runs between fork and exec.
bool installCallFilter() {
    // The instructions before the tests. Both architectures fill all six, one of them with two
    // jumps of distance 0 that do nothing, so the index arithmetic below holds for either.
    constexpr std::size_t kHead = 6;
    // The architecture comes first, because a call number has meaning only within its own table.
    // Jump distances count from the next instruction: a match here skips the one that kills.
    sock_filter filter[kHead + kDenied + 2] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
#if defined(__x86_64__)
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
#else
        BPF_JUMP(BPF_JMP | BPF_JA, 0, 0, 0),
        BPF_JUMP(BPF_JMP | BPF_JA, 0, 0, 0),
#endif
    };
    // With nine denied calls the allow is at index 15 and the refusal at 16. The first test, at 6,
    // jumps 9 beyond index 7; the last, at 14, jumps 1 beyond 15: both land on 16. The distance is
    // one byte, which limits the list to 255 calls.
    for (std::size_t i = 0; i < kDenied; ++i) {
        // A match jumps over the remaining tests and the allow to the refusal.
        filter[kHead + i] =
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(kDeniedCalls[i]),
                     static_cast<unsigned char>(kDenied - i), 0);
    }
    filter[kHead + kDenied] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    filter[kHead + kDenied + 1] =
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EACCES & SECCOMP_RET_DATA));
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    // An unprivileged process may install a filter only after no_new_privs is set, and root has
    // already been given up by now. Both settings outlast the exec.
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Between fork and exec: system calls only. `program` (at 3 or above) is the helper opened
// before the identity changes: run through it, the helper need not lie on a path the
// unprivileged user may walk (a build below an owner-only folder, say).
[[noreturn]] void confineAndExec(int channel, int program, char* const argv[],
                                 const ProxyScriptLimits& limits) {
    // The standard descriptors are filled first, as `channel` may itself be 3 and be overwritten
    // next. dup3 refuses equal descriptors, hence the comparison. close_range then shuts whatever
    // else was inherited, from 4 upwards.
    constexpr int kProgramFd = 3;
    if (::dup2(channel, 0) < 0 || ::dup2(channel, 1) < 0 || ::dup2(channel, 2) < 0 ||
        (program != kProgramFd && ::dup3(program, kProgramFd, O_CLOEXEC) < 0) ||
        ::syscall(SYS_close_range, kProgramFd + 1u, ~0u, 0u) != 0) {
        ::_exit(kConfinementFailed);
    }
    // The signal mask passes through exec: a SIGXCPU blocked in the calling thread would stay
    // blocked in the helper.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // A backstop behind the parent's deadline: 5000 ms gives a soft limit of 6 seconds, which
    // raises SIGXCPU, and a hard one of 7, which kills.
    const rlim_t cpuSeconds = limits.wallMilliseconds / 1000 + 1;
    const rlimit memory{limits.addressSpaceBytes, limits.addressSpaceBytes};
    const rlimit cpu{cpuSeconds, cpuSeconds + 1};
    // As a file size this forbids writing to files; the answer goes to a socket, which the limit
    // does not cover.
    const rlimit none0{0, 0};
    if (::setrlimit(RLIMIT_AS, &memory) != 0 || ::setrlimit(RLIMIT_CPU, &cpu) != 0 ||
        ::setrlimit(RLIMIT_FSIZE, &none0) != 0 || ::setrlimit(RLIMIT_CORE, &none0) != 0) {
        ::_exit(kConfinementFailed);
    }
    if (::geteuid() != 0) {
        // Any other user may make a network namespace inside a user namespace of its own
        // (where the kernel lets it); the filter below holds either way. Unmapped there, the
        // helper keeps no capability across its exec.
        (void)::unshare(CLONE_NEWUSER | CLONE_NEWNET);
    } else {
        // A namespace without interfaces where root may make one; the filter below holds
        // either way.
        (void)::unshare(CLONE_NEWNET);
        // Groups, then group id, then user id: once the user id is given up, the right to change
        // the others is gone, as is the right to make the namespace above. Raw calls skip the C
        // library's work of keeping threads in step, which has no place between fork and exec.
        if (::syscall(SYS_setgroups, 0, nullptr) != 0 ||
            ::syscall(SYS_setresgid, kHelperUid, kHelperUid, kHelperUid) != 0 ||
            ::syscall(SYS_setresuid, kHelperUid, kHelperUid, kHelperUid) != 0) {
            ::_exit(kConfinementFailed);
        }
    }
    if (!installCallFilter()) {
        ::_exit(kConfinementFailed);
    }
    // The helper starts with no variables, so the parent's environment, loader settings included,
    // does not reach it.
    char* const environment[] = {nullptr};
    ::syscall(SYS_execveat, kProgramFd, "", argv, environment, AT_EMPTY_PATH);
    ::_exit(kExecFailed);
}

// Monotonic, so that setting the system clock does not move a deadline.
std::uint64_t nowMilliseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000u +
           static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
}

// Goes by wording, as a failed allocation has no exit code of its own here. Descriptor 2 is the
// channel too, so a runtime's message on standard error is part of the text.
bool mentionsMemory(const std::string& text) {
    return text.find("alloc failed") != std::string::npos ||
           text.find("bad_alloc") != std::string::npos ||
           text.find("out of memory") != std::string::npos;
}

// Four lines, then the script up to the end of the stream: it goes last because it may contain
// line breaks itself. With no host addresses their line is still sent, empty, which keeps the
// script in its place.
std::string encodeRequest(const ProxyScriptRequest& request) {
    std::string text = request.url + "\n" + request.host + "\n" + request.myAddress + "\n";
    for (std::size_t i = 0; i < request.hostAddresses.size(); ++i) {
        text += (i == 0 ? "" : " ") + request.hostAddresses[i];
    }
    return text + "\n" + request.script;
}

bool oneLine(const std::string& text) {
    return text.find_first_of("\r\n") == std::string::npos;
}

std::string trimBlanks(const std::string& text) {
    const std::size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) {
        return std::string();
    }
    return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

bool validProxyHost(const std::string& host) {
    if (host.empty() || host.size() > 255) {
        return false;
    }
    if (host.front() == '[') {
        // Only the closing bracket may fall outside the set: in "[::1]" the first such character
        // from index 1 is at 4, the final index. "[]" fails on its size.
        return host.size() > 2 && host.back() == ']' &&
               host.find_first_not_of("0123456789abcdefABCDEF:.", 1) == host.size() - 1;
    }
    return host.find_first_not_of(
               "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
               "0123456789.-_") == std::string::npos &&
           host.front() != '.' && host.front() != '-';
}

}  // namespace

// "PROXY a:1; SOCKS b:2; HTTP c; DIRECT" gives the rules "a:1;c:80": SOCKS and HTTPS entries must
// be well formed but are left out, and the port defaults to 80. "DIRECT" alone succeeds with empty
// rules. On failure `rules` stays empty and `error` tells why.
bool parseProxyScriptAnswer(const std::string& answer, std::string& rules, std::string& error) {
    rules.clear();
    error.clear();
    std::string result;
    bool usable = false;
    std::size_t pos = 0;
    while (pos <= answer.size()) {
        std::size_t end = answer.find(';', pos);
        if (end == std::string::npos) {
            end = answer.size();
        }
        const std::string entry = trimBlanks(answer.substr(pos, end - pos));
        pos = end + 1;
        if (entry.empty()) {
            continue;  // "PROXY a:1;" and "; DIRECT" are common
        }
        const std::size_t blank = entry.find_first_of(" \t");
        const std::string word = entry.substr(0, blank);
        const auto is = [&word](const char* keyword) {
            return _stricmp(word.c_str(), keyword) == 0;
        };
        const std::string argument =
            blank == std::string::npos ? std::string() : trimBlanks(entry.substr(blank));
        // Ends the list: whatever follows is not even checked. With an argument, DIRECT falls
        // through to the unknown entries.
        if (is("DIRECT") && argument.empty()) {
            usable = true;
            break;
        }
        const bool spoken = is("PROXY") || is("HTTP");
        if (!spoken && !is("HTTPS") && !is("SOCKS") && !is("SOCKS4") && !is("SOCKS5")) {
            error = "unknown entry \"" + entry + "\"";
            return false;
        }
        std::string host = argument;
        std::string port = "80";
        const std::size_t colon = argument.rfind(':');
        const std::size_t bracket = argument.rfind(']');
        // A colon separates the port only when it follows the bracket: "[::1]" keeps port 80,
        // "[::1]:3128" splits at index 5.
        if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
            host = argument.substr(0, colon);
            port = argument.substr(colon + 1);
        }
        // The digit and length checks come first, so stoi gets a number it can hold and does not
        // throw; "99999" passes them and fails the range.
        const bool portValid = !port.empty() && port.size() <= 5 &&
                               port.find_first_not_of("0123456789") == std::string::npos &&
                               std::stoi(port) >= 1 && std::stoi(port) <= 65535;
        if (!validProxyHost(host) || !portValid) {
            error = "malformed entry \"" + entry + "\"";
            return false;
        }
        if (spoken) {
            result += (result.empty() ? "" : ";") + host + ":" + port;
            usable = true;
        }
    }
    if (!usable) {
        error = answer.find_first_not_of(" \t;") == std::string::npos
                    ? "empty answer"
                    : "no entry the connection can use in \"" + answer + "\"";
        return false;
    }
    rules = result;
    return true;
}

// Blocks the calling thread until the helper ends or the deadline passes. It returns ERROR_SUCCESS
// with `answer` set, or another code with `error` set and `answer` empty.
DWORD runProxyScript(const std::string& helperPath, const ProxyScriptRequest& request,
                     const ProxyScriptLimits& limits, std::string& answer, std::string& error) {
    answer.clear();
    error.clear();
    if (takeInjectedFault("runProxyScript")) {
        error = "injected fault";
        return GetLastError();
    }
    if (!oneLine(request.url) || !oneLine(request.host) || !oneLine(request.myAddress)) {
        error = "a line break in the request";
        return ERROR_INVALID_PARAMETER;
    }
    if (helperPath.empty() || ::access(helperPath.c_str(), X_OK) != 0) {
        error = "no helper program at \"" + helperPath + "\"";
        return ERROR_FILE_NOT_FOUND;
    }
    const std::string input = encodeRequest(request);
    // Kept clear of the standard descriptors, which the child replaces first.
    const int opened = ::open(helperPath.c_str(), O_PATH | O_CLOEXEC);
    const int program = opened < 0 ? -1 : ::fcntl(opened, F_DUPFD_CLOEXEC, 3);
    if (opened >= 0) {
        ::close(opened);
    }
    if (program < 0) {
        error = "no helper program at \"" + helperPath + "\"";
        return ERROR_FILE_NOT_FOUND;
    }
    int channel[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) {
        // Taken before close, which may change errno.
        const DWORD code = errorFromErrno(errno);
        ::close(program);
        error = "socketpair failed";
        return code;
    }
    // Copied before fork: argv needs writable text, and allocating in the child could wait forever
    // on a heap lock that another thread held at the fork.
    std::string pathCopy = helperPath;
    char* const argv[] = {pathCopy.data(), nullptr};
    const pid_t pid = ::fork();
    if (pid < 0) {
        const DWORD code = errorFromErrno(errno);
        ::close(channel[0]);
        ::close(channel[1]);
        ::close(program);
        error = "fork failed";
        return code;
    }
    if (pid == 0) {
        ::close(channel[0]);
        confineAndExec(channel[1], program, argv, limits);
    }
    ::close(program);
    ::close(channel[1]);
    // Non-blocking, so that a helper that stops reading cannot hold the parent in send past the
    // deadline. The parent's copy of the child's end is closed by now, so the helper's exit can
    // show here as end of file.
    const int fd = channel[0];
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // Becomes readable when the child exits. Where the call fails it is -1, which poll ignores,
    // and the end of the socket stands in for it.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));

    const std::uint64_t deadline = nowMilliseconds() + limits.wallMilliseconds;
    std::size_t written = 0;
    bool writeOpen = true;
    bool readOpen = true;
    bool exited = false;
    bool timedOut = false;
    bool tooLong = false;
    std::string output;
    while (readOpen || !exited) {
        const std::uint64_t now = nowMilliseconds();
        if (now >= deadline) {
            timedOut = true;
            break;
        }
        pollfd fds[2] = {};
        fds[0].fd = readOpen ? fd : -1;
        // POLLOUT is asked for only while input remains; otherwise a socket with room would make
        // poll return at once, over and over.
        fds[0].events = static_cast<short>(POLLIN | (writeOpen ? POLLOUT : 0));
        fds[1].fd = pidfd;
        fds[1].events = POLLIN;
        const int ready = ::poll(fds, 2, static_cast<int>(deadline - now));
        if (ready < 0 && errno != EINTR) {
            break;
        }
        if (pidfd < 0 || (fds[1].revents & POLLIN) != 0) {
            exited = pidfd >= 0;
        }
        if (writeOpen && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            const ssize_t n =
                ::send(fd, input.data() + written, input.size() - written, MSG_NOSIGNAL);
            if (n > 0) {
                written += static_cast<std::size_t>(n);
            }
            // The shutdown marks the end of the request, which carries no length. After a failed
            // send reading goes on, so an answer given before the whole input was taken can still
            // arrive.
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
                ::shutdown(fd, SHUT_WR);
                writeOpen = false;
            }
        }
        // A hangup may come with data still queued, so reading goes on until recv returns 0.
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            char buffer[4096];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                output.append(buffer, static_cast<std::size_t>(n));
                if (output.size() > kMaxAnswerBytes) {
                    tooLong = true;
                    break;
                }
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                readOpen = false;
                writeOpen = false;
            }
        }
        if (pidfd < 0 && !readOpen) {
            break;  // no handle on the process: its end of the socket closing has to do
        }
    }
    ::close(fd);
    // A child not yet reaped keeps its pid, so the number still means the helper. The kill also
    // lets the waitpid below return.
    if (timedOut || tooLong || !exited) {
        ::kill(pid, SIGKILL);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (pidfd >= 0) {
        ::close(pidfd);
    }

    const std::string line = output.substr(0, output.find('\n'));
    // The order of these tests matters: a helper killed above also shows as ended by a signal, so
    // the parent's own reasons come first.
    if (timedOut) {
        error = "the script did not answer within " + std::to_string(limits.wallMilliseconds) +
                " ms and was stopped";
        return ERROR_TIMEOUT;
    }
    if (tooLong) {
        error = "the helper's answer is too long";
        return ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == kConfinementFailed) {
        error = "the helper's confinement could not be set up";
        return ERROR_NOT_SUPPORTED;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == kExecFailed) {
        error = "the helper program did not start";
        return ERROR_FILE_NOT_FOUND;
    }
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU) {
        error = "the script used up its processor time and was stopped";
        return ERROR_TIMEOUT;
    }
    // Needs an exit code of 0 as well as the prefix: "OK DIRECT" gives "DIRECT". It stands before
    // mentionsMemory, so a good answer containing those words is not taken for a failure.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && line.rfind("OK ", 0) == 0) {
        answer = line.substr(3);
        return ERROR_SUCCESS;
    }
    if (mentionsMemory(output)) {
        error = "the script was stopped at its memory limit";
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    if (line.rfind("ERROR ", 0) == 0) {
        error = line.substr(6);
    } else if (WIFSIGNALED(status)) {
        error = "the helper ended by signal " + std::to_string(WTERMSIG(status));
    } else {
        error = "the helper gave no answer";
    }
    return ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT;
}

std::string proxyScriptHelperPath() {
    {
        std::lock_guard lock(g_helperMutex);
        if (!g_helperPathForTesting.empty()) {
            return g_helperPathForTesting;
        }
    }
    // The helper lies beside the running program: "/opt/app/main" gives "/opt/app/brellocpac".
    // Without a slash the result is empty, which runProxyScript reports as ERROR_FILE_NOT_FOUND.
    const std::string program = GetModuleFileNameW();
    const std::size_t slash = program.rfind('/');
    return slash == std::string::npos ? std::string() : program.substr(0, slash + 1) + "brellocpac";
}

void setProxyScriptHelperPathForTesting(const std::string& path) {
    std::lock_guard lock(g_helperMutex);
    g_helperPathForTesting = path;
}

// None means not tested yet; nothing is started here. The path is fetched before locking, as that
// takes the same mutex.
std::optional<bool> proxyScriptHelperKnown() {
    const std::string path = proxyScriptHelperPath();
    std::lock_guard lock(g_helperMutex);
    const auto it = g_helperWorks.find(path);
    return it == g_helperWorks.end() ? std::nullopt : std::optional<bool>(it->second);
}

// The first call for a path runs the helper on a trivial script and may block as long as the
// default limits allow; later ones use the stored result. The mutex is not held during the run, so
// two threads may both test.
bool proxyScriptHelperAvailable() {
    if (const std::optional<bool> known = proxyScriptHelperKnown()) {
        return *known;
    }
    const std::string path = proxyScriptHelperPath();
    ProxyScriptRequest request;
    request.script = "function FindProxyForURL(url, host) { return 'DIRECT'; }";
    request.url = "https://localhost/";
    request.host = "localhost";
    std::string answer, error;
    const bool works =
        runProxyScript(path, request, ProxyScriptLimits{}, answer, error) == ERROR_SUCCESS &&
        answer == "DIRECT";
    std::lock_guard lock(g_helperMutex);
    g_helperWorks[path] = works;
    return works;
}

// Looks up IPv4 addresses here because the helper can open no socket. An empty or unknown host
// gives an empty list, and at most eight addresses are kept.
std::vector<std::string> proxyScriptHostAddresses(const std::string& host) {
    std::vector<std::string> addresses;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Without a socket type getaddrinfo may list the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (host.empty() || ::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) {
        return addresses;
    }
    for (addrinfo* a = found; a != nullptr && addresses.size() < 8; a = a->ai_next) {
        char text[INET_ADDRSTRLEN];
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
        if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) {
            addresses.push_back(text);
        }
    }
    ::freeaddrinfo(found);
    return addresses;
}

// The loopback address remains when a step fails, for instance when there is no route.
std::string proxyScriptMyAddress() {
    std::string address = "127.0.0.1";
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        return address;
    }
    // A datagram socket's connect sends nothing: it only picks the route's source address.
    sockaddr_in probe{};
    probe.sin_family = AF_INET;
    probe.sin_port = htons(9);
    ::inet_pton(AF_INET, "192.0.2.1", &probe.sin_addr);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    char text[INET_ADDRSTRLEN];
    if (::connect(s, reinterpret_cast<const sockaddr*>(&probe), sizeof probe) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
        ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) != nullptr) {
        address = text;
    }
    ::close(s);
    return address;
}

}  // namespace platform
