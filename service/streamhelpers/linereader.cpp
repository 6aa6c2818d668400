/*
 * Splits a stream into lines within one buffer, where the bytes from m_start to m_valid are read
 * but not yet returned. ReadLine searches them for the delimiter; on a miss it makes room, by
 * moving them to the front or through grow, and then calls fill.
 */
#include "service/streamhelpers/linereader.h"

#include <cstring>

LineReader::LineReader(wxInputStream& source)
    : m_source(source), m_buffer(new char[kInitialCapacity]) {}

bool LineReader::fill() {
    // ReadLine leaves room before each call; with a full buffer, a read of zero bytes would pass
    // for the end of input.
    m_source.Read(m_buffer.get() + m_valid, m_capacity - m_valid);
    std::size_t got = m_source.LastRead();
    m_valid += got;
    return got != 0;
}

char* LineReader::ReadLine(char** end, bool* carriageReturn) {
    if (end)
        *end = nullptr;
    if (carriageReturn)
        *carriageReturn = false;
    std::size_t searched = m_start;
    char* found;
    while (!(found = static_cast<char*>(
                 std::memchr(m_buffer.get() + searched, m_delimiter, m_valid - searched)))) {
        // Everything before this point has no delimiter, so the next round searches only the bytes
        // fill adds.
        searched = m_valid;
        if (m_start > 0) {
            std::memmove(m_buffer.get(), m_buffer.get() + m_start, m_valid - m_start);
            m_valid -= m_start;
            searched = m_valid;
            m_start = 0;
        } else if (m_valid == m_capacity && !grow()) {
            // The buffer stays full and m_start stays 0, so later calls end here too instead of
            // returning the long line's tail.
            return nullptr;
        }
        if (fill())
            continue;
        if (m_valid == m_start || !m_returnLastLine)
            return nullptr;
        // The last line needs one byte more for its zero.
        if (m_valid == m_capacity && !grow())
            return nullptr;
        char* line = m_buffer.get() + m_start;
        m_buffer[m_valid] = '\0';
        if (end)
            *end = m_buffer.get() + m_valid;
        m_start = m_valid;
        return line;
    }
    char* line = m_buffer.get() + m_start;
    *found = '\0';
    char* terminator = found;
    // The test found > line keeps an empty line from looking at a byte before its own start.
    if (m_stripCarriageReturn && found > line && found[-1] == '\r') {
        found[-1] = '\0';
        terminator = found - 1;
        if (carriageReturn)
            *carriageReturn = true;
    }
    if (end)
        *end = terminator;
    // Counted from the delimiter, not the terminator: in "a\r\nb" the line ends at offset 1 and
    // the next starts at 3.
    m_start = static_cast<std::size_t>(found - m_buffer.get()) + 1;
    return line;
}

bool LineReader::grow() {
    // Eight doublings take 64 KiB to exactly 16 MiB; the ninth is refused.
    if (m_capacity * 2 > kMaxCapacity)
        return false;
    std::unique_ptr<char[]> grown(new char[m_capacity * 2]);
    std::memcpy(grown.get(), m_buffer.get(), m_valid);
    m_buffer = std::move(grown);
    m_capacity *= 2;
    return true;
}
