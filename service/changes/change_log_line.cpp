/*
 * Turns the bytes of a change log into lines and each line into a record, keeping malformed input
 * as flags on the record instead of failing. ChangeLogReader gathers bytes until a UTF-16 line
 * feed turns up and hands out the line; ParseChangeLogLine splits it, converts each field to UTF-8
 * and reads it as a status or a change line. The operation is looked up before the parameter,
 * whose layout depends on it. Escapes are decoded only after the split, so a decoded separator
 * stays part of its name.
 */
#include "service/changes/change_log_line.h"

#include <cstring>

#include "platform/hexdigits.h"
#include "platform/wide.h"
#include "service/changes/filter_log_result.h"

namespace {

constexpr std::size_t kReadUnits = 4096;
constexpr std::uint64_t kMaxOffset = 0x7FFFFFFFFFFFFFFFULL;

// UTF-16 to UTF-8; false on an unpaired surrogate.
bool Utf16RangeToUtf8(const std::u16string& in, std::size_t from, std::size_t to,
                      std::string& out) {
    out.clear();
    for (std::size_t i = from; i < to; ++i) {
        char32_t c = in[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            // A pair cut off by `to` counts as unpaired, even when the string goes on behind it.
            if (i + 1 >= to || in[i + 1] < 0xDC00 || in[i + 1] > 0xDFFF)
                return false;
            // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return true;
}

// Exactly `count` hexadecimal digits at `pos`.
bool HexAt(const std::string& s, std::size_t pos, std::size_t count, std::uint64_t& value) {
    return platform::readHexDigits(s, pos, count, value);
}

// A status value: leading hexadecimal digits, as strtoul in base 16 reads them (at most the
// low 32 bits kept).
std::uint32_t LooseHex(const std::string& s) {
    std::uint32_t value = 0;
    std::size_t i = 0;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
        i = 2;
    for (; i < s.size(); ++i) {
        const int d = platform::hexDigitValue(s[i]);
        // The first other character ends the number, so "4x" gives 4 and text without digits gives
        // 0.
        if (d < 0)
            break;
        value = (value << 4) | static_cast<unsigned>(d);
    }
    return value;
}

bool ParseTime(const std::string& s, std::int64_t& time) {
    std::size_t i = 0;
    bool negative = false;
    if (i < s.size() && s[i] == '-') {
        negative = true;
        ++i;
    }
    // Nineteen digits stay below 10^19, which fits 64 unsigned bits, so the loop cannot wrap.
    // Empty text and a lone "-" are refused here too.
    if (i == s.size() || s.size() - i > 19)
        return false;
    std::uint64_t value = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(s[i] - '0');
    }
    // The test is on the magnitude, so the lowest std::int64_t is refused as well and the negation
    // below cannot overflow.
    if (value > static_cast<std::uint64_t>(INT64_MAX))
        return false;
    time = negative ? -static_cast<std::int64_t>(value) : static_cast<std::int64_t>(value);
    return true;
}

int OperationCode(const std::string& name) {
    static const struct {
        const char* name;
        int code;
    } kNames[] = {{"WRITE", kOpWrite},       {"CREATE", kOpCreate},
                  {"RENAME", kOpRename},     {"DELETE", kOpDelete},
                  {"TRUNCATE", kOpTruncate}, {"SECTION_SYNC", kOpSectionSync},
                  {"SETVALID", kOpSetValid}};
    for (const auto& n : kNames) {
        if (name == n.name)
            return n.code;
    }
    return -1;
}

// Needs `fields` and `op` already set. In each condition the size test comes first, because the
// fixed indexes after it rely on the length.
void ReadParameter(ChangeLogLine& line) {
    const bool hasParam = line.fields.size() >= 5;
    const std::string param = hasParam ? line.fields[4] : std::string();
    std::uint64_t a = 0, b = 0, c = 0, d = 0;
    switch (line.op) {
        case kOpWrite:
            // "%08x-%08x/%08x", perhaps followed by "/" and a word.
            line.paramValid = hasParam &&
                              (param.size() == 26 || (param.size() > 26 && param[26] == '/')) &&
                              param[8] == '-' && param[17] == '/' && HexAt(param, 0, 8, a) &&
                              HexAt(param, 9, 8, b) && HexAt(param, 18, 8, c);
            if (line.paramValid) {
                // "00000001-00000000/00000010" gives the start 0x100000000 and, with the length
                // after the slash, the exclusive end 0x100000010.
                line.start = (a << 32) | b;
                line.end = line.start + c;
                // Offsets past the signed 64-bit range (or wrapping) are no file offsets.
                line.paramValid = line.end >= line.start && line.end <= kMaxOffset;
            }
            break;
        case kOpTruncate:
        case kOpSetValid:
            // Two whole 64-bit offsets here, not an offset and a length: four groups of eight
            // digits and three separators make 35 characters.
            line.paramValid = hasParam && param.size() == 35 && param[8] == '-' &&
                              param[26] == '-' && param[17] == '/' && HexAt(param, 0, 8, a) &&
                              HexAt(param, 9, 8, b) && HexAt(param, 18, 8, c) &&
                              HexAt(param, 27, 8, d);
            if (line.paramValid) {
                line.start = (a << 32) | b;
                line.end = (c << 32) | d;
                line.paramValid = line.start <= kMaxOffset && line.end <= kMaxOffset;
            }
            break;
        default:
            line.paramValid = true;
            break;
    }
}

}  // namespace

// Appends the source's next bytes behind the unread ones. A read of 0 bytes sets `m_end` for good,
// so the source is not asked again.
bool ChangeLogReader::Fill() {
    if (m_end)
        return false;
    // Moves the unread bytes to index 0, which makes absolute positions stale; Next therefore
    // keeps an offset from `m_begin` across the call.
    if (m_begin > 0) {
        m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(m_begin));
        m_begin = 0;
    }
    const std::size_t old = m_buffer.size();
    m_buffer.resize(old + kReadUnits * 2);
    const std::size_t got = m_source(m_buffer.data() + old, kReadUnits * 2);
    m_buffer.resize(old + got);
    if (got == 0)
        m_end = true;
    return got > 0;
}

bool ChangeLogReader::Next(std::u16string& line) {
    std::size_t scanned = m_begin;
    for (;;) {
        // Steps by whole units from the start of the line, so a 0x0A in the upper byte of a unit
        // ends no line. A half-received unit waits for the next read.
        for (; scanned + 1 < m_buffer.size(); scanned += 2) {
            if (m_buffer[scanned] == 0x0A && m_buffer[scanned + 1] == 0) {
                line.resize((scanned - m_begin) / 2);
                for (std::size_t i = 0; i < line.size(); ++i) {
                    line[i] = static_cast<char16_t>(m_buffer[m_begin + 2 * i] |
                                                    (m_buffer[m_begin + 2 * i + 1] << 8));
                }
                m_begin = scanned + 2;
                return true;
            }
        }
        // Remembers how far the line was searched, so a long line is not scanned again from its
        // start after each read.
        const std::size_t offset = scanned - m_begin;
        if (!Fill()) {
            // The end: a last line without LF, an odd byte ignored.
            const std::size_t units = (m_buffer.size() - m_begin) / 2;
            if (units == 0) {
                m_buffer.clear();
                m_begin = 0;
                return false;
            }
            line.resize(units);
            for (std::size_t i = 0; i < units; ++i) {
                line[i] = static_cast<char16_t>(m_buffer[m_begin + 2 * i] |
                                                (m_buffer[m_begin + 2 * i + 1] << 8));
            }
            m_buffer.clear();
            m_begin = 0;
            return true;
        }
        scanned = m_begin + offset;
    }
}

bool Utf16ToUtf8(const std::u16string& in, std::string& out) {
    return Utf16RangeToUtf8(in, 0, in.size(), out);
}

std::u16string Utf8ToUtf16(const std::string& in) {
    std::u16string out;
    std::size_t i = 0;
    while (i < in.size()) {
        const unsigned char c = static_cast<unsigned char>(in[i]);
        // The lead byte only suggests a length: continuation bytes 0x80 to 0xBF count as 2 here
        // and are turned away by IsValidUtf8 below.
        const std::size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        if (n == 1) {
            out += static_cast<char16_t>(c);
            ++i;
            continue;
        }
        if (i + n > in.size() || !IsValidUtf8(in.substr(i, n))) {
            out += u'\uFFFD';
            // Only one byte is given up, so a cut sequence such as E2 82 becomes two U+FFFD and
            // the text after it is still read.
            ++i;
            continue;
        }
        char32_t cp = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
        for (std::size_t k = 1; k < n; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(in[i + k]) & 0x3F);
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
        i += n;
    }
    return out;
}

bool DecodeLogName(const std::string& field, std::string& bytes) {
    bytes.clear();
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '%') {
            bytes += field[i];
            continue;
        }
        std::uint64_t value = 0;
        if (!HexAt(field, i + 1, 2, value))
            return false;
        bytes += static_cast<char>(value);
        // With the loop's own step this passes the whole escape, so a decoded "%" starts no new
        // one: "%2541" gives "%41".
        i += 2;
    }
    return true;
}

bool IsValidUtf8(const std::string& s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t n = 0;
        char32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            // `n` counts the bytes after the lead one. C0, C1 and F5 upwards match no branch, as
            // no valid sequence starts with them.
            n = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        for (std::size_t k = 1; k <= n; ++k) {
            if (i + k >= s.size())
                return false;
            const unsigned char t = static_cast<unsigned char>(s[i + k]);
            if ((t & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (t & 0x3F);
        }
        // The lead byte alone does not rule out overlong forms or encoded surrogates, so the
        // decoded value is tested: ED A0 80 gives 0xD800 and is refused.
        if ((n == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
            (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
            return false;
        i += n + 1;
    }
    return true;
}

std::string EncodeLogName(const std::string& bytes) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    std::size_t i = 0;
    auto escape = [&](unsigned char c) {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    };
    while (i < bytes.size()) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        // The first three could split a field or a line, and a bare "%" would be read as an
        // escape.
        if (c == '|' || c == '\n' || c == '\r' || c == '%') {
            escape(c);
            ++i;
            continue;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // The longest valid UTF-8 sequence starting here, else one escaped byte.
        std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        if (i + n <= bytes.size() && IsValidUtf8(bytes.substr(i, n))) {
            out.append(bytes, i, n);
            i += n;
        } else {
            escape(c);
            // The next byte is tried afresh, so a cut sequence E2 82 comes out as "%E2%82".
            ++i;
        }
    }
    return out;
}

std::string ChangeLogLine::Joined() const {
    std::string out;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0)
            out += '|';
        out += fields[i];
    }
    return out;
}

ChangeLogLine ParseChangeLogLine(const std::u16string& text) {
    ChangeLogLine line;
    // A single "|" settles the separator for the whole line, so colons in names are left alone
    // there.
    const char16_t separator = text.find(u'|') != std::u16string::npos ? u'|' : u':';
    std::size_t from = 0;
    for (;;) {
        std::size_t to = text.find(separator, from);
        if (to == std::u16string::npos)
            to = text.size();
        std::string field;
        if (!Utf16RangeToUtf8(text, from, to, field)) {
            // The unreadable field keeps its place as empty text, so the fields after it do not
            // shift.
            line.textValid = false;
            field.clear();
        }
        line.fields.push_back(std::move(field));
        // A line ending in a separator gets one more, empty field, and empty text gives a single
        // empty field.
        if (to == text.size())
            break;
        from = to + 1;
    }
    if (line.fields.size() < 4)
        return line;
    line.timeValid = ParseTime(line.fields[0], line.time);
    const std::string& second = line.fields[1];
    // A second field beginning with "/" is a volume, so such a line is read as a change even when
    // its third field is "ZRD".
    if (line.fields[2] == "ZRD" && (second.empty() || second[0] != '/')) {
        line.kind = ChangeLogLine::status;
        line.value1 = LooseHex(line.fields[3]);
        if (line.fields.size() >= 5)
            line.value2 = LooseHex(line.fields[4]);
        return line;
    }
    line.kind = ChangeLogLine::change;
    line.op = OperationCode(line.fields[3]);
    ReadParameter(line);
    std::string volume, path;
    // On failure `absolutePath` stays empty. `textValid` covers the whole line, so bad UTF-16 in a
    // field other than the name spoils the name as well.
    if (!line.textValid || !DecodeLogName(line.fields[1], volume) ||
        !DecodeLogName(line.fields[2], path) || volume.empty() || volume[0] != '/' ||
        path.empty() || path[0] != '/' || volume.find('\0') != std::string::npos ||
        path.find('\0') != std::string::npos) {
        line.nameMalformed = true;
        return line;
    }
    // The root volume brings its own slash: "/" and "/a" give "/a", while "/home" and "/a" give
    // "/home/a".
    line.absolutePath = volume.back() == '/' ? volume + path.substr(1) : volume + path;
    // A name of the escape range's characters is no text either: its text would name the file
    // whose bytes those characters stand for (platform/wide.h).
    line.nameNotText = !platform::nameIsText(line.absolutePath);
    return line;
}
