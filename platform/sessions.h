// Login sessions and processes in place of terminal-services sessions: a session is the
// kernel's audit session id of a process (/proc/<pid>/sessionid), which logind uses as the
// session's name; processes outside any login session (services) are in session 0, as Windows
// services are. A session's user comes from logind's record in /run/systemd/sessions/<id>
// (the locations say where under BRELLOC_ROOT).
//
// Each call asks fault injection under the Windows name in its comment first. Thread safety:
// any thread, except setSessionsFolderForTesting. Nothing throws (std::bad_alloc aside).
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/types.h"

namespace platform {

inline constexpr DWORD ERROR_NO_TOKEN = 1008;

// "ProcessIdToSessionId": the session of process `pid` (0 = the calling process).
BOOL processSessionId(pid_t pid, DWORD* session);

// "OpenProcessToken": the effective uid of process `pid`; ERROR_INVALID_PARAMETER when no such
// process runs (as OpenProcess answers for an ended one).
BOOL processOwner(pid_t pid, uid_t* uid);

// "OpenProcess": a process held by its pidfd. A pid names whichever process has it now; the
// handle reaches only the process it was taken for, so that a wait or a kill after that process
// ended never reaches another that took its pid. Not copyable; any thread.
class ProcessHandle {
public:
    ProcessHandle() = default;
    ~ProcessHandle();
    ProcessHandle(ProcessHandle&& other) noexcept;
    ProcessHandle& operator=(ProcessHandle&& other) noexcept;
    ProcessHandle(const ProcessHandle&) = delete;
    ProcessHandle& operator=(const ProcessHandle&) = delete;

    // Takes process `pid`; FALSE with ERROR_INVALID_PARAMETER when none runs.
    BOOL Open(pid_t pid);
    bool IsOpen() const { return m_fd >= 0; }
    pid_t Pid() const { return m_pid; }
    // Whether the process has not been reaped yet (a zombie still counts): what was read about
    // its pid before a TRUE answer was read about this process.
    bool StillThere() const;
    // "WaitForSingleObject": TRUE when the process ended within `waitMs`, else FALSE with
    // ERROR_TIMEOUT. An ended process its parent did not reap yet counts as ended.
    BOOL WaitForEnd(DWORD waitMs) const;
    // "TerminateProcess": sends it SIGKILL (pidfd_send_signal); FALSE with
    // ERROR_INVALID_PARAMETER when it is gone, whatever now has its pid.
    BOOL Terminate() const;
    // "ReadProcessMemory": the values of `names` in its environment, as it started (names it
    // lacks are left out); root, or the process's own user.
    BOOL Environment(const std::vector<std::string>& names,
                     std::map<std::string, std::string>* values) const;
    // The same for its command line, one argument each.
    BOOL CommandLine(std::vector<std::string>* arguments) const;
    // "QueryFullProcessImageNameW": the whole path of its running image (without the mark of
    // a replaced file); root, or the process's own user.
    BOOL ImagePath(std::string* path) const;

private:
    int m_fd = -1;
    pid_t m_pid = 0;
};

struct ProcessEntry {
    pid_t pid = 0;
    std::string name;  // the executable's file name, as the kernel keeps it (up to 15 bytes)
    DWORD session = 0;
    // The whole file name of the running image (its path's last part, without the " (deleted)"
    // an upgrade that replaced the file leaves), as Toolhelp gives it; empty when the caller may
    // not read it (another user's process, unless root).
    std::string image;
    // From holdProcess: the process, taken before its fields were read and seen still there
    // after, and its effective uid (from listProcesses: null and -1).
    std::shared_ptr<const ProcessHandle> handle;
    uid_t owner = static_cast<uid_t>(-1);
};

// "WTSEnumerateProcessesW": every process the caller can see, in ascending pid order.
BOOL listProcesses(std::vector<ProcessEntry>* processes);

// "OpenProcess": process `pid` held, with its fields as listProcesses gives them, read while
// it was held; ERROR_INVALID_PARAMETER when none runs. A pid from a listing may name another
// process by now: the caller checks the fields again.
BOOL holdProcess(pid_t pid, ProcessEntry* process);

// "TerminateProcess": kills process `pid` (SIGKILL) and waits up to `waitMs` for it to end;
// TRUE when it ended in time. ERROR_INVALID_PARAMETER when no such process runs.
BOOL terminateProcessAndWait(pid_t pid, DWORD waitMs);

// "WaitForSingleObject" on a process: TRUE when process `pid` has ended (or never ran) within
// `waitMs`, FALSE with ERROR_TIMEOUT otherwise. A process that ended but was not yet reaped by
// its parent counts as ended.
BOOL waitForProcessEnd(pid_t pid, DWORD waitMs);

// "WTSQueryUserToken": the user of an active login session and the variables of its desktop
// that logind records (DISPLAY, as "DISPLAY"); ERROR_NO_TOKEN when the session has no record
// or no user.
BOOL sessionUser(DWORD session, uid_t* uid, std::map<std::string, std::string>* desktop);

// Tests only: reads session records from `folder` in place of /run/systemd/sessions (an empty
// text restores it).
void setSessionsFolderForTesting(const std::string& folder);

}  // namespace platform
