// Threads of the layer: the C run-time's thread start with a waitable thread handle, thread
// ids, thread names and Sleep.
//
// A thread handle is a HandleObject: its waitFd() polls readable once the thread has ended and
// stays readable; tryAcquire() is true from then on (waits never consume it). "Ended" means
// after the start routine returned and the thread's thread_local and thread-specific
// destructors have run, so whatever the thread releases at its end is released when a wait
// returns. Closing the handle, before or after the thread ends, never affects the thread: it
// runs on detached and frees its own bookkeeping when it ends.
//
// Thread ids are the Linux thread ids (gettid), which are positive 32-bit numbers, so they fit
// a DWORD unchanged; an id may be reused once its thread has ended.
//
// Thread safety: every function may be called from any thread. Nothing throws except
// std::bad_alloc from the handle table.
#pragma once

#include <cstdint>

#include "platform/types.h"

namespace platform {

inline constexpr DWORD STILL_ACTIVE = 259;

using ThreadStartRoutine = unsigned (*)(void* argument);

// Starts a thread running start(argument) and returns its handle (close it with CloseHandle).
// `security` is ignored. A stack size of 0 takes the system's default for threads; another
// size is rounded up to whole pages and to the system minimum. Only flags 0 is supported.
// On failure returns 0 with errno set (EINVAL for bad arguments, EAGAIN when the system is out
// of threads or memory) and the last error set (ERROR_INVALID_PARAMETER,
// ERROR_NOT_ENOUGH_MEMORY). The thread id is stored in *threadId, when given, before return.
std::uintptr_t _beginthreadex(void* security, unsigned stackSize, ThreadStartRoutine start,
                              void* argument, unsigned flags, unsigned* threadId);

// STILL_ACTIVE while the thread runs, then the start routine's result. FALSE with
// ERROR_INVALID_HANDLE for a handle that is not a thread, ERROR_INVALID_PARAMETER for a null
// exitCode.
BOOL GetExitCodeThread(HANDLE thread, DWORD* exitCode);

DWORD GetCurrentThreadId();

// Names a thread of this process, as a debugger and the system's tools show it. Names are
// cut to 15 bytes (the system's limit), at a UTF-8 character boundary. FALSE with
// ERROR_INVALID_PARAMETER for a null name or a thread id that is not a live thread of this
// process.
BOOL setThreadName(DWORD threadId, const char* name);

// Blocks the calling thread for `milliseconds` (INFINITE: for ever). Sleep(0) gives up the
// rest of the thread's time slice.
void Sleep(DWORD milliseconds);

}  // namespace platform
