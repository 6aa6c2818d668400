// Basic Windows-style types of the platform layer. The layer stands in for the Windows
// interfaces that the system calls; every name it offers lives in the namespace `platform`, so
// each call through the seam is visible at its call site.
#pragma once

#include <cstdint>

namespace platform {

using DWORD = std::uint32_t;
using ULONG = std::uint32_t;
using LONG = std::int32_t;
using BOOL = int;
using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using SHORT = std::int16_t;
using ULONG_PTR = std::uintptr_t;
using ULONGLONG = std::uint64_t;
using LONGLONG = std::int64_t;
using HANDLE = void*;
using NTSTATUS = std::int32_t;

// A signed 64-bit value that the calls taking one fill in whole (QuadPart) or by halves.
union LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
};

// The toolkit (wxWidgets) defines TRUE and FALSE as macros for the same values; where its
// headers come first, the macros stand in for these constants.
#ifndef TRUE
inline constexpr BOOL TRUE = 1;
#endif
#ifndef FALSE
inline constexpr BOOL FALSE = 0;
#endif
// The right to delete an object, one of the standard rights every kind of object shares (files
// and registry keys alike): defined once here for all of them.
inline constexpr DWORD DELETE = 0x00010000;

inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~std::uintptr_t{0});
inline constexpr DWORD INFINITE = 0xFFFFFFFF;

}  // namespace platform
