// String and encoding helpers over byte strings (std::string): base64, hexadecimal text, MD5,
// SHA-1 and HMAC-SHA1 digests, line and header splitting, UTF-8/UTF-16 conversion, UTF-8
// encoding of a code point, and an ASCII case-insensitive ordering.
//
// All functions are free, reentrant and callable from any thread or fiber; results are returned
// by value and the caller owns them. What they throw:
//   - dataFromHexstring: std::invalid_argument "length" or "hexstring" (VELTAN_THROW, so with
//     throw location and backtrace);
//   - toUtf8, toUtf16, toWide: the exception that the Windows error maps to
//     (throwExceptionFromLastError), with errinfo_api_function "WideCharToMultiByte" or
//     "MultiByteToWideChar"; invalid input gives InvalidUnicodeException;
//   - md5, sha1, hmacSha1: std::runtime_error only when OpenSSL itself fails (no memory, no
//     provider for the digest);
//   - everything: std::bad_alloc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Veltan {

// Standard alphabet with "=" padding, no line breaks.
std::string base64encode(const void* data, size_t length);
std::string base64encode(const std::string& data);
// Strict: any character outside the alphabet (line breaks included), a length that is not a
// multiple of four or misplaced padding gives an empty string, as does empty input.
std::string base64decode(const std::string& text);

// Raw digests: 16 and 20 bytes.
std::string md5(const void* data, size_t length);
std::string md5(const std::string& data);
std::string sha1(const void* data, size_t length);
std::string sha1(const std::string& data);
// Lower-case hexadecimal text of the digest.
std::string md5Hex(const std::string& data);
std::string sha1Hex(const std::string& data);
// The 20 raw bytes of HMAC-SHA1 (RFC 2104). Note the order: key first.
std::string hmacSha1(const std::string& key, const std::string& message);

// The value of one hexadecimal digit of either case, or -1 for any other character.
int hexDigitValue(char c);
// Two lower-case characters per byte, high nibble first.
std::string hexstringFromData(const void* data, size_t length);
std::string hexstringFromData(const std::string& data);
// Accepts either case. Writes length / 2 bytes to `output`; bytes decoded before an invalid
// character stay written. Throws std::invalid_argument "length" for an odd length (before
// anything is written) and "hexstring" for a character that is not a hex digit.
void dataFromHexstring(const char* hex, size_t length, void* output);
std::string dataFromHexstring(const char* hex, size_t length);
std::string dataFromHexstring(const std::string& hex);

inline constexpr size_t kNoLimit = ~size_t{0};

// Cuts `text` at every delimiter into at most `limit` pieces; the last piece holds the rest of
// the text, delimiters included. Empty pieces are kept; empty text gives no piece at all.
std::vector<std::string> split(const std::string& text, char delimiter, size_t limit = kNoLimit);
// The same, cutting at any character of the zero-terminated set `delimiters`.
std::vector<std::string> split(const std::string& text, const char* delimiters,
                               size_t limit = kNoLimit);

// UTF-16 to UTF-8. A length with all bits set means up to the terminating zero. Invalid input
// (an unpaired surrogate) throws InvalidUnicodeException, unless the system has refused the
// rejecting flag once, after which it is replaced with U+FFFD for the rest of the process.
std::string toUtf8(const char16_t* text, size_t length = kNoLimit);
std::string toUtf8(const std::u16string& text);
// UTF-8 to UTF-16, the mirror image (its own process-wide flag). Invalid UTF-8 throws
// InvalidUnicodeException.
std::u16string toUtf16(const char* text, size_t length = kNoLimit);
std::u16string toUtf16(const std::string& text);

// Toolkit strings: wchar_t holds UTF-32 on Linux. Validated the same way: a surrogate value or
// one above U+10FFFF is invalid input of WideCharToMultiByte.
std::string toUtf8(const std::wstring& text);
std::wstring toWide(const std::string& text);

// UTF-8 of a code point, 1 to 4 bytes. A surrogate value or one above U+10FFFF, which has no
// UTF-8 form, gives U+FFFD.
std::string codepointToUtf8(std::uint32_t codepoint);
// The code point of a UTF-16 surrogate pair; the units are not checked to be surrogates.
std::string codepointToUtf8(std::uint16_t high, std::uint16_t low);

// Ordering of names that compare without case, for maps and sets: ASCII letters folded to
// lower case, bytes compared unsigned, comparison ends at the first zero byte of either string.
// Locale independent.
struct caseInsensitiveLess {
    bool operator()(const std::string& a, const std::string& b) const;
};
using caseinsensitiveless = caseInsensitiveLess;

}  // namespace Veltan
