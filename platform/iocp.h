// I/O completion ports and overlapped operations.
//
// A completion port is a packet queue plus an epoll instance. Packets come from
// PostQueuedCompletionStatus and from overlapped operations on descriptor-backed handles
// (`OverlappedHandle`) associated with the port. An operation first tries its non-blocking
// system call at once; when that would block, the descriptor is armed in the port's epoll set
// (one-shot, per direction) and the operation is retried when it becomes ready. Threads waiting
// in GetQueuedCompletionStatus(Ex) take turns: one sleeps in epoll_wait and runs the retries,
// the others sleep on the queue; a post wakes a waiter at once.
//
// Guarantees: every operation that was armed (returned ERROR_IO_PENDING) completes exactly once,
// by success, failure, cancellation (STATUS_CANCELLED, ERROR_OPERATION_ABORTED 995) or the
// closing of its handle (also STATUS_CANCELLED); an operation that completes at once posts a
// packet on success unless FILE_SKIP_COMPLETION_PORT_ON_SUCCESS is set, and never on failure.
// Packets keep their order per port (FIFO).
//
// OVERLAPPED.Internal holds an NTSTATUS while and after the operation runs (STATUS_PENDING while
// armed); RtlNtStatusToDosError turns it into the Windows error code. hEvent is never touched:
// callers use it as a field of their own.
//
// Thread safety: every function may be called from any thread; several threads may wait on one
// port while others start, post and cancel. A handle must not be closed while another thread
// still calls into it (as on Windows). Nothing throws (std::bad_alloc aside).
#pragma once

#include <functional>
#include <memory>

#include "platform/handle.h"
#include "platform/ntstatus.h"
#include "platform/types.h"

namespace platform {

struct OVERLAPPED {
    ULONG_PTR Internal = 0;
    ULONG_PTR InternalHigh = 0;
    DWORD Offset = 0;
    DWORD OffsetHigh = 0;
    HANDLE hEvent = nullptr;
};

struct OVERLAPPED_ENTRY {
    ULONG_PTR lpCompletionKey;
    OVERLAPPED* lpOverlapped;
    ULONG_PTR Internal;  // the status of the operation (0 for posted packets)
    DWORD dwNumberOfBytesTransferred;
};

inline constexpr BYTE FILE_SKIP_COMPLETION_PORT_ON_SUCCESS = 0x1;
inline constexpr BYTE FILE_SKIP_SET_EVENT_ON_HANDLE = 0x2;

// fileHandle INVALID_HANDLE_VALUE with no existing port: a new port (key and concurrency are
// ignored). An OverlappedHandle with a port: associates it with that port and key and returns
// the port; with no port: a new port, associated. A handle can be associated once; a second
// association, or a handle that has no descriptor, fails with ERROR_INVALID_PARAMETER.
HANDLE CreateIoCompletionPort(HANDLE fileHandle, HANDLE existingCompletionPort,
                              ULONG_PTR completionKey, DWORD numberOfConcurrentThreads);

// One packet. FALSE with *overlapped null and last error WAIT_TIMEOUT on time-out; FALSE with
// *overlapped set and the operation's error as last error for the packet of a failed operation.
BOOL GetQueuedCompletionStatus(HANDLE port, DWORD* bytesTransferred, ULONG_PTR* completionKey,
                               OVERLAPPED** overlapped, DWORD milliseconds);

// Up to `count` packets that are queued together (at most 64 are useful per call). TRUE with
// *removed >= 1, also for packets of failed operations (their status is in Internal); FALSE
// with WAIT_TIMEOUT on time-out. alertable must be FALSE (ERROR_INVALID_PARAMETER otherwise;
// the layer has no asynchronous procedure calls). A port closed while waiting gives FALSE with
// ERROR_ABANDONED_WAIT_0.
BOOL GetQueuedCompletionStatusEx(HANDLE port, OVERLAPPED_ENTRY* entries, ULONG count,
                                 ULONG* removed, DWORD milliseconds, BOOL alertable);

// Queues a packet as given; the OVERLAPPED is not touched.
BOOL PostQueuedCompletionStatus(HANDLE port, DWORD bytesTransferred, ULONG_PTR completionKey,
                                OVERLAPPED* overlapped);

// Cancels the pending operation of `overlapped` on the handle, or every pending operation of
// the handle when overlapped is null; each completes through the port with STATUS_CANCELLED.
// With a null overlapped it also ends the blocking calls other threads wait in on the handle
// (OverlappedHandle::cancelBlockingCalls). FALSE with ERROR_NOT_FOUND when nothing matched
// (never armed, or already completed).
BOOL CancelIoEx(HANDLE handle, OVERLAPPED* overlapped);

// Cancels the handle's pending operations that the calling thread started. TRUE also when there
// were none, as on Windows.
BOOL CancelIo(HANDLE handle);

// Flags FILE_SKIP_COMPLETION_PORT_ON_SUCCESS and FILE_SKIP_SET_EVENT_ON_HANDLE (the layer never
// sets events, so the second has no effect); other bits give ERROR_INVALID_PARAMETER.
BOOL SetFileCompletionNotificationModes(HANDLE fileHandle, BYTE flags);

namespace iocp {

// Connect waits like a write and accept like a read.
enum class Direction { read = 0, write = 1 };

// What one non-blocking try of an operation gave.
struct Outcome {
    enum class Kind { done, failed, wouldBlock };
    Kind kind;
    DWORD bytes;
    DWORD error;

    static Outcome done(DWORD bytes) { return {Kind::done, bytes, 0}; }
    static Outcome failed(DWORD error) { return {Kind::failed, 0, error}; }
    static Outcome wouldBlock() { return {Kind::wouldBlock, 0, 0}; }
    // For a failed system call: EAGAIN/EWOULDBLOCK/EINTR would block, anything else fails
    // with the errno's Windows code.
    static Outcome fromErrno(int err);
};

// Tries the operation once without blocking. Called on the starting thread first, later on a
// thread waiting on the port, always under the handle's lock and never after the handle began
// to close, so it may use the descriptor freely. It must not call back into this handle.
using Attempt = std::function<Outcome()>;

class PortCore;
struct IoState;

}  // namespace iocp

// Base of every handle whose I/O can complete through a port (sockets, files, pipes). It owns
// its descriptor: the destructor completes the pending operations as cancelled, takes the
// descriptor out of the port and closes it; subclasses must not close it themselves. A
// descriptor that can block should be non-blocking (O_NONBLOCK).
class OverlappedHandle : public HandleObject {
public:
    explicit OverlappedHandle(int fd);
    ~OverlappedHandle() override;
    OverlappedHandle(const OverlappedHandle&) = delete;
    OverlappedHandle& operator=(const OverlappedHandle&) = delete;

    int fd() const;

    // Starts one overlapped operation with `overlapped` (which must stay valid until its packet
    // is dequeued). Returns ERROR_SUCCESS when it succeeded at once (bytes in InternalHigh; a
    // packet follows unless skip-on-success is set), ERROR_IO_PENDING when it was armed (one
    // packet follows), or the error when it failed at once (no packet). Operations of one
    // direction run in the order they were started. A handle without a port cannot wait:
    // an attempt that would block fails with ERROR_NOT_SUPPORTED. The last error is set to
    // the result unless it is ERROR_SUCCESS.
    DWORD startOperation(OVERLAPPED* overlapped, iocp::Direction direction, iocp::Attempt attempt);

    // Ends the blocking (non-overlapped) calls that threads are waiting in on this handle with
    // ERROR_OPERATION_ABORTED and returns how many there were. CancelIoEx without an OVERLAPPED
    // calls it besides cancelling the pending overlapped operations. None by default.
    virtual size_t cancelBlockingCalls() { return 0; }

    // The layer's own bookkeeping (port, key, pending operations); not for callers.
    const std::shared_ptr<iocp::IoState>& ioState() const { return m_state; }

private:
    std::shared_ptr<iocp::IoState> m_state;
};

namespace iocp {

// startOperation on a handle: ERROR_INVALID_HANDLE when it is no OverlappedHandle.
DWORD startOperation(HANDLE handle, OVERLAPPED* overlapped, Direction direction, Attempt attempt);

}  // namespace iocp

}  // namespace platform
