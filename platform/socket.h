// Winsock stream sockets over Linux TCP sockets.
//
// A SOCKET is the value of a layer HANDLE whose object (`SocketObject`) is an OverlappedHandle:
// it owns a non-blocking descriptor and can be associated with a completion port
// (CreateIoCompletionPort) so that WSASend, WSARecv, ConnectEx and AcceptEx complete through
// it. Without an OVERLAPPED the calls block the calling thread (poll) unless WSAEventSelect or
// ioctlsocket(FIONBIO) made the socket non-blocking, in which case they fail with
// WSAEWOULDBLOCK.
//
// At this seam everything is Winsock: address families (WS_AF_INET 2, WS_AF_INET6 23, also in
// the family field of every socket address given or returned; the sockaddr_in and sockaddr_in6
// layouts are Linux's, which match), option levels and names (WS_SOL_SOCKET, WS_SO_*), message
// flags (WS_MSG_*), shutdown directions (SD_*) and error codes (WSA*, through the last error).
// The Linux macros of the same names have other values and must not be used with these calls.
// Sends never raise SIGPIPE.
//
// Overlapped calls: an operation that completes at once returns success (a packet follows
// unless the handle skips the port on success); one that must wait fails with WSA_IO_PENDING
// and completes exactly once through the port; CancelIoEx completes it with
// ERROR_OPERATION_ABORTED (995). An overlapped WSASend completes with what the socket took at
// the moment it became writable, which may be less than asked (callers loop).
//
// WSAEventSelect: FD_CONNECT is reported once a connect started after the selection ends;
// FD_CLOSE once, when the peer closes or resets a connected socket (EPOLLRDHUP). A process-wide
// watcher thread (started on first use) records the events and sets the event object.
//
// Thread safety: every call may be made from any thread; one socket may have one send and one
// receive in flight at a time on different threads. A socket must not be closed while another
// thread still calls into it (as on Windows). Nothing throws (std::bad_alloc aside).
#pragma once

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>

#include "platform/addrinfo.h"
#include "platform/guid.h"
#include "platform/iocp.h"
#include "platform/types.h"

namespace platform {

using SOCKET = ULONG_PTR;
inline constexpr SOCKET INVALID_SOCKET = ~SOCKET{0};
inline constexpr int SOCKET_ERROR = -1;

inline constexpr int WS_SOCK_STREAM = 1;

inline constexpr int SD_RECEIVE = 0;
inline constexpr int SD_SEND = 1;
inline constexpr int SD_BOTH = 2;

inline constexpr int WS_SOL_SOCKET = 0xFFFF;
inline constexpr int WS_SO_ERROR = 0x1007;
inline constexpr int WS_SO_UPDATE_ACCEPT_CONTEXT = 0x700B;
inline constexpr int WS_SO_UPDATE_CONNECT_CONTEXT = 0x7010;

inline constexpr int WS_MSG_OOB = 0x1;
inline constexpr int WS_MSG_PEEK = 0x2;
inline constexpr int WS_MSG_WAITALL = 0x8;

inline constexpr long FD_READ = 1 << 0;
inline constexpr long FD_WRITE = 1 << 1;
inline constexpr long FD_OOB = 1 << 2;
inline constexpr long FD_ACCEPT = 1 << 3;
inline constexpr long FD_CONNECT = 1 << 4;
inline constexpr long FD_CLOSE = 1 << 5;
inline constexpr int FD_CONNECT_BIT = 4;
inline constexpr int FD_CLOSE_BIT = 5;
inline constexpr int FD_MAX_EVENTS = 10;

inline constexpr DWORD WSA_IO_PENDING = 997;  // ERROR_IO_PENDING
// The system's macro of this name (sys/ioctl.h, read once above) would turn the Windows code
// into the Linux one wherever it came into scope first.
#undef FIONBIO
inline constexpr unsigned long FIONBIO = 0x8004667E;

// Scatter/gather element: a 32-bit length, then the pointer.
struct WSABUF {
    ULONG len;
    char* buf;
};

struct WSADATA {
    WORD wVersion;
    WORD wHighVersion;
};

struct WSANETWORKEVENTS {
    long lNetworkEvents;
    int iErrorCode[FD_MAX_EVENTS];
};

// The extension functions' identifiers for WSAIoctl(SIO_GET_EXTENSION_FUNCTION_POINTER). They
// are the layer's own values: only the layer interprets them.
inline constexpr DWORD SIO_GET_EXTENSION_FUNCTION_POINTER = 0xC8000006;
inline constexpr GUID WSAID_ACCEPTEX = {
    0x7a1e0001, 0x5c3b, 0x4d10, {'a', 'c', 'c', 'e', 'p', 't', 0, 1}};
inline constexpr GUID WSAID_GETACCEPTEXSOCKADDRS = {
    0x7a1e0002, 0x5c3b, 0x4d10, {'a', 'd', 'd', 'r', 's', 0, 0, 2}};
inline constexpr GUID WSAID_CONNECTEX = {
    0x7a1e0003, 0x5c3b, 0x4d10, {'c', 'o', 'n', 'n', 0, 0, 0, 3}};

// The SOCKET of a HANDLE and back.
inline HANDLE socketHandle(SOCKET s) {
    return reinterpret_cast<HANDLE>(s);
}
inline SOCKET handleSocket(HANDLE h) {
    return reinterpret_cast<SOCKET>(h);
}

int WSAStartup(WORD versionRequested, WSADATA* data);
int WSACleanup();

// A new stream socket (families WS_AF_INET and WS_AF_INET6; type WS_SOCK_STREAM; protocol 0 or
// 6). Every socket can take overlapped calls, so the flags of WSASocketW are accepted as given.
SOCKET socket(int family, int type, int protocol);
SOCKET WSASocketW(int family, int type, int protocol, void* protocolInfo, DWORD group, DWORD flags);
int closesocket(SOCKET s);

int bind(SOCKET s, const sockaddr* name, int nameLength);
int listen(SOCKET s, int backlog);
// Blocking (or, on a non-blocking socket, immediate) accept; the new socket is blocking.
SOCKET accept(SOCKET s, sockaddr* address, int* addressLength);
// On a non-blocking socket a connect that must wait fails with WSAEWOULDBLOCK; its outcome is
// reported by FD_CONNECT (WSAEventSelect) and WS_SO_ERROR.
int connect(SOCKET s, const sockaddr* name, int nameLength);
int shutdown(SOCKET s, int how);
int getsockname(SOCKET s, sockaddr* name, int* nameLength);
int getpeername(SOCKET s, sockaddr* name, int* nameLength);

// Options: WS_SOL_SOCKET with WS_SO_ERROR (read: the pending error as a Winsock code, then
// cleared) and WS_SO_UPDATE_CONNECT_CONTEXT / WS_SO_UPDATE_ACCEPT_CONTEXT (accepted, nothing to
// do on Linux). Others give WSAENOPROTOOPT.
int setsockopt(SOCKET s, int level, int option, const char* value, int length);
int getsockopt(SOCKET s, int level, int option, char* value, int* length);

// FIONBIO only.
int ioctlsocket(SOCKET s, long command, unsigned long* argument);

// SIO_GET_EXTENSION_FUNCTION_POINTER with one of the WSAID_* above; the output receives the
// function pointer.
int WSAIoctl(SOCKET s, DWORD code, void* in, DWORD inLength, void* out, DWORD outLength,
             DWORD* bytesReturned, OVERLAPPED* overlapped, void* completionRoutine);

// Gather send / scatter receive. Flags: WS_MSG_OOB, and for receives WS_MSG_PEEK and
// WS_MSG_WAITALL (WSARecv's flags are also an output: 0). The completion routine must be null
// (WSAEINVAL otherwise). Without an OVERLAPPED a blocking send waits until everything is sent.
int WSASend(SOCKET s, WSABUF* buffers, DWORD count, DWORD* sent, DWORD flags,
            OVERLAPPED* overlapped, void* completionRoutine);
int WSARecv(SOCKET s, WSABUF* buffers, DWORD count, DWORD* received, DWORD* flags,
            OVERLAPPED* overlapped, void* completionRoutine);

// Overlapped connect of a socket that is bound (to the wildcard address, typically) and not
// connected; WSAEINVAL otherwise. Send data is not supported (its length must be 0).
BOOL ConnectEx(SOCKET s, const sockaddr* name, int nameLength, void* sendBuffer, DWORD sendLength,
               DWORD* sent, OVERLAPPED* overlapped);
using LPFN_CONNECTEX = decltype(&ConnectEx);

// Overlapped accept into `acceptSocket`, a new socket of the listener's family on which
// nothing was done yet: it becomes the connection. `output` receives, after
// `receiveLength` bytes of data (which must be 0: the layer does not wait for first data), the
// local and then the remote address, in blocks of localLength and remoteLength bytes (each at
// least the address size + 16), as GetAcceptExSockaddrs reads them.
BOOL AcceptEx(SOCKET listenSocket, SOCKET acceptSocket, void* output, DWORD receiveLength,
              DWORD localLength, DWORD remoteLength, DWORD* received, OVERLAPPED* overlapped);
using LPFN_ACCEPTEX = decltype(&AcceptEx);
void GetAcceptExSockaddrs(void* output, DWORD receiveLength, DWORD localLength, DWORD remoteLength,
                          sockaddr** local, int* localSize, sockaddr** remote, int* remoteSize);
using LPFN_GETACCEPTEXSOCKADDRS = decltype(&GetAcceptExSockaddrs);

// Associates the socket with the event for FD_CONNECT and FD_CLOSE (other events give
// WSAEINVAL) and makes it non-blocking; 0 events end the association (the socket stays
// non-blocking, as on Windows).
int WSAEventSelect(SOCKET s, HANDLE event, long networkEvents);
// The events recorded since the last call, cleared; resets `event` when given.
int WSAEnumNetworkEvents(SOCKET s, HANDLE event, WSANETWORKEVENTS* events);

// The Winsock code of a socket call's errno: as errorFromErrno, except that a send on a
// connection whose sending side is shut down (EPIPE) is WSAESHUTDOWN and a non-blocking connect
// under way (EINPROGRESS) is WSAEWOULDBLOCK. WSASend itself gives EPIPE as WSAESHUTDOWN only
// after shutdown(SD_SEND or SD_BOTH) on that socket; otherwise the peer reset the connection
// and the code is WSAECONNRESET.
DWORD socketErrorFromErrno(int err);

}  // namespace platform
