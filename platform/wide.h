// Conversions between the layer's wide strings (wchar_t, UTF-32 on Linux) and UTF-8, the
// byte encoding that stands in for the Windows ANSI code page at the seam. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// False (and `out` unspecified) when `text` holds a surrogate or a value above U+10FFFF.
bool wideToUtf8(const wchar_t* text, std::string& out);
// Appends `text` as UTF-8; false, and `out` as it was, when it holds a surrogate or a value
// above U+10FFFF.
bool appendWideAsUtf8(std::wstring_view text, std::string& out);

// False (and `out` unspecified) for malformed UTF-8 (bad sequences, overlong forms,
// surrogates, values above U+10FFFF).
bool utf8ToWide(const char* text, std::wstring& out);

// File names are bytes, and not every name is UTF-8; the layer's wide names are text. Each byte
// of a name that is not part of a UTF-8 character stands in the wide name as the character
// U+10FD00 + byte (U+10FD80 to U+10FDFF, private use, a range no stored name held before), and
// so does each byte of a character of that range itself. Every byte name has one wide form,
// which gives back the same bytes; a name that is UTF-8 (the common case) is its own text.
inline constexpr std::uint32_t kNameByteEscape = 0x10FD00;

// Whether the name's bytes are their own text (UTF-8 with no character of the escape range).
bool nameIsText(std::string_view bytes);
// Appends the wide form of the name's bytes; never fails.
void appendNameAsWide(std::string_view bytes, std::wstring& out);
std::wstring nameToWide(std::string_view bytes);
// The wide form of the name as UTF-8 text: what stores and peers hold for a name.
std::string nameToText(std::string_view bytes);
// Appends the bytes of the wide name: an escape gives its byte back, the rest is UTF-8. False,
// and `out` as it was, on a surrogate or a value above U+10FFFF.
bool appendWideAsName(std::wstring_view text, std::string& out);
// The same for a whole path (`out` replaced); a null text is refused.
bool wideToName(const wchar_t* text, std::string& out);

}  // namespace platform
