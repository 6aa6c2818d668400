/*
 * Serves one local peer at a time: Listen opens the socket, Accept waits for a peer, checks its
 * uid and reads its line, and Answer replies and closes the connection. The accepted descriptor
 * stays in m_peer between Accept and Answer, so a further Accept, Close or the destructor lets go
 * a peer still waiting.
 */
#include "platform/instancesocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/localrequest.h"

namespace platform {

namespace {

inline constexpr int kPeerReadMs = 2000;

// The peer's uid when it is the caller or root.
bool peerHeard(int fd, uid_t* uid) {
    // SO_PEERCRED gives the uid the kernel recorded when the peer connected; a failed query counts
    // as a stranger.
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
        (credentials.uid != ::geteuid() && credentials.uid != 0)) {
        return false;
    }
    *uid = credentials.uid;
    return true;
}

}  // namespace

InstanceSocket::~InstanceSocket() {
    Close();
}

BOOL InstanceSocket::Listen(const std::filesystem::path& path) {
    if (takeInjectedFault("InstanceListen")) {
        return FALSE;
    }
    const int fd = listenLocalSocket(path.string());
    if (fd < 0) {
        return FALSE;
    }
    // The new socket is open before the old one goes, so a failed Listen leaves the current one
    // serving.
    Close();
    m_fd = fd;
    m_path = path;
    return TRUE;
}

BOOL InstanceSocket::Accept(unsigned timeoutMs, std::string* line, uid_t* peerUid) {
    line->clear();
    Answer({});
    if (m_fd < 0) {
        return failWith(ERROR_FILE_NOT_FOUND);
    }
    pollfd wait{m_fd, POLLIN, 0};
    const int ready = ::poll(&wait, 1, static_cast<int>(timeoutMs));
    if (ready == 0) {
        return failWith(WAIT_TIMEOUT);
    }
    if (ready < 0) {
        setLastErrorFromErrno(errno);
        return FALSE;
    }
    const int peer = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) {
        return failWith(errno == EAGAIN ? WAIT_TIMEOUT : errorFromErrno(errno));
    }
    if (!peerHeard(peer, peerUid)) {
        ::close(peer);
        return failWith(ERROR_ACCESS_DENIED);
    }
    // The sender writes its line and waits for the answer; a peer that stalls is dropped after
    // a while.
    char buffer[512];
    while (line->size() < kInstanceLineLimit) {
        pollfd more{peer, POLLIN, 0};
        if (::poll(&more, 1, kPeerReadMs) <= 0) {
            break;
        }
        const ssize_t got = ::read(peer, buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        line->append(buffer, static_cast<std::size_t>(got));
        if (line->find('\n') != std::string::npos) {
            break;
        }
    }
    m_peer = peer;
    const auto end = line->find('\n');
    if (end != std::string::npos) {
        line->resize(end);
    }
    // The loop tests the limit before each read, so the text can overshoot: 4095 bytes held plus
    // 512 read make 4607, cut back to 4096 here.
    if (line->size() > kInstanceLineLimit) {
        line->resize(kInstanceLineLimit);
    }
    return TRUE;
}

// An empty answer sends nothing and only closes the connection, which is how Accept and Close drop
// a peer left unanswered.
void InstanceSocket::Answer(const std::string& answer) {
    if (m_peer < 0) {
        return;
    }
    if (!answer.empty()) {
        const std::string text = answer + "\n";
        // A peer that left or stalls loses its answer; the socket is non-blocking for it.
        (void)!::send(m_peer, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    ::close(m_peer);
    m_peer = -1;
}

void InstanceSocket::Close() {
    Answer({});
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
        // The error_code overload keeps remove from throwing, as the destructor comes through
        // here.
        std::error_code ignored;
        std::filesystem::remove(m_path, ignored);
    }
}

}  // namespace platform
