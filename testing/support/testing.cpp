/*
 * Shared helpers for the test programs: repeatable data, temporary folders, whole-file access,
 * shell commands, loopback sockets and child processes. The SQLite helper rests on runCommand, the
 * helpers that need an unused port on bindLoopbackPort. A process started by spawnProcess belongs
 * to the caller, who must reap it, for instance with terminateProcess. The last part reruns the
 * test program itself in a mount namespace and judges its exit status.
 */
#include "testing/support/testing.h"
#include "testing/support/json_text.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

extern char** environ;

namespace testing_support {

std::filesystem::path sourceDir() {
    // Without the variable, the tests must be started from the source folder.
    if (const char* dir = std::getenv("BRELLOC_SOURCE_DIR")) {
        return dir;
    }
    return std::filesystem::current_path();
}

std::string patterned(std::size_t size) {
    std::string data(size, '\0');
    std::uint32_t x = 0x9e3779b9;
    for (char& c : data) {
        // Unsigned arithmetic wraps modulo 2^32, so the same size gives the same bytes on each
        // run, and a shorter result is a prefix of a longer one. The top byte is used because the
        // low bits of such a generator repeat quickly; the lowest one merely alternates.
        x = x * 1664525 + 1013904223;
        c = static_cast<char>(x >> 24);
    }
    return data;
}

std::vector<std::string> folderEntries(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    // The directory iterator's order is unspecified, so sorting makes the result comparable.
    std::sort(names.begin(), names.end());
    return names;
}

bool peersRequired() {
    const char* ci = std::getenv("CI");
    // Only these exact spellings count; "TRUE" or "yes" does not.
    return ci != nullptr && (std::string(ci) == "true" || std::string(ci) == "1");
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "brelloc-test-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so it needs the string's own writable
    // buffer.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    m_path = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error code form keeps the destructor from throwing; what cannot be removed stays behind.
    std::filesystem::remove_all(m_path, ec);
}

std::string readWhole(const std::filesystem::path& path) {
    // A file that cannot be opened yields an empty string, so callers cannot tell it from an empty
    // file.
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeWhole(const std::filesystem::path& path, const std::string& data) {
    // The temporary stream closes at the end of this statement, so the data is flushed before the
    // function returns.
    std::ofstream(path, std::ios::binary) << data;
}

const std::string& pythonProgram() {
    // The search runs once per process, and later calls share the result. PATH is not consulted;
    // an empty string means neither candidate can be executed.
    static const std::string found = []() -> std::string {
        for (const char* candidate : {"/usr/bin/python3", "/usr/local/bin/python3"}) {
            if (::access(candidate, X_OK) == 0) {
                return candidate;
            }
        }
        return std::string();
    }();
    return found;
}

std::string runCommand(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        throw std::runtime_error("popen failed: " + command);
    }
    std::string out;
    std::array<char, 4096> buf;
    size_t n;
    // The output is drained before pclose; otherwise a command that fills the pipe would block
    // while pclose waits for it. Standard error is not captured.
    while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) {
        out.append(buf.data(), n);
    }
    int status = ::pclose(pipe);
    // Death by a signal and a nonzero exit both throw, and the output read so far is dropped.
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("command failed: " + command);
    }
    return out;
}

std::filesystem::path folderOutsideDefaultExclusions() {
    static const char* const kExcluded[] = {"/tmp",  "/var/tmp", "/run",       "/usr", "/dev",
                                            "/proc", "/sys",     "/var/cache", "/boot"};
    std::vector<std::filesystem::path> bases{std::filesystem::current_path()};
    if (const char* home = std::getenv("HOME")) {
        bases.emplace_back(home);
    }
    for (const std::filesystem::path& base : bases) {
        // Symbolic links are resolved first, so a home folder that really lies under /var/tmp is
        // recognized as excluded.
        const std::filesystem::path real = std::filesystem::weakly_canonical(base);
        // The slash on both sides makes whole components match: "/tmp" itself is excluded,
        // "/tmpfiles" is not.
        const std::string text = real.string() + "/";
        const bool excluded = std::any_of(
            std::begin(kExcluded), std::end(kExcluded),
            [&](const char* folder) { return text.rfind(std::string(folder) + "/", 0) == 0; });
        if (!excluded && std::filesystem::is_directory(real)) {
            return real;
        }
    }
    // An empty path means neither the current folder nor the home folder will do.
    return {};
}

std::string shellWord(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        // Inside single quotes only the quote itself is special, so it closes the word, adds an
        // escaped quote and reopens: it's becomes 'it'\''s'.
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

std::string sqliteShell(const std::filesystem::path& path, const std::string& sql) {
    // The timeout is in milliseconds: a database locked by another process is retried for up to 10
    // seconds before the command fails.
    return runCommand("sqlite3 -batch -cmd '.timeout 10000' " + shellWord(path.string()) + " " +
                      shellWord(sql));
}

namespace {

sockaddr_in loopbackAddress(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace

namespace {

// A socket bound to an unused port of 127.0.0.1, and that port.
std::pair<int, int> bindLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel choose; getsockname then writes the chosen port into the same
    // structure.
    sockaddr_in address = loopbackAddress(0);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        throw std::runtime_error("no free loopback port");
    }
    // The caller owns the descriptor, and the port stays taken for as long as it is open.
    return {fd, ntohs(address.sin_port)};
}

}  // namespace

// The port is released before the return, so it is known to be free only at that moment. To hold
// on to one, use listenOnLoopback or ClosedLoopbackPort.
int freeLoopbackPort() {
    auto [fd, port] = bindLoopbackPort();
    ::close(fd);
    return port;
}

int listenOnLoopback(int backlog, unsigned short& port) {
    // The same socket is bound and then listens, so the port is not given up in between. The
    // caller closes the returned descriptor.
    auto [fd, bound] = bindLoopbackPort();
    if (::listen(fd, backlog) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot listen on loopback");
    }
    port = static_cast<unsigned short>(bound);
    return fd;
}

ClosedLoopbackPort::ClosedLoopbackPort() {
    // Bound but not listening: connections to the port are refused, and the open socket keeps the
    // kernel from handing the port to someone else.
    std::tie(m_fd, m_port) = bindLoopbackPort();
}

ClosedLoopbackPort::~ClosedLoopbackPort() {
    ::close(m_fd);
}

bool loopbackAccepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopbackAddress(port);
    // A successful probe is a real connection, closed at once, so the listener sees a client that
    // sends nothing.
    bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    return ok;
}

namespace {

// Owns the posix_spawn attribute objects for one start.
class SpawnSetup {
public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }
    // A copy would destroy the same attribute objects twice.
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // Only records the action; the child carries the actions out in the order they were added,
    // before the program starts. A file that cannot be opened therefore shows up as a failed
    // start.
    void redirect(int target, const Redirection& r) {
        switch (r.kind) {
            case Redirection::Kind::file:
                posix_spawn_file_actions_addopen(
                    &actions, target, r.path.c_str(),
                    target == 0 ? O_RDONLY : O_WRONLY | O_CREAT | (r.append ? O_APPEND : O_TRUNC),
                    0600);
                break;
            case Redirection::Kind::descriptor:
                // The duplicate does not inherit close-on-exec, so a pipe end opened with
                // O_CLOEXEC still reaches the program as `target`.
                posix_spawn_file_actions_adddup2(&actions, r.fd, target);
                break;
            case Redirection::Kind::sameAsOutput:
                posix_spawn_file_actions_adddup2(&actions, 1, target);
                break;
            case Redirection::Kind::sameAsError:
                posix_spawn_file_actions_adddup2(&actions, 2, target);
                break;
            case Redirection::Kind::inherited:
                break;
        }
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

bool sharesOther(const Redirection& r) {
    return r.kind == Redirection::Kind::sameAsOutput || r.kind == Redirection::Kind::sameAsError;
}

}  // namespace

pid_t spawnProcess(const std::vector<std::string>& args, const SpawnOptions& options) {
    if (args.empty()) {
        throw std::invalid_argument("no program to start");
    }
    // With each stream waiting for the other, neither would have a real target to copy.
    if (options.output.kind == Redirection::Kind::sameAsError &&
        options.error.kind == Redirection::Kind::sameAsOutput) {
        throw std::invalid_argument("standard output and error each refer to the other");
    }
    SpawnSetup setup;
    setup.redirect(0, options.input);
    // A stream that shares the other's target is set up once that target is in place.
    const std::pair<int, const Redirection*> outputs[] = {{1, &options.output},
                                                          {2, &options.error}};
    // The first pass places real targets, the second the copies. With output as sameAsError and
    // error to a file, descriptor 2 is opened first and then copied to 1; the other way round,
    // output would go to the test's own standard error.
    for (bool sharing : {false, true}) {
        for (const auto& [target, redirection] : outputs) {
            if (sharesOther(*redirection) == sharing) {
                setup.redirect(target, *redirection);
            }
        }
    }
    if (options.newProcessGroup) {
        posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETPGROUP);
        // Group 0 means a new group whose id is the child's pid, which is what lets
        // terminateProcess signal -pid.
        posix_spawnattr_setpgroup(&setup.attributes, 0);
    }
    std::vector<char*> argv;
    for (const auto& arg : args) {
        // The cast only suits the C signature. The pointers refer to the strings in `args`, so
        // those must stay unchanged until the spawn call returns.
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    // A name without a slash is looked up in PATH. The call returns the error number itself and
    // not -1.
    if (posix_spawnp(&pid, argv[0], &setup.actions, &setup.attributes, argv.data(), environ) != 0) {
        throw std::runtime_error("cannot start " + args[0]);
    }
    return pid;
}

// Sends `signal`, polls for about 5 seconds (500 rounds of 10 ms), then kills with SIGKILL and
// reaps. `group` requires a child started with newProcessGroup; even then only the child itself is
// waited for.
void terminateProcess(pid_t pid, int signal, bool group) {
    if (pid <= 0) {
        return;  // kill() would take 0 or -1 as "every process we may signal"
    }
    ::kill(group ? -pid : pid, signal);
    for (int i = 0; i < 500; ++i) {
        // With WNOHANG, 0 means the child is still running.
        if (::waitpid(pid, nullptr, WNOHANG) != 0) {
            return;  // reaped, or not our child
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(group ? -pid : pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

}  // namespace testing_support

namespace testing_support {

// The rerun finds `marker` set to 1 in its environment, by which a test can tell that it is inside
// the namespace. Private propagation keeps its mounts from showing outside.
bool runTestsInMountNamespace(const char* marker, const std::string& filter, std::string& output) {
    TempDir dir;
    const std::string log = (dir.path() / "child.log").string();
    char self[4096] = {};
    // readlink does not terminate its result; the zeroed buffer and the spare byte do.
    if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) {
        output = "cannot find this test program";
        return false;
    }
    // The filter stands in single quotes for the shell, so it must not contain one. Disabled tests
    // are switched on, so the filter can name tests that a normal run leaves out.
    const std::string command = std::string(marker) + "=1 unshare -m --propagation private " +
                                self + " --gtest_also_run_disabled_tests --gtest_filter='" +
                                filter + "' > " + log + " 2>&1";
    const int status = std::system(command.c_str());
    output = readWhole(log);
    return childTestsPassed(status);
}

bool childTestsPassed(int status) {
    // Takes a wait status as std::system returns it, not an exit code. A run that skipped all its
    // tests also passes; death by a signal does not.
    return WIFEXITED(status) &&
           (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == kTestProgramRanNothing);
}

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        // Only quotes and backslashes are escaped, so the text must hold no control characters
        // such as newlines.
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

}  // namespace testing_support
