// Conversion between UTF-8 and UTF-16 under the Windows names and semantics the library calls:
// WideCharToMultiByte and MultiByteToWideChar for the UTF-8 code page only.
//
// UTF-16 here is real UTF-16 (`char16_t`), not `wchar_t`, which is 32-bit on Linux.
//
// Both calls return the number of units written (or, with an output size of 0, the number
// needed) and 0 on failure, with the reason in GetLastError:
//   ERROR_INVALID_PARAMETER       a code page other than CP_UTF8, a null or zero-length input,
//                                 a negative output size, a null output with a non-zero size,
//                                 a default character with CP_UTF8, a result above INT_MAX;
//   ERROR_INVALID_FLAGS           a flag other than the one that rejects invalid input;
//   ERROR_INSUFFICIENT_BUFFER     the output does not hold the whole result (what fitted may
//                                 have been written);
//   ERROR_NO_UNICODE_TRANSLATION  invalid input while the rejecting flag is given.
// Without the rejecting flag every ill-formed piece of input becomes U+FFFD: an unpaired
// surrogate in UTF-16, and in UTF-8 each maximal ill-formed subpart (an overlong form, an
// encoded surrogate, a value above U+10FFFF, a truncated sequence, a stray byte).
// An input length of -1 means up to and including the terminating zero, which is converted too.
//
// Both consult fault injection (platform/faults.h) under their own names first.
// Reentrant; any thread may call them.
#pragma once

#include "platform/types.h"

namespace platform {

inline constexpr unsigned int CP_UTF8 = 65001;
inline constexpr DWORD WC_ERR_INVALID_CHARS = 0x00000080;
inline constexpr DWORD MB_ERR_INVALID_CHARS = 0x00000008;

int WideCharToMultiByte(unsigned int codePage, DWORD flags, const char16_t* wide, int wideLength,
                        char* multiByte, int multiByteSize, const char* defaultChar,
                        BOOL* usedDefaultChar);

int MultiByteToWideChar(unsigned int codePage, DWORD flags, const char* multiByte,
                        int multiByteLength, char16_t* wide, int wideSize);

}  // namespace platform
