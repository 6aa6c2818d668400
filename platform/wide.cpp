/*
 * Converts between wide strings and UTF-8, in a strict form and in one for file names, which may
 * hold arbitrary bytes. The strict functions fail on anything invalid. The name functions turn
 * each byte that is not part of valid UTF-8 into one wide character, kNameByteEscape plus the
 * byte, and turn it back on the way out. DecodeOne does the decoding for both, and IsEscape marks
 * the reserved range that keeps the two kinds of character apart.
 */
#include "platform/wide.h"

#include <cstdint>
#include <string_view>

namespace platform {

namespace {

// Only bytes from 0x80 up can need an escape, since a smaller byte is a valid character by itself.
bool IsEscape(std::uint32_t c) {
    return c >= kNameByteEscape + 0x80 && c <= kNameByteEscape + 0xFF;
}

// The character whose UTF-8 form begins `bytes` and its length; 0 when the bytes begin with no
// whole, shortest, valid form.
std::size_t DecodeOne(std::string_view bytes, std::uint32_t& c) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    // Read without a check: callers pass at least one byte.
    c = byte(0);
    std::size_t more = 0;
    std::uint32_t min = 0;
    if (c < 0x80) {
        return 1;
    } else if ((c & 0xE0) == 0xC0) {
        // For C3 A9 the lead byte leaves 3 and one more byte is due; (3 << 6) | 0x29 gives 0xE9.
        // `min` is the smallest value that needs this length.
        more = 1, min = 0x80, c &= 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        more = 2, min = 0x800, c &= 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        more = 3, min = 0x10000, c &= 0x07;
    } else {
        // A continuation byte (0x80 to 0xBF) or a byte from 0xF8 up cannot begin a character.
        return 0;
    }
    if (bytes.size() <= more) {
        return 0;
    }
    for (std::size_t i = 1; i <= more; ++i) {
        if ((byte(i) & 0xC0) != 0x80) {
            return 0;
        }
        c = (c << 6) | (byte(i) & 0x3F);
    }
    // `min` refuses overlong forms: C0 AF decodes to 0x2F, which is below 0x80. Surrogates and
    // values beyond Unicode are refused too.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        return 0;
    }
    return more + 1;
}

}  // namespace

bool appendWideAsUtf8(std::wstring_view text, std::string& out) {
    // Written through a pointer, first into room for ASCII, then, from the first character
    // beyond it, into room for the longest form: appending byte by byte costs more than the
    // conversion (walks convert every path they meet).
    const std::size_t start = out.size();
    const std::size_t length = text.size();
    out.resize(start + length);
    std::size_t ascii = 0;
    for (; ascii < length && static_cast<std::uint32_t>(text[ascii]) < 0x80; ++ascii) {
        out[start + ascii] = static_cast<char>(text[ascii]);
    }
    if (ascii == length) {
        return true;
    }
    out.resize(start + ascii + (length - ascii) * 4);
    // Taken only after the resize, which may move the buffer.
    char* to = out.data() + start + ascii;
    for (const wchar_t wc : text.substr(ascii)) {
        auto c = static_cast<std::uint32_t>(wc);
        if (c < 0x80) {
            *to++ = static_cast<char>(c);
        } else if (c < 0x800) {
            *to++ = static_cast<char>(0xC0 | (c >> 6));
            *to++ = static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            if (c >= 0xD800 && c <= 0xDFFF) {
                // Cutting back to `start` leaves the caller's earlier content as it was.
                out.resize(start);
                return false;
            }
            *to++ = static_cast<char>(0xE0 | (c >> 12));
            *to++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            *to++ = static_cast<char>(0x80 | (c & 0x3F));
        } else if (c <= 0x10FFFF) {
            *to++ = static_cast<char>(0xF0 | (c >> 18));
            *to++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            *to++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            *to++ = static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out.resize(start);
            return false;
        }
    }
    // Drops the unused room. For "a" followed by U+00E9 in an empty string, the size goes to 1 + 4
    // = 5 and ends at 3.
    out.resize(static_cast<std::size_t>(to - out.data()));
    return true;
}

bool wideToUtf8(const wchar_t* text, std::string& out) {
    out.clear();
    return appendWideAsUtf8(std::wstring_view(text), out);
}

bool utf8ToWide(const char* text, std::wstring& out) {
    out.clear();
    const std::string_view bytes(text);
    for (std::size_t at = 0; at < bytes.size();) {
        std::uint32_t c = 0;
        const std::size_t length = DecodeOne(bytes.substr(at), c);
        if (length == 0) {
            // Characters decoded before the bad byte remain in `out`, unlike after a failure of
            // appendWideAsUtf8.
            return false;
        }
        out += static_cast<wchar_t>(c);
        at += length;
    }
    return true;
}

bool nameIsText(std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        if (static_cast<unsigned char>(bytes[at]) < 0x80) {
            ++at;
            continue;
        }
        std::uint32_t c = 0;
        const std::size_t length = DecodeOne(bytes.substr(at), c);
        // A validly encoded character inside the escape range does not count as text either,
        // because its wide form would look like an escaped byte.
        if (length == 0 || IsEscape(c)) {
            return false;
        }
        at += length;
    }
    return true;
}

void appendNameAsWide(std::string_view bytes, std::wstring& out) {
    // Each byte gives at most one wide character, so this room is enough.
    out.reserve(out.size() + bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        std::uint32_t c = 0;
        const std::size_t length = DecodeOne(bytes.substr(at), c);
        // A genuine character from the escape range is escaped byte by byte as well, so converting
        // back restores its original bytes.
        if (length == 0 || IsEscape(c)) {
            // One byte at a time: the bytes after it may begin a character of their own.
            out += static_cast<wchar_t>(kNameByteEscape + static_cast<unsigned char>(bytes[at]));
            ++at;
        } else {
            out += static_cast<wchar_t>(c);
            at += length;
        }
    }
}

std::wstring nameToWide(std::string_view bytes) {
    std::wstring out;
    appendNameAsWide(bytes, out);
    return out;
}

std::string nameToText(std::string_view bytes) {
    if (nameIsText(bytes)) {
        return std::string(bytes);
    }
    std::string out;
    appendWideAsUtf8(nameToWide(bytes), out);
    return out;
}

bool appendWideAsName(std::wstring_view text, std::string& out) {
    const std::size_t start = out.size();
    std::size_t from = 0;
    // Runs one step past the last character to flush the final run. With "a", an escape for 0xFF
    // and "b", step 1 writes "a" and the byte FF, and step 3 writes "b".
    for (std::size_t at = 0; at <= text.size(); ++at) {
        if (at < text.size() && !IsEscape(static_cast<std::uint32_t>(text[at]))) {
            continue;
        }
        if (!appendWideAsUtf8(text.substr(from, at - from), out)) {
            // The failed call removed only its own run; the runs and bytes appended before it must
            // go too.
            out.resize(start);
            return false;
        }
        if (at < text.size()) {
            out += static_cast<char>(static_cast<std::uint32_t>(text[at]) - kNameByteEscape);
        }
        from = at + 1;
    }
    return true;
}

bool wideToName(const wchar_t* text, std::string& out) {
    out.clear();
    return text != nullptr && appendWideAsName(std::wstring_view(text), out);
}

}  // namespace platform
