// System information with the Windows name: GetSystemInfo. The structure holds only the fields
// that the system's code reads.
//
// Thread safety: any thread. Nothing throws; nothing fails.
#pragma once

#include "platform/types.h"

namespace platform {

struct SYSTEM_INFO {
    DWORD dwPageSize;  // bytes in a virtual memory page
};

void GetSystemInfo(SYSTEM_INFO* info);

}  // namespace platform
