// The listening side of a desktop program's per-user socket (platform/desktopsocket.h): its
// running instance hears the copies started after it (a single instance per user) and the
// installer, one request line each, and answers each with one line. Senders use
// askLocalSocket/sendDesktopProgramRequest.
//
// Only the calling user and root are heard: the listener drops a peer of another uid unread.
// The socket is created 0600 in a folder the caller chose (the user's runtime folder); a socket
// file whose listener is gone is replaced, a live one never.
//
// Thread safety: one InstanceSocket per thread. Listen asks fault injection under
// "InstanceListen" first.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "platform/types.h"

namespace platform {

inline constexpr std::size_t kInstanceLineLimit = 4096;

class InstanceSocket {
public:
    InstanceSocket() = default;
    ~InstanceSocket();
    InstanceSocket(const InstanceSocket&) = delete;
    InstanceSocket& operator=(const InstanceSocket&) = delete;

    // FALSE with ERROR_ALREADY_EXISTS when an instance listens there already, or the error of
    // the failed call.
    BOOL Listen(const std::filesystem::path& path);
    // Waits up to `timeoutMs` for one peer's line (without its line feed, at most
    // kInstanceLineLimit bytes) and its uid (the caller's or 0). The peer waits for Answer.
    // FALSE with WAIT_TIMEOUT when none came, ERROR_ACCESS_DENIED for a peer of another user
    // (dropped), or the error of the failed call.
    BOOL Accept(unsigned timeoutMs, std::string* line, uid_t* peer);
    // Answers the peer Accept took with one line (no line feed inside) and lets it go; a peer
    // left unanswered is let go by the next Accept or Close.
    void Answer(const std::string& answer);
    // Removes the socket file and closes it.
    void Close();

private:
    int m_fd = -1;
    int m_peer = -1;
    std::filesystem::path m_path;
};

}  // namespace platform
