// The change monitor's log lines, read without any side effect (fuzzed by
// fuzz/change_log_fuzz.cpp).
//
// A log is UTF-16LE text without a byte-order mark; each line ends with LF and holds fields
// separated by "|" (a line without "|" is split at ":"). Change lines:
//   time|volume|path|operation|parameter
// with the volume the mount point of the watched file system ("/", "/home") and the path
// inside it beginning with "/". In the volume and the path, every byte of the name that is
// "|", LF, CR, "%" or not valid UTF-8 is written as "%" and two upper-case hexadecimal digits,
// so no name can end a field or a line. Status lines: time|STARTUP|ZRD|code|status (also
// SHUTDOWN and ERROR).
//
// ChangeLogReader splits a byte source into lines of any length; ParseChangeLogLine reads one
// line. Nothing throws but std::bad_alloc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Reads lines from a byte source (a read function returning the bytes it gave, 0 at the end).
// An odd trailing byte is ignored; carriage returns stay part of the line.
class ChangeLogReader {
public:
    using Source = std::function<std::size_t(void* buffer, std::size_t length)>;
    explicit ChangeLogReader(Source source) : m_source(std::move(source)) {}
    // The next line without its LF; false at the end. A last line without LF counts when it is
    // not empty.
    bool Next(std::u16string& line);

private:
    bool Fill();

    Source m_source;
    std::vector<std::uint8_t> m_buffer;
    std::size_t m_begin = 0;
    bool m_end = false;
};

struct ChangeLogLine {
    enum Kind { invalid, status, change };
    Kind kind = invalid;
    std::vector<std::string> fields;  // UTF-8 (a field that is no valid UTF-16 is empty)
    bool textValid = true;            // every field was valid UTF-16
    std::int64_t time = 0;
    bool timeValid = false;

    // Status lines: fields[1] ("STARTUP", "SHUTDOWN", "ERROR", ...), the two values when
    // present.
    std::uint32_t value1 = 0, value2 = 0;

    // Change lines: the operation (FilterOpType) or -1 when unknown; its range; whether the
    // parameter is as the operation needs it.
    int op = -1;
    std::uint64_t start = 0, end = 0;
    bool paramValid = false;
    // The absolute path (volume and path joined by one "/") with the escapes decoded.
    std::string absolutePath;
    // The escapes were malformed, or decoded to a NUL or a path that is not absolute.
    bool nameMalformed = false;
    // The decoded name is not its own text (platform/wide.h): the change is not recorded, and
    // the next backup walks in full instead.
    bool nameNotText = false;

    // The fields joined again with "|", for log lines.
    std::string Joined() const;
};

// One line (without its LF).
ChangeLogLine ParseChangeLogLine(const std::u16string& line);

// Decodes the "%XX" escapes of a volume or path field into the name's bytes; false when an
// escape is malformed.
bool DecodeLogName(const std::string& field, std::string& bytes);
// The escaped form the monitor writes (tests and the fixtures' writer).
std::string EncodeLogName(const std::string& bytes);
bool IsValidUtf8(const std::string& bytes);
// UTF-16 to UTF-8 (false on an unpaired surrogate), and back (invalid bytes become U+FFFD).
bool Utf16ToUtf8(const std::u16string& in, std::string& out);
std::u16string Utf8ToUtf16(const std::string& in);
