// Stack capture and the symbol handler: return addresses of the calling thread's stack, and
// the symbol and source line of a code address, for diagnostic text.
//
// RtlCaptureStackBackTrace walks the frame chain of the calling thread (glibc's backtrace) and
// may be called from any thread at any time; it resolves nothing. The Sym* functions form one
// process-wide symbol handler: SymInitialize before use, SymCleanup at the end. As on Windows,
// callers serialise their calls of the symbol handler (the handler also guards its own state,
// so a missing lock cannot corrupt it). Symbols come from the dynamic symbol table (dladdr;
// executables are linked with exported symbols) and, for local symbols and source lines, from
// the modules' DWARF data (libdw), loaded on first lookup.
#pragma once

#include <cstdint>

#include "platform/types.h"

namespace platform {

using DWORD64 = std::uint64_t;

// The current process as the symbol handler names it (a pseudo handle, never closed).
inline HANDLE GetCurrentProcess() {
    return reinterpret_cast<HANDLE>(~std::uintptr_t{0});
}

// Captures up to `framesToCapture` return addresses (the unwinder's view of the stack) of the
// caller's stack, innermost first, after skipping `framesToSkip` frames (frame 0 is the caller of
// this function). Stores a sum of the addresses in *hash when given. Returns the number of
// addresses stored.
WORD RtlCaptureStackBackTrace(DWORD framesToSkip, DWORD framesToCapture, void** frames,
                              DWORD* hash);

inline constexpr DWORD SYMOPT_DEFERRED_LOADS = 0x00000004;
inline constexpr DWORD SYMOPT_LOAD_LINES = 0x00000010;
inline constexpr DWORD SYMOPT_FAIL_CRITICAL_ERRORS = 0x00000200;
inline constexpr DWORD SYMOPT_NO_PROMPTS = 0x00080000;

// A symbol: the caller sets SizeOfStruct to sizeof(SYMBOL_INFO) and MaxNameLen to the room it
// allocated for Name beyond the record (the record is allocated with that room appended).
struct SYMBOL_INFO {
    ULONG SizeOfStruct;
    ULONG NameLen;     // characters of Name, without the terminating NUL
    ULONG MaxNameLen;  // room for Name, including the terminating NUL
    ULONG Flags;
    DWORD64 Address;  // start of the symbol
    DWORD64 ModBase;  // load address of its module
    char Name[1];     // demangled name, NUL-terminated, cut to MaxNameLen - 1 characters
};

// A source line: the caller sets SizeOfStruct to sizeof(IMAGEHLP_LINE64). FileName stays
// valid until SymCleanup.
struct IMAGEHLP_LINE64 {
    DWORD SizeOfStruct;
    DWORD LineNumber;
    const char* FileName;
    DWORD64 Address;  // first address of the line
};

// Sets the handler's options; returns them.
DWORD SymSetOptions(DWORD options);

// Starts the symbol handler for the current process (the only one supported: any other handle
// fails with ERROR_INVALID_HANDLE). The search path is not used; modules are found through
// the process's own mappings. A second call while started succeeds and changes nothing.
BOOL SymInitialize(HANDLE process, const char* searchPath, BOOL invadeProcess);

// Ends the symbol handler and releases what it loaded. FALSE with ERROR_INVALID_HANDLE when it
// was not started.
BOOL SymCleanup(HANDLE process);

// The symbol containing `address`, and the distance from its start in *displacement (when
// given). FALSE with ERROR_INVALID_HANDLE (handler not started), ERROR_INVALID_PARAMETER (bad
// record), ERROR_MOD_NOT_FOUND (no module at the address) or ERROR_INVALID_ADDRESS (no symbol).
BOOL SymFromAddr(HANDLE process, DWORD64 address, DWORD64* displacement, SYMBOL_INFO* symbol);

// The source line containing `address`, and the distance from the line's first address in
// *displacement. Failures as SymFromAddr; no line information gives ERROR_INVALID_ADDRESS.
BOOL SymGetLineFromAddr64(HANDLE process, DWORD64 address, DWORD* displacement,
                          IMAGEHLP_LINE64* line);

}  // namespace platform
