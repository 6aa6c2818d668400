// HandleStream: a Stream over a file handle (platform/file.h): a file, a pipe or a character
// device such as a terminal.
//
// Without an I/O manager every operation is a plain blocking call on the calling thread. With
// one the stream would issue overlapped calls and park the calling fiber until the completion
// port reports; that mode is not available yet: constructing a stream with an I/O manager
// throws std::logic_error (for a character device the manager is dropped instead, as those are
// always used blocking). A scheduler to run the blocking calls on is not available yet either:
// passing one throws std::logic_error. In both cases an owned handle is closed first.
//
// Terminals get their reads and writes cut to half the screen buffer per call, as larger
// console writes fail. Other character devices (/dev/null) are used without a cut.
//
// Ownership: with `own` the stream closes the handle in close() or at destruction; otherwise
// the handle is the caller's and stays open. After close() of an owned handle every I/O fails
// with BadHandleException.
//
// Threads: one read and one write may run at once (on two fibers or threads); cancelRead and
// cancelWrite come from another fiber or thread than the blocked one and end its blocking call
// (OperationAbortedException). A cancelled direction stays cancelled: every later call in it
// throws OperationAbortedException.
//
// Throws: a failing system call throws the exception its error maps to (exception.h), with the
// call's name as errinfo_api_function, after a log line at ERROR. A read from a pipe whose
// writer has gone throws UnexpectedEofException (the pipe reports a broken pipe); a disk file at
// its end returns 0. cancelRead/cancelWrite throw (errinfo_api_function "CancelIoEx") when no
// blocking call was there to cancel; the direction is cancelled all the same.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/types.h"
#include "veltan/streams/stream.h"

namespace Veltan {

class IOManager;
class Scheduler;

class HandleStream : public Stream {
public:
    using ptr = std::shared_ptr<HandleStream>;

    HandleStream(platform::HANDLE handle, IOManager* ioManager = nullptr,
                 Scheduler* scheduler = nullptr, bool own = true);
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
    // Closes an owned handle on the way out of a failed init.
    void abandonHandle();

    IOManager* m_ioManager = nullptr;
    bool m_skipCompletionPortOnSuccess = false;
    Scheduler* m_scheduler = nullptr;
    // Position of overlapped I/O on seekable handles, which have no file pointer of their own.
    std::int64_t m_pos = 0;
    platform::HANDLE m_handle = platform::INVALID_HANDLE_VALUE;
    bool m_own = false;
    std::atomic<bool> m_cancelledRead{false};
    std::atomic<bool> m_cancelledWrite{false};
    // Largest length handed to one ReadFile or WriteFile.
    std::size_t m_maxOpSize = ~std::size_t(0);
};

}  // namespace Veltan
