// Reads a toolkit byte stream line by line without copying each line: lines are returned in
// place, zero-terminated inside a buffer that starts at 64 KiB and doubles as long lines need,
// up to 16 MiB. A line longer than that ends reading (no part of it is returned).
//
// Lines end at a line feed; a carriage return just before it is removed and reported. A last
// line without a line feed is returned at the end of input.
//
// One reader per stream, used by one thread. Construction and growth throw std::bad_alloc when
// memory runs out; stream errors end reading like the end of input.
#pragma once

#include <wx/stream.h>

#include <cstddef>
#include <memory>

class LineReader {
public:
    static constexpr std::size_t kInitialCapacity = 64 * 1024;
    static constexpr std::size_t kMaxCapacity = 16 * 1024 * 1024;

    // The stream is borrowed and must outlive the reader.
    explicit LineReader(wxInputStream& source);
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // The next line, or null at the end of input (or after a line too long). Valid until the
    // next call. `end` receives the line's terminating zero, `carriageReturn` whether the line
    // ended with CR LF.
    char* ReadLine(char** end = nullptr, bool* carriageReturn = nullptr);

private:
    // Reads more of the source behind the valid bytes; false when nothing came.
    bool fill();
    // Doubles the buffer; false when that would pass kMaxCapacity.
    bool grow();

    wxInputStream& m_source;
    std::unique_ptr<char[]> m_buffer;
    std::size_t m_capacity = kInitialCapacity;
    std::size_t m_valid = 0;  // bytes of the buffer holding data
    std::size_t m_start = 0;  // where the next unread line starts
    char m_delimiter = '\n';
    bool m_stripCarriageReturn = true;
    bool m_returnLastLine = true;
};
