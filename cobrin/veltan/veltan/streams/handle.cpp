#include "veltan/streams/handle.h"

#include <algorithm>
#include <limits>
#include <ostream>
#include <stdexcept>

#include "platform/errors.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "veltan/entrypoints.h"
#include "veltan/exception.h"
#include "veltan/log.h"

namespace Veltan {

namespace {

Logger::ptr g_log = lookupLogger("veltan:streams:handle");

// Overlapped I/O needs IOManager::registerFile, registerEvent, unregisterEvent and cancelEvent
// and the AsyncEvent record of each direction.
constexpr const char* kNeedsIOManager = "overlapped handle streams need an I/O manager";
// Blocking calls on a given scheduler need the scheduler switch (SchedulerSwitcher).
constexpr const char* kNeedsSchedulerSwitch =
    "handle streams with a scheduler need the scheduler switch";

struct ErrorText {
    platform::DWORD error;
};

std::ostream& operator<<(std::ostream& os, ErrorText text) {
    return formatLastError(os, text.error);
}

platform::DWORD clampLength(std::size_t length, std::size_t maxOpSize) {
    return static_cast<platform::DWORD>(
        std::min<std::size_t>({length, maxOpSize, std::numeric_limits<platform::DWORD>::max()}));
}

}  // namespace

HandleStream::HandleStream() = default;

// Delegating to the default constructor makes the object complete before init runs, so a
// failing init still has the destructor close an owned handle.
HandleStream::HandleStream(platform::HANDLE handle, IOManager* ioManager, Scheduler* scheduler,
                           bool own)
    : HandleStream() {
    init(handle, ioManager, scheduler, own);
}

HandleStream::~HandleStream() {
    if (m_handle != platform::INVALID_HANDLE_VALUE && m_own) {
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
    if (m_scheduler != nullptr) {
        throw std::logic_error(kNeedsSchedulerSwitch);
    }
    if (platform::GetFileType(handle) == platform::FILE_TYPE_CHAR) {
        // Character devices are always used blocking.
        m_ioManager = nullptr;
        platform::CONSOLE_SCREEN_BUFFER_INFO info{};
        if (platform::GetConsoleScreenBufferInfo(handle, &info)) {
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
        // To wire: IOManager::registerFile(handle), then SetFileCompletionNotificationModes(
        // handle, 3) through the entry point; m_skipCompletionPortOnSuccess = its result.
        throw std::logic_error(kNeedsIOManager);
    }
}

bool HandleStream::supportsSeek() {
    return platform::GetFileType(m_handle) == platform::FILE_TYPE_DISK;
}

std::size_t HandleStream::read(void* buffer, std::size_t length) {
    if (m_cancelledRead) {
        VELTAN_THROW(OperationAbortedException());
    }
    if (m_ioManager != nullptr) {
        // To wire: registerEvent(readEvent), the offset from m_pos when seekable, ReadFile with
        // the event's OVERLAPPED, ERROR_HANDLE_EOF as 0, yieldTo until the completion, the
        // status through RtlNtStatusToDosError, and m_pos advanced.
        throw std::logic_error(kNeedsIOManager);
    }
    platform::DWORD toRead = clampLength(length, m_maxOpSize);
    platform::DWORD bytesRead = 0;
    platform::BOOL result = platform::ReadFile(m_handle, buffer, toRead, &bytesRead, nullptr);
    platform::DWORD error = platform::GetLastError();
    VELTAN_LOG_LEVEL(g_log, result || error == platform::ERROR_HANDLE_EOF ? Log::DEBUG : Log::ERROR)
        << this << " ReadFile(" << m_handle << ", " << toRead << "): " << result << " - "
        << bytesRead << " (" << ErrorText{error} << ")";
    if (!result) {
        VELTAN_THROW_EXCEPTION_FROM_ERROR_API(error, "ReadFile");
    }
    return bytesRead;
}

std::size_t HandleStream::write(const void* buffer, std::size_t length) {
    if (m_cancelledWrite) {
        VELTAN_THROW(OperationAbortedException());
    }
    if (m_ioManager != nullptr) {
        // To wire: as read, with writeEvent and no special meaning for ERROR_HANDLE_EOF.
        throw std::logic_error(kNeedsIOManager);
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
    m_cancelledRead = true;
    if (m_ioManager != nullptr) {
        // To wire: IOManager::cancelEvent(m_handle, &readEvent).
        throw std::logic_error(kNeedsIOManager);
    }
    // Without an OVERLAPPED every blocking call on the handle ends, also a write in progress:
    // that is what the system offers for blocking handles.
    platform::BOOL result = Veltan::CancelIoEx(m_handle, nullptr);
    if (!result) {
        platform::DWORD error = platform::GetLastError();
        VELTAN_LOG_ERROR(g_log) << this << " CancelIoEx(" << m_handle << "): " << result << " ("
                                << ErrorText{error} << ")";
        VELTAN_THROW_EXCEPTION_FROM_ERROR_API(error, "CancelIoEx");
    }
}

void HandleStream::cancelWrite() {
    m_cancelledWrite = true;
    if (m_ioManager != nullptr) {
        // To wire: IOManager::cancelEvent(m_handle, &writeEvent).
        throw std::logic_error(kNeedsIOManager);
    }
    platform::BOOL result = Veltan::CancelIoEx(m_handle, nullptr);
    if (!result) {
        platform::DWORD error = platform::GetLastError();
        VELTAN_LOG_ERROR(g_log) << this << " CancelIoEx(" << m_handle << "): " << result << " ("
                                << ErrorText{error} << ")";
        VELTAN_THROW_EXCEPTION_FROM_ERROR_API(error, "CancelIoEx");
    }
}

std::int64_t HandleStream::seek(std::int64_t offset, Anchor anchor) {
    if (m_ioManager != nullptr && supportsSeek()) {
        // Overlapped handles have no file pointer: the position is ours alone.
        std::int64_t target = offset;
        if (anchor == CURRENT) {
            target += m_pos;
        } else if (anchor == END) {
            target += size();
        }
        if (target < 0) {
            VELTAN_THROW(std::invalid_argument("resulting offset is negative"));
        }
        return m_pos = target;
    }
    platform::LARGE_INTEGER distance{};
    distance.QuadPart = offset;
    platform::LARGE_INTEGER position{};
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
    platform::LARGE_INTEGER size{};
    platform::BOOL result = platform::GetFileSizeEx(m_handle, &size);
    platform::DWORD error = platform::GetLastError();
    VELTAN_LOG_VERBOSE(g_log) << this << " GetFileSizeEx(" << m_handle << ", " << size.QuadPart
                              << "): " << result << " (" << ErrorText{error} << ")";
    if (!result) {
        VELTAN_THROW_EXCEPTION_FROM_ERROR_API(error, "GetFileSizeEx");
    }
    return size.QuadPart;
}

void HandleStream::truncate(std::int64_t size) {
    std::int64_t position = tell();
    seek(size, BEGIN);
    if (m_ioManager != nullptr) {
        // seek moved only our own position; SetEndOfFile works at the system's file pointer.
        platform::LARGE_INTEGER distance{};
        distance.QuadPart = size;
        if (!platform::SetFilePointerEx(m_handle, distance, nullptr, platform::FILE_BEGIN)) {
            platform::DWORD error = platform::GetLastError();
            VELTAN_LOG_ERROR(g_log) << this << " SetFilePointerEx(" << m_handle << ", " << size
                                    << ", 0): 0 (" << ErrorText{error} << ")";
            seek(position, BEGIN);
            VELTAN_THROW_EXCEPTION_FROM_ERROR_API(error, "SetFilePointerEx");
        }
    }
    platform::BOOL result = platform::SetEndOfFile(m_handle);
    platform::DWORD error = platform::GetLastError();
    VELTAN_LOG_LEVEL(g_log, result ? Log::VERBOSE : Log::ERROR)
        << this << " SetEndOfFile(" << m_handle << "): " << result << " (" << ErrorText{error}
        << ")";
    seek(position, BEGIN);
    if (!result) {
        VELTAN_THROW_EXCEPTION_FROM_ERROR_API(error, "SetEndOfFile");
    }
}

void HandleStream::flush(bool /*flushParent*/) {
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
    if (m_handle == platform::INVALID_HANDLE_VALUE || !m_own) {
        return;
    }
    platform::BOOL result = platform::CloseHandle(m_handle);
    platform::DWORD error = platform::GetLastError();
    VELTAN_LOG_LEVEL(g_log, result ? Log::VERBOSE : Log::ERROR)
        << this << " CloseHandle(" << m_handle << "): " << result << " (" << ErrorText{error}
        << ")";
    if (!result) {
        VELTAN_THROW_EXCEPTION_FROM_ERROR_API(error, "CloseHandle");
    }
    m_handle = platform::INVALID_HANDLE_VALUE;
}

}  // namespace Veltan
