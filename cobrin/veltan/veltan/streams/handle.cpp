/*
 * Carries out stream operations on a platform handle in one of three ways. With an I/O manager,
 * read and write go through overlappedIo, which starts the call, parks the fiber and picks up the
 * result from the event. Without one they block, on the scheduler's threads if there is one, and
 * with an own position on a disk file reads go through positionedRead. init must run before any
 * I/O, as it settles which way applies and how large one call may be. m_pos, m_knownSize and
 * m_atKnownEnd are shared by reading, seeking and sizing, so a change to one of these must keep
 * the others in step.
 */
#include "veltan/streams/handle.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <ostream>
#include <stdexcept>

#include "platform/errors.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "veltan/entrypoints.h"
#include "veltan/exception.h"
#include "veltan/log.h"
#include "veltan/scheduler.h"

namespace Veltan {

namespace {

Logger::ptr g_log = lookupLogger("veltan:streams:handle");

// Moves the calling fiber to `scheduler` for the rest of the scope when `when` holds.
class MaybeSwitch {
public:
    // The condition lets callers declare the switch unconditionally at the top of a scope. With no
    // scheduler, or `when` false, the optional stays empty and the fiber stays where it is.
    MaybeSwitch(Scheduler* scheduler, bool when) {
        if (scheduler != nullptr && when) {
            m_switcher.emplace(scheduler);
        }
    }

private:
    std::optional<SchedulerSwitcher> m_switcher;
};

// Cuts a request to what one system call can take: the stream's own limit and the 32-bit length
// parameter. A length of 5 GiB with no stream limit becomes 4294967295. Callers therefore get
// short transfers and must loop for the rest.
platform::DWORD clampLength(std::size_t length, std::size_t maxOpSize) {
    return static_cast<platform::DWORD>(
        std::min<std::size_t>({length, maxOpSize, std::numeric_limits<platform::DWORD>::max()}));
}

}  // namespace

HandleStream::HandleStream() = default;

// Delegating to the default constructor makes the object complete before init runs, so a
// failing init still has the destructor close an owned handle.
HandleStream::HandleStream(platform::HANDLE handle, IOManager* ioManager, Scheduler* scheduler,
                           bool own, bool ownPosition)
    : HandleStream() {
    init(handle, ioManager, scheduler, own);
    // Has to follow init, which drops the manager for character devices; testing the ioManager
    // argument instead would judge by a manager that is no longer used.
    m_ownPosition = ownPosition && m_ioManager == nullptr;
}

HandleStream::~HandleStream() {
    if (m_handle != platform::INVALID_HANDLE_VALUE && m_own) {
        // Declared outside the try block so that the switch lasts until the handle is closed. A
        // failed close is just logged, since a destructor must not throw.
        std::optional<SchedulerSwitcher> switcher;
        try {
            if (m_scheduler != nullptr) {
                switcher.emplace(m_scheduler);
            }
        } catch (...) {
            // The handle is closed where we are rather than leaked.
        }
        platform::BOOL result = platform::CloseHandle(m_handle);
        platform::DWORD error = platform::GetLastError();
        VELTAN_LOG_LEVEL(g_log, result ? Log::VERBOSE : Log::ERROR)
            << this << " CloseHandle(" << m_handle << "): " << result << " (" << ErrorText{error}
            << ")";
    }
}

void HandleStream::init(platform::HANDLE handle, IOManager* ioManager, Scheduler* scheduler,
                        bool own) {
    // Every failure below leaves an owned handle to the destructor, which closes it.
    m_handle = handle;
    m_own = own;
    m_cancelledRead = false;
    m_cancelledWrite = false;
    m_ioManager = ioManager;
    m_scheduler = scheduler;
    // Comes before the registration below, so that a character device loses its manager first and
    // is never registered with it.
    if (platform::GetFileType(handle) == platform::FILE_TYPE_CHAR) {
        // Character devices are always used blocking.
        m_ioManager = nullptr;
        platform::CONSOLE_SCREEN_BUFFER_INFO info{};
        if (platform::GetConsoleScreenBufferInfo(handle, &info)) {
            // Negative dimensions count as 0. A buffer of 80 by 300 has 24000 cells, which gives a
            // limit of 12000 per call; one of 0 by 300 gives 0, raised to 1.
            std::size_t cells = static_cast<std::size_t>(std::max<int>(info.dwSize.X, 0)) *
                                static_cast<std::size_t>(std::max<int>(info.dwSize.Y, 0));
            // A zero cut would turn every read and write into an endless run of empty calls.
            m_maxOpSize = std::max<std::size_t>(cells / 2, 1);
        } else {
            platform::DWORD error = platform::GetLastError();
            // A character device that is no terminal (/dev/null, a serial line) has no screen
            // buffer; it takes I/O of any size, so it is no reason to refuse the stream.
            if (error != platform::ERROR_INVALID_HANDLE) {
                VELTAN_LOG_ERROR(g_log) << this << " GetConsoleScreenBufferInfo(" << handle
                                        << "): " << ErrorText{error};
                VELTAN_THROW_EXCEPTION_FROM_ERROR_API(error, "GetConsoleScreenBufferInfo");
            }
        }
    }
    if (m_ioManager != nullptr) {
        // A failed registration leaves an owned handle to the destructor, which closes it.
        m_ioManager->registerFile(handle);
        // Remembers whether the mode was really set. If it was not, a call that succeeds at once
        // still queues a packet, and overlappedIo has to wait for it before the event can be used
        // again.
        m_skipCompletionPortOnSuccess =
            Veltan::SetFileCompletionNotificationModes(
                handle, platform::FILE_SKIP_COMPLETION_PORT_ON_SUCCESS |
                            platform::FILE_SKIP_SET_EVENT_ON_HANDLE) != 0;
    }
}

bool HandleStream::supportsSeek() {
    return platform::GetFileType(m_handle) == platform::FILE_TYPE_DISK;
}

// Decides whether seek and truncate work with m_pos or with the system's file pointer. Pipes and
// character devices answer false even with a manager or m_ownPosition, because they cannot seek.
bool HandleStream::positionOwn() {
    return (m_ioManager != nullptr || m_ownPosition) && supportsSeek();
}

std::size_t HandleStream::positionedRead(void* buffer, std::size_t length) {
    // A zero-length request returns here too, so it cannot be taken for a short read further down.
    if (m_atKnownEnd || length == 0) {
        return 0;
    }
    const platform::DWORD toRead = clampLength(length, m_maxOpSize);
    platform::OVERLAPPED at{};
    // The 64-bit position is passed as two 32-bit halves: 0x100000010 becomes Offset 0x10 and
    // OffsetHigh 1.
    at.Offset = static_cast<platform::DWORD>(m_pos);
    at.OffsetHigh = static_cast<platform::DWORD>(m_pos >> 32);
    platform::DWORD bytesRead = 0;
    const platform::BOOL result = platform::ReadFile(m_handle, buffer, toRead, &bytesRead, &at);
    const platform::DWORD error = platform::GetLastError();
    // A read given an explicit offset at or past the end fails with this error instead of
    // succeeding with 0 bytes, so it is turned into the normal end result.
    const bool end = !result && error == platform::ERROR_HANDLE_EOF;
    VELTAN_LOG_LEVEL(g_log, result || end ? Log::DEBUG : Log::ERROR)
        << this << " ReadFile(" << m_handle << ", " << toRead << ", @" << m_pos << "): " << result
        << " - " << bytesRead << " (" << ErrorText{error} << ")";
    if (end) {
        return 0;
    }
    if (!result) {
        VELTAN_THROW_EXCEPTION_FROM_ERROR_API(error, "ReadFile");
    }
    m_pos += bytesRead;
    // A file reads short only at its end: there, the end it was last said to have.
    m_atKnownEnd = bytesRead < toRead && m_pos == m_knownSize;
    return bytesRead;
}

std::size_t HandleStream::read(void* buffer, std::size_t length) {
    if (m_cancelledRead) {
        VELTAN_THROW(OperationAbortedException());
    }
    // With a manager no switch is needed: the fiber parks in overlappedIo and its thread is free
    // for others.
    MaybeSwitch switcher(m_scheduler, m_ioManager == nullptr);
    if (m_ioManager != nullptr) {
        return overlappedIo(true, buffer, length);
    }
    // m_ownPosition alone is not enough: on a pipe the request falls through to the plain ReadFile
    // below.
    if (m_ownPosition && supportsSeek()) {
        return positionedRead(buffer, length);
    }
    platform::DWORD toRead = clampLength(length, m_maxOpSize);
    platform::DWORD bytesRead = 0;
    platform::BOOL result = platform::ReadFile(m_handle, buffer, toRead, &bytesRead, nullptr);
    // Taken straight after the call, before logging or anything else can overwrite the thread's
    // last error. It has meaning just when the call failed.
    platform::DWORD error = platform::GetLastError();
    VELTAN_LOG_LEVEL(g_log, result || error == platform::ERROR_HANDLE_EOF ? Log::DEBUG : Log::ERROR)
        << this << " ReadFile(" << m_handle << ", " << toRead << "): " << result << " - "
        << bytesRead << " (" << ErrorText{error} << ")";
    if (!result) {
        VELTAN_THROW_EXCEPTION_FROM_ERROR_API(error, "ReadFile");
    }
    return bytesRead;
}

std::size_t HandleStream::overlappedIo(bool reading, void* buffer, std::size_t length) {
    const char* api = reading ? "ReadFile" : "WriteFile";
    // Each direction has its own event, since one OVERLAPPED can serve one operation at a time;
    // this is what lets a read and a write be in progress together.
    AsyncEvent& event = reading ? m_readEvent : m_writeEvent;
    const bool seekable = supportsSeek();
    // Must come before the system call: the completion can arrive on another thread before
    // ReadFile or WriteFile has even returned.
    m_ioManager->registerEvent(&event);
    if (seekable) {
        event.overlapped.Offset = static_cast<platform::DWORD>(m_pos);
        event.overlapped.OffsetHigh = static_cast<platform::DWORD>(m_pos >> 32);
    }
    platform::DWORD toTransfer = clampLength(length, m_maxOpSize);
    platform::DWORD transferred = 0;
    platform::BOOL result =
        reading
            ? platform::ReadFile(m_handle, buffer, toTransfer, &transferred, &event.overlapped)
            : platform::WriteFile(m_handle, buffer, toTransfer, &transferred, &event.overlapped);
    platform::DWORD error = platform::GetLastError();
    Log::Level level = Log::ERROR;
    if (result || (reading && error == platform::ERROR_HANDLE_EOF)) {
        level = Log::DEBUG;
    } else if (error == platform::ERROR_IO_PENDING) {
        level = Log::TRACE;
    }
    VELTAN_LOG_LEVEL(g_log, level)
        << this << " " << api << "(" << m_handle << ", " << toTransfer << "): " << result << " - "
        << transferred << " (" << ErrorText{error} << ")";
    // A failed call is one of three things: end of file, a real error, or ERROR_IO_PENDING, which
    // means that the operation is under way. In the first two no completion will come, so the
    // event is unregistered here; pending falls through to the wait.
    if (!result) {
        if (reading && error == platform::ERROR_HANDLE_EOF) {
            m_ioManager->unregisterEvent(&event);
            return 0;
        }
        if (error != platform::ERROR_IO_PENDING) {
            m_ioManager->unregisterEvent(&event);
            VELTAN_THROW_EXCEPTION_FROM_ERROR_API(error, api);
        }
    }
    if (result && m_skipCompletionPortOnSuccess) {
        // No packet will come for a call that succeeded at once.
        m_ioManager->unregisterEvent(&event);
    } else {
        // Parks the fiber until the completion resumes it. This covers pending calls and also
        // calls that succeeded at once on a handle whose packets are not suppressed.
        Scheduler::yieldTo();
    }
    // Both paths read the outcome from the OVERLAPPED, where the system leaves the status and the
    // byte count, because the values from the initial call say nothing about an operation that was
    // pending. The status is an NTSTATUS and is converted so that it can be compared with the
    // ERROR_ codes.
    error =
        Veltan::RtlNtStatusToDosError(static_cast<platform::NTSTATUS>(event.overlapped.Internal));
    transferred = static_cast<platform::DWORD>(event.overlapped.InternalHigh);
    VELTAN_LOG_LEVEL(g_log, error == 0 || (reading && error == platform::ERROR_HANDLE_EOF)
                                ? Log::VERBOSE
                                : Log::ERROR)
        << this << " " << api << "(" << m_handle << ", " << toTransfer << "): " << transferred
        << " (" << ErrorText{error} << ")";
    if (error != 0) {
        // End of file can also be reported at completion rather than by the call itself, so it is
        // handled a second time.
        if (reading && error == platform::ERROR_HANDLE_EOF) {
            return 0;
        }
        VELTAN_THROW_EXCEPTION_FROM_ERROR_API(error, api);
    }
    // Moves on by the bytes really transferred, and after the error checks, so a failed operation
    // leaves the position where it was. Pipes have no position to keep.
    if (seekable) {
        m_pos += transferred;
    }
    return transferred;
}

std::size_t HandleStream::write(const void* buffer, std::size_t length) {
    if (m_cancelledWrite) {
        VELTAN_THROW(OperationAbortedException());
    }
    MaybeSwitch switcher(m_scheduler, m_ioManager == nullptr);
    if (m_ioManager != nullptr) {
        // The cast serves the signature shared with reading; in this direction the buffer goes to
        // WriteFile, which does not modify it.
        return overlappedIo(false, const_cast<void*>(buffer), length);
    }
    platform::DWORD toWrite = clampLength(length, m_maxOpSize);
    platform::DWORD written = 0;
    platform::BOOL result = platform::WriteFile(m_handle, buffer, toWrite, &written, nullptr);
    platform::DWORD error = platform::GetLastError();
    VELTAN_LOG_LEVEL(g_log, result ? Log::DEBUG : Log::ERROR)
        << this << " WriteFile(" << m_handle << ", " << toWrite << "): " << result << " - "
        << written << " (" << ErrorText{error} << ")";
    if (!result) {
        VELTAN_THROW_EXCEPTION_FROM_ERROR_API(error, "WriteFile");
    }
    return written;
}

void HandleStream::cancelRead() {
    cancel(m_cancelledRead, m_readEvent);
}

void HandleStream::cancelWrite() {
    cancel(m_cancelledWrite, m_writeEvent);
}

void HandleStream::cancel(std::atomic<bool>& cancelled, AsyncEvent& event) {
    // Set before the call in progress is ended, so the direction stays cancelled even when
    // CancelIoEx fails and this method throws.
    cancelled = true;
    if (m_ioManager != nullptr) {
        // Names the event, so an operation in the other direction carries on.
        m_ioManager->cancelEvent(m_handle, &event);
        return;
    }
    // Without an OVERLAPPED every blocking call on the handle ends, also one in the other
    // direction: that is what the system offers for blocking handles.
    platform::BOOL result = Veltan::CancelIoEx(m_handle, nullptr);
    if (!result) {
        platform::DWORD error = platform::GetLastError();
        VELTAN_LOG_ERROR(g_log) << this << " CancelIoEx(" << m_handle << "): " << result << " ("
                                << ErrorText{error} << ")";
        VELTAN_THROW_EXCEPTION_FROM_ERROR_API(error, "CancelIoEx");
    }
}

std::int64_t HandleStream::seek(std::int64_t offset, Anchor anchor) {
    // An own position on a blocking stream needs no system call for BEGIN and CURRENT, so the
    // switch is saved; for END, size() makes its own.
    MaybeSwitch switcher(m_scheduler, m_ioManager == nullptr && !m_ownPosition);
    if (positionOwn()) {
        // Overlapped handles have no file pointer: the position is ours alone.
        m_atKnownEnd = false;
        std::int64_t target = offset;
        if (anchor == CURRENT) {
            target += m_pos;
        } else if (anchor == END) {
            target += size();
        }
        // Tested before m_pos is assigned, so a refused seek changes no position. In a file of 100
        // bytes, -10 from END gives 90, while -101 gives -1 and throws. A target past the end is
        // accepted.
        if (target < 0) {
            VELTAN_THROW(std::invalid_argument("resulting offset is negative"));
        }
        return m_pos = target;
    }
    platform::LARGE_INTEGER distance{};
    distance.QuadPart = offset;
    platform::LARGE_INTEGER position{};
    // The anchor is passed on as a number, so the values of Anchor must match FILE_BEGIN,
    // FILE_CURRENT and FILE_END.
    platform::BOOL result = platform::SetFilePointerEx(m_handle, distance, &position,
                                                       static_cast<platform::DWORD>(anchor));
    platform::DWORD error = platform::GetLastError();
    VELTAN_LOG_LEVEL(g_log, result ? Log::VERBOSE : Log::ERROR)
        << this << " SetFilePointerEx(" << m_handle << ", " << offset << ", " << position.QuadPart
        << ", " << static_cast<int>(anchor) << "): " << result << " (" << ErrorText{error} << ")";
    if (!result) {
        VELTAN_THROW_EXCEPTION_FROM_ERROR_API(error, "SetFilePointerEx");
    }
    return position.QuadPart;
}

std::int64_t HandleStream::size() {
    // Switches even when there is a manager: this query has no overlapped form and would block the
    // calling thread. The same holds for truncate, flush and close.
    MaybeSwitch switcher(m_scheduler, true);
    platform::LARGE_INTEGER size{};
    platform::BOOL result = platform::GetFileSizeEx(m_handle, &size);
    platform::DWORD error = platform::GetLastError();
    VELTAN_LOG_VERBOSE(g_log) << this << " GetFileSizeEx(" << m_handle << ", " << size.QuadPart
                              << "): " << result << " (" << ErrorText{error} << ")";
    if (!result) {
        VELTAN_THROW_EXCEPTION_FROM_ERROR_API(error, "GetFileSizeEx");
    }
    // A changed size withdraws the known end, so a reader following a growing file gets the new
    // bytes after calling size(). An unchanged size keeps the flag. The initial -1 matches no real
    // size, so the first call stores its result.
    if (size.QuadPart != m_knownSize) {
        m_knownSize = size.QuadPart;
        m_atKnownEnd = false;
    }
    return size.QuadPart;
}

void HandleStream::truncate(std::int64_t size) {
    MaybeSwitch switcher(m_scheduler, true);
    // The end of file is set at the file pointer, so the position is saved, moved to the new size
    // and put back afterwards. With position 50, truncate(20) cuts at 20 and returns to 50, now
    // past the end. A negative size already fails in the first seek, before the file is touched.
    std::int64_t position = tell();
    seek(size, BEGIN);
    if (positionOwn()) {
        // seek moved only our own position; SetEndOfFile works at the system's file pointer.
        platform::LARGE_INTEGER distance{};
        distance.QuadPart = size;
        if (!platform::SetFilePointerEx(m_handle, distance, nullptr, platform::FILE_BEGIN)) {
            platform::DWORD error = platform::GetLastError();
            VELTAN_LOG_ERROR(g_log) << this << " SetFilePointerEx(" << m_handle << ", " << size
                                    << ", 0): 0 (" << ErrorText{error} << ")";
            // Puts the stream's own position back before throwing; the error was saved first, as
            // the calls in between may replace it.
            seek(position, BEGIN);
            VELTAN_THROW_EXCEPTION_FROM_ERROR_API(error, "SetFilePointerEx");
        }
    }
    platform::BOOL result = platform::SetEndOfFile(m_handle);
    platform::DWORD error = platform::GetLastError();
    VELTAN_LOG_LEVEL(g_log, result ? Log::VERBOSE : Log::ERROR)
        << this << " SetEndOfFile(" << m_handle << "): " << result << " (" << ErrorText{error}
        << ")";
    // Runs whether or not the cut succeeded, so the caller finds the old position in both cases.
    // The result is examined afterwards, from the saved values.
    seek(position, BEGIN);
    if (!result) {
        VELTAN_THROW_EXCEPTION_FROM_ERROR_API(error, "SetEndOfFile");
    }
}

void HandleStream::flush(bool /*flushParent*/) {
    MaybeSwitch switcher(m_scheduler, true);
    platform::BOOL result = platform::FlushFileBuffers(m_handle);
    platform::DWORD error = platform::GetLastError();
    VELTAN_LOG_LEVEL(g_log, result ? Log::VERBOSE : Log::ERROR)
        << this << " FlushFileBuffers(" << m_handle << "): " << result << " (" << ErrorText{error}
        << ")";
    if (!result) {
        VELTAN_THROW_EXCEPTION_FROM_ERROR_API(error, "FlushFileBuffers");
    }
}

void HandleStream::close(CloseType /*type*/) {
    // Makes a repeated close do nothing, and leaves a handle that is not owned usable through this
    // stream.
    if (m_handle == platform::INVALID_HANDLE_VALUE || !m_own) {
        return;
    }
    MaybeSwitch switcher(m_scheduler, true);
    platform::BOOL result = platform::CloseHandle(m_handle);
    platform::DWORD error = platform::GetLastError();
    VELTAN_LOG_LEVEL(g_log, result ? Log::VERBOSE : Log::ERROR)
        << this << " CloseHandle(" << m_handle << "): " << result << " (" << ErrorText{error}
        << ")";
    if (!result) {
        VELTAN_THROW_EXCEPTION_FROM_ERROR_API(error, "CloseHandle");
    }
    // Marks the handle as gone, so the destructor does not close the same value again, which the
    // system may have given to another object by then.
    m_handle = platform::INVALID_HANDLE_VALUE;
}

}  // namespace Veltan
