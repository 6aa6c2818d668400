// Event objects: CreateEventW, SetEvent, ResetEvent.
//
// An `Event` is a HandleObject with a flag under its own mutex, which is the truth of its state,
// and a non-blocking eventfd that poll-based waits (platform/wait.h) sleep on. The eventfd's
// counter is kept at 1 exactly while the event is signalled only while some wait is registered
// (`beginWait` to `endWait`), or for good once `waitFd` was asked for; otherwise a set, a reset
// and a wait that finds the event signalled make no system call. A manual-reset event stays
// signalled until ResetEvent; an auto-reset event is consumed by the one wait that takes it
// (`tryAcquire`), however many threads race for it.
//
// Ownership: the handle table owns the object; CloseHandle destroys it and closes the eventfd.
// Thread safety: every function may be called from any thread. Nothing throws; failures are
// reported through the return value and the thread's last error, as on Windows.
#pragma once

#include <memory>
#include <mutex>

#include "platform/handle.h"
#include "platform/types.h"

namespace platform {

class Event final : public HandleObject {
public:
    // Null with errno set when no eventfd can be had.
    static std::unique_ptr<Event> create(bool manualReset, bool initialState);
    ~Event() override;

    bool manualReset() const { return m_manualReset; }
    void set();
    void reset();
    bool isSignalled() const;

    // From this call on the descriptor follows every change of state, for pollers that do not
    // register.
    int waitFd() const override;
    bool isWaitable() const override { return true; }
    int beginWait() override;
    void endWait() override;
    bool tryAcquire() override;

    // For waits on several objects at once: the caller holds `mutex()` while it tests
    // `isSignalledLocked` and consumes with `acquireLocked`.
    std::mutex& mutex() { return m_mutex; }
    bool isSignalledLocked() const { return m_signalled; }
    void acquireLocked();

private:
    Event(int fd, bool manualReset);
    void setLocked();
    void clearLocked();
    void raiseFdLocked() const;

    const int m_fd;
    const bool m_manualReset;
    mutable std::mutex m_mutex;
    bool m_signalled = false;
    // The eventfd's counter is 1. Never true while m_signalled is false, so the descriptor
    // never wakes a poller for nothing.
    mutable bool m_fdRaised = false;
    mutable bool m_fdAlwaysInStep = false;
    unsigned m_waiters = 0;  // registered waits
};

// A new event. Names are not supported: a named event fails with ERROR_NOT_SUPPORTED.
// The security attributes are ignored (any pointer type, usually null).
HANDLE CreateEventW(const void* eventAttributes, BOOL manualReset, BOOL initialState,
                    const wchar_t* name);

// FALSE with ERROR_INVALID_HANDLE when the handle is not an event.
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

}  // namespace platform
