// Named pipes over Unix-domain stream sockets.
//
// "\\.\pipe\NAME" is the socket runtimeDir()/NAME. The first instance a process creates binds
// and listens on it; every instance of the same name shares that listening socket, so any
// number of instances can wait for a client at once (a client is given to one of them). The
// runtime folder is created owner-only-writable (0755) and must belong to the calling user, or
// the instance is refused (ERROR_ACCESS_DENIED): nobody else can put a socket in its place.
// The socket itself is 0666; servers decide what each peer may do from its credentials
// (getNamedPipePeer), which the kernel reports and a client cannot forge.
//
// A server instance is a handle that can be associated with a completion port (its
// ConnectNamedPipe completes there, as on Windows). On Linux the connected client's data flows
// through a second handle, given by namedPipeDataHandle once the instance is connected: an
// overlapped pipe-type file handle for ReadFile and WriteFile (which never raise SIGPIPE). It
// belongs to the instance and is closed with it.
//
// Thread safety: as for other handles; one instance must not be connected from two threads.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "platform/iocp.h"
#include "platform/types.h"

namespace platform {

inline constexpr DWORD PIPE_ACCESS_DUPLEX = 0x3;
inline constexpr DWORD WRITE_DAC = 0x00040000;
inline constexpr DWORD PIPE_UNLIMITED_INSTANCES = 255;
inline constexpr DWORD ERROR_PIPE_BUSY = 231;
inline constexpr DWORD ERROR_PIPE_NOT_CONNECTED = 233;
inline constexpr DWORD ERROR_PIPE_CONNECTED = 535;

// The socket a pipe name stands for; empty for a name that is not "\\.\pipe\" plus a plain
// file name.
std::filesystem::path namedPipePath(const std::wstring& name);

// Open mode must include PIPE_ACCESS_DUPLEX; FILE_FLAG_OVERLAPPED and WRITE_DAC are accepted.
// Pipe mode 0 (byte stream) only. Buffer sizes, time-out and instance limit are ignored;
// security attributes must be null. INVALID_HANDLE_VALUE with the last error on failure.
HANDLE CreateNamedPipeW(const wchar_t* name, DWORD openMode, DWORD pipeMode, DWORD maxInstances,
                        DWORD outBufferSize, DWORD inBufferSize, DWORD defaultTimeOut,
                        const void* securityAttributes);

// Waits for a client on an instance associated with a port. FALSE with ERROR_IO_PENDING: the
// result comes as one packet on the port. FALSE with ERROR_PIPE_CONNECTED: a client was
// already waiting and is connected now (no packet). ERROR_PIPE_CONNECTED also when the instance
// already has its client.
BOOL ConnectNamedPipe(HANDLE pipe, OVERLAPPED* overlapped);

// Ends the instance's connection (the client reads the end of the pipe).
BOOL DisconnectNamedPipe(HANDLE pipe);

// The data handle of a connected instance (see above), or null with ERROR_PIPE_NOT_CONNECTED.
HANDLE namedPipeDataHandle(HANDLE pipe);

// Opens the client end of a pipe: an overlapped pipe-type file handle when `overlapped`, else
// a blocking one. ERROR_FILE_NOT_FOUND when no server listens, ERROR_PIPE_BUSY when its
// backlog is full. INVALID_HANDLE_VALUE with the last error on failure.
HANDLE openNamedPipe(const wchar_t* name, bool overlapped);

// Who is at the other end of a connection: the data handle of a server instance, or a client
// handle. FALSE with the last error when the handle holds no connected socket.
struct PipePeer {
    pid_t pid;
    uid_t uid;
    gid_t gid;
};
BOOL getNamedPipePeer(HANDLE connection, PipePeer* peer);

}  // namespace platform
