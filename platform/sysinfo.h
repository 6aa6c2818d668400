// System information with the Windows names: GetSystemInfo and GetNativeSystemInfo. The
// structure holds only the fields that the system's code reads.
//
// Thread safety: any thread. Nothing throws; nothing fails.
#pragma once

#include "platform/types.h"

namespace platform {

inline constexpr WORD PROCESSOR_ARCHITECTURE_INTEL = 0;
inline constexpr WORD PROCESSOR_ARCHITECTURE_IA64 = 6;
inline constexpr WORD PROCESSOR_ARCHITECTURE_AMD64 = 9;
inline constexpr WORD PROCESSOR_ARCHITECTURE_ARM64 = 12;
inline constexpr WORD PROCESSOR_ARCHITECTURE_UNKNOWN = 0xFFFF;

struct SYSTEM_INFO {
    WORD wProcessorArchitecture;  // of the machine (uname), one of the values above
    DWORD dwPageSize;             // bytes in a virtual memory page
};

// Both report the machine's architecture: a process here runs natively.
void GetSystemInfo(SYSTEM_INFO* info);
void GetNativeSystemInfo(SYSTEM_INFO* info);
// The architecture value of a uname machine name ("x86_64", "i686", "aarch64", ...).
WORD processorArchitectureOf(const char* machine);

}  // namespace platform
