/*
 * Sends one-line requests to a service's launcher over its Unix socket and turns the answers into
 * a BOOL and the last error. Stop, start and query share one path: injected fault, request,
 * parsing. Ending a launcher makes its own status request instead, because it needs the pid of the
 * process that answered. No state is kept between calls.
 */
#include "platform/servicecontrol.h"

#include <signal.h>
#include <unistd.h>

#include <sstream>

#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/localrequest.h"
#include "platform/locations.h"
#include "platform/sessions.h"

namespace platform {

namespace {

// Sends one request; false (last error set) when no trusted launcher answered in full.
bool ask(const std::string& name, const char* request, std::string* answer,
         pid_t* launcher = nullptr) {
    const std::string path = serviceControlSocket(name);
    // The name becomes a file name, so a slash would lead out of the runtime folder; the path is
    // empty when there is no such folder.
    if (name.empty() || name.find('/') != std::string::npos || path.empty()) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    const uid_t self = ::geteuid();
    if (askLocalSocket(
            path, request, [self](uid_t peer) { return peer == 0 || peer == self; }, 10000, answer,
            launcher))
        return true;
    // endServiceLauncher relies on this code to tell "none runs" from a real failure; other errors
    // pass through unchanged.
    if (GetLastError() == ERROR_FILE_NOT_FOUND)
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return false;
}

// The answer's error code, with `state` read after it when asked for.
BOOL finish(const std::string& answer, DWORD* state) {
    std::istringstream fields(answer);
    unsigned long code = 0;
    // With `state` given, "0 4" yields code 0 and state 4, while "0" alone is invalid data.
    if (!(fields >> code) || (state != nullptr && !(fields >> *state))) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    SetLastError(static_cast<DWORD>(code));
    return code == 0 ? TRUE : FALSE;
}

BOOL simple(const char* api, const std::string& name, const char* request, DWORD* state) {
    if (takeInjectedFault(api))
        return FALSE;
    std::string answer;
    if (!ask(name, request, &answer))
        return FALSE;
    return finish(answer, state);
}

}  // namespace

BOOL endServiceLauncher(const std::string& name, DWORD waitMs) {
    if (takeInjectedFault("TerminateProcess"))
        return FALSE;
    std::string answer;
    // Must be positive before kill(), which takes 0 or a negative pid as a process group.
    pid_t launcher = 0;
    if (!ask(name, "status\n", &answer, &launcher))
        return GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST ? TRUE : FALSE;
    // A stop signal ends a launcher that waits, stopped, and stops a running service first.
    if (launcher <= 0 || ::kill(launcher, SIGTERM) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return waitForProcessEnd(launcher, waitMs);
}

std::string serviceControlSocket(const std::string& name) {
    const auto folder = runtimeDir();
    return folder.empty() ? std::string() : (folder / (name + ".control")).string();
}

BOOL stopService(const std::string& name) {
    return simple("ControlService", name, "stop\n", nullptr);
}

BOOL startService(const std::string& name) {
    return simple("StartServiceW", name, "start\n", nullptr);
}

BOOL queryServiceState(const std::string& name, DWORD* state) {
    DWORD read = 0;
    // `*state` is written only on success, so a failed query leaves the caller's value alone.
    if (!simple("QueryServiceStatus", name, "status\n", &read))
        return FALSE;
    *state = read;
    return TRUE;
}

}  // namespace platform
