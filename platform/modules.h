// Modules and their exported functions, as the optional entry points look them up. The layer
// has no loadable modules: each "module" is a fixed table of the functions the layer provides
// under a Windows module name (kernel32.dll, ntdll.dll, ws2_32.dll, iphlpapi.dll, dbghelp.dll,
// secur32.dll, winhttp.dll). A module the layer does not stand in for fails to load, so its
// callers take their fallbacks.
//
// Thread safety: every function may be called from any thread. Module handles are never
// released (FreeLibrary is not offered; the Windows callers never release them either).
#pragma once

#include "platform/types.h"

namespace platform {

struct Module;
using HMODULE = Module*;
// A function of a module; the caller casts it to the function's real type (void (*)() is the
// type that the compiler lets stand for any function type).
using FARPROC = void (*)();

// The module of that name (ASCII case ignored; ".dll" is assumed when the name has no
// extension), or null with last error ERROR_MOD_NOT_FOUND.
HMODULE LoadLibraryW(const wchar_t* name);

// The function of that name in the module, or null with last error ERROR_PROC_NOT_FOUND (or
// ERROR_INVALID_HANDLE for a null module).
FARPROC GetProcAddress(HMODULE module, const char* name);

// Test hook: while `absent` is true, GetProcAddress reports the named function as missing in
// every module, so that the caller's fallback runs.
void setEntryPointAbsent(const char* name, bool absent);

}  // namespace platform
