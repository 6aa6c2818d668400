// The text formats between the change monitor and the service on Linux, header only.
//
// Change log (the host writes, the service parses): UTF-16LE, no byte-order mark, one line per
// record ended by LF (U+000A) alone, fields separated by "|":
//   time|volume|path|OPERATION|parameters        change lines
//   time|STARTUP|ZRD|%08x|%08x                    status lines (also SHUTDOWN, ERROR)
// volume: the absolute mount point of the watched file system as the host marked it ("/",
// "/home"); path: the file's path inside it, beginning with "/" (volume + path, with one "/"
// between, is the absolute path). Operations: CREATE (also the new name of a rename), WRITE,
// RENAME (the old name; the next line is the CREATE of the new one), DELETE, TRUNCATE,
// SETVALID, SECTION_SYNC ("the file changed somewhere": fanotify gives no ranges, so every
// modification is logged so and the next backup compares the whole file with its signature).
//
// Rule files (the service writes, the host reads): UTF-16LE, one rule per line,
// "volume:path\n", volume and path as above; a rule covers what it names and everything below.
//
// Escaping, the same in the volume and path fields of both formats: each byte of a name that is
// "|", LF, CR or "%", and each byte that is not part of a valid UTF-8 sequence, becomes "%" and
// two upper-case hexadecimal digits of the byte ("%7C", "%0A", "%0D", "%25", "%FF"); rule files
// also escape ":" ("%3A"), so a line splits at its only colon. Nothing else is escaped, so no
// name can forge a field or a line, and unescapeName gives back the exact bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zrdfilter {

// The length of the valid UTF-8 sequence at text[at], or 0 when the byte there does not begin
// one (overlong forms, surrogates and values above U+10FFFF are not valid).
inline std::size_t utf8SequenceLength(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80)
        return 1;
    std::size_t length;
    std::uint32_t value;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
    } else {
        return 0;
    }
    if (at + length > text.size())
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80)
            return 0;
        value = (value << 6) | (byte(at + i) & 0x3F);
    }
    if ((length == 3 && (value < 0x800 || (value >= 0xD800 && value <= 0xDFFF))) ||
        (length == 4 && (value < 0x10000 || value > 0x10FFFF)))
        return 0;
    return length;
}

// See the header's comment; `ruleField` adds ":" to the escaped bytes.
inline std::string escapeName(std::string_view raw, bool ruleField = false) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(raw.size());
    for (std::size_t at = 0; at < raw.size();) {
        const unsigned char c = static_cast<unsigned char>(raw[at]);
        const std::size_t length = utf8SequenceLength(raw, at);
        if (length == 0 || c == '|' || c == '\n' || c == '\r' || c == '%' ||
            (ruleField && c == ':')) {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 0xF];
            ++at;
        } else {
            out.append(raw.substr(at, length));
            at += length;
        }
    }
    return out;
}

// The raw bytes of an escaped field; nothing when a "%" is not followed by two hexadecimal
// digits.
inline std::optional<std::string> unescapeName(std::string_view escaped) {
    const auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;
    };
    std::string out;
    out.reserve(escaped.size());
    for (std::size_t at = 0; at < escaped.size(); ++at) {
        if (escaped[at] != '%') {
            out += escaped[at];
            continue;
        }
        if (at + 2 >= escaped.size())
            return std::nullopt;
        const int high = hex(escaped[at + 1]), low = hex(escaped[at + 2]);
        if (high < 0 || low < 0)
            return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        at += 2;
    }
    return out;
}

// UTF-16 of valid UTF-8 text (escaped fields always are); an invalid byte becomes U+FFFD.
inline std::u16string utf16FromUtf8(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = utf8SequenceLength(text, at);
        if (length == 0) {
            out += u'\uFFFD';
            ++at;
            continue;
        }
        std::uint32_t value = static_cast<unsigned char>(text[at]);
        if (length > 1) {
            value &= 0x7F >> length;
            for (std::size_t i = 1; i < length; ++i)
                value = (value << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
        }
        if (value >= 0x10000) {
            value -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (value >> 10));
            out += static_cast<char16_t>(0xDC00 + (value & 0x3FF));
        } else {
            out += static_cast<char16_t>(value);
        }
        at += length;
    }
    return out;
}

// UTF-8 of UTF-16 text; nothing when it holds an unpaired surrogate.
inline std::optional<std::string> utf8FromUtf16(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size(); ++at) {
        std::uint32_t value = text[at];
        if (value >= 0xD800 && value <= 0xDBFF && at + 1 < text.size() && text[at + 1] >= 0xDC00 &&
            text[at + 1] <= 0xDFFF) {
            value = 0x10000 + ((value - 0xD800) << 10) + (text[++at] - 0xDC00);
        } else if (value >= 0xD800 && value <= 0xDFFF) {
            return std::nullopt;
        }
        if (value < 0x80) {
            out += static_cast<char>(value);
        } else if (value < 0x800) {
            out += static_cast<char>(0xC0 | (value >> 6));
            out += static_cast<char>(0x80 | (value & 0x3F));
        } else if (value < 0x10000) {
            out += static_cast<char>(0xE0 | (value >> 12));
            out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (value & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (value >> 18));
            out += static_cast<char>(0x80 | ((value >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (value & 0x3F));
        }
    }
    return out;
}

// The bytes of UTF-16 text as UTF-16LE.
inline std::string utf16leBytes(std::u16string_view text) {
    std::string out;
    out.reserve(text.size() * 2);
    for (char16_t unit : text) {
        out += static_cast<char>(unit & 0xFF);
        out += static_cast<char>(unit >> 8);
    }
    return out;
}

// One rule line as the host reads it, UTF-16LE bytes with its LF: "volume:path\n".
inline std::string ruleLine(std::string_view volume, std::string_view path) {
    return utf16leBytes(
        utf16FromUtf8(escapeName(volume, true) + ":" + escapeName(path, true) + "\n"));
}

}  // namespace zrdfilter
