/*
 * Fills SYSTEM_INFO from sysconf and uname, mapping the machine name to a Windows architecture
 * value.
 */
#include "platform/sysinfo.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstring>

namespace platform {

WORD processorArchitectureOf(const char* machine) {
    if (std::strcmp(machine, "x86_64") == 0)
        return PROCESSOR_ARCHITECTURE_AMD64;
    if (std::strcmp(machine, "aarch64") == 0 || std::strcmp(machine, "arm64") == 0)
        return PROCESSOR_ARCHITECTURE_ARM64;
    if (std::strcmp(machine, "ia64") == 0)
        return PROCESSOR_ARCHITECTURE_IA64;
    // The second character may be anything, so i386 and i686 both match: for "i686", machine + 2
    // is "86".
    if (std::strlen(machine) == 4 && machine[0] == 'i' && std::strcmp(machine + 2, "86") == 0)
        return PROCESSOR_ARCHITECTURE_INTEL;
    return PROCESSOR_ARCHITECTURE_UNKNOWN;
}

void GetSystemInfo(SYSTEM_INFO* info) {
    info->dwPageSize = static_cast<DWORD>(::sysconf(_SC_PAGESIZE));
    struct utsname names {};
    // If uname fails, the architecture is reported as unknown rather than left unset.
    info->wProcessorArchitecture = ::uname(&names) == 0 ? processorArchitectureOf(names.machine)
                                                        : PROCESSOR_ARCHITECTURE_UNKNOWN;
}

void GetNativeSystemInfo(SYSTEM_INFO* info) {
    GetSystemInfo(info);
}

}  // namespace platform
