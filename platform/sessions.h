// Login sessions and processes in place of terminal-services sessions: a session is the
// kernel's audit session id of a process (/proc/<pid>/sessionid), which logind uses as the
// session's name; processes outside any login session (services) are in session 0, as Windows
// services are. A session's user comes from logind's record in /run/systemd/sessions/<id>.
//
// Each call asks fault injection under the Windows name in its comment first. Thread safety:
// any thread, except setSessionsFolderForTesting. Nothing throws (std::bad_alloc aside).
#pragma once

#include <sys/types.h>

#include <map>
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

struct ProcessEntry {
    pid_t pid = 0;
    std::string name;  // the executable's file name, as the kernel keeps it (up to 15 bytes)
    DWORD session = 0;
    // The whole file name of the running image (its path's last part, without the " (deleted)"
    // an upgrade that replaced the file leaves), as Toolhelp gives it; empty when the caller may
    // not read it (another user's process, unless root).
    std::string image;
};

// "WTSEnumerateProcessesW": every process the caller can see, in ascending pid order.
BOOL listProcesses(std::vector<ProcessEntry>* processes);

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
