// Waits on kernel objects: WaitForSingleObject and WaitForMultipleObjects.
//
// A wait works on any waitable HandleObject (events, threads, ...): it first asks the objects,
// lowest index first, to `tryAcquire`, which settles most waits without a system call; only
// then does it register with the objects and poll their descriptors, asking the signalled
// ones again. An object whose signal another waiter took in between is simply waited for
// again. So an auto-reset event satisfies exactly one wait, and a manual-reset event every
// wait until it is reset.
//
// A wait for all objects is atomic for events (their locks are held while all are tested and
// consumed); other objects (threads) are only tested, which is all they need.
//
// Thread safety: any thread; the handles must stay open during the wait. Nothing throws.
#pragma once

#include "platform/types.h"

namespace platform {

inline constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;
inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
// WAIT_TIMEOUT (258) is in platform/errors.h: it is also a last-error value.

// WAIT_OBJECT_0, WAIT_TIMEOUT, or WAIT_FAILED with the last error set (ERROR_INVALID_HANDLE for
// a handle that is not live or cannot be waited on).
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);

// count 1 to MAXIMUM_WAIT_OBJECTS, else WAIT_FAILED with ERROR_INVALID_PARAMETER (also for
// duplicate handles when waitAll is TRUE). Any: WAIT_OBJECT_0 + the lowest signalled index.
// All: WAIT_OBJECT_0 once every object is signalled at the same moment.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);

}  // namespace platform
