#include "platform/wait.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/errors.h"
#include "platform/event.h"
#include "platform/faults.h"
#include "platform/handle.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

class Deadline {
public:
    explicit Deadline(DWORD milliseconds) {
        if (milliseconds != INFINITE) {
            m_at = Clock::now() + std::chrono::milliseconds(milliseconds);
        }
    }

    // Milliseconds left for poll, rounded up so that a wait never ends early; -1 for none.
    int pollTimeout() const {
        if (!m_at) {
            return -1;
        }
        auto left = *m_at - Clock::now();
        if (left <= Clock::duration::zero()) {
            return 0;
        }
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        return static_cast<int>(std::min<decltype(ms)>(ms, 0x7FFFFFFF));
    }

    bool expired() const { return m_at && Clock::now() >= *m_at; }

private:
    std::optional<Clock::time_point> m_at;
};

// False when poll itself failed (last error set). Interrupted polls count as spurious wake-ups.
bool pollOnce(std::vector<pollfd>& fds, int timeout) {
    for (auto& f : fds) {
        f.revents = 0;
    }
    int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) {
        setLastErrorFromErrno(errno);
        return false;
    }
    for (const auto& f : fds) {
        if (f.revents & POLLNVAL) {
            SetLastError(ERROR_INVALID_HANDLE);
            return false;
        }
    }
    return true;
}

bool readable(const pollfd& f) {
    return (f.revents & (POLLIN | POLLERR | POLLHUP)) != 0;
}

DWORD waitAny(const std::vector<HandleObject*>& objects, std::vector<pollfd>& fds,
              DWORD milliseconds) {
    Deadline deadline(milliseconds);
    for (;;) {
        if (!pollOnce(fds, deadline.pollTimeout())) {
            return WAIT_FAILED;
        }
        for (size_t i = 0; i < fds.size(); ++i) {
            if (readable(fds[i]) && objects[i]->tryAcquire()) {
                return WAIT_OBJECT_0 + static_cast<DWORD>(i);
            }
        }
        if (deadline.expired()) {
            return WAIT_TIMEOUT;
        }
    }
}

// Holds every event's lock (in address order, so concurrent waits cannot deadlock) while all
// objects are tested and, only when all are signalled, the events are consumed.
bool acquireAll(const std::vector<HandleObject*>& objects) {
    std::vector<Event*> events;
    std::vector<HandleObject*> others;
    for (HandleObject* object : objects) {
        if (auto* event = dynamic_cast<Event*>(object)) {
            events.push_back(event);
        } else {
            others.push_back(object);
        }
    }
    std::sort(events.begin(), events.end());
    std::vector<std::unique_lock<std::mutex>> locks;
    locks.reserve(events.size());
    for (Event* event : events) {
        locks.emplace_back(event->mutex());
        if (!event->isSignalledLocked()) {
            return false;
        }
    }
    for (HandleObject* object : others) {
        if (!object->tryAcquire()) {
            return false;
        }
    }
    for (Event* event : events) {
        event->acquireLocked();
    }
    return true;
}

DWORD waitAll(const std::vector<HandleObject*>& objects, std::vector<pollfd>& fds,
              DWORD milliseconds) {
    Deadline deadline(milliseconds);
    std::vector<pollfd> pending;
    for (;;) {
        // Which objects are signalled now; then sleep only on the others, so that a signalled
        // manual-reset object does not turn the wait into a spin.
        if (!pollOnce(fds, 0)) {
            return WAIT_FAILED;
        }
        pending.clear();
        for (const auto& f : fds) {
            if (!readable(f)) {
                pending.push_back(f);
            }
        }
        if (pending.empty()) {
            if (acquireAll(objects)) {
                return WAIT_OBJECT_0;
            }
            if (deadline.expired()) {
                return WAIT_TIMEOUT;
            }
        } else {
            if (deadline.expired()) {
                return WAIT_TIMEOUT;
            }
            if (!pollOnce(pending, deadline.pollTimeout())) {
                return WAIT_FAILED;
            }
            if (deadline.expired() && std::none_of(pending.begin(), pending.end(), readable)) {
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
    std::vector<HandleObject*> objects(count);
    std::vector<pollfd> fds(count);
    for (DWORD i = 0; i < count; ++i) {
        objects[i] = lookupHandle(handles[i]);
        if (objects[i] == nullptr) {
            return WAIT_FAILED;
        }
        fds[i].fd = objects[i]->waitFd();
        fds[i].events = POLLIN;
        if (fds[i].fd < 0) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
    }
    if (waitAll_ != FALSE) {
        std::vector<HandleObject*> sorted = objects;
        std::sort(sorted.begin(), sorted.end());
        if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return WAIT_FAILED;
        }
        return waitAll(objects, fds, milliseconds);
    }
    return waitAny(objects, fds, milliseconds);
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    if (takeInjectedFault("WaitForSingleObject")) {
        return WAIT_FAILED;
    }
    return WaitForMultipleObjects(1, &handle, FALSE, milliseconds);
}

}  // namespace platform
