/*
 * Connects the toolkit's stream hooks to synchronous calls on a platform file handle. The free
 * functions at the top make the read, seek, size and close calls and hand back error codes; the
 * stream methods turn those into toolkit error states and log messages. The input stream works
 * either at the handle's own file pointer or, in positioned mode, at an offset it keeps itself.
 * The output stream uses the handle's pointer throughout, so its reads, writes, seeks and Truncate
 * all affect one another.
 */
#include "veltan/wx/wx_win32_stream.h"

#include <wx/intl.h>
#include <wx/log.h>

#include <cstdint>
#include <string>

#include "platform/errors.h"
#include "platform/file.h"
#include "platform/handle.h"

namespace {

using platform::DWORD;
using platform::HANDLE;

// One call moves at most this much; the toolkit's read loop asks again for the rest, and
// writes are split here.
constexpr size_t kMaxTransfer = size_t{1} << 30;

// Handles are pointers, 64 bits wide: printed whole with %lx.
unsigned long handleValue(HANDLE handle) {
    // Stops the build where unsigned long is narrower than a pointer, as on 64-bit Windows,
    // instead of printing half a handle.
    static_assert(sizeof(unsigned long) == sizeof(std::uintptr_t));
    return static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(handle));
}

// What the toolkit's wxLogSysError does, with the layer's error: that call would append the C
// library's text for errno, while the failing calls here report Windows codes.
void logSysError(DWORD error, const wxString& message) {
    const wxString text = wxString::FromUTF8(platform::errorMessageText(error));
    // The finished text goes in as an argument, not as the format, so a percent sign in the
    // system's message is not interpreted.
    wxLogError("%s",
               message + wxString::Format(_(" (error %ld: %s)"), static_cast<long>(error), text));
}

// End of data is kept apart from failure because the read methods log only failures.
enum class Outcome { ok, eof, failed };

// The count is 0 unless the outcome is ok, and callers use the error only when it is failed.
struct ReadResult {
    size_t count;
    Outcome outcome;
    DWORD error;
};

// At the file pointer, or at `*at` (moved past what was read) by a positioned read.
ReadResult readHandle(HANDLE handle, void* buffer, size_t size, wxFileOffset* at = nullptr) {
    DWORD count = 0;
    // The size is limited before the cast to 32 bits; a request of exactly 4 GiB would otherwise
    // become 0 and look like the end of the file.
    const DWORD wanted = static_cast<DWORD>(size < kMaxTransfer ? size : kMaxTransfer);
    platform::OVERLAPPED offset{};
    if (at != nullptr) {
        // The offset travels as two 32-bit halves: 5,000,000,000 becomes 705,032,704 in Offset and
        // 1 in OffsetHigh.
        offset.Offset = static_cast<DWORD>(*at);
        offset.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(*at) >> 32);
    }
    if (!platform::ReadFile(handle, buffer, wanted, &count, at != nullptr ? &offset : nullptr)) {
        // At the end of a file, a read with an explicit offset fails with ERROR_HANDLE_EOF, while
        // one at the file pointer succeeds with a count of 0. Both come out as eof.
        const DWORD error = platform::GetLastError();
        return {0, error == platform::ERROR_HANDLE_EOF ? Outcome::eof : Outcome::failed, error};
    }
    if (at != nullptr) {
        *at += count;
    }
    return {count, count == 0 ? Outcome::eof : Outcome::ok, 0};
}

// wxInvalidOffset with *error set on failure.
wxFileOffset seekHandle(HANDLE handle, wxFileOffset offset, wxSeekMode mode, DWORD* error) {
    // The toolkit's modes have the values of FILE_BEGIN, FILE_CURRENT and FILE_END; the layer
    // refuses any other.
    static_assert(wxFromStart == platform::FILE_BEGIN && wxFromCurrent == platform::FILE_CURRENT &&
                  wxFromEnd == platform::FILE_END);
    platform::LARGE_INTEGER distance;
    distance.QuadPart = offset;
    platform::LARGE_INTEGER position;
    if (!platform::SetFilePointerEx(handle, distance, &position, static_cast<DWORD>(mode))) {
        *error = platform::GetLastError();
        return wxInvalidOffset;
    }
    // This is the new absolute position, so a move of 0 from the current one serves as a tell.
    return position.QuadPart;
}

wxFileOffset sizeOfHandle(HANDLE handle, DWORD* error) {
    platform::LARGE_INTEGER size;
    if (!platform::GetFileSizeEx(handle, &size)) {
        *error = platform::GetLastError();
        return wxInvalidOffset;
    }
    return size.QuadPart;
}

void closeIfOwned(HANDLE handle, bool own) {
    // Both values stand for no handle: CreateFile reports failure with INVALID_HANDLE_VALUE, other
    // Windows calls with null.
    if (own && handle != nullptr && handle != platform::INVALID_HANDLE_VALUE) {
        platform::CloseHandle(handle);
    }
}

}  // namespace

// m_positioned stays false, so reads, seeks and tells go through the handle's file pointer.
wxWin32InputStream::wxWin32InputStream(HANDLE handle, bool own) : m_handle(handle), m_own(own) {}

wxWin32InputStream::wxWin32InputStream(HANDLE handle, bool own, wxFileOffset from,
                                       wxFileOffset expectedSize)
    : m_handle(handle),
      m_own(own),
      m_positioned(true),
      m_position(from),
      m_expectedSize(expectedSize) {}

wxWin32InputStream::~wxWin32InputStream() {
    closeIfOwned(m_handle, m_own);
}

wxFileOffset wxWin32InputStream::GetLength() const {
    DWORD error = 0;
    const wxFileOffset size = sizeOfHandle(m_handle, &error);
    if (size == wxInvalidOffset) {
        // The number inside the message is the stream's toolkit state before this call;
        // logSysError adds the system's code after it.
        logSysError(error, wxString::Format(_("can't find length of file on handle 0x%08lx: %d"),
                                            handleValue(m_handle), static_cast<int>(m_lasterror)));
    }
    return size;
}

size_t wxWin32InputStream::OnSysRead(void* buffer, size_t size) {
    // The previous read already met the expected end, so this answers without a call on the
    // handle.
    if (m_atExpectedEnd) {
        m_lasterror = wxSTREAM_EOF;
        return 0;
    }
    const ReadResult result =
        readHandle(m_handle, buffer, size, m_positioned ? &m_position : nullptr);
    switch (result.outcome) {
        // With an expected size of 10000 and requests of 4096 from 0, the third read returns 1808
        // and sets the flag. With 8192 the second read is full, so the flag stays clear and a
        // third read asks the handle. The test against kMaxTransfer excludes reads that are short
        // only because the request was capped.
        case Outcome::ok:
            m_lasterror = wxSTREAM_NO_ERROR;
            // A file reads short only at its end: there, the end it had when opened.
            m_atExpectedEnd = m_positioned && result.count < size && result.count < kMaxTransfer &&
                              m_position == m_expectedSize;
            break;
        case Outcome::eof:
            m_lasterror = wxSTREAM_EOF;
            break;
        case Outcome::failed:
            // Logged before m_lasterror changes, so the message shows the state the stream had
            // before this read.
            logSysError(result.error,
                        wxString::Format(_("can't read from file on handle 0x%08lx: %d"),
                                         handleValue(m_handle), static_cast<int>(m_lasterror)));
            m_lasterror = wxSTREAM_READ_ERROR;
            break;
    }
    return result.count;
}

wxFileOffset wxWin32InputStream::OnSysSeek(wxFileOffset offset, wxSeekMode mode) {
    if (m_positioned) {
        // Any mode other than the first two counts from the end, which needs the file's current
        // size rather than m_expectedSize.
        const wxFileOffset base = mode == wxFromStart     ? 0
                                  : mode == wxFromCurrent ? m_position
                                                          : GetLength();
        // GetLength has already logged its failure, so no second message is needed.
        if (base == wxInvalidOffset) {
            return wxInvalidOffset;
        }
        const wxFileOffset target = base + offset;
        if (target < 0) {
            // No system call has failed here, so the error code is supplied directly for the log
            // text.
            logSysError(platform::ERROR_NEGATIVE_SEEK,
                        wxString::Format(_("can't seek file on handle 0x%08lx: %d"),
                                         handleValue(m_handle), static_cast<int>(m_lasterror)));
            return wxInvalidOffset;
        }
        // Without this reset, a read after seeking back would report the end at once instead of
        // returning data.
        m_atExpectedEnd = false;
        // A target past the end is accepted; the next read there finds the end of the file.
        return m_position = target;
    }
    DWORD error = 0;
    const wxFileOffset position = seekHandle(m_handle, offset, mode, &error);
    if (position == wxInvalidOffset) {
        logSysError(error, wxString::Format(_("can't seek file on handle 0x%08lx: %d"),
                                            handleValue(m_handle), static_cast<int>(m_lasterror)));
    }
    return position;
}

wxFileOffset wxWin32InputStream::OnSysTell() const {
    // In this mode the handle's file pointer says nothing about where the stream is.
    if (m_positioned) {
        return m_position;
    }
    DWORD error = 0;
    const wxFileOffset position = seekHandle(m_handle, 0, wxFromCurrent, &error);
    if (position == wxInvalidOffset) {
        logSysError(error, wxString::Format(_("can't tell file on handle 0x%08lx: %d"),
                                            handleValue(m_handle), static_cast<int>(m_lasterror)));
    }
    return position;
}

wxWin32OutputStream::wxWin32OutputStream(HANDLE handle, bool own) : m_handle(handle), m_own(own) {}

wxWin32OutputStream::~wxWin32OutputStream() {
    closeIfOwned(m_handle, m_own);
}

bool wxWin32OutputStream::Truncate() {
    // The cut falls at the handle's file pointer, which earlier reads and writes have moved, so
    // seek to the wanted length first.
    if (!platform::SetEndOfFile(m_handle)) {
        logSysError(
            platform::GetLastError(),
            wxString::Format(_("can't set end of file on handle 0x%08lx"), handleValue(m_handle)));
        return false;
    }
    return true;
}

wxFileOffset wxWin32OutputStream::GetLength() const {
    DWORD error = 0;
    const wxFileOffset size = sizeOfHandle(m_handle, &error);
    if (size == wxInvalidOffset) {
        logSysError(error, wxString::Format(_("can't find length of file on handle 0x%08lx"),
                                            handleValue(m_handle)));
    }
    return size;
}

size_t wxWin32OutputStream::OnSysRead(void* buffer, size_t size) {
    // No offset is passed, so the read advances the file pointer and with it the place where the
    // next write lands.
    const ReadResult result = readHandle(m_handle, buffer, size);
    switch (result.outcome) {
        case Outcome::ok:
            // Both bases have an m_lasterror; naming the input side leaves the state of the
            // writing side alone.
            wxInputStream::m_lasterror = wxSTREAM_NO_ERROR;
            break;
        case Outcome::eof:
            wxInputStream::m_lasterror = wxSTREAM_EOF;
            break;
        case Outcome::failed:
            logSysError(result.error, wxString::Format(_("can't read from file on handle 0x%08lx"),
                                                       handleValue(m_handle)));
            wxInputStream::m_lasterror = wxSTREAM_READ_ERROR;
            break;
    }
    return result.count;
}

size_t wxWin32OutputStream::OnSysWrite(const void* buffer, size_t size) {
    // The toolkit takes a short write for a failure, so a large one goes out in pieces.
    const char* data = static_cast<const char*>(buffer);
    size_t written = 0;
    // The body runs once even for a size of 0, so an empty write still reaches WriteFile and can
    // report an error.
    do {
        // A write of 2.5 GiB goes out as 1 GiB, 1 GiB and 0.5 GiB.
        const size_t piece = size - written < kMaxTransfer ? size - written : kMaxTransfer;
        DWORD count = 0;
        if (!platform::WriteFile(m_handle, data + written, static_cast<DWORD>(piece), &count,
                                 nullptr)) {
            const DWORD error = platform::GetLastError();
            if (error == platform::ERROR_HANDLE_EOF) {
                // This case sets the end-of-stream state and is not logged, unlike the other
                // failures.
                wxOutputStream::m_lasterror = wxSTREAM_EOF;
            } else {
                logSysError(error, wxString::Format(_("can't write to file on handle 0x%08lx"),
                                                    handleValue(m_handle)));
                wxOutputStream::m_lasterror = wxSTREAM_WRITE_ERROR;
            }
            // What reached the file before the failure, so that LastWrite stays true.
            return written + count;
        }
        written += count;
        // A piece taken only in part, without an error, ends the loop; going on could repeat
        // forever if the handle kept accepting 0 bytes.
        if (count < piece) {
            break;
        }
    } while (written < size);
    wxOutputStream::m_lasterror = wxSTREAM_NO_ERROR;
    return written;
}

wxFileOffset wxWin32OutputStream::OnSysSeek(wxFileOffset offset, wxSeekMode mode) {
    DWORD error = 0;
    // This moves the one file pointer, so the next read, write or Truncate starts from there,
    // whichever side asked for the seek.
    const wxFileOffset position = seekHandle(m_handle, offset, mode, &error);
    if (position == wxInvalidOffset) {
        logSysError(
            error, wxString::Format(_("can't seek file on handle 0x%08lx"), handleValue(m_handle)));
    }
    return position;
}

wxFileOffset wxWin32OutputStream::OnSysTell() const {
    DWORD error = 0;
    // The handle is asked each time because no position is stored here, so moves made through the
    // handle elsewhere are seen too.
    const wxFileOffset position = seekHandle(m_handle, 0, wxFromCurrent, &error);
    if (position == wxInvalidOffset) {
        logSysError(
            error, wxString::Format(_("can't tell file on handle 0x%08lx"), handleValue(m_handle)));
    }
    return position;
}
