// Fibers and fiber-local storage of the layer, with the Windows names and the semantics the
// library relies on.
//
// A fiber is an opaque pointer (LPVOID). ConvertThreadToFiber turns the calling thread's own
// stack into a fiber; CreateFiber/CreateFiberEx make a fiber with a stack of its own, which
// runs its start routine when first switched to. SwitchToFiber saves the running fiber and
// resumes the target, on whatever thread calls it; a fiber may be resumed on another thread
// than the one that suspended it. A switch allocates nothing and makes no system call. Each
// fiber has its own C++ exception-handling state (the exceptions its handlers are handling and
// std::uncaught_exceptions), so it may switch away inside a catch handler, even to resume on
// another thread, and `throw;` there still rethrows its own exception.
//
// Stacks: reserved with mmap and committed by the kernel on first touch, with an inaccessible
// guard page below the lowest usable byte, so an overflow faults (SIGSEGV) instead of writing
// into other memory. The reserve is the larger of the commit and reserve sizes, rounded up to
// whole pages, at least kFiberMinimumStackSize; when both sizes are 0 it is
// kFiberDefaultStackSize.
//
// Where this layer departs from Windows (no caller relies on the Windows behaviour):
// - A start routine that returns ends the process with a diagnostic (Windows ends the
//   thread). A thread cannot be ended from a fiber's stack without skipping the thread's own
//   frames, so the layer refuses to pretend it did.
// - DeleteFiber of the running fiber ends the process the same way; DeleteFiber of a thread's
//   converted fiber fails with ERROR_INVALID_PARAMETER (a thread's own fiber is released by
//   ConvertFiberToThread or the thread's end).
// - DeleteFiber frees a suspended fiber's stack without unwinding it: destructors of objects
//   on that stack do not run (as on Windows).
//
// Fiber-local storage: FLS_MAXIMUM_AVAILABLE process-wide indexes; every fiber, and every
// thread that is not a fiber, has its own values (a converted thread keeps its values as its
// fiber's). A slot's callback runs, on the calling thread, for each non-null value when its
// fiber is deleted, when a thread that is not running a created fiber ends, and for every
// fiber's and thread's value when the index is freed; freeing an index clears all its values,
// so a reused index reads 0 everywhere. FlsGetValue leaves the last error unchanged on
// success.
//
// Thread safety: all functions may be called from any thread. A fiber must be switched to by
// one thread at a time, and not deleted while it runs or while another thread may switch to it.
// Errors are reported through SetLastError with Windows codes; nothing throws.
#pragma once

#include <cstddef>

#include "platform/types.h"

namespace platform {

using LPFIBER_START_ROUTINE = void (*)(void* parameter);
using PFLS_CALLBACK_FUNCTION = void (*)(void* value);

inline constexpr DWORD FIBER_FLAG_FLOAT_SWITCH = 0x1;  // accepted; FP state is always switched
inline constexpr DWORD FLS_OUT_OF_INDEXES = 0xFFFFFFFF;
inline constexpr DWORD FLS_MAXIMUM_AVAILABLE = 128;

inline constexpr std::size_t kFiberDefaultStackSize = 1024 * 1024;
inline constexpr std::size_t kFiberMinimumStackSize = 64 * 1024;

// Makes the calling thread a fiber and returns it; `parameter` is kept as its fiber data.
// NULL with ERROR_ALREADY_FIBER when the thread already is one.
void* ConvertThreadToFiber(void* parameter);

// Turns the thread back into a plain thread. FALSE with ERROR_ALREADY_THREAD when it is not a
// fiber, ERROR_INVALID_PARAMETER when a created fiber is running on it.
BOOL ConvertFiberToThread();

BOOL IsThreadAFiber();

// The running fiber, or NULL on a thread that is not a fiber.
void* GetCurrentFiber();

// Suspends the running fiber and resumes `fiber` (created, suspended, or a thread's converted
// fiber that is suspended). Switching to the running fiber does nothing.
void SwitchToFiber(void* fiber);

// NULL on failure: ERROR_INVALID_PARAMETER for a null start routine or unknown flags,
// ERROR_NOT_ENOUGH_MEMORY when the stack cannot be reserved.
void* CreateFiberEx(std::size_t commitSize, std::size_t reserveSize, DWORD flags,
                    LPFIBER_START_ROUTINE start, void* parameter);

// CreateFiberEx(stackSize, 0, 0, start, parameter).
void* CreateFiber(std::size_t stackSize, LPFIBER_START_ROUTINE start, void* parameter);

// Runs the fiber's FLS callbacks and frees its stack.
void DeleteFiber(void* fiber);
// DeleteFiber keeps up to 32 freed stacks for the next CreateFiberEx of the same size (a fiber
// per request would otherwise map and unmap a stack each time); this unmaps those kept now.
void ReleaseCachedFiberStacks();

// FLS_OUT_OF_INDEXES with ERROR_NO_MORE_ITEMS when every index is in use.
DWORD FlsAlloc(PFLS_CALLBACK_FUNCTION callback);
// FALSE with ERROR_INVALID_PARAMETER for an index that is not allocated.
BOOL FlsFree(DWORD index);
// NULL with ERROR_INVALID_PARAMETER for an index that is not allocated; a value never set on
// the running fiber or thread reads NULL.
void* FlsGetValue(DWORD index);
// FALSE with ERROR_INVALID_PARAMETER for an index that is not allocated,
// ERROR_NOT_ENOUGH_MEMORY when the fiber's first value cannot be stored.
BOOL FlsSetValue(DWORD index, void* value);

}  // namespace platform
