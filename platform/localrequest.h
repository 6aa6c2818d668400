// One request line over a local (Unix) stream socket and its one-line answer, from a peer whose
// credentials (SO_PEERCRED) the caller trusts: the service launchers' control sockets and the
// desktop programs' per-user sockets both speak this way.
//
// Thread safety: any thread. Nothing throws (std::bad_alloc aside).
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "platform/types.h"

namespace platform {

// Sends `request` (a line ending in "\n") to the socket at `path` and reads the answer line
// (without its "\n", at most 64 bytes). The whole exchange is bounded by `timeoutMs`. FALSE with
// the last error: ERROR_INVALID_NAME for a path that cannot be a socket's, ERROR_FILE_NOT_FOUND
// when nobody listens there or the peer's uid is not `trusted`, ERROR_TIMEOUT when the peer does
// not answer in time, ERROR_INVALID_DATA for a cut or overlong answer. `peerPid` (when given)
// receives the process that answered.
BOOL askLocalSocket(const std::string& path, const std::string& request,
                    const std::function<bool(uid_t)>& trusted, DWORD timeoutMs, std::string* answer,
                    pid_t* peerPid = nullptr);

// Listens at `path` (a socket of mode 0600, non-blocking, close-on-exec): a socket file whose
// listener is gone is replaced, anything else there (a live socket, another kind of file) is
// refused with ERROR_ALREADY_EXISTS. The listening descriptor, or -1 with the last error
// (ERROR_FILENAME_EXCED_RANGE for a path too long for a socket).
int listenLocalSocket(const std::string& path);

}  // namespace platform
