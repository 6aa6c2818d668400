// Thread-local storage slots of the layer, with the Windows names: process-wide indexes, one
// pointer value per index on every thread.
//
// TLS_MINIMUM_AVAILABLE indexes exist. A value never set on a thread reads NULL, and so does
// every value of an index that was freed and allocated again (each allocation starts a new
// generation of the index, so no thread sees the previous owner's value).
//
// TlsGetValue leaves the last error unchanged when it succeeds (Windows clears it), so reading
// a slot between a failing call and the look at its error code is safe.
//
// The values live in plain thread_local storage without a destructor: they stay readable while
// the thread's thread_local and thread-specific destructors run. Nothing is released at a
// thread's end (values are plain pointers; no callbacks).
//
// Thread safety: every function may be called from any thread. Nothing throws.
#pragma once

#include "platform/types.h"

namespace platform {

inline constexpr DWORD TLS_MINIMUM_AVAILABLE = 64;
inline constexpr DWORD TLS_OUT_OF_INDEXES = 0xFFFFFFFF;

// TLS_OUT_OF_INDEXES with ERROR_NO_MORE_ITEMS when every index is in use.
DWORD TlsAlloc();
// FALSE with ERROR_INVALID_PARAMETER for an index that is not allocated.
BOOL TlsFree(DWORD index);
// NULL with ERROR_INVALID_PARAMETER for an index that is not allocated.
void* TlsGetValue(DWORD index);
// FALSE with ERROR_INVALID_PARAMETER for an index that is not allocated.
BOOL TlsSetValue(DWORD index, void* value);

}  // namespace platform
