/*
 * Reads and writes share one count, m_pos, and each asks the parent for no more than m_limit -
 * m_pos. The count grows by what the parent really moved, so short transfers keep it exact. seek
 * and unread change the same count, and with it the room left.
 */
#include "veltan/streams/limited.h"

#include <algorithm>
#include <stdexcept>

#include "veltan/exception.h"

namespace Veltan {

std::size_t LimitedStream::read(Buffer& buffer, std::size_t length) {
    if (m_pos >= m_limit) {
        return 0;
    }
    // Compared in 64 bits; the result is at most length, so the cast back loses nothing. With
    // m_pos 8, m_limit 10 and length 4, want is 2.
    auto want = static_cast<std::size_t>(
        std::min<std::uint64_t>(length, static_cast<std::uint64_t>(m_limit - m_pos)));
    std::size_t result = parent()->read(buffer, want);
    if (result == 0 && m_strict) {
        VELTAN_THROW(UnexpectedEofException());
    }
    m_pos += static_cast<std::int64_t>(result);
    return result;
}

std::size_t LimitedStream::write(const Buffer& buffer, std::size_t length) {
    if (m_pos >= m_limit) {
        VELTAN_THROW(WriteBeyondEofException());
    }
    auto want = static_cast<std::size_t>(
        std::min<std::uint64_t>(length, static_cast<std::uint64_t>(m_limit - m_pos)));
    std::size_t result = parent()->write(buffer, want);
    m_pos += static_cast<std::int64_t>(result);
    return result;
}

std::int64_t LimitedStream::seek(std::int64_t offset, Anchor anchor) {
    if (anchor == END) {
        offset += size();
        anchor = BEGIN;
    }
    // A seek to the current count becomes a relative move of zero.
    if (anchor == BEGIN && offset == m_pos) {
        offset = 0;
        anchor = CURRENT;
    }
    // Over a parent that cannot seek only tell is asked for (supportsSeek is false then).
    if (!parent()->supportsSeek()) {
        return m_pos;
    }
    m_pos = parent()->seek(offset, anchor);
    return m_pos;
}

std::int64_t LimitedStream::size() {
    if (!parent()->supportsSize()) {
        return m_limit;
    }
    try {
        return std::min(parent()->size(), m_limit);
    } catch (const std::runtime_error&) {
        // A parent may claim a size and still fail to find it.
        return m_limit;
    }
}

void LimitedStream::unread(const Buffer& buffer, std::size_t length) {
    parent()->unread(buffer, length);
    m_pos -= static_cast<std::int64_t>(length);
}

}  // namespace Veltan
