// Control of the system's services through the launcher that runs them, in place of the
// service control manager. Each launcher listens on the Unix stream socket
// runtimeDir()/<service name>.control; one request per connection:
//
//   request  "stop\n" | "start\n" | "status\n"
//   answer   "<Windows error code>\n"                 for stop and start (0 = done)
//            "<Windows error code> <state>\n"         for status (SERVICE_STOPPED ... RUNNING)
//
// "stop" asks the service to stop and answers at once (ERROR_SERVICE_NOT_ACTIVE when it is not
// running); callers watch the state with "status". An answer is believed only from a launcher
// running as root or as the caller's own user (SO_PEERCRED); any other peer, a missing socket,
// or a socket nobody listens on means there is no such service: ERROR_SERVICE_DOES_NOT_EXIST.
//
// Each call asks fault injection under the Windows name in its comment first. Thread safety:
// any thread. Nothing throws (std::bad_alloc aside). A launcher that does not answer within
// 10 s gives ERROR_TIMEOUT.
#pragma once

#include <string>

#include "platform/service.h"
#include "platform/types.h"

namespace platform {

inline constexpr DWORD ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr DWORD ERROR_SERVICE_NOT_ACTIVE = 1062;
inline constexpr DWORD ERROR_SERVICE_ALREADY_RUNNING = 1056;
inline constexpr DWORD ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;

// "ControlService" with SERVICE_CONTROL_STOP.
BOOL stopService(const std::string& name);
// "StartServiceW".
BOOL startService(const std::string& name);
// "QueryServiceStatus": the current state.
BOOL queryServiceState(const std::string& name, DWORD* state);

// Ends the launcher of a stopped (or stopping) service, as the system's service manager does
// when the service is removed: the launcher that answers on the control socket gets SIGTERM and
// is waited for up to `waitMs`. TRUE when none runs or it ended; FALSE with ERROR_TIMEOUT or
// the asking's error ("TerminateProcess" injectable).
BOOL endServiceLauncher(const std::string& name, DWORD waitMs);

// The socket path of a service's launcher.
std::string serviceControlSocket(const std::string& name);

}  // namespace platform
