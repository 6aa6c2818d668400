#include "platform/wait.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <typeinfo>

#include "platform/errors.h"
#include "platform/event.h"
#include "platform/faults.h"
#include "platform/handle.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// When a wait gives up. Started only once the wait has to sleep: the attempt before it takes
// nanoseconds, and starting later can only make the wait longer, never short.
class Deadline {
public:
    explicit Deadline(DWORD milliseconds)
        : m_finite(milliseconds != INFINITE),
          m_at(m_finite ? Clock::now() + std::chrono::milliseconds(milliseconds)
                        : Clock::time_point()) {}

    // Milliseconds left for poll, rounded up so that a wait never ends early; -1 for none.
    int pollTimeout() const {
        if (!m_finite) {
            return -1;
        }
        auto left = m_at - Clock::now();
        if (left <= Clock::duration::zero()) {
            return 0;
        }
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        return static_cast<int>(std::min<decltype(ms)>(ms, 0x7FFFFFFF));
    }

    bool expired() const { return m_finite && Clock::now() >= m_at; }

private:
    bool m_finite;
    Clock::time_point m_at;
};

struct WaitSet {
    std::array<HandleObject*, MAXIMUM_WAIT_OBJECTS> objects;
    std::array<pollfd, MAXIMUM_WAIT_OBJECTS> fds;
    DWORD count = 0;
};

// Registers every object of a wait that is about to sleep, so that their descriptors follow
// their state, for the lifetime of the guard.
class Registration {
public:
    explicit Registration(WaitSet& set) : m_set(set) {
        for (DWORD i = 0; i < set.count; ++i) {
            set.fds[i].fd = set.objects[i]->beginWait();
            set.fds[i].events = POLLIN;
        }
    }
    ~Registration() {
        for (DWORD i = 0; i < m_set.count; ++i) {
            m_set.objects[i]->endWait();
        }
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

private:
    WaitSet& m_set;
};

// False when poll itself failed (last error set). Interrupted polls count as spurious wake-ups.
bool pollOnce(pollfd* fds, DWORD count, int timeout) {
    for (DWORD i = 0; i < count; ++i) {
        fds[i].revents = 0;
    }
    int n = ::poll(fds, count, timeout);
    if (n < 0 && errno != EINTR) {
        setLastErrorFromErrno(errno);
        return false;
    }
    for (DWORD i = 0; i < count; ++i) {
        if (fds[i].revents & POLLNVAL) {
            SetLastError(ERROR_INVALID_HANDLE);
            return false;
        }
    }
    return true;
}

bool readable(const pollfd& f) {
    return (f.revents & (POLLIN | POLLERR | POLLHUP)) != 0;
}

// The lowest index whose object is signalled now, consumed; or count.
DWORD acquireAny(WaitSet& set) {
    for (DWORD i = 0; i < set.count; ++i) {
        if (set.objects[i]->tryAcquire()) {
            return i;
        }
    }
    return set.count;
}

DWORD waitAny(WaitSet& set, DWORD milliseconds) {
    // Most waits find their object signalled (or are a poll with no time): no system call.
    if (DWORD i = acquireAny(set); i < set.count) {
        return WAIT_OBJECT_0 + i;
    }
    if (milliseconds == 0) {
        return WAIT_TIMEOUT;
    }
    Registration registration(set);
    Deadline deadline(milliseconds);
    for (;;) {
        if (!pollOnce(set.fds.data(), set.count, deadline.pollTimeout())) {
            return WAIT_FAILED;
        }
        for (DWORD i = 0; i < set.count; ++i) {
            if (readable(set.fds[i]) && set.objects[i]->tryAcquire()) {
                return WAIT_OBJECT_0 + i;
            }
        }
        if (deadline.expired()) {
            return WAIT_TIMEOUT;
        }
    }
}

Event* asEvent(HandleObject* object) {
    return typeid(*object) == typeid(Event) ? static_cast<Event*>(object) : nullptr;
}

// Holds every event's lock (in address order, so concurrent waits cannot deadlock) while all
// objects are tested and, only when all are signalled, the events are consumed.
bool acquireAll(const WaitSet& set) {
    std::array<Event*, MAXIMUM_WAIT_OBJECTS> events;
    std::array<HandleObject*, MAXIMUM_WAIT_OBJECTS> others;
    std::size_t eventCount = 0;
    std::size_t otherCount = 0;
    for (DWORD i = 0; i < set.count; ++i) {
        if (Event* event = asEvent(set.objects[i])) {
            events[eventCount++] = event;
        } else {
            others[otherCount++] = set.objects[i];
        }
    }
    std::sort(events.begin(), events.begin() + eventCount);
    std::array<std::unique_lock<std::mutex>, MAXIMUM_WAIT_OBJECTS> locks;
    for (std::size_t i = 0; i < eventCount; ++i) {
        locks[i] = std::unique_lock(events[i]->mutex());
        if (!events[i]->isSignalledLocked()) {
            return false;
        }
    }
    for (std::size_t i = 0; i < otherCount; ++i) {
        if (!others[i]->tryAcquire()) {
            return false;
        }
    }
    for (std::size_t i = 0; i < eventCount; ++i) {
        events[i]->acquireLocked();
    }
    return true;
}

DWORD waitAll(WaitSet& set, DWORD milliseconds) {
    if (acquireAll(set)) {
        return WAIT_OBJECT_0;
    }
    if (milliseconds == 0) {
        return WAIT_TIMEOUT;
    }
    Registration registration(set);
    Deadline deadline(milliseconds);
    std::array<pollfd, MAXIMUM_WAIT_OBJECTS> pending;
    for (;;) {
        // Which objects are signalled now; then sleep only on the others, so that a signalled
        // manual-reset object does not turn the wait into a spin.
        if (!pollOnce(set.fds.data(), set.count, 0)) {
            return WAIT_FAILED;
        }
        DWORD pendingCount = 0;
        for (DWORD i = 0; i < set.count; ++i) {
            if (!readable(set.fds[i])) {
                pending[pendingCount++] = set.fds[i];
            }
        }
        if (pendingCount == 0) {
            if (acquireAll(set)) {
                return WAIT_OBJECT_0;
            }
            if (deadline.expired()) {
                return WAIT_TIMEOUT;
            }
        } else {
            if (deadline.expired()) {
                return WAIT_TIMEOUT;
            }
            if (!pollOnce(pending.data(), pendingCount, deadline.pollTimeout())) {
                return WAIT_FAILED;
            }
            if (deadline.expired() &&
                std::none_of(pending.begin(), pending.begin() + pendingCount, readable)) {
                return WAIT_TIMEOUT;
            }
        }
    }
}

}  // namespace

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll_,
                             DWORD milliseconds) {
    if (takeInjectedFault("WaitForMultipleObjects")) {
        return WAIT_FAILED;
    }
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    WaitSet set;
    set.count = count;
    for (DWORD i = 0; i < count; ++i) {
        set.objects[i] = lookupHandle(handles[i]);
        if (set.objects[i] == nullptr) {
            return WAIT_FAILED;
        }
        if (!set.objects[i]->isWaitable()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
    }
    if (waitAll_ != FALSE) {
        std::array<HandleObject*, MAXIMUM_WAIT_OBJECTS> sorted = set.objects;
        std::sort(sorted.begin(), sorted.begin() + count);
        if (std::adjacent_find(sorted.begin(), sorted.begin() + count) != sorted.begin() + count) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return WAIT_FAILED;
        }
        return waitAll(set, milliseconds);
    }
    return waitAny(set, milliseconds);
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    if (takeInjectedFault("WaitForSingleObject")) {
        return WAIT_FAILED;
    }
    return WaitForMultipleObjects(1, &handle, FALSE, milliseconds);
}

}  // namespace platform
