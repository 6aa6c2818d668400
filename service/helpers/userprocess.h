// Sessions and processes of the desktop programs. A session is a login session (0 for
// processes outside any, such as the service); a process started "in" a session runs as that
// session's user, taken from the login manager's record, never from a process found by name.
// Any thread; nothing throws (std::bad_alloc aside).
#pragma once

#include <wx/string.h>

#include <cstdint>
#include <string>
#include <vector>

inline constexpr std::uint32_t kAnySession = 0xFFFFFFFF;
inline constexpr std::uint32_t kOwnProcess = 0xFFFFFFFF;

// The session of the calling process, -1 on failure (logged).
std::int32_t GetCurrentProcessSessionId();

// True when a process whose executable name equals `name` without regard to ASCII case runs in
// `session` (kAnySession: any); `processId` receives the first one's id.
bool FindProcessInSession(const wxString& name, std::uint32_t session, std::uint32_t& processId);

// Starts `commandLine` (program and arguments separated by blanks; double quotes group, \"
// is a quote) and does not wait for it:
//   session kAnySession, source kOwnProcess: as the caller;
//   session kAnySession, source a process:   as that process's user;
//   a session, source kOwnProcess:           as the session's user (the caller must hold
//                                            SeTcbPrivilege, that is, be able to change uid);
//   a session, source a process:             as the session's user, which must be the
//                                            process's user (ERROR_ACCESS_DENIED otherwise).
// A user's process gets that user's groups and environment. False with the thread's last
// error when nothing was started.
bool CreateProcessInSession(const wxString& commandLine, std::uint32_t session,
                            std::uint32_t sourceProcess);

// The command line's words, as CreateProcessInSession splits them.
std::vector<std::string> SplitCommandLine(const std::string& commandLine);
