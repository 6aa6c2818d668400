/*
 * Keeps one error code per thread and translates errno values into such codes, and codes into
 * English text, through two constant tables scanned from the top. A failing call hands its errno
 * to setLastErrorFromErrno, which looks up the code and stores it. The caller reads it with
 * GetLastError and can have FormatMessageA turn it into a heap string that LocalFree releases.
 * LastErrorPreserver brackets code that runs in between, so the stored code and errno come out as
 * they went in.
 */
#include "platform/errors.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/proxyscript.h"

namespace platform {

namespace {

// Each thread starts at ERROR_SUCCESS and sees only its own value, so no lock is needed. The value
// stays until the next SetLastError on that thread.
thread_local DWORD t_lastError = ERROR_SUCCESS;

// One row of the errno table. Several errnos may share a code, as ENOSPC, EFBIG and EDQUOT all
// give ERROR_DISK_FULL, so the mapping can't be run backwards. The first matching row wins: on
// Linux EWOULDBLOCK is the same number as EAGAIN, and EOPNOTSUPP the same as ENOTSUP, so a
// separate row for either would never be reached.
struct ErrnoEntry {
    int err;
    DWORD code;
};

// Socket errnos map to the Winsock codes, everything else to the file-system codes that the
// callers' own mapping expects.
constexpr ErrnoEntry kErrnoTable[] = {
    {EPERM, ERROR_ACCESS_DENIED},
    {ENOENT, ERROR_FILE_NOT_FOUND},
    {ESRCH, ERROR_FILE_NOT_FOUND},
    {EINTR, WSAEINTR},
    {EIO, ERROR_NOT_READY},
    {ENXIO, ERROR_FILE_NOT_FOUND},
    {E2BIG, ERROR_INVALID_PARAMETER},
    {EBADF, ERROR_INVALID_HANDLE},
    {EAGAIN, WSAEWOULDBLOCK},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {EACCES, ERROR_ACCESS_DENIED},
    {EFAULT, ERROR_NOACCESS},
    {EBUSY, ERROR_BUSY},
    {EEXIST, ERROR_FILE_EXISTS},
    {EXDEV, ERROR_NOT_SAME_DEVICE},
    {ENODEV, ERROR_FILE_NOT_FOUND},
    {ENOTDIR, ERROR_PATH_NOT_FOUND},
    {EISDIR, ERROR_ACCESS_DENIED},
    {EINVAL, ERROR_INVALID_PARAMETER},
    {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
    {ETXTBSY, ERROR_SHARING_VIOLATION},
    {EFBIG, ERROR_DISK_FULL},
    {ENOSPC, ERROR_DISK_FULL},
    {EDQUOT, ERROR_DISK_FULL},
    {ESPIPE, ERROR_INVALID_PARAMETER},
    {EROFS, ERROR_WRITE_PROTECT},
    {EPIPE, ERROR_BROKEN_PIPE},
    {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
    {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
    {ELOOP, ERROR_CANT_RESOLVE_FILENAME},
    {ENOSYS, ERROR_CALL_NOT_IMPLEMENTED},
    {EILSEQ, ERROR_NO_UNICODE_TRANSLATION},
    {ETIMEDOUT, WSAETIMEDOUT},
    {ECANCELED, ERROR_OPERATION_ABORTED},
    {ENOTSUP, ERROR_NOT_SUPPORTED},
    {ENOTSOCK, WSAENOTSOCK},
    {EDESTADDRREQ, WSAEDESTADDRREQ},
    {EMSGSIZE, WSAEMSGSIZE},
    {EPROTOTYPE, WSAEPROTOTYPE},
    {ENOPROTOOPT, WSAENOPROTOOPT},
    {EPROTONOSUPPORT, WSAEPROTONOSUPPORT},
    {ESOCKTNOSUPPORT, WSAESOCKTNOSUPPORT},
    {EPFNOSUPPORT, WSAEPFNOSUPPORT},
    {EAFNOSUPPORT, WSAEAFNOSUPPORT},
    {EADDRINUSE, WSAEADDRINUSE},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {ENETDOWN, WSAENETDOWN},
    {ENETUNREACH, WSAENETUNREACH},
    {ENETRESET, WSAENETRESET},
    {ECONNABORTED, WSAECONNABORTED},
    {ECONNRESET, WSAECONNRESET},
    {ENOBUFS, WSAENOBUFS},
    {EISCONN, WSAEISCONN},
    {ENOTCONN, WSAENOTCONN},
    {ESHUTDOWN, WSAESHUTDOWN},
    {ECONNREFUSED, WSAECONNREFUSED},
    {EHOSTDOWN, WSAEHOSTDOWN},
    {EHOSTUNREACH, WSAEHOSTUNREACH},
    {EALREADY, WSAEALREADY},
    {EINPROGRESS, WSAEINPROGRESS},
};

// One row of the message table. The text points at a string literal, so it lives as long as the
// program and is never freed. Rows carry no line end, because FormatMessageA appends one.
struct MessageEntry {
    DWORD code;
    const char* text;
};

// The layer's own wording of the system messages for the codes it reports.
constexpr MessageEntry kMessages[] = {
    {ERROR_SUCCESS, "The operation completed successfully."},
    {ERROR_INVALID_FUNCTION, "Incorrect function."},
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
    {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
    {ERROR_TOO_MANY_OPEN_FILES, "The system cannot open the file."},
    {ERROR_ACCESS_DENIED, "Access is denied."},
    {ERROR_INVALID_HANDLE, "The handle is invalid."},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command."},
    {ERROR_INVALID_DATA, "The data is invalid."},
    {ERROR_OUTOFMEMORY, "Not enough memory resources are available to complete this operation."},
    {ERROR_NOT_SAME_DEVICE, "The system cannot move the file to a different disk drive."},
    {ERROR_NO_MORE_FILES, "There are no more files."},
    {ERROR_WRITE_PROTECT, "The media is write protected."},
    {ERROR_NOT_READY, "The device is not ready."},
    {ERROR_SHARING_VIOLATION,
     "The process cannot access the file because it is being used by another process."},
    {ERROR_LOCK_VIOLATION,
     "The process cannot access the file because another process has locked a portion of the "
     "file."},
    {ERROR_HANDLE_EOF, "Reached the end of the file."},
    {ERROR_NOT_SUPPORTED, "The request is not supported."},
    {ERROR_NETNAME_DELETED, "The specified network name is no longer available."},
    {ERROR_FILE_EXISTS, "The file exists."},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
    {ERROR_BROKEN_PIPE, "The pipe has been ended."},
    {ERROR_DISK_FULL, "There is not enough space on the disk."},
    {ERROR_CALL_NOT_IMPLEMENTED, "This function is not supported on this system."},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
    {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect."},
    {ERROR_MOD_NOT_FOUND, "The specified module could not be found."},
    {ERROR_PROC_NOT_FOUND, "The specified procedure could not be found."},
    {ERROR_NEGATIVE_SEEK,
     "An attempt was made to move the file pointer before the beginning of the file."},
    {ERROR_DIR_NOT_EMPTY, "The directory is not empty."},
    {ERROR_BUSY, "The requested resource is in use."},
    {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists."},
    {ERROR_FILENAME_EXCED_RANGE, "The filename or extension is too long."},
    {ERROR_NO_DATA, "The pipe is being closed."},
    {WAIT_TIMEOUT, "The wait operation timed out."},
    {ERROR_NO_MORE_ITEMS, "No more data is available."},
    {ERROR_DIRECTORY, "The directory name is invalid."},
    {ERROR_MR_MID_NOT_FOUND, "The system has no message text for this status."},
    {ERROR_INVALID_ADDRESS, "Attempt to access invalid address."},
    {ERROR_ABANDONED_WAIT_0, "The wait was abandoned because the object was closed."},
    {ERROR_OPERATION_ABORTED,
     "The I/O operation has been aborted because of either a thread exit or an application "
     "request."},
    {ERROR_IO_INCOMPLETE, "Overlapped I/O event is not in a signaled state."},
    {ERROR_IO_PENDING, "Overlapped I/O operation is in progress."},
    {ERROR_NOACCESS, "Invalid access to memory location."},
    {ERROR_INVALID_FLAGS, "Invalid flags."},
    {ERROR_NO_UNICODE_TRANSLATION,
     "No mapping for the Unicode character exists in the target multi-byte code page."},
    {ERROR_NOT_FOUND, "Element not found."},
    {ERROR_ALREADY_FIBER, "The current thread has already been converted to a fiber."},
    {ERROR_ALREADY_THREAD, "The current thread has already been converted from a fiber."},
    {ERROR_CANCELLED, "The operation was canceled by the user."},
    {ERROR_CONNECTION_REFUSED, "The remote computer refused the network connection."},
    {ERROR_ADDRESS_ALREADY_ASSOCIATED,
     "The transport endpoint was previously associated with an address."},
    {ERROR_NETWORK_UNREACHABLE, "The network location cannot be reached."},
    {ERROR_HOST_UNREACHABLE, "The remote system is not reachable by the transport."},
    {ERROR_CONNECTION_ABORTED, "The network connection was aborted by the local system."},
    {ERROR_PRIVILEGE_NOT_HELD, "A required privilege is not held by the client."},
    {ERROR_TIMEOUT, "This operation returned because the timeout period expired."},
    {ERROR_CANT_RESOLVE_FILENAME, "The name of the file cannot be resolved by the system."},
    {WSAEINTR, "A blocking operation was interrupted."},
    {WSAEBADF, "The file handle supplied is not valid."},
    {WSAEACCES,
     "An attempt was made to access a socket in a way forbidden by its access "
     "permissions."},
    {WSAEFAULT,
     "The system detected an invalid pointer address in attempting to use a pointer "
     "argument in a call."},
    {WSAEINVAL, "An invalid argument was supplied."},
    {WSAEMFILE, "Too many open sockets."},
    {WSAEWOULDBLOCK, "A non-blocking socket operation could not be completed immediately."},
    {WSAEINPROGRESS, "A blocking operation is currently executing."},
    {WSAEALREADY,
     "An operation was attempted on a non-blocking socket that already had an "
     "operation in progress."},
    {WSAENOTSOCK, "An operation was attempted on something that is not a socket."},
    {WSAEDESTADDRREQ, "A required address was omitted from an operation on a socket."},
    {WSAEMSGSIZE,
     "A message sent on a datagram socket was larger than the internal message "
     "buffer."},
    {WSAEPROTOTYPE, "A protocol was specified that does not support the socket type."},
    {WSAENOPROTOOPT, "An unknown, invalid, or unsupported option or level was specified."},
    {WSAEPROTONOSUPPORT, "The requested protocol has not been configured into the system."},
    {WSAESOCKTNOSUPPORT, "The support for the specified socket type does not exist."},
    {WSAEOPNOTSUPP, "The attempted operation is not supported for the type of object referenced."},
    {WSAEPFNOSUPPORT, "The protocol family has not been configured into the system."},
    {WSAEAFNOSUPPORT, "An address incompatible with the requested protocol was used."},
    {WSAEADDRINUSE, "Only one usage of each socket address is normally permitted."},
    {WSAEADDRNOTAVAIL, "The requested address is not valid in its context."},
    {WSAENETDOWN, "A socket operation encountered a dead network."},
    {WSAENETUNREACH, "A socket operation was attempted to an unreachable network."},
    {WSAENETRESET,
     "The connection has been broken due to keep-alive activity detecting a "
     "failure while the operation was in progress."},
    {WSAECONNABORTED, "An established connection was aborted by the software in your host."},
    {WSAECONNRESET, "An existing connection was forcibly closed by the remote host."},
    {WSAENOBUFS, "No buffer space was available for an operation on a socket."},
    {WSAEISCONN, "A connect request was made on an already connected socket."},
    {WSAENOTCONN, "The socket is not connected."},
    {WSAESHUTDOWN, "The socket had already been shut down in that direction."},
    {WSAETIMEDOUT,
     "A connection attempt failed because the connected party did not properly "
     "respond after a period of time."},
    {WSAECONNREFUSED,
     "No connection could be made because the target machine actively refused "
     "it."},
    {WSAELOOP, "Cannot translate name."},
    {WSAENAMETOOLONG, "Name component or name was too long."},
    {WSAEHOSTDOWN, "A socket operation failed because the destination host was down."},
    {WSAEHOSTUNREACH, "A socket operation was attempted to an unreachable host."},
    {WSATYPE_NOT_FOUND, "The specified class was not found."},
    {WSAHOST_NOT_FOUND, "No such host is known."},
    {WSATRY_AGAIN, "This is usually a temporary error during hostname resolution."},
    {WSANO_RECOVERY, "A non-recoverable error occurred during a database lookup."},
    {WSANO_DATA, "The requested name is valid, but no data of the requested type was found."},
    {ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT,
     "An error occurred executing the script code in the Proxy Auto-Configuration file."},
    {ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT,
     "The proxy auto-configuration script could not be downloaded."},
    {ERROR_WINHTTP_AUTODETECTION_FAILED, "No proxy could be found by automatic detection."},
};

}  // namespace

// Reading does not clear the value, so it is meaningful only right after a call that reported
// failure.
DWORD GetLastError() {
    return t_lastError;
}

// Overwrites whatever the thread had and leaves errno alone; the two are separate stores, which is
// why LastErrorPreserver saves both.
void SetLastError(DWORD error) {
    t_lastError = error;
}

// Works on its argument alone and changes neither errno nor the last error. For example,
// ECONNRESET gives WSAECONNRESET (10054). Zero has no row, so it too gives ERROR_INVALID_FUNCTION:
// call this only once a failure is known.
DWORD errorFromErrno(int err) {
    for (const auto& e : kErrnoTable) {
        if (e.err == err) {
            return e.code;
        }
    }
    return ERROR_INVALID_FUNCTION;
}

// The argument is copied at the call, so errno itself can be passed. With ENOSPC, 112 is both
// stored and returned.
DWORD setLastErrorFromErrno(int err) {
    DWORD code = errorFromErrno(err);
    SetLastError(code);
    return code;
}

// Returns a copy that the caller owns. ERROR_SUCCESS has a text too, so an empty result says only
// that the code has no row. A new code needs a row in kMessages, or FormatMessageA fails for it
// with ERROR_NOT_FOUND.
std::string errorMessageText(DWORD error) {
    for (const auto& m : kMessages) {
        if (m.code == error) {
            return m.text;
        }
    }
    return {};
}

// In the allocating mode, buffer is really the address of the caller's char*, cast to char*, and
// the new string's address is written through it. Each failure path leaves that pointer untouched
// and returns 0, so callers must check the result before using it. The unnamed parameters, size
// among them, are ignored.
DWORD FormatMessageA(DWORD flags, const void* /*source*/, DWORD messageId, DWORD /*languageId*/,
                     char* buffer, DWORD /*size*/, void* /*arguments*/) {
    // A bit outside this mask fails the call, so a caller asking for a mode that isn't implemented
    // hears of it instead of getting a wrong result.
    const DWORD supported =
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    // System lookup and allocation are both mandatory. Ignoring inserts is optional, because the
    // texts are copied as they stand either way. So 0x1100 and 0x1300 pass, while 0x1000 fails for
    // want of the allocation flag.
    if ((flags & ~supported) != 0 || !(flags & FORMAT_MESSAGE_FROM_SYSTEM) ||
        !(flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) || buffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string text = errorMessageText(messageId);
    // This test has to come before the line end is added; afterwards an unknown code would come
    // back as a two-character message.
    if (text.empty()) {
        SetLastError(ERROR_NOT_FOUND);
        return 0;
    }
    text += "\r\n";
    // Must be malloc, because LocalFree hands the pointer to free. The extra byte holds the
    // terminating zero: "Access is denied." is 17 characters, 19 with the line end, so 20 bytes
    // are allocated.
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    std::memcpy(out, text.c_str(), text.size() + 1);
    *reinterpret_cast<char**>(buffer) = out;
    // The terminator is copied but not counted, so the example above returns 19.
    return static_cast<DWORD>(text.size());
}

// Fit only for memory that came from malloc, such as a FormatMessageA string. Null is allowed,
// since free ignores it. The result is always null, which on Windows means success.
void* LocalFree(void* memory) {
    std::free(memory);
    return nullptr;
}

// Both values are taken here, so declare the object ahead of the code whose errors are to be
// hidden.
LastErrorPreserver::LastErrorPreserver() : m_lastError(GetLastError()), m_errno(errno) {}

// Restores into the thread that runs the destructor, so the object must end on the thread that
// made it. An error set on purpose inside the scope is lost as well; report it after the scope
// closes.
LastErrorPreserver::~LastErrorPreserver() {
    SetLastError(m_lastError);
    errno = m_errno;
}

}  // namespace platform
