#include "platform/localrequest.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/errors.h"

namespace platform {

BOOL askLocalSocket(const std::string& path, const std::string& request,
                    const std::function<bool(uid_t)>& trusted, DWORD timeoutMs, std::string* answer,
                    pid_t* peerPid) {
    constexpr size_t kMaxAnswer = 64;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        SetLastError(ERROR_INVALID_NAME);
        return FALSE;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        setLastErrorFromErrno(errno);
        return FALSE;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    const timeval limit{static_cast<time_t>(timeoutMs / 1000),
                        static_cast<suseconds_t>(timeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || !trusted(peer.uid)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    if (peerPid != nullptr)
        *peerPid = peer.pid;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
        SetLastError(errno == EAGAIN ? ERROR_TIMEOUT : ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    answer->clear();
    char buffer[kMaxAnswer];
    while (answer->find('\n') == std::string::npos && answer->size() < kMaxAnswer) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            SetLastError(got < 0 && errno == EAGAIN ? ERROR_TIMEOUT : ERROR_INVALID_DATA);
            return FALSE;
        }
        answer->append(buffer, static_cast<size_t>(got));
    }
    if (answer->find('\n') == std::string::npos) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    answer->resize(answer->find('\n'));
    return TRUE;
}

}  // namespace platform
