/*
 * Answers questions about Linux processes and login sessions from /proc, pidfds and logind's
 * record files, and reports failures the Windows way, as FALSE with a last error. The helpers at
 * the top read one /proc file each by pid, and a pid can pass to another process at any moment.
 * ProcessHandle therefore keeps a pidfd, and its readers go by pid first and ask StillThere
 * afterwards. holdProcess joins both halves into an entry that carries its handle, while
 * listProcesses and the calls that take a bare pid hold nothing after they return.
 */
#include "platform/sessions.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <utility>

#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/locations.h"

namespace platform {

namespace {

// The kernel's value for a process that has no audit session; readSession turns it into session 0.
constexpr DWORD kNoAuditSession = 0xFFFFFFFF;

// Set by tests only; empty: where the locations put logind's records.
std::string& sessionsFolderForTesting() {
    // Created on first use and handed out by reference, so that setSessionsFolderForTesting can
    // assign through it.
    static std::string folder;
    return folder;
}

std::string sessionsFolder() {
    const std::string& forTesting = sessionsFolderForTesting();
    return forTesting.empty() ? loginSessionsDir().string() : forTesting;
}

// Pid 0 stands for the caller: 0 with "exe" gives /proc/self/exe, 42 gives /proc/42/exe. A
// negative pid makes a path that does not exist, so the read fails.
std::string procPath(pid_t pid, const char* leaf) {
    return (pid == 0 ? std::string("/proc/self") : "/proc/" + std::to_string(pid)) + "/" + leaf;
}

bool readSession(pid_t pid, DWORD* session) {
    std::ifstream in(procPath(pid, "sessionid"));
    unsigned long long value = 0;
    // A process that is gone leaves the stream unopened, so the extraction fails here as well and
    // *session stays untouched.
    if (!(in >> value))
        return false;
    *session = value == kNoAuditSession ? 0 : static_cast<DWORD>(value);
    return true;
}

// The running image's path, without the mark of a replaced file.
std::string processImagePath(pid_t pid) {
    char target[4096];
    const ssize_t size = ::readlink(procPath(pid, "exe").c_str(), target, sizeof target);
    // A result that fills the buffer may have been cut short, so it is given up rather than
    // returned as a wrong path.
    if (size <= 0 || static_cast<size_t>(size) >= sizeof target)
        return {};
    // readlink writes no terminating NUL, so the length has to come from its result.
    std::string path(target, static_cast<size_t>(size));
    constexpr std::string_view kDeleted = " (deleted)";
    // The kernel appends the mark to the link's text: "/usr/bin/tool (deleted)" becomes
    // "/usr/bin/tool".
    if (path.size() > kDeleted.size() && path.ends_with(kDeleted))
        path.resize(path.size() - kDeleted.size());
    return path;
}

std::string processImageName(pid_t pid) {
    const std::string path = processImagePath(pid);
    // An unreadable path is empty; rfind then gives npos, npos + 1 wraps to 0, and the name is
    // empty too.
    return path.substr(path.rfind('/') + 1);
}

// A process that ended and waits for its parent to reap it is as good as gone.
bool processIsZombie(pid_t pid) {
    std::ifstream in(procPath(pid, "stat"));
    std::string line;
    // No stat file, or an empty one, means that the process is already gone, which callers treat
    // like a zombie.
    if (!std::getline(in, line))
        return true;
    // The command name stands in parentheses and may itself hold spaces and ')', so the state is
    // looked for after the last one: in "12 (a) b) Z 1" the three characters compared are " Z ".
    const size_t close = line.rfind(')');
    return close == std::string::npos || line.compare(close + 1, 3, " Z ") == 0;
}

// The NUL-separated strings of /proc/<pid>/<leaf> (environ, cmdline), at most 1 MiB of them.
bool readProcStrings(pid_t pid, const char* leaf, std::vector<std::string>* strings) {
    std::ifstream in(procPath(pid, leaf), std::ios::binary);
    if (!in)
        return false;
    strings->clear();
    std::string text;
    size_t total = 0;
    // The limit is checked between strings, so the string that crosses it is still taken whole.
    // The 1 added for each string counts its NUL.
    while (total < (1u << 20) && std::getline(in, text, '\0')) {
        total += text.size() + 1;
        strings->push_back(std::move(text));
    }
    return true;
}

}  // namespace

ProcessHandle::~ProcessHandle() {
    // 0 is a valid descriptor; only a negative m_fd marks an empty handle.
    if (m_fd >= 0)
        ::close(m_fd);
}

// The source is left empty, so exactly one of the two objects closes the descriptor.
ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_pid(std::exchange(other.m_pid, 0)) {}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
    // Without this check a self-move would close the descriptor that the handle is meant to keep.
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
        m_pid = std::exchange(other.m_pid, 0);
    }
    return *this;
}

BOOL ProcessHandle::Open(pid_t pid) {
    if (takeInjectedFault("OpenProcess"))
        return FALSE;
    // A pid of 0 or less is refused without asking the kernel. The handle is replaced only after
    // the new pidfd is open, so a failed Open leaves the process held before in place.
    const int fd = pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1;
    if (fd < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *this = ProcessHandle();
    m_fd = fd;
    m_pid = pid;
    return TRUE;
}

bool ProcessHandle::StillThere() const {
    // Signal 0 reaches a process until it is reaped, and a pid is reused only after that.
    return m_fd >= 0 && ::syscall(SYS_pidfd_send_signal, m_fd, 0, nullptr, 0) == 0;
}

BOOL ProcessHandle::WaitForEnd(DWORD waitMs) const {
    if (takeInjectedFault("WaitForSingleObject"))
        return FALSE;
    // An empty handle has nothing to wait for and counts as ended.
    if (m_fd < 0)
        return TRUE;
    pollfd ended{m_fd, POLLIN, 0};
    int ready = 0;
    do {
        // poll takes a signed int and waits without limit on a negative one. The cap keeps large
        // values positive: 0xFFFFFFFF becomes 2147483647 ms, about 24 days.
        ready = ::poll(&ended, 1, static_cast<int>(std::min<DWORD>(waitMs, INT_MAX)));
    } while (ready < 0 && errno == EINTR);
    // Not reaped yet, the pid is still the process's own: a zombie counts as ended.
    if (ready > 0 || !StillThere() || processIsZombie(m_pid))
        return TRUE;
    SetLastError(ERROR_TIMEOUT);
    return FALSE;
}

// Returns as soon as the signal is sent; call WaitForEnd to learn that the process has ended.
BOOL ProcessHandle::Terminate() const {
    if (takeInjectedFault("TerminateProcess"))
        return FALSE;
    if (m_fd < 0 || ::syscall(SYS_pidfd_send_signal, m_fd, SIGKILL, nullptr, 0) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

BOOL ProcessHandle::Environment(const std::vector<std::string>& names,
                                std::map<std::string, std::string>* values) const {
    if (takeInjectedFault("ReadProcessMemory"))
        return FALSE;
    std::vector<std::string> entries;
    // The order matters: environ is read by pid, and only a StillThere that succeeds afterwards
    // proves that the pid still belonged to the held process during the read. Asked first, it
    // would leave a gap in which the pid could change hands. *values is untouched on failure.
    if (m_fd < 0 || !readProcStrings(m_pid, "environ", &entries) || !StillThere()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    values->clear();
    for (const auto& entry : entries) {
        // Only the first '=' separates, so "A=b=c" gives the name "A" and the value "b=c". If a
        // name occurs twice, the later entry wins.
        const size_t equals = entry.find('=');
        if (equals == std::string::npos)
            continue;
        const std::string name = entry.substr(0, equals);
        if (std::find(names.begin(), names.end(), name) != names.end())
            (*values)[name] = entry.substr(equals + 1);
    }
    return TRUE;
}

BOOL ProcessHandle::CommandLine(std::vector<std::string>* arguments) const {
    if (takeInjectedFault("ReadProcessMemory"))
        return FALSE;
    // Reads straight into *arguments, so after FALSE its content may be partial or another
    // process's and must not be used.
    if (m_fd < 0 || !readProcStrings(m_pid, "cmdline", arguments) || !StillThere()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

BOOL ProcessHandle::ImagePath(std::string* path) const {
    if (takeInjectedFault("QueryFullProcessImageNameW"))
        return FALSE;
    *path = m_fd >= 0 ? processImagePath(m_pid) : std::string();
    // An empty path also covers a link that the caller may not read, so this error does not prove
    // that the process ended.
    if (path->empty() || !StillThere()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

BOOL processSessionId(pid_t pid, DWORD* session) {
    if (takeInjectedFault("ProcessIdToSessionId"))
        return FALSE;
    if (session == nullptr || pid < 0 || !readSession(pid, session)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

BOOL processOwner(pid_t pid, uid_t* uid) {
    if (takeInjectedFault("OpenProcessToken"))
        return FALSE;
    std::ifstream in(procPath(pid, "status"));
    std::string line;
    // Bad arguments skip the loop and end in the same failure as a process without a status file.
    while (pid >= 0 && uid != nullptr && std::getline(in, line)) {
        if (line.compare(0, 4, "Uid:") != 0)
            continue;
        // The line lists the real uid first and the effective one second: "Uid: 1000 0 0 0", a
        // set-uid root program started by user 1000, gives 0.
        std::istringstream fields(line.substr(4));
        unsigned long real = 0, effective = 0;
        if (fields >> real >> effective) {
            *uid = static_cast<uid_t>(effective);
            return TRUE;
        }
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

namespace {

// A process's fields; false when it ended meanwhile (it has no files left).
bool readProcessEntry(pid_t pid, ProcessEntry* process) {
    process->pid = pid;
    std::ifstream comm(procPath(pid, "comm"));
    if (!std::getline(comm, process->name) || !readSession(pid, &process->session))
        return false;
    // An image that cannot be read leaves the field empty and does not fail the entry, because
    // other users' links are commonly closed to the caller.
    process->image = processImageName(pid);
    return true;
}

}  // namespace

BOOL holdProcess(pid_t pid, ProcessEntry* process) {
    ProcessHandle handle;
    if (!handle.Open(pid))
        return FALSE;
    ProcessEntry entry;
    uid_t owner = 0;
    // As in the handle's own readers, StillThere comes last, so that it vouches for the fields
    // read by pid before it. *process is written only after this succeeds.
    if (!readProcessEntry(pid, &entry) || !processOwner(pid, &owner) || !handle.StillThere()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    entry.owner = owner;
    // The handle cannot be copied; sharing it lets copies of the entry use one descriptor, closed
    // with the last of them.
    entry.handle = std::make_shared<const ProcessHandle>(std::move(handle));
    *process = std::move(entry);
    return TRUE;
}

BOOL listProcesses(std::vector<ProcessEntry>* processes) {
    if (takeInjectedFault("WTSEnumerateProcessesW"))
        return FALSE;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) {
        setLastErrorFromErrno(errno);
        return FALSE;
    }
    // readdir promises no order; the map's keys give the ascending pids.
    std::map<pid_t, ProcessEntry> found;
    while (dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // Only names that are numbers throughout are processes: "1234" passes, while "self" stops
        // at its first letter and is skipped.
        if (*entry->d_name == '\0' || *end != '\0' || pid <= 0)
            continue;
        ProcessEntry process;
        // A process that ends during the listing is left out, and the listing still succeeds.
        if (readProcessEntry(static_cast<pid_t>(pid), &process))
            found[process.pid] = std::move(process);
    }
    ::closedir(dir);
    processes->clear();
    for (auto& [pid, process] : found)
        processes->push_back(std::move(process));
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL waitForProcessEnd(pid_t pid, DWORD waitMs) {
    if (takeInjectedFault("WaitForSingleObject"))
        return FALSE;
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0)
        return TRUE;  // no such process
    pollfd ended{fd, POLLIN, 0};
    int ready = 0;
    do {
        // Not capped as in WaitForEnd: a waitMs above INT_MAX turns negative, 0xFFFFFFFF into -1,
        // and poll then waits without limit.
        ready = ::poll(&ended, 1, static_cast<int>(waitMs));
    } while (ready < 0 && errno == EINTR);
    ::close(fd);
    // The exit shows on the descriptor only once the parent reaped a child of its own.
    if (ready > 0 || processIsZombie(pid))
        return TRUE;
    SetLastError(ERROR_TIMEOUT);
    return FALSE;
}

BOOL terminateProcessAndWait(pid_t pid, DWORD waitMs) {
    if (takeInjectedFault("TerminateProcess"))
        return FALSE;
    // kill gives pids of 0 and below a wider meaning: 0 signals the caller's whole process group
    // and -1 every process it may signal. They must never get that far.
    if (pid <= 0 || ::kill(pid, SIGKILL) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The wait asks for its own injected fault, so this call can also fail under
    // "WaitForSingleObject" after the kill was sent.
    return waitForProcessEnd(pid, waitMs);
}

BOOL sessionUser(DWORD session, uid_t* uid, std::map<std::string, std::string>* desktop) {
    if (takeInjectedFault("WTSQueryUserToken"))
        return FALSE;
    const std::string folder = sessionsFolder();
    std::ifstream in;
    if (!folder.empty())
        in.open(folder + "/" + std::to_string(session));
    std::string line;
    bool haveUser = false;
    if (desktop != nullptr)
        desktop->clear();
    // With no folder or no record the stream is not open, the loop does not run and the call ends
    // in ERROR_NO_TOKEN.
    while (std::getline(in, line)) {
        const auto equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        const std::string key = line.substr(0, equals), value = line.substr(equals + 1);
        if (key == "UID") {
            char* end = nullptr;
            const unsigned long number = std::strtoul(value.c_str(), &end, 10);
            // The whole value must be a number: "1000" counts, "1000x" does not. The check for
            // empty text is needed because strtoul also stops at the NUL there.
            haveUser = !value.empty() && *end == '\0';
            if (haveUser && uid != nullptr)
                *uid = static_cast<uid_t>(number);
        } else if (key == "DISPLAY" && desktop != nullptr && !value.empty()) {
            (*desktop)[key] = value;
        }
    }
    if (!haveUser) {
        SetLastError(ERROR_NO_TOKEN);
        return FALSE;
    }
    return TRUE;
}

void setSessionsFolderForTesting(const std::string& folder) {
    sessionsFolderForTesting() = folder;
}

}  // namespace platform
