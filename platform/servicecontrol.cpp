#include "platform/servicecontrol.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/locations.h"

namespace platform {

namespace {

constexpr size_t kMaxAnswer = 64;

// Sends one request; false (last error set) when no trusted launcher answered in full.
bool ask(const std::string& name, const char* request, std::string* answer) {
    const std::string path = serviceControlSocket(name);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (name.empty() || name.find('/') != std::string::npos || path.empty() ||
        path.size() >= sizeof address.sun_path) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    const timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return false;
    }
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
        (peer.uid != 0 && peer.uid != ::geteuid())) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return false;
    }
    const size_t size = std::strlen(request);
    if (::send(fd, request, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) {
        SetLastError(errno == EAGAIN ? ERROR_TIMEOUT : ERROR_SERVICE_DOES_NOT_EXIST);
        return false;
    }
    answer->clear();
    char buffer[kMaxAnswer];
    while (answer->find('\n') == std::string::npos && answer->size() < kMaxAnswer) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            SetLastError(got < 0 && errno == EAGAIN ? ERROR_TIMEOUT : ERROR_INVALID_DATA);
            return false;
        }
        answer->append(buffer, static_cast<size_t>(got));
    }
    if (answer->find('\n') == std::string::npos) {
        SetLastError(ERROR_INVALID_DATA);
        return false;
    }
    answer->resize(answer->find('\n'));
    return true;
}

// The answer's error code, with `state` read after it when asked for.
BOOL finish(const std::string& answer, DWORD* state) {
    std::istringstream fields(answer);
    unsigned long code = 0;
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
    if (!simple("QueryServiceStatus", name, "status\n", &read))
        return FALSE;
    *state = read;
    return TRUE;
}

}  // namespace platform
