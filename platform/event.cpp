/*
 * Implements events as a flag under a mutex, mirrored into an eventfd only when a poller may need
 * it. The exported functions first consult fault injection, then resolve the handle to an Event
 * and change its state. A waiter calls beginWait, polls the descriptor, takes the event with
 * tryAcquire and finishes with endWait.
 */
#include "platform/event.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <typeinfo>

#include "platform/errors.h"
#include "platform/faults.h"

namespace platform {

std::unique_ptr<Event> Event::create(bool manualReset, bool initialState) {
    int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    std::unique_ptr<Event> event(new Event(fd, manualReset));
    // Nobody is registered yet, so this sets only the flag; the first wait raises the descriptor.
    if (initialState) {
        event->set();
    }
    return event;
}

Event::Event(int fd, bool manualReset) : m_fd(fd), m_manualReset(manualReset) {}

Event::~Event() {
    ::close(m_fd);
}

void Event::set() {
    std::lock_guard lock(m_mutex);
    setLocked();
}

void Event::reset() {
    std::lock_guard lock(m_mutex);
    clearLocked();
}

bool Event::isSignalled() const {
    std::lock_guard lock(m_mutex);
    return m_signalled;
}

int Event::waitFd() const {
    std::lock_guard lock(m_mutex);
    // Never switched off again, because such a poller doesn't say when it stops.
    m_fdAlwaysInStep = true;
    if (m_signalled) {
        raiseFdLocked();
    }
    return m_fd;
}

int Event::beginWait() {
    std::lock_guard lock(m_mutex);
    ++m_waiters;
    // An earlier set may have skipped the descriptor for want of waiters. Without catching up
    // here, the poll would sleep although the event is signalled.
    if (m_signalled) {
        raiseFdLocked();
    }
    return m_fd;
}

// Pairs with one beginWait. A raised counter stays raised until the event is cleared.
void Event::endWait() {
    std::lock_guard lock(m_mutex);
    --m_waiters;
}

// Test and consumption share one lock, so of two threads racing for an auto-reset event one gets
// true and the other false.
bool Event::tryAcquire() {
    std::lock_guard lock(m_mutex);
    if (!m_signalled) {
        return false;
    }
    acquireLocked();
    return true;
}

void Event::acquireLocked() {
    if (!m_manualReset) {
        clearLocked();
    }
}

// The counter only moves between 0 and 1, under the mutex, so these writes and reads never block
// or overflow. It is raised only when someone may be polling it: with nobody registered, a set
// followed by a wait on the same thread costs no system call.
void Event::raiseFdLocked() const {
    if (m_fdRaised) {
        return;
    }
    std::uint64_t one = 1;
    ssize_t n;
    do {
        n = ::write(m_fd, &one, sizeof one);
    } while (n < 0 && errno == EINTR);
    m_fdRaised = true;
}

void Event::setLocked() {
    m_signalled = true;
    if (m_waiters > 0 || m_fdAlwaysInStep) {
        raiseFdLocked();
    }
}

void Event::clearLocked() {
    m_signalled = false;
    // Nothing was written, so there is nothing to drain and the read is saved.
    if (!m_fdRaised) {
        return;
    }
    std::uint64_t value;
    ssize_t n;
    do {
        n = ::read(m_fd, &value, sizeof value);
    } while (n < 0 && errno == EINTR);
    m_fdRaised = false;
}

HANDLE CreateEventW(const void* /*eventAttributes*/, BOOL manualReset, BOOL initialState,
                    const wchar_t* name) {
    if (takeInjectedFault("CreateEventW")) {
        return nullptr;
    }
    if (name != nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    auto event = Event::create(manualReset != FALSE, initialState != FALSE);
    if (!event) {
        // errno still holds the eventfd failure; EMFILE, for instance, becomes
        // ERROR_TOO_MANY_OPEN_FILES.
        setLastErrorFromErrno(errno);
        return nullptr;
    }
    return registerHandle(std::move(event));
}

namespace {

// Null means the last error is already set for a wrong object type, so callers just return FALSE.
Event* lookupEvent(HANDLE handle) {
    HandleObject* object = lookupHandle(handle);
    if (object == nullptr) {
        return nullptr;
    }
    // Event is final: comparing the dynamic type is all a cast would do, for less.
    if (typeid(*object) != typeid(Event)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return static_cast<Event*>(object);
}

}  // namespace

BOOL SetEvent(HANDLE handle) {
    if (takeInjectedFault("SetEvent")) {
        return FALSE;
    }
    Event* event = lookupEvent(handle);
    if (event == nullptr) {
        return FALSE;
    }
    event->set();
    return TRUE;
}

BOOL ResetEvent(HANDLE handle) {
    if (takeInjectedFault("ResetEvent")) {
        return FALSE;
    }
    Event* event = lookupEvent(handle);
    if (event == nullptr) {
        return FALSE;
    }
    event->reset();
    return TRUE;
}

}  // namespace platform
