/*
 * Converts byte strings to base64, hexadecimal text, digests and UTF-8 or UTF-16, and back where a
 * way back exists. Where an operation has both a std::string form and a pointer and length form,
 * the string form forwards to the other, so zero bytes inside the data count. Text conversion ends
 * in the platform calls, and the wchar_t forms pass through UTF-16 on the way so that both kinds
 * of string meet the same rules. The only mutable state shared between calls is a pair of atomic
 * flags that start strict and drop to zero when the system refuses them.
 */
#include "veltan/string.h"

#include <array>
#include <atomic>
#include <climits>
#include <cstring>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "platform/errors.h"
#include "platform/unicode.h"
#include "veltan/exception.h"

namespace Veltan {

namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kHexDigits[] = "0123456789abcdef";

// Value of each byte as a base64 character, -1 outside the alphabet. A table, because range
// tests mispredict on encoded binary data.
constexpr std::array<signed char, 256> kBase64Values = [] {
    // Evaluated at compile time, so lookups need neither a start-up step nor a lock.
    std::array<signed char, 256> table{};
    table.fill(-1);
    for (int i = 0; i < 64; ++i) {
        // The inverse of the alphabet: 'A' maps to 0 and '/' to 63, so -1 cannot collide with a
        // real value.
        table[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<signed char>(i);
    }
    return table;
}();

// `name` becomes the text of the exception, which tells the caller which digest failed. The buffer
// fits the largest digest OpenSSL knows, and outLength says how much of it was filled: 16 bytes
// for MD5, 20 for SHA-1.
std::string digest(const EVP_MD* type, const void* data, size_t length, const char* name) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int outLength = 0;
    if (type == nullptr || EVP_Digest(data, length, out, &outLength, type, nullptr) != 1) {
        VELTAN_THROW(std::runtime_error(name));
    }
    return std::string(reinterpret_cast<const char*>(out), outLength);
}

// Cleared once, for the rest of the process, when the system refuses it (older systems without
// the flag); a racing second clear writes the same value.
std::atomic<platform::DWORD> g_wideToUtf8Flags{platform::WC_ERR_INVALID_CHARS};
// Kept apart from the flag above, so a refusal in one direction leaves the other one strict.
std::atomic<platform::DWORD> g_utf8ToWideFlags{platform::MB_ERR_INVALID_CHARS};

// The platform calls count in int; a longer text would be cut short by a cast.
int checkedLength(size_t length, const char* api) {
    // INT_MAX itself still passes. The error names the platform call, so callers see the same kind
    // of exception as when that call fails itself.
    if (length > static_cast<size_t>(INT_MAX)) {
        VELTAN_THROW_EXCEPTION_FROM_ERROR_API(platform::ERROR_INVALID_PARAMETER, api);
    }
    return static_cast<int>(length);
}

}  // namespace

// Plain ASCII ranges, so the locale plays no part: 'b' and 'B' both give 11. Callers detect a bad
// digit by the negative sign.
int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::string base64encode(const void* data, size_t length) {
    const auto* in = static_cast<const unsigned char*>(data);
    std::string out;
    // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8. The
    // division has to come first, because its rounding does the counting.
    out.reserve((length + 2) / 3 * 4);
    size_t i = 0;
    // Written as a sum because `length - 3` would wrap around for inputs shorter than three bytes.
    for (; i + 3 <= length; i += 3) {
        // Three bytes make 24 bits, read from the top as four six-bit indexes. "foo" is 0x666F6F,
        // which gives 25, 38, 61, 47 and so "Zm9v".
        std::uint32_t group = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
        out += kBase64Alphabet[(group >> 18) & 0x3F];
        out += kBase64Alphabet[(group >> 12) & 0x3F];
        out += kBase64Alphabet[(group >> 6) & 0x3F];
        out += kBase64Alphabet[group & 0x3F];
    }
    if (length - i == 2) {
        // The missing third byte counts as zero bits: "fo" is 0x666F00, giving 25, 38, 60 and
        // "Zm8=".
        std::uint32_t group = (in[i] << 16) | (in[i + 1] << 8);
        out += kBase64Alphabet[(group >> 18) & 0x3F];
        out += kBase64Alphabet[(group >> 12) & 0x3F];
        out += kBase64Alphabet[(group >> 6) & 0x3F];
        out += '=';
    } else if (length - i == 1) {
        // "f" is 0x660000, giving 25 and 32, so "Zg==".
        std::uint32_t group = in[i] << 16;
        out += kBase64Alphabet[(group >> 18) & 0x3F];
        out += kBase64Alphabet[(group >> 12) & 0x3F];
        out += "==";
    }
    return out;
}

std::string base64encode(const std::string& data) {
    return base64encode(data.data(), data.size());
}

std::string base64decode(const std::string& text) {
    // Empty input and invalid input give the same result, so a caller that must tell them apart
    // has to test the input for emptiness itself.
    if (text.empty() || text.size() % 4 != 0) {
        return std::string();
    }
    std::string out;
    // An upper bound; padding makes the result one or two bytes shorter.
    out.reserve(text.size() / 4 * 3);
    for (size_t g = 0; g < text.size(); g += 4) {
        std::uint32_t group = 0;
        int padding = 0;
        for (size_t k = 0; k < 4; ++k) {
            // char may be signed, and the cast keeps the table index within 0 to 255.
            auto c = static_cast<unsigned char>(text[g + k]);
            // Stays 0 for '=', so padding shifts in zero bits and the real bits keep their places
            // in the group.
            int value = 0;
            // The else-if also assigns `value`. Once a '=' has been seen, even a character of the
            // alphabet is refused, as in "Zg=a".
            if (c == '=') {
                ++padding;
            } else if (padding != 0 || (value = kBase64Values[c]) < 0) {
                return std::string();
            }
            group = (group << 6) | static_cast<std::uint32_t>(value);
        }
        // With three '=' a group would carry six bits, less than one byte. Padding before the last
        // group is refused too, so two encoded texts joined together, such as "Zg==Zm9v", give an
        // empty string.
        if (padding > 2 || (padding != 0 && g + 4 != text.size())) {
            return std::string();
        }
        // "Zg==" collects 25, 32, 0, 0 into 0x660000: the top byte is 'f', and two padding
        // characters suppress the other two bytes.
        out += static_cast<char>(group >> 16);
        if (padding < 2)
            out += static_cast<char>((group >> 8) & 0xFF);
        if (padding < 1)
            out += static_cast<char>(group & 0xFF);
    }
    return out;
}

std::string md5(const void* data, size_t length) {
    return digest(EVP_md5(), data, length, "md5");
}
std::string md5(const std::string& data) {
    return md5(data.data(), data.size());
}
std::string sha1(const void* data, size_t length) {
    return digest(EVP_sha1(), data, length, "sha1");
}
std::string sha1(const std::string& data) {
    return sha1(data.data(), data.size());
}
std::string md5Hex(const std::string& data) {
    return hexstringFromData(md5(data));
}
std::string sha1Hex(const std::string& data) {
    return hexstringFromData(sha1(data));
}

std::string hmacSha1(const std::string& key, const std::string& message) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int outLength = 0;
    // HMAC() with an empty key needs a non-null pointer.
    static const unsigned char kEmpty = 0;
    const void* keyData = key.empty() ? &kEmpty : static_cast<const void*>(key.data());
    // HMAC takes the key length as int, so the size test stands first and the cast cannot cut the
    // key short. The message length is passed as size_t and needs no such test.
    if (key.size() > static_cast<size_t>(INT_MAX) ||
        HMAC(EVP_sha1(), keyData, static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(message.data()), message.size(), out,
             &outLength) == nullptr) {
        VELTAN_THROW(std::runtime_error("hmacSha1"));
    }
    return std::string(reinterpret_cast<const char*>(out), outLength);
}

std::string hexstringFromData(const void* data, size_t length) {
    const auto* in = static_cast<const unsigned char*>(data);
    std::string out(length * 2, '\0');
    for (size_t i = 0; i < length; ++i) {
        // For the byte 0xAF the shift gives 10, written 'a', and the mask gives 15, written 'f'.
        out[2 * i] = kHexDigits[in[i] >> 4];
        out[2 * i + 1] = kHexDigits[in[i] & 0x0F];
    }
    return out;
}

std::string hexstringFromData(const std::string& data) {
    return hexstringFromData(data.data(), data.size());
}

void dataFromHexstring(const char* hex, size_t length, void* output) {
    // An even length also keeps hex[i + 1] below inside the input.
    if (length % 2 != 0) {
        VELTAN_THROW(std::invalid_argument("length"));
    }
    auto* out = static_cast<unsigned char*>(output);
    for (size_t i = 0; i < length; i += 2) {
        int high = hexDigitValue(hex[i]);
        int low = hexDigitValue(hex[i + 1]);
        // Both digits are tested before the write, so a bad pair leaves its output byte as it was.
        if (high < 0 || low < 0) {
            VELTAN_THROW(std::invalid_argument("hexstring"));
        }
        out[i / 2] = static_cast<unsigned char>((high << 4) | low);
    }
}

std::string dataFromHexstring(const char* hex, size_t length) {
    if (length % 2 != 0) {
        VELTAN_THROW(std::invalid_argument("length"));
    }
    std::string out(length / 2, '\0');
    // If this throws, the partly filled string is discarded, whereas a caller's own buffer keeps
    // the bytes written so far.
    dataFromHexstring(hex, length, out.data());
    return out;
}

std::string dataFromHexstring(const std::string& hex) {
    return dataFromHexstring(hex.data(), hex.size());
}

namespace {

// Shared by both forms of split, which differ in the delimiter test alone. A limit of 0 or 1 makes
// no cut and gives the whole text as one piece.
template <typename IsDelimiter>
std::vector<std::string> splitAt(const std::string& text, size_t limit, IsDelimiter isDelimiter) {
    std::vector<std::string> pieces;
    if (text.empty()) {
        return pieces;
    }
    size_t start = 0;
    // One place is kept for the rest of the text: "a:b:c" with limit 2 stops after "a", because 1
    // + 1 < 2 fails, and leaves "b:c". Adding to the count, not subtracting from the limit, avoids
    // a wrap at limit 0.
    for (size_t i = 0; i < text.size() && pieces.size() + 1 < limit; ++i) {
        if (isDelimiter(text[i])) {
            pieces.emplace_back(text, start, i - start);
            start = i + 1;
        }
    }
    // When the text ends in a delimiter, start equals text.size(), which is still a valid position
    // and gives the empty last piece.
    pieces.emplace_back(text, start);
    return pieces;
}

}  // namespace

std::vector<std::string> split(const std::string& text, char delimiter, size_t limit) {
    return splitAt(text, limit, [delimiter](char c) { return c == delimiter; });
}

std::vector<std::string> split(const std::string& text, const char* delimiters, size_t limit) {
    // strchr would also match the set's terminating zero.
    return splitAt(text, limit,
                   [delimiters](char c) { return c != '\0' && std::strchr(delimiters, c); });
}

std::string toUtf8(const char16_t* text, size_t length) {
    if (length == kNoLimit) {
        length = std::char_traits<char16_t>::length(text);
    }
    // A size of zero means failure further down, so empty text is answered before the platform is
    // called.
    if (length == 0) {
        return std::string();
    }
    int units = checkedLength(length, "WideCharToMultiByte");
    // A local copy, so that measuring and converting use the same flag even if another thread
    // clears the shared one in between.
    platform::DWORD flags = g_wideToUtf8Flags.load(std::memory_order_relaxed);
    // With no output buffer the call returns the number of bytes needed.
    int size = platform::WideCharToMultiByte(platform::CP_UTF8, flags, text, units, nullptr, 0,
                                             nullptr, nullptr);
    // The last error is read straight after the failing call, before another call can replace it.
    // Errors other than a refused flag leave the flag set and are thrown below.
    if (size == 0 && flags != 0 && platform::GetLastError() == platform::ERROR_INVALID_FLAGS) {
        flags = 0;
        g_wideToUtf8Flags.store(0, std::memory_order_relaxed);
        size = platform::WideCharToMultiByte(platform::CP_UTF8, flags, text, units, nullptr, 0,
                                             nullptr, nullptr);
    }
    if (size == 0) {
        VELTAN_THROW_EXCEPTION_FROM_LAST_ERROR_API("WideCharToMultiByte");
    }
    std::string result(static_cast<size_t>(size), '\0');
    size = platform::WideCharToMultiByte(platform::CP_UTF8, flags, text, units, result.data(), size,
                                         nullptr, nullptr);
    if (size == 0) {
        VELTAN_THROW_EXCEPTION_FROM_LAST_ERROR_API("WideCharToMultiByte");
    }
    result.resize(static_cast<size_t>(size));
    return result;
}

std::string toUtf8(const std::u16string& text) {
    return toUtf8(text.data(), text.size());
}

std::u16string toUtf16(const char* text, size_t length) {
    if (length == kNoLimit) {
        length = std::strlen(text);
    }
    if (length == 0) {
        return std::u16string();
    }
    int bytes = checkedLength(length, "MultiByteToWideChar");
    platform::DWORD flags = g_utf8ToWideFlags.load(std::memory_order_relaxed);
    // Measures first and converts second, as toUtf8 does, but takes bytes in and counts UTF-16
    // units out.
    int size = platform::MultiByteToWideChar(platform::CP_UTF8, flags, text, bytes, nullptr, 0);
    if (size == 0 && flags != 0 && platform::GetLastError() == platform::ERROR_INVALID_FLAGS) {
        flags = 0;
        g_utf8ToWideFlags.store(0, std::memory_order_relaxed);
        size = platform::MultiByteToWideChar(platform::CP_UTF8, flags, text, bytes, nullptr, 0);
    }
    if (size == 0) {
        VELTAN_THROW_EXCEPTION_FROM_LAST_ERROR_API("MultiByteToWideChar");
    }
    std::u16string result(static_cast<size_t>(size), u'\0');
    size =
        platform::MultiByteToWideChar(platform::CP_UTF8, flags, text, bytes, result.data(), size);
    if (size == 0) {
        VELTAN_THROW_EXCEPTION_FROM_LAST_ERROR_API("MultiByteToWideChar");
    }
    result.resize(static_cast<size_t>(size));
    return result;
}

std::u16string toUtf16(const std::string& text) {
    return toUtf16(text.data(), text.size());
}

std::string toUtf8(const std::wstring& text) {
    // UTF-16 cannot carry a surrogate or out-of-range value faithfully, so such values are
    // judged here with the same rule and error as the UTF-16 conversion.
    std::u16string units;
    units.reserve(text.size());
    for (wchar_t w : text) {
        auto cp = static_cast<std::uint32_t>(w);
        if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
            if (g_wideToUtf8Flags.load(std::memory_order_relaxed) != 0) {
                VELTAN_THROW_EXCEPTION_FROM_ERROR_API(platform::ERROR_NO_UNICODE_TRANSLATION,
                                                      "WideCharToMultiByte");
            }
            cp = 0xFFFD;
        }
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600; its top ten bits, 0x3D, give 0xD83D and its low ten bits,
            // 0x200, give 0xDE00.
            cp -= 0x10000;
            units += static_cast<char16_t>(0xD800 | (cp >> 10));
            units += static_cast<char16_t>(0xDC00 | (cp & 0x3FF));
        } else {
            units += static_cast<char16_t>(cp);
        }
    }
    return toUtf8(units);
}

std::wstring toWide(const std::string& text) {
    std::u16string units = toUtf16(text);
    std::wstring result;
    result.reserve(units.size());
    for (size_t i = 0; i < units.size(); ++i) {
        char32_t cp = units[i];
        // The conversion leaves only well-formed pairs (invalid input throws or is replaced).
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units.size()) {
            // Consumes the low unit as well: 0xD83D, 0xDE00 gives 0x10000 + 0xF400 + 0x200 =
            // 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (units[++i] - 0xDC00);
        }
        result += static_cast<wchar_t>(cp);
    }
    return result;
}

std::string codepointToUtf8(std::uint32_t cp) {
    // Surrogates and values beyond U+10FFFF have no UTF-8 form; their bytes would be rejected
    // by every strict decoder, toUtf16 included.
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
        cp = 0xFFFD;
    }
    std::string out;
    // Each limit is the most that form can hold (7, 11 and 16 bits), so a value gets its shortest
    // encoding, the one strict decoders accept.
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        // U+20AC splits into 0x2, 0x02 and 0x2C, giving E2 82 AC.
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

std::string codepointToUtf8(std::uint16_t high, std::uint16_t low) {
    // Unchecked: callers pass a pair they have recognised. Unsigned, so that wrong units wrap
    // instead of overflowing; a result with no UTF-8 form still gives U+FFFD.
    std::uint32_t cp =
        (((std::uint32_t{high} - 0xD800u) << 10) | (std::uint32_t{low} - 0xDC00u)) + 0x10000u;
    // For 0xD83D, 0xDE00 the offsets are 0x3D and 0x200: 0xF400 | 0x200 is 0xF600, and adding
    // 0x10000 gives U+1F600.
    return codepointToUtf8(cp);
}

bool caseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
    auto fold = [](unsigned char c) -> unsigned char {
        return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
    };
    const auto* p = reinterpret_cast<const unsigned char*>(a.c_str());
    const auto* q = reinterpret_cast<const unsigned char*>(b.c_str());
    // The loop needs no length test, since c_str() ends in a zero byte. That zero sorts below the
    // other byte values, so "ab" comes before "abc".
    for (;; ++p, ++q) {
        unsigned char x = fold(*p);
        unsigned char y = fold(*q);
        if (x != y) {
            return x < y;
        }
        // Both strings ended together, so they are equal; maps and sets need false here in both
        // directions.
        if (x == 0) {
            return false;
        }
    }
}

}  // namespace Veltan
