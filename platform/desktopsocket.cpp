/*
 * Carries one-line requests between the programs of a desktop session over a per-user Unix socket,
 * and a decimal error code back. A listener claims its path with Listen or ListenAt, then
 * alternates between Accept, which hands out one complete line with the sender's uid, and Answer,
 * which replies and ends that connection. At most one accepted connection is held at a time, in
 * m_peer. The sending function builds the same path from the uid and program name, and turns the
 * code it receives into its return value and last error.
 */
#include "platform/desktopsocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/errors.h"
#include "platform/event.h"
#include "platform/faults.h"
#include "platform/handle.h"
#include "platform/localrequest.h"
#include "platform/locations.h"

namespace platform {

std::string desktopProgramSocket(uid_t uid, const std::string& program) {
    const auto folder = userRuntimeDir(uid);
    // An empty string stands for failure, which Listen reports as ERROR_INVALID_NAME. With the
    // folder /run/user/1000, "unitstat" gives /run/user/1000/unitstat.socket; a slash in the name
    // could lead out of that folder.
    return folder.empty() || program.empty() || program.find('/') != std::string::npos
               ? std::string()
               : (folder / (program + ".socket")).string();
}

namespace {

constexpr int kRequestReadMs = 2000;
// A request may carry a path ("show 1 <path>"): a whole PATH_MAX and its words.
constexpr std::size_t kRequestLimit = 4096 + 64;

}  // namespace

DesktopProgramListener::~DesktopProgramListener() {
    Close();
}

BOOL DesktopProgramListener::Listen(const std::string& program) {
    const std::string path = desktopProgramSocket(::geteuid(), program);
    if (path.empty()) {
        return failWith(ERROR_INVALID_NAME);
    }
    return ListenAt(path);
}

BOOL DesktopProgramListener::ListenAt(const std::string& path) {
    if (takeInjectedFault("DesktopProgramListen")) {
        return FALSE;
    }
    // The session's runtime folder exists when logind made it; a private root's may not yet.
    std::error_code ignored;
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    // True only when the folder was made here, so one that already existed keeps its mode.
    if (std::filesystem::create_directories(folder, ignored)) {
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ignored);
    }
    const int fd = listenLocalSocket(path);
    if (fd < 0) {
        return FALSE;
    }
    // The old socket goes only once the new one listens, so a failed call leaves this listener as
    // it was. m_path changes after Close, because Close unlinks the path it holds.
    Close();
    m_fd = fd;
    m_path = path;
    return TRUE;
}

BOOL DesktopProgramListener::Accept(HANDLE cancel, DWORD timeoutMs, std::string* request,
                                    uid_t* sender) {
    request->clear();
    if (m_peer >= 0) {
        Answer(ERROR_INVALID_DATA);  // the last one went unanswered
    }
    if (m_fd < 0) {
        return failWith(ERROR_INVALID_HANDLE);
    }
    auto* event = lookupHandleAs<Event>(cancel);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Worked out again on each pass, so dropped senders do not prolong the wait: of 5000 ms,
        // one that took 2000 leaves 3000. The clamp to 0 matters because poll takes a negative
        // time-out as no limit.
        int wait = -1;
        if (timeoutMs != INFINITE) {
            wait = static_cast<int>(
                std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                              deadline - std::chrono::steady_clock::now())
                                              .count()));
        }
        // poll skips a negative descriptor, so a handle that is no event just cannot cancel the
        // wait.
        pollfd waits[2] = {{m_fd, POLLIN, 0}, {event != nullptr ? event->waitFd() : -1, POLLIN, 0}};
        const int ready = ::poll(waits, 2, wait);
        // Tested before the result of poll, so a cancel wins over a time-out or a sender that came
        // at the same moment.
        if (event != nullptr && event->isSignalled()) {
            return failWith(ERROR_OPERATION_ABORTED);
        }
        if (ready == 0) {
            return failWith(WAIT_TIMEOUT);
        }
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            setLastErrorFromErrno(errno);
            return FALSE;
        }
        const int peer = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) {
            continue;  // gone before it was taken
        }
        // The kernel records these when the peer connects; the uid does not come from anything the
        // sender wrote.
        ucred credentials{};
        socklen_t size = sizeof credentials;
        if (::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
            ::close(peer);
            continue;
        }
        // A peer that sends no whole line (a probe of whether the program listens, a sender
        // that stalls) is dropped, and the wait goes on.
        bool whole = false;
        char c = 0;
        request->clear();
        // With <=, a line of exactly kRequestLimit bytes still gets its line feed read; one byte
        // more ends the loop without a whole line.
        while (request->size() <= kRequestLimit) {
            pollfd more{peer, POLLIN, 0};
            if (::poll(&more, 1, kRequestReadMs) <= 0 || ::read(peer, &c, 1) != 1) {
                break;
            }
            if (c == '\n') {
                whole = true;
                break;
            }
            request->push_back(c);
        }
        // Stored before the check so that Answer can reply to a dropped sender and close it too.
        m_peer = peer;
        if (!whole) {
            request->clear();
            Answer(ERROR_INVALID_DATA);
            continue;
        }
        *sender = credentials.uid;
        return TRUE;
    }
}

// Without a held peer this does nothing, so a second call has no effect. The send flags keep a
// departed sender from raising SIGPIPE and a full buffer from blocking.
void DesktopProgramListener::Answer(DWORD code) {
    if (m_peer < 0) {
        return;
    }
    const std::string line = std::to_string(code) + "\n";
    (void)!::send(m_peer, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(m_peer);
    m_peer = -1;
}

void DesktopProgramListener::Close() {
    if (m_peer >= 0) {
        ::close(m_peer);
        m_peer = -1;
    }
    // The file is unlinked only by an object that was listening, so a listener refused because of
    // a live one leaves that one's socket in place.
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
        ::unlink(m_path.c_str());
    }
}

BOOL sendDesktopProgramRequest(uid_t uid, const std::string& program, const std::string& request,
                               DWORD timeoutMs) {
    std::string answer;
    if (!askLocalSocket(
            desktopProgramSocket(uid, program), request + "\n",
            [uid](uid_t peer) { return peer == uid; }, timeoutMs, &answer))
        return FALSE;
    char* end = nullptr;
    const unsigned long code = std::strtoul(answer.c_str(), &end, 10);
    // The whole answer must be a number: "5" becomes last error 5 and FALSE, while "5x" is
    // ERROR_INVALID_DATA.
    if (answer.empty() || *end != '\0') {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    SetLastError(static_cast<DWORD>(code));
    return code == 0 ? TRUE : FALSE;
}

}  // namespace platform
