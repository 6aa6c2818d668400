/*
 * Translates the Winsock family number into the system's, lets the system's inet_ntop write the
 * text and turns a failure into a last error.
 */
#include "platform/inet.h"

#include <arpa/inet.h>

#include <cerrno>

#include "platform/errors.h"
#include "platform/faults.h"

namespace platform {

const char* inet_ntop(int family, const void* address, char* buffer, std::size_t size) {
    if (takeInjectedFault("inet_ntop"))
        return nullptr;
    const int native = family == WS_AF_INET ? AF_INET : family == WS_AF_INET6 ? AF_INET6 : -1;
    if (native < 0) {
        WSASetLastError(WSAEAFNOSUPPORT);
        return nullptr;
    }
    if (::inet_ntop(native, address, buffer, static_cast<socklen_t>(size)) == nullptr) {
        // ENOSPC is how the system reports a short buffer; other errno values go through the
        // general table.
        SetLastError(errno == ENOSPC ? ERROR_INSUFFICIENT_BUFFER : errorFromErrno(errno));
        return nullptr;
    }
    return buffer;
}

}  // namespace platform
