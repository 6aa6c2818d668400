#include "platform/event.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/errors.h"
#include "platform/faults.h"

namespace platform {

std::unique_ptr<Event> Event::create(bool manualReset, bool initialState) {
    int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    std::unique_ptr<Event> event(new Event(fd, manualReset));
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
// or overflow; the flag mirrors it so that the state is read without a system call.
void Event::setLocked() {
    if (m_signalled) {
        return;
    }
    std::uint64_t one = 1;
    ssize_t n;
    do {
        n = ::write(m_fd, &one, sizeof one);
    } while (n < 0 && errno == EINTR);
    m_signalled = true;
}

void Event::clearLocked() {
    if (!m_signalled) {
        return;
    }
    std::uint64_t value;
    ssize_t n;
    do {
        n = ::read(m_fd, &value, sizeof value);
    } while (n < 0 && errno == EINTR);
    m_signalled = false;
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
        setLastErrorFromErrno(errno);
        return nullptr;
    }
    return registerHandle(std::move(event));
}

namespace {

Event* lookupEvent(HANDLE handle) {
    HandleObject* object = lookupHandle(handle);
    if (object == nullptr) {
        return nullptr;
    }
    auto* event = dynamic_cast<Event*>(object);
    if (event == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
    }
    return event;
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
