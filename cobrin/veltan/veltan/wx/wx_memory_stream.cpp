/*
 * Keeps bytes in a wxMemoryBuffer behind one position that reads and writes both advance, and
 * supplies a second stream that returns zeros and drops what is written. A read copies at most
 * what lies between the position and the data length. A write first grows the block if it ends
 * beyond that length, then copies. Seeking only moves the position, so a gap it opens is filled by
 * the next write, not by the seek.
 */
#include "veltan/wx/wx_memory_stream.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

// A zero-sized buffer allocates no block until the first write.
wxMemoryStream::wxMemoryStream() : m_buffer(0) {}

wxMemoryStream::wxMemoryStream(const wxMemoryBuffer& buffer) : m_buffer(buffer) {}

wxMemoryStream::~wxMemoryStream() = default;

wxFileOffset wxMemoryStream::GetLength() const {
    return static_cast<wxFileOffset>(m_buffer.GetDataLen());
}

size_t wxMemoryStream::OnSysRead(void* buffer, size_t size) {
    const size_t length = m_buffer.GetDataLen();
    // A seek may have left the position past the end; this test also keeps the subtraction below
    // from wrapping.
    if (m_position >= length) {
        wxInputStream::m_lasterror = wxSTREAM_EOF;
        return 0;
    }
    const size_t count = std::min(size, length - m_position);
    std::memcpy(buffer, static_cast<const char*>(m_buffer.GetData()) + m_position, count);
    m_position += count;
    return count;
}

size_t wxMemoryStream::OnSysWrite(const void* buffer, size_t size) {
    // An empty write after a seek past the end must not extend the data.
    if (size == 0) {
        return 0;
    }
    // Tested by subtraction because m_position + size could wrap to a small number and pass for a
    // write inside the block.
    if (size > std::numeric_limits<size_t>::max() - m_position) {
        wxOutputStream::m_lasterror = wxSTREAM_WRITE_ERROR;
        return 0;
    }
    const size_t needed = m_position + size;
    const size_t length = m_buffer.GetDataLen();
    char* data = static_cast<char*>(m_buffer.GetData());
    if (needed > length) {
        // Grows the shared block in place (to needed + 1024 when it is too small), so every
        // buffer sharing it sees the new data.
        data = static_cast<char*>(m_buffer.GetWriteBuf(needed));
        if (data == nullptr) {
            throw std::bad_alloc();
        }
        // With 10 bytes held and the position at 100, bytes 10 to 99 are cleared here, since newly
        // grown memory has no defined content.
        if (m_position > length) {
            std::memset(data + length, 0, m_position - length);
        }
        m_buffer.SetDataLen(needed);
    }
    std::memcpy(data + m_position, buffer, size);
    m_position = needed;
    return size;
}

wxFileOffset wxMemoryStream::OnSysSeek(wxFileOffset offset, wxSeekMode mode) {
    wxFileOffset origin = 0;
    switch (mode) {
        case wxFromStart:
            break;
        case wxFromCurrent:
            origin = static_cast<wxFileOffset>(m_position);
            break;
        case wxFromEnd:
            origin = static_cast<wxFileOffset>(m_buffer.GetDataLen());
            break;
        default:
            return wxInvalidOffset;
    }
    wxFileOffset target;
    // Both refusals come before m_position is assigned, so a failed seek leaves it as it was.
    if (__builtin_add_overflow(origin, offset, &target) || target < 0) {
        return wxInvalidOffset;
    }
    m_position = static_cast<size_t>(target);
    return target;
}

wxFileOffset wxMemoryStream::OnSysTell() const {
    return static_cast<wxFileOffset>(m_position);
}

wxNullStream::~wxNullStream() = default;

size_t wxNullStream::OnSysRead(void* buffer, size_t size) {
    std::memset(buffer, 0, size);
    return size;
}

size_t wxNullStream::OnSysWrite(const void*, size_t size) {
    return size;
}

wxFileOffset wxNullStream::OnSysSeek(wxFileOffset, wxSeekMode) {
    return 0;
}
