#include "platform/sysinfo.h"

#include <unistd.h>

namespace platform {

void GetSystemInfo(SYSTEM_INFO* info) {
    info->dwPageSize = static_cast<DWORD>(::sysconf(_SC_PAGESIZE));
}

}  // namespace platform
