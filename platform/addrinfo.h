// Name resolution with Windows semantics: the ANSI getaddrinfo/freeaddrinfo and the wide
// GetAddrInfoW/FreeAddrInfoW of ws2_32, over glibc's resolver.
//
// At this seam address families, flags and results are Windows values: IPv6 is WS_AF_INET6
// (23), also in the family field of every returned socket address (sockaddr_in and
// sockaddr_in6 otherwise have the Windows layout), and failures are Winsock codes
// (WSAHOST_NOT_FOUND, WSATRY_AGAIN, WSANO_RECOVERY, WSANO_DATA, WSAEAFNOSUPPORT, ...), returned
// and also stored as the thread's last error. The Linux AF_* and AI_* macros have other values
// and must not be used with these calls.
//
// A list is owned by the caller until it hands it back to the matching free function. Every
// function may be called from any thread; lookups block.
#pragma once

#include <sys/socket.h>

#include <cstddef>

#include "platform/types.h"

namespace platform {

inline constexpr int WS_AF_UNSPEC = 0;
inline constexpr int WS_AF_INET = 2;
inline constexpr int WS_AF_INET6 = 23;

inline constexpr int WS_AI_PASSIVE = 0x01;
inline constexpr int WS_AI_CANONNAME = 0x02;
inline constexpr int WS_AI_NUMERICHOST = 0x04;
inline constexpr int WS_AI_NUMERICSERV = 0x08;
inline constexpr int WS_AI_ALL = 0x0100;
inline constexpr int WS_AI_ADDRCONFIG = 0x0400;
inline constexpr int WS_AI_V4MAPPED = 0x0800;

struct ADDRINFOA {
    int ai_flags;
    int ai_family;
    int ai_socktype;
    int ai_protocol;
    std::size_t ai_addrlen;
    char* ai_canonname;
    sockaddr* ai_addr;
    ADDRINFOA* ai_next;
};

struct ADDRINFOW {
    int ai_flags;
    int ai_family;
    int ai_socktype;
    int ai_protocol;
    std::size_t ai_addrlen;
    wchar_t* ai_canonname;
    sockaddr* ai_addr;
    ADDRINFOW* ai_next;
};

// Resolves `node` and/or `service` (UTF-8). Hints may give flags, family, socket type and
// protocol; their other fields must be zero (else WSA_INVALID_PARAMETER). Returns 0 with the
// list in *result (free it with freeaddrinfo), or a Winsock code with *result null. Unknown
// flags give WSAEINVAL, an unknown family WSAEAFNOSUPPORT.
int getaddrinfo(const char* node, const char* service, const ADDRINFOA* hints, ADDRINFOA** result);
void freeaddrinfo(ADDRINFOA* list);

// getaddrinfo for wide strings; canonical names are returned wide. The list is one block of
// entries, each address and name in an allocation of its own (the layout that the library's
// own fallback builds too), freed with FreeAddrInfoW. Text that is not valid Unicode gives
// WSANO_RECOVERY.
int GetAddrInfoW(const wchar_t* node, const wchar_t* service, const ADDRINFOW* hints,
                 ADDRINFOW** result);
void FreeAddrInfoW(ADDRINFOW* list);

// The Winsock code for a glibc EAI_* result (EAI_SYSTEM uses errno).
DWORD errorFromGaiError(int eai);

}  // namespace platform
