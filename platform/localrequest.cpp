/*
 * Exchanges one short line with a local service over a Unix socket, and opens the listening end of
 * such a socket. The asking side connects, checks which user is at the other end, sends the
 * request and reads up to a newline, all under one deadline. The listening side clears a dead
 * socket file from the path before it binds. Both report failure through the last error.
 */
#include "platform/localrequest.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/errors.h"
#include "platform/systemstate.h"

namespace platform {

// On success `answer` holds the line without its newline. `answer` must not be null, while
// `peerPid` may be; it is set once the peer is accepted, so it can be filled in even if the call
// then fails.
BOOL askLocalSocket(const std::string& path, const std::string& request,
                    const std::function<bool(uid_t)>& trusted, DWORD timeoutMs, std::string* answer,
                    pid_t* peerPid) {
    constexpr size_t kMaxAnswer = 64;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for its terminator, which the copy below includes; hence >= and not
    // >.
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
    // One deadline for the whole exchange: a peer that answers a byte at a time holds the
    // caller no longer than one that never answers.
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    const auto limitSteps = [fd, deadline] {
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline)
            return false;
        // A zero time-out would wait without end.
        const ULONGLONG left = std::max<ULONGLONG>(deadline - now, 1);
        // Splits milliseconds into seconds and microseconds: 1500 left becomes 1 s and 500000 µs.
        const timeval limit{static_cast<time_t>(left / 1000),
                            static_cast<suseconds_t>(left % 1000) * 1000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        return true;
    };
    limitSteps();
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    ucred peer{};
    socklen_t length = sizeof peer;
    // The peer's user comes from the kernel, not from anything the peer says, and the request is
    // sent only after `trusted` has accepted it. A refusal gives the same error as a missing
    // service.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || !trusted(peer.uid)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    if (peerPid != nullptr)
        *peerPid = peer.pid;
    if (!limitSteps()) {
        SetLastError(ERROR_TIMEOUT);
        return FALSE;
    }
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that could end
    // the process.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
        SetLastError(errno == EAGAIN ? ERROR_TIMEOUT : ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    answer->clear();
    char buffer[kMaxAnswer];
    while (answer->find('\n') == std::string::npos && answer->size() < kMaxAnswer) {
        if (!limitSteps()) {
            SetLastError(ERROR_TIMEOUT);
            return FALSE;
        }
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR)
            continue;
        // 0 means the peer closed before sending a newline, so the answer is incomplete and
        // reported as invalid data, not as a time-out.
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
    // Drops the newline and whatever came after it: "ok\nmore" becomes "ok".
    answer->resize(answer->find('\n'));
    return TRUE;
}

// Returns a non-blocking listening descriptor that the caller must close, or -1.
int listenLocalSocket(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const auto* raw = reinterpret_cast<const sockaddr*>(&address);
    struct stat st {};
    // lstat does not follow a symbolic link, so a link counts as something other than a socket and
    // is left in place.
    if (::lstat(address.sun_path, &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            SetLastError(ERROR_ALREADY_EXISTS);
            return -1;
        }
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A socket file outlives its listener, so only a connection shows whether somebody still
        // serves the path.
        const bool live = probe >= 0 && ::connect(probe, raw, sizeof address) == 0;
        if (probe >= 0) {
            ::close(probe);
        }
        if (live) {
            SetLastError(ERROR_ALREADY_EXISTS);
            return -1;
        }
        ::unlink(address.sun_path);  // its listener is gone
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        setLastErrorFromErrno(errno);
        return -1;
    }
    // Leaves the new socket file with mode 0600, since 0777 without 0177 is 0600. The mask belongs
    // to the whole process, so it is put back right after the bind.
    const mode_t before = ::umask(0177);
    const int bound = ::bind(fd, raw, sizeof address);
    const int error = errno;
    ::umask(before);
    if (bound != 0 || ::listen(fd, 8) != 0) {
        // Takes the errno of the step that failed, and does so before close can overwrite it.
        const int failed = bound != 0 ? error : errno;
        ::close(fd);
        SetLastError(failed == EADDRINUSE ? ERROR_ALREADY_EXISTS : errorFromErrno(failed));
        return -1;
    }
    return fd;
}

}  // namespace platform
