// The running program's file name under its Windows name: GetModuleBaseNameW.
//
// Asks fault injection (platform/faults.h) under its Windows name first. Thread safety: any
// thread. Nothing throws.
#pragma once

#include "platform/debughelp.h"
#include "platform/modules.h"
#include "platform/types.h"

namespace platform {

// The base name of the current process's executable (the last component of /proc/self/exe)
// into `baseName`, cut to `size` - 1 characters and zero-terminated. Only the current process
// (GetCurrentProcess()) and the main module (null) are supported: anything else fails with
// ERROR_INVALID_HANDLE. Returns the characters written, 0 with the last error on failure.
DWORD GetModuleBaseNameW(HANDLE process, HMODULE module, wchar_t* baseName, DWORD size);

}  // namespace platform
