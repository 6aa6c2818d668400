// HandleStream: a Stream over a file handle (platform/file.h): a file, a pipe or a character
// device such as a terminal.
//
// Without an I/O manager every operation is a plain blocking call, made on the calling thread
// or, when a scheduler is given, on that scheduler's threads: the calling fiber moves there for
// the call and comes back after it, also by exception. With an I/O manager the handle must have
// been opened for overlapped I/O; it is registered with the manager's completion port, reads
// and writes park the calling fiber until their completion, and on disk files the stream keeps
// its own position (overlapped handles have none): seek moves only that position. Character
// devices are always used blocking: the manager is dropped for them.
//
// With `ownPosition` a blocking stream over a disk file keeps a position of its own too,
// starting at 0: reads are positioned (the handle's file pointer is neither used nor moved) and
// seeks make no call. It then knows the end it was last told by size(): a read that comes up
// short exactly there is the end, and the next read returns 0 without asking the file again
// (a seek or a size() that differs asks again).
//
// Terminals get their reads and writes cut to half the screen buffer per call, as larger
// console writes fail. Other character devices (/dev/null) are used without a cut.
//
// Ownership: with `own` the stream closes the handle in close() or at destruction; otherwise
// the handle is the caller's and stays open. After close() of an owned handle every I/O fails
// with BadHandleException. The I/O manager and the scheduler must outlive the stream.
//
// Threads: one read and one write may run at once (on two fibers or threads); cancelRead and
// cancelWrite come from another fiber or thread than the blocked one and end its call
// (OperationAbortedException). A cancelled direction stays cancelled: every later call in it
// throws OperationAbortedException. With an I/O manager or a scheduler, I/O is called from
// fibers running on a scheduler.
//
// Throws: a failing system call throws the exception its error maps to (exception.h), with the
// call's name as errinfo_api_function, after a log line at ERROR. A read from a pipe whose
// writer has gone throws UnexpectedEofException (the pipe reports a broken pipe); a disk file at
// its end returns 0. Without an I/O manager cancelRead/cancelWrite throw (errinfo_api_function
// "CancelIoEx") when no blocking call was there to cancel; the direction is cancelled all the
// same. With one, registering the handle may throw ("CreateIoCompletionPort"), and seek to a
// negative position throws std::invalid_argument and keeps the position.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/types.h"
#include "veltan/iomanager_iocp.h"
#include "veltan/streams/stream.h"

namespace Veltan {

class HandleStream : public Stream {
public:
    using ptr = std::shared_ptr<HandleStream>;

    HandleStream(platform::HANDLE handle, IOManager* ioManager = nullptr,
                 Scheduler* scheduler = nullptr, bool own = true, bool ownPosition = false);
    ~HandleStream() override;

    bool supportsRead() override { return true; }
    bool supportsWrite() override { return true; }
    // True for disk files.
    bool supportsSeek() override;
    bool supportsSize() override { return supportsSeek(); }
    bool supportsTruncate() override { return supportsSeek(); }

    // Closes an owned handle; otherwise nothing. The close type is not used.
    void close(CloseType type = BOTH) override;
    using Stream::read;
    std::size_t read(void* buffer, std::size_t length) override;
    using Stream::write;
    std::size_t write(const void* buffer, std::size_t length) override;
    void cancelRead() override;
    void cancelWrite() override;
    std::int64_t seek(std::int64_t offset, Anchor anchor) override;
    std::int64_t size() override;
    // Cuts or extends the file; the position stays where it was.
    void truncate(std::int64_t size) override;
    // Writes the file's data through to the disk; the argument is not used.
    void flush(bool flushParent = true) override;

protected:
    // No handle yet: a subclass opens one and calls init.
    HandleStream();
    void init(platform::HANDLE handle, IOManager* ioManager, Scheduler* scheduler, bool own);

private:
    // Marks one direction cancelled and ends its operation in progress.
    void cancel(std::atomic<bool>& cancelled, AsyncEvent& event);
    // One overlapped ReadFile (reading) or WriteFile through the I/O manager.
    std::size_t overlappedIo(bool reading, void* buffer, std::size_t length);
    // One blocking ReadFile at m_pos (ownPosition).
    std::size_t positionedRead(void* buffer, std::size_t length);
    // Whether the stream's position is its own rather than the handle's file pointer.
    bool positionOwn();

    IOManager* m_ioManager = nullptr;
    bool m_skipCompletionPortOnSuccess = false;
    Scheduler* m_scheduler = nullptr;
    AsyncEvent m_readEvent;
    AsyncEvent m_writeEvent;
    // Position of overlapped I/O on seekable handles, which have no file pointer of their own,
    // and of blocking reads with ownPosition.
    std::int64_t m_pos = 0;
    bool m_ownPosition = false;
    // ownPosition: the size() last read (-1: none), and whether a read came up short there.
    std::int64_t m_knownSize = -1;
    bool m_atKnownEnd = false;
    platform::HANDLE m_handle = platform::INVALID_HANDLE_VALUE;
    bool m_own = false;
    std::atomic<bool> m_cancelledRead{false};
    std::atomic<bool> m_cancelledWrite{false};
    // Largest length handed to one ReadFile or WriteFile.
    std::size_t m_maxOpSize = ~std::size_t(0);
};

}  // namespace Veltan
