#include "platform/sessions.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>

#include "platform/errors.h"
#include "platform/faults.h"

namespace platform {

namespace {

constexpr DWORD kNoAuditSession = 0xFFFFFFFF;

std::string& sessionsFolder() {
    static std::string folder = "/run/systemd/sessions";
    return folder;
}

std::string procPath(pid_t pid, const char* leaf) {
    return (pid == 0 ? std::string("/proc/self") : "/proc/" + std::to_string(pid)) + "/" + leaf;
}

bool readSession(pid_t pid, DWORD* session) {
    std::ifstream in(procPath(pid, "sessionid"));
    unsigned long long value = 0;
    if (!(in >> value))
        return false;
    *session = value == kNoAuditSession ? 0 : static_cast<DWORD>(value);
    return true;
}

// The running image's file name: the link's last part, without the mark of a replaced file.
std::string processImageName(pid_t pid) {
    char target[4096];
    const ssize_t size = ::readlink(procPath(pid, "exe").c_str(), target, sizeof target);
    if (size <= 0 || static_cast<size_t>(size) >= sizeof target)
        return {};
    std::string path(target, static_cast<size_t>(size));
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.size() > kDeleted.size() && path.ends_with(kDeleted))
        path.resize(path.size() - kDeleted.size());
    return path.substr(path.rfind('/') + 1);
}

// A process that ended and waits for its parent to reap it is as good as gone.
bool processIsZombie(pid_t pid) {
    std::ifstream in(procPath(pid, "stat"));
    std::string line;
    if (!std::getline(in, line))
        return true;
    const size_t close = line.rfind(')');
    return close == std::string::npos || line.compare(close + 1, 3, " Z ") == 0;
}

}  // namespace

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
    while (pid >= 0 && uid != nullptr && std::getline(in, line)) {
        if (line.compare(0, 4, "Uid:") != 0)
            continue;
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

BOOL listProcesses(std::vector<ProcessEntry>* processes) {
    if (takeInjectedFault("WTSEnumerateProcessesW"))
        return FALSE;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) {
        setLastErrorFromErrno(errno);
        return FALSE;
    }
    std::map<pid_t, ProcessEntry> found;
    while (dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (*entry->d_name == '\0' || *end != '\0' || pid <= 0)
            continue;
        ProcessEntry process;
        process.pid = static_cast<pid_t>(pid);
        std::ifstream comm(procPath(process.pid, "comm"));
        // A process that ended meanwhile has no files left: leave it out.
        if (!std::getline(comm, process.name) || !readSession(process.pid, &process.session))
            continue;
        process.image = processImageName(process.pid);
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
    if (pid <= 0 || ::kill(pid, SIGKILL) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return waitForProcessEnd(pid, waitMs);
}

BOOL sessionUser(DWORD session, uid_t* uid, std::map<std::string, std::string>* desktop) {
    if (takeInjectedFault("WTSQueryUserToken"))
        return FALSE;
    std::ifstream in(sessionsFolder() + "/" + std::to_string(session));
    std::string line;
    bool haveUser = false;
    if (desktop != nullptr)
        desktop->clear();
    while (std::getline(in, line)) {
        const auto equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        const std::string key = line.substr(0, equals), value = line.substr(equals + 1);
        if (key == "UID") {
            char* end = nullptr;
            const unsigned long number = std::strtoul(value.c_str(), &end, 10);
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
    sessionsFolder() = folder.empty() ? "/run/systemd/sessions" : folder;
}

}  // namespace platform
