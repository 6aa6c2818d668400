// The per-user socket on which a program's running instance hears from the copies started
// after it (a single instance per user): each copy sends one line and ends.
//
// Only peers of the calling user count, both ways: the listener drops a peer of another uid
// unread, and a sender tells nothing to a listener of another uid. The socket is created 0600 in
// a folder the caller chose (the user's runtime folder); a socket file whose listener is gone
// is replaced, a live one never.
//
// Thread safety: one InstanceSocket per thread; sendInstanceLine from any thread. Each call asks
// fault injection under its name first ("InstanceListen", "InstanceSend").
#pragma once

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
    // kInstanceLineLimit bytes). FALSE with WAIT_TIMEOUT when none came, ERROR_ACCESS_DENIED for
    // a peer of another user (dropped), or the error of the failed call.
    BOOL Accept(unsigned timeoutMs, std::string* line);
    // Removes the socket file and closes it.
    void Close();

private:
    int m_fd = -1;
    std::filesystem::path m_path;
};

// Sends one line (no line feed inside) to the instance listening at `path`; FALSE with
// ERROR_FILE_NOT_FOUND when nobody listens, ERROR_ACCESS_DENIED when the listener is another
// user's.
BOOL sendInstanceLine(const std::filesystem::path& path, const std::string& line);

}  // namespace platform
