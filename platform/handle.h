// Kernel-object handles of the layer. Every HANDLE that the layer gives out points to a live
// HandleObject (events, threads, completion ports, files, ...); CloseHandle destroys it.
// Handles are checked against the table of live handles, so a stale or foreign value fails
// with ERROR_INVALID_HANDLE instead of touching freed memory.
//
// Thread safety: all functions may be called from any thread. An object must not be closed
// while another thread still uses it (as on Windows).
#pragma once

#include <memory>

#include "platform/types.h"

namespace platform {

class HandleObject {
public:
    virtual ~HandleObject() = default;

    // Waitable objects: a descriptor that polls readable while the object may be signalled,
    // or -1 when the object cannot be waited on.
    virtual int waitFd() const { return -1; }
    virtual bool isWaitable() const { return waitFd() >= 0; }

    // A wait that is about to poll registers first and unregisters when it stops polling. The
    // descriptor returned polls readable while the object may be signalled, at least until
    // endWait; objects that keep waitFd in step at all times need not do more.
    virtual int beginWait() { return waitFd(); }
    virtual void endWait() {}

    // True when a wait is satisfied: asked before any poll, and again whenever poll saw the
    // descriptor readable. An auto-reset object consumes its signal here, so only one waiter
    // can take it.
    virtual bool tryAcquire() { return false; }
};

// Enters the object in the table and returns its handle.
HANDLE registerHandle(std::unique_ptr<HandleObject> object);

// The live object behind a handle, or null (last error ERROR_INVALID_HANDLE).
HandleObject* lookupHandle(HANDLE handle);

template <class T>
T* lookupHandleAs(HANDLE handle) {
    T* object = dynamic_cast<T*>(lookupHandle(handle));
    return object;
}

// Removes the handle from the table and destroys its object. FALSE with ERROR_INVALID_HANDLE
// for a handle that is not live.
BOOL CloseHandle(HANDLE handle);

// Closes an owned handle when it goes: std::unique_ptr<void, HandleCloser>.
struct HandleCloser {
    void operator()(HANDLE handle) const { CloseHandle(handle); }
};

}  // namespace platform
