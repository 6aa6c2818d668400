// Helpers shared by the test binaries.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace testing_support {

// The source tree's root (from BRELLOC_SOURCE_DIR, set by CTest; else the working folder).
std::filesystem::path sourceDir();

// A fresh private folder (mode 0700) removed with everything in it at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

// The whole content of a file (empty when it cannot be read), and a file replaced by `data`.
std::string readWhole(const std::filesystem::path& path);
void writeWhole(const std::filesystem::path& path, const std::string& data);

// `size` bytes of a fixed pseudo-random pattern, the same on every call: data no run of equal
// bytes or short period could let pass by chance.
std::string patterned(std::size_t size);
// The names of the entries of `folder`, sorted.
std::vector<std::string> folderEntries(const std::filesystem::path& folder);

// The Python that runs the test servers: Debian's, which scripts/install-deps.sh gives the modules
// they need, even when another python3 (a version manager's shim, say) comes first in PATH: such
// a shim costs each start about a second of CPU and may lack the modules. Empty when there is
// no Python at all.
const std::string& pythonProgram();

// Output of a shell command (stdout only); throws std::runtime_error when it exits non-zero.
std::string runCommand(const std::string& command);

// A folder whose files the backup takes by default: the working folder, else the home folder
// (the service leaves out /tmp and the system's other volatile folders); empty when neither is.
std::filesystem::path folderOutsideDefaultExclusions();

// `text` as one single-quoted shell word.
std::string shellWord(const std::string& text);

// Output of the sqlite3 shell running `sql` on the database at `path`. It waits up to ten seconds
// for a lock, so a test may read a database that a running service writes.
std::string sqliteShell(const std::filesystem::path& path, const std::string& sql);

// Runs this test binary again under `unshare -m` (a private mount namespace) with the variable
// `marker` set, running only the tests that match `filter` (disabled ones included). True when
// it passed; `output` receives what it wrote. Tests that mount run there, so the host's mount
// table never changes.
bool runTestsInMountNamespace(const char* marker, const std::string& filter, std::string& output);

// Exit status of a test program that ran no test (all skipped, or none matched its filter):
// CTest counts it as skipped. A child run of this program that exits so skipped its tests.
constexpr int kTestProgramRanNothing = 77;

// Whether a child run of a test program (a wait status) passed or only skipped.
bool childTestsPassed(int status);

// A free TCP port on 127.0.0.1 (free when asked; a child may lose it to a race).
int freeLoopbackPort();
// A socket listening with `backlog` on a free port of 127.0.0.1, which is stored in `port`; the
// caller closes it. Throws std::runtime_error when no port can be had.
int listenOnLoopback(int backlog, unsigned short& port);
// A TCP port on 127.0.0.1 that refuses connections while this object lives: it stays bound but
// never listens, so no other process can take it meanwhile.
class ClosedLoopbackPort {
public:
    ClosedLoopbackPort();
    ~ClosedLoopbackPort();
    ClosedLoopbackPort(const ClosedLoopbackPort&) = delete;
    ClosedLoopbackPort& operator=(const ClosedLoopbackPort&) = delete;
    int port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
};
// Whether something accepts TCP connections on 127.0.0.1:port now.
bool loopbackAccepts(int port);

// Where a child's standard stream comes from or goes to. A file is read for standard input;
// for output it is created (mode 0600) and truncated, or appended to with appendTo(). A
// descriptor is duplicated into place (the caller keeps and closes its own). sameAsOutput()
// and sameAsError() share the other output stream's target; inherited() keeps ours.
struct Redirection {
    enum class Kind { file, descriptor, sameAsOutput, sameAsError, inherited };

    static Redirection file(const std::filesystem::path& path) { return {Kind::file, path}; }
    static Redirection appendTo(const std::filesystem::path& path) {
        return {Kind::file, path, true};
    }
    static Redirection descriptor(int fd) { return {Kind::descriptor, {}, false, fd}; }
    static Redirection sameAsOutput() { return {Kind::sameAsOutput}; }
    static Redirection sameAsError() { return {Kind::sameAsError}; }
    static Redirection inherited() { return {Kind::inherited}; }

    Kind kind = Kind::file;
    std::filesystem::path path = "/dev/null";
    bool append = false;
    int fd = -1;
};

struct SpawnOptions {
    Redirection input;
    Redirection output;
    Redirection error;
    // The child leads a process group of its own, so that terminateProcess(pid, signal, true)
    // reaches whatever it forks.
    bool newProcessGroup = false;
};

// Starts args[0] (looked up in PATH unless it holds a slash) with `args` as its argv; all
// streams default to /dev/null. Returns the child's id, for the caller to reap. Throws
// std::runtime_error("cannot start <program>") when it cannot be started, and
// std::invalid_argument when output and error each ask for the other. Any thread may call it;
// the child gets only the descriptors without close-on-exec, so open pipes with O_CLOEXEC.
pid_t spawnProcess(const std::vector<std::string>& args, const SpawnOptions& options = {});

// Sends `signal` to the child (to its whole process group with `group`) and reaps it; SIGKILL
// follows when it is still there after five seconds.
void terminateProcess(pid_t pid, int signal, bool group = false);

// Whether every peer program that scripts/install-deps.sh installs must be present: true when
// CI=true is in the environment, where a test that would skip for a missing peer fails instead.
bool peersRequired();

}  // namespace testing_support

// Skips the calling test (or SetUp) when `present` is false, saying `why`; under CI=true the
// test fails instead, so that a peer missing on CI cannot pass as a skip. A peer that is present
// but does not start is never a reason to skip: let its start-up error fail the test.
#define SKIP_WITHOUT_PEER(present, why)                                            \
    do {                                                                           \
        if (!(present)) {                                                          \
            if (::testing_support::peersRequired())                                \
                GTEST_FAIL() << why << " (CI=true requires every installed peer)"; \
            else                                                                   \
                GTEST_SKIP() << why;                                               \
        }                                                                          \
    } while (0)
