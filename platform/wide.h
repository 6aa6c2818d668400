// Conversions between the layer's wide strings (wchar_t, UTF-32 on Linux) and UTF-8, the
// byte encoding that stands in for the Windows ANSI code page at the seam. Pure functions.
#pragma once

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

}  // namespace platform
