// Event objects: CreateEventW, SetEvent, ResetEvent.
//
// An `Event` is a HandleObject over a non-blocking eventfd whose counter is 1 exactly while the
// event is signalled, so poll-based waits (platform/wait.h) see it as readable. A manual-reset
// event stays signalled until ResetEvent; an auto-reset event is consumed by the one wait that
// takes it (`tryAcquire`), however many threads race for it.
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

class Event : public HandleObject {
public:
    // Null with errno set when no eventfd can be had.
    static std::unique_ptr<Event> create(bool manualReset, bool initialState);
    ~Event() override;

    bool manualReset() const { return m_manualReset; }
    void set();
    void reset();
    bool isSignalled() const;

    int waitFd() const override { return m_fd; }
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

    const int m_fd;
    const bool m_manualReset;
    mutable std::mutex m_mutex;
    bool m_signalled = false;
};

// A new event. Names are not supported: a named event fails with ERROR_NOT_SUPPORTED.
// The security attributes are ignored (any pointer type, usually null).
HANDLE CreateEventW(const void* eventAttributes, BOOL manualReset, BOOL initialState,
                    const wchar_t* name);

// FALSE with ERROR_INVALID_HANDLE when the handle is not an event.
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

}  // namespace platform
