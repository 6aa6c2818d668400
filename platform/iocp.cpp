/*
 * Runs completion ports on top of epoll. startOperation tries the call at once and, if it would
 * block, queues it in the handle's IoState and arms the descriptor; a thread in dequeue collects
 * the readiness, runReady retries the operations in order, and finished ones enter the port's
 * queue as packets. Posted packets and cancellations join the same queue. One waiter, the leader,
 * sits in epoll_wait while the others sleep on the condition variable, so a post or a departing
 * waiter has to pass the wake-up on.
 */
#include "platform/iocp.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/errors.h"
#include "platform/faults.h"

namespace platform {

// ---- status codes ----

namespace {

// The step through the unsigned 32-bit type prevents sign extension: STATUS_CANCELLED, 0xC0000120,
// stays 0x00000000C0000120 in a 64-bit field.
ULONG_PTR internalFromStatus(NTSTATUS status) {
    return static_cast<ULONG_PTR>(static_cast<ULONG>(status));
}

}  // namespace

namespace iocp {

Outcome Outcome::fromErrno(int err) {
    // EINTR counts as would-block: on a handle with a port the operation is then armed, and epoll
    // reports a descriptor that is already ready, so the call is tried again.
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) {
        return wouldBlock();
    }
    return failed(errorFromErrno(err));
}

// ---- per-handle state ----

struct PendingOp {
    OVERLAPPED* overlapped;
    Attempt attempt;
    std::thread::id issuer;
};

// Everything below is guarded by `mutex`. Lock order: an IoState's mutex before its port's.
struct IoState {
    explicit IoState(int fd_) : fd(fd_) {}

    std::mutex mutex;
    const int fd;
    std::shared_ptr<PortCore> port;
    ULONG_PTR key = 0;
    std::uint64_t id = 0;  // the handle's name in the port's epoll set
    // Chooses between adding and modifying: after a one-shot event the entry stays in the epoll
    // set, only disarmed.
    bool inEpoll = false;
    bool skipOnSuccess = false;
    // Set by the destructor. runReady may still hold the state through a shared_ptr and must then
    // leave the descriptor alone, as its number can already name another file.
    bool closed = false;
    // Lists, not deques: a deque allocates over 500 bytes while empty, and every open file
    // and socket holds two of these, nearly always empty.
    std::list<PendingOp> pending[2];
};

// ---- the port ----

class PortCore {
public:
    static std::shared_ptr<PortCore> create();
    ~PortCore();
    PortCore(int epfd, int wakeFd) : m_epfd(epfd), m_wakeFd(wakeFd) {}

    int epfd() const { return m_epfd; }
    std::uint64_t attach(const std::shared_ptr<IoState>& state);
    void detach(std::uint64_t id);

    void post(const OVERLAPPED_ENTRY& packet);
    BOOL dequeue(OVERLAPPED_ENTRY* entries, ULONG count, ULONG* removed, DWORD milliseconds);
    // The port's handle was closed: waiters give up.
    void close();

private:
    // Runs the retries of the handles epoll reported and queues what they completed.
    void runReady(const epoll_event* events, int n);
    void wakeOneLocked();

    const int m_epfd;
    const int m_wakeFd;  // in the epoll set under id 0; written to interrupt epoll_wait

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<OVERLAPPED_ENTRY> m_queue;
    // Weak, so that the port does not keep a handle's state alive; the state in turn holds the
    // port strongly.
    std::unordered_map<std::uint64_t, std::weak_ptr<IoState>> m_handles;
    // Starts at 1 because 0 marks the wake descriptor. Ids are not reused, so an event left over
    // from a closed handle finds no entry.
    std::uint64_t m_nextId = 1;
    bool m_leaderActive = false;   // a waiter sits in epoll_wait
    bool m_wakeSignalled = false;  // m_wakeFd written and not yet drained
    int m_followers = 0;           // waiters sleeping on m_cv
    bool m_closed = false;
};

namespace {

// Writes the result into the caller's OVERLAPPED before the packet is queued, so that whoever
// dequeues it finds the two in agreement. The packet only goes into `out`; queuing it is up to the
// caller.
void finish(PendingOp& op, NTSTATUS status, DWORD bytes, const IoState& state,
            std::vector<OVERLAPPED_ENTRY>& out) {
    op.overlapped->Internal = internalFromStatus(status);
    op.overlapped->InternalHigh = bytes;
    out.push_back({state.key, op.overlapped, internalFromStatus(status), bytes});
}

void finishOutcome(PendingOp& op, const Outcome& outcome, const IoState& state,
                   std::vector<OVERLAPPED_ENTRY>& out) {
    if (outcome.kind == Outcome::Kind::done) {
        finish(op, STATUS_SUCCESS, outcome.bytes, state, out);
    } else {
        finish(op, ntStatusFromError(outcome.error), 0, state, out);
    }
}

// (Re)arms the descriptor for the directions that have waiting operations; one-shot, so that
// exactly one waiter of the port handles each readiness. 0 or the Windows error.
DWORD armLocked(IoState& state) {
    std::uint32_t mask = 0;
    if (!state.pending[0].empty()) {
        mask |= EPOLLIN | EPOLLRDHUP;
    }
    if (!state.pending[1].empty()) {
        mask |= EPOLLOUT;
    }
    if (mask == 0) {
        return 0;
    }
    epoll_event ev{};
    // EPOLL_CTL_MOD replaces the old mask, so both directions are named each time: a read started
    // while a write waits arms EPOLLIN, EPOLLRDHUP and EPOLLOUT together.
    ev.events = mask | EPOLLONESHOT;
    ev.data.u64 = state.id;
    int op = state.inEpoll ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (::epoll_ctl(state.port->epfd(), op, state.fd, &ev) != 0) {
        // A regular file cannot be polled; its reads and writes never wait anyway.
        return errno == EPERM ? ERROR_NOT_SUPPORTED : errorFromErrno(errno);
    }
    state.inEpoll = true;
    return 0;
}

// Needs a port, which holds because startOperation queues an operation only on a handle that has
// one.
void postAll(IoState& state, const std::vector<OVERLAPPED_ENTRY>& packets) {
    for (const auto& p : packets) {
        state.port->post(p);
    }
}

// Completes the matching operations as cancelled. Caller holds the state's lock.
size_t cancelLocked(IoState& state, OVERLAPPED* overlapped, std::optional<std::thread::id> issuer) {
    std::vector<OVERLAPPED_ENTRY> packets;
    for (auto& queue : state.pending) {
        for (auto it = queue.begin(); it != queue.end();) {
            // A null `overlapped` matches every operation and an empty `issuer` every thread:
            // CancelIo narrows by thread, CancelIoEx by pointer, the destructor by neither.
            bool match = (overlapped == nullptr || it->overlapped == overlapped) &&
                         (!issuer || it->issuer == *issuer);
            if (match) {
                finish(*it, STATUS_CANCELLED, 0, state, packets);
                it = queue.erase(it);
            } else {
                ++it;
            }
        }
    }
    // The descriptor stays armed. If it fires later, runReady finds the queue empty or holding
    // newer operations, and retries just those.
    if (!packets.empty()) {
        postAll(state, packets);
    }
    return packets.size();
}

}  // namespace

std::shared_ptr<PortCore> PortCore::create() {
    int epfd = ::epoll_create1(EPOLL_CLOEXEC);
    if (epfd < 0) {
        return nullptr;
    }
    int wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd < 0) {
        // close may overwrite errno, which CreateIoCompletionPort reads to set the last error.
        int err = errno;
        ::close(epfd);
        errno = err;
        return nullptr;
    }
    epoll_event ev{};
    // Not one-shot, unlike the handles' entries: it keeps reporting until runReady drains the
    // eventfd, and needs no arming again.
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    if (::epoll_ctl(epfd, EPOLL_CTL_ADD, wakeFd, &ev) != 0) {
        int err = errno;
        ::close(wakeFd);
        ::close(epfd);
        errno = err;
        return nullptr;
    }
    return std::make_shared<PortCore>(epfd, wakeFd);
}

PortCore::~PortCore() {
    ::close(m_wakeFd);
    ::close(m_epfd);
}

std::uint64_t PortCore::attach(const std::shared_ptr<IoState>& state) {
    std::lock_guard lock(m_mutex);
    std::uint64_t id = m_nextId++;
    m_handles.emplace(id, state);
    return id;
}

void PortCore::detach(std::uint64_t id) {
    std::lock_guard lock(m_mutex);
    m_handles.erase(id);
}

// Wakes one thread: a follower if there is one, else the leader, by making epoll_wait return. With
// neither, the packet waits in the queue, which dequeue checks before it sleeps. m_wakeSignalled
// limits a burst of posts to one write until runReady has drained it.
void PortCore::wakeOneLocked() {
    if (m_followers > 0) {
        m_cv.notify_one();
    } else if (m_leaderActive && !m_wakeSignalled) {
        m_wakeSignalled = true;
        std::uint64_t one = 1;
        while (::write(m_wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
}

void PortCore::post(const OVERLAPPED_ENTRY& packet) {
    std::lock_guard lock(m_mutex);
    m_queue.push_back(packet);
    wakeOneLocked();
}

void PortCore::close() {
    std::lock_guard lock(m_mutex);
    m_closed = true;
    m_cv.notify_all();
    if (m_leaderActive && !m_wakeSignalled) {
        m_wakeSignalled = true;
        std::uint64_t one = 1;
        while (::write(m_wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
}

BOOL PortCore::dequeue(OVERLAPPED_ENTRY* entries, ULONG count, ULONG* removed, DWORD milliseconds) {
    using Clock = std::chrono::steady_clock;
    // Fixed once, so that wake-ups that bring nothing do not lengthen the time-out. Empty means
    // wait without limit.
    std::optional<Clock::time_point> deadline;
    if (milliseconds != INFINITE) {
        deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    }
    bool wasLeader = false;
    std::unique_lock lock(m_mutex);
    auto leave = [&](BOOL result, DWORD error) {
        // Hand on what this thread leaves behind: packets beyond its batch, or the watch over
        // the epoll set, which a waiter sleeping on the queue must take up.
        if (!m_queue.empty()) {
            wakeOneLocked();
        } else if (wasLeader && !m_leaderActive && m_followers > 0) {
            // Say A, B and C wait, with A as leader. When A leaves and the queue is empty, B is
            // woken, finds no leader and enters epoll_wait; otherwise B and C would sleep on while
            // nobody watched the descriptors.
            m_cv.notify_one();
        }
        if (!result) {
            SetLastError(error);
        }
        return result;
    };
    for (;;) {
        // Tested before the queue, so packets still queued when the port closes are not handed
        // out.
        if (m_closed) {
            return leave(FALSE, ERROR_ABANDONED_WAIT_0);
        }
        if (!m_queue.empty()) {
            // With five packets queued and `count` 3, three go out here and leave() wakes another
            // waiter for the remaining two.
            ULONG n = 0;
            while (n < count && !m_queue.empty()) {
                entries[n++] = m_queue.front();
                m_queue.pop_front();
            }
            *removed = n;
            return leave(TRUE, 0);
        }
        int timeout = -1;
        if (deadline) {
            auto left = *deadline - Clock::now();
            // Rounded up so that the wait does not end early: with 0.4 ms left epoll_wait gets 1,
            // where rounding down would give 0 and report the time-out too soon.
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
            timeout = left <= Clock::duration::zero()
                          ? 0
                          : static_cast<int>(std::min<decltype(ms)>(ms, 0x7FFFFFFF));
        }
        if (!m_leaderActive) {
            // Even a zero time-out polls once, so that ready operations complete.
            m_leaderActive = true;
            wasLeader = true;
            // Released for the wait and the retries: posts must get through meanwhile, and
            // runReady takes handle locks, which may not be taken under the port's.
            lock.unlock();
            epoll_event events[64];
            int n = ::epoll_wait(m_epfd, events, 64, timeout);
            int err = errno;
            if (n > 0) {
                runReady(events, n);
            }
            lock.lock();
            m_leaderActive = false;
            if (n < 0 && err != EINTR) {
                return leave(FALSE, errorFromErrno(err));
            }
            // A post may slip in between epoll_wait's return and the lock, so a time-out counts
            // only if the queue is still empty. An interrupted wait goes round again with the time
            // left worked out anew.
            if (n == 0 && timeout >= 0 && m_queue.empty()) {
                return leave(FALSE, WAIT_TIMEOUT);
            }
            continue;
        }
        if (timeout == 0) {
            return leave(FALSE, WAIT_TIMEOUT);
        }
        ++m_followers;
        if (deadline) {
            m_cv.wait_until(lock, *deadline);
        } else {
            m_cv.wait(lock);
        }
        // A wake-up promises nothing: the loop starts over and may find a packet, the leader's
        // place free, the port closed or the time used up.
        --m_followers;
    }
}

void PortCore::runReady(const epoll_event* events, int n) {
    // The states are collected under the port's lock but used after its release, because each
    // handle's lock has to come first. The shared_ptr keeps a state alive even if its handle is
    // destroyed in between.
    std::vector<std::pair<std::shared_ptr<IoState>, std::uint32_t>> ready;
    bool woken = false;
    {
        std::lock_guard lock(m_mutex);
        for (int i = 0; i < n; ++i) {
            if (events[i].data.u64 == 0) {
                woken = true;
                continue;
            }
            auto it = m_handles.find(events[i].data.u64);
            if (it != m_handles.end()) {
                if (auto state = it->second.lock()) {
                    ready.emplace_back(std::move(state), events[i].events);
                }
            }
        }
    }
    if (woken) {
        std::uint64_t value;
        while (::read(m_wakeFd, &value, sizeof value) < 0 && errno == EINTR) {
        }
        // Cleared only after the drain. A post in between skips its write, but this thread looks
        // at the queue before it sleeps again. Cleared first, the flag could be set by a new post
        // whose write is then drained here; it would stay set, and later posts would no longer
        // interrupt epoll_wait.
        std::lock_guard lock(m_mutex);
        m_wakeSignalled = false;
    }

    std::vector<OVERLAPPED_ENTRY> packets;
    for (auto& [state, mask] : ready) {
        std::lock_guard lock(state->mutex);
        if (state->closed) {
            continue;
        }
        // A hang-up or an error concerns both directions, and epoll reports these two even when
        // they were not asked for.
        const std::uint32_t fired[2] = {EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR,
                                        EPOLLOUT | EPOLLHUP | EPOLLERR};
        for (int d = 0; d < 2; ++d) {
            if ((mask & fired[d]) == 0) {
                continue;
            }
            auto& queue = state->pending[d];
            // Goes on from the front until an operation would block, so one event can finish
            // several and those of a direction keep their order.
            while (!queue.empty()) {
                Outcome outcome = queue.front().attempt();
                if (outcome.kind == Outcome::Kind::wouldBlock) {
                    break;
                }
                finishOutcome(queue.front(), outcome, *state, packets);
                queue.pop_front();
            }
        }
        // The event used up the one-shot arming, so whatever still waits has to be armed again.
        if (DWORD err = armLocked(*state)) {
            // Nothing would ever retry them: fail them rather than leave them hanging.
            for (auto& queue : state->pending) {
                for (auto& op : queue) {
                    finish(op, ntStatusFromError(err), 0, *state, packets);
                }
                queue.clear();
            }
        }
    }
    if (!packets.empty()) {
        // The caller is the leader and looks at the queue next: no wake-up needed.
        std::lock_guard lock(m_mutex);
        m_queue.insert(m_queue.end(), packets.begin(), packets.end());
    }
}

DWORD startOperation(HANDLE handle, OVERLAPPED* overlapped, Direction direction, Attempt attempt) {
    auto* object = lookupHandleAs<OverlappedHandle>(handle);
    if (object == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return ERROR_INVALID_HANDLE;
    }
    return object->startOperation(overlapped, direction, std::move(attempt));
}

}  // namespace iocp

// ---- handles ----

namespace {

class CompletionPort : public HandleObject {
public:
    explicit CompletionPort(std::shared_ptr<iocp::PortCore> core) : m_core(std::move(core)) {}
    // Only marks the core closed. Associated handles and threads inside dequeue share it, so its
    // descriptors stay open until the last of them lets go.
    ~CompletionPort() override { m_core->close(); }
    const std::shared_ptr<iocp::PortCore>& core() const { return m_core; }

private:
    std::shared_ptr<iocp::PortCore> m_core;
};

std::shared_ptr<iocp::PortCore> lookupPort(HANDLE handle) {
    HandleObject* object = lookupHandle(handle);
    // dynamic_cast passes a null pointer through, so a failed lookup and a handle of another kind
    // end in the same error.
    auto* port = dynamic_cast<CompletionPort*>(object);
    if (port == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return port->core();
}

OverlappedHandle* lookupOverlapped(HANDLE handle) {
    auto* object = dynamic_cast<OverlappedHandle*>(lookupHandle(handle));
    if (object == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
    }
    return object;
}

}  // namespace

OverlappedHandle::OverlappedHandle(int fd) : m_state(std::make_shared<iocp::IoState>(fd)) {}

OverlappedHandle::~OverlappedHandle() {
    iocp::IoState& s = *m_state;
    std::shared_ptr<iocp::PortCore> port;
    {
        std::lock_guard lock(s.mutex);
        // Set in the same locked section as the cancelling, so a waiter that gets the lock
        // afterwards skips this state and cannot arm it again.
        s.closed = true;
        iocp::cancelLocked(s, nullptr, std::nullopt);
        port = s.port;
    }
    if (port) {
        // The entry goes while the number still belongs to this handle; after the close it could
        // name another file.
        if (s.inEpoll) {
            ::epoll_ctl(port->epfd(), EPOLL_CTL_DEL, s.fd, nullptr);
        }
        port->detach(s.id);
    }
    if (s.fd >= 0) {
        ::close(s.fd);
    }
}

int OverlappedHandle::fd() const {
    return m_state->fd;
}

DWORD OverlappedHandle::startOperation(OVERLAPPED* overlapped, iocp::Direction direction,
                                       iocp::Attempt attempt) {
    using iocp::Outcome;
    iocp::IoState& s = *m_state;
    // Held to the end: a waiter may see the descriptor ready right after the arming, and must not
    // complete the operation while this call still works on it.
    std::lock_guard lock(s.mutex);
    overlapped->Internal = internalFromStatus(STATUS_PENDING);
    overlapped->InternalHigh = 0;
    auto& queue = s.pending[static_cast<int>(direction)];
    DWORD error = 0;
    // Behind waiting operations a new one is not tried at once, as it could overtake them.
    if (queue.empty()) {
        Outcome outcome = attempt();
        if (outcome.kind == Outcome::Kind::done) {
            overlapped->Internal = internalFromStatus(STATUS_SUCCESS);
            overlapped->InternalHigh = outcome.bytes;
            if (s.port && !s.skipOnSuccess) {
                s.port->post({s.key, overlapped, 0, outcome.bytes});
            }
            return ERROR_SUCCESS;
        }
        if (outcome.kind == Outcome::Kind::failed) {
            error = outcome.error;
        } else if (!s.port) {
            error = ERROR_NOT_SUPPORTED;
        }
    }
    if (error == 0) {
        // Queued before the arming, since armLocked works out its mask from the queues. If that
        // fails, pop_back removes exactly this operation, as the lock is still held.
        queue.push_back({overlapped, std::move(attempt), std::this_thread::get_id()});
        error = iocp::armLocked(s);
        if (error == 0) {
            SetLastError(ERROR_IO_PENDING);
            return ERROR_IO_PENDING;
        }
        queue.pop_back();
    }
    overlapped->Internal = internalFromStatus(ntStatusFromError(error));
    SetLastError(error);
    return error;
}

// ---- the Windows calls ----

HANDLE CreateIoCompletionPort(HANDLE fileHandle, HANDLE existingCompletionPort,
                              ULONG_PTR completionKey, DWORD /*numberOfConcurrentThreads*/) {
    if (takeInjectedFault("CreateIoCompletionPort")) {
        return nullptr;
    }
    if (fileHandle == INVALID_HANDLE_VALUE) {
        if (existingCompletionPort != nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        auto core = iocp::PortCore::create();
        if (!core) {
            setLastErrorFromErrno(errno);
            return nullptr;
        }
        return registerHandle(std::make_unique<CompletionPort>(std::move(core)));
    }

    OverlappedHandle* file = lookupOverlapped(fileHandle);
    if (file == nullptr) {
        // Replaces the error lookupOverlapped set: a handle that exists but is of another kind is
        // a wrong parameter, not an invalid handle.
        SetLastError(lookupHandle(fileHandle) ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return nullptr;
    }
    HANDLE portHandle = existingCompletionPort;
    std::shared_ptr<iocp::PortCore> core;
    if (portHandle == nullptr) {
        portHandle = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
        if (portHandle == nullptr) {
            return nullptr;
        }
    }
    core = lookupPort(portHandle);
    if (!core) {
        return nullptr;
    }
    iocp::IoState& s = *file->ioState();
    std::lock_guard lock(s.mutex);
    if (s.port) {
        // Only a port this call made is closed again; the caller's own stays open.
        if (existingCompletionPort == nullptr) {
            CloseHandle(portHandle);
        }
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    s.port = core;
    s.key = completionKey;
    s.id = core->attach(file->ioState());
    return portHandle;
}

BOOL GetQueuedCompletionStatusEx(HANDLE port, OVERLAPPED_ENTRY* entries, ULONG count,
                                 ULONG* removed, DWORD milliseconds, BOOL alertable) {
    if (removed != nullptr) {
        *removed = 0;
    }
    if (takeInjectedFault("GetQueuedCompletionStatusEx")) {
        return FALSE;
    }
    if (entries == nullptr || count == 0 || removed == nullptr || alertable != FALSE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto core = lookupPort(port);
    if (!core) {
        return FALSE;
    }
    return core->dequeue(entries, count, removed, milliseconds);
}

BOOL GetQueuedCompletionStatus(HANDLE port, DWORD* bytesTransferred, ULONG_PTR* completionKey,
                               OVERLAPPED** overlapped, DWORD milliseconds) {
    // Cleared before anything can fail: after FALSE, null here is how a caller tells a time-out
    // from the packet of a failed operation.
    if (overlapped != nullptr) {
        *overlapped = nullptr;
    }
    if (takeInjectedFault("GetQueuedCompletionStatus")) {
        return FALSE;
    }
    if (bytesTransferred == nullptr || completionKey == nullptr || overlapped == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto core = lookupPort(port);
    if (!core) {
        return FALSE;
    }
    OVERLAPPED_ENTRY entry;
    ULONG removed = 0;
    if (!core->dequeue(&entry, 1, &removed, milliseconds)) {
        return FALSE;
    }
    *bytesTransferred = entry.dwNumberOfBytesTransferred;
    *completionKey = entry.lpCompletionKey;
    *overlapped = entry.lpOverlapped;
    // The packet has been taken either way: a cancelled operation fills all three outputs and
    // still returns FALSE, with ERROR_OPERATION_ABORTED as the last error.
    ULONG error = RtlNtStatusToDosError(static_cast<NTSTATUS>(entry.Internal));
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

BOOL PostQueuedCompletionStatus(HANDLE port, DWORD bytesTransferred, ULONG_PTR completionKey,
                                OVERLAPPED* overlapped) {
    if (takeInjectedFault("PostQueuedCompletionStatus")) {
        return FALSE;
    }
    auto core = lookupPort(port);
    if (!core) {
        return FALSE;
    }
    // Status 0 makes GetQueuedCompletionStatus return TRUE for this packet, whatever its key and
    // pointer.
    core->post({completionKey, overlapped, 0, bytesTransferred});
    return TRUE;
}

BOOL CancelIoEx(HANDLE handle, OVERLAPPED* overlapped) {
    if (takeInjectedFault("CancelIoEx")) {
        return FALSE;
    }
    OverlappedHandle* file = lookupOverlapped(handle);
    if (file == nullptr) {
        return FALSE;
    }
    iocp::IoState& s = *file->ioState();
    size_t cancelled = 0;
    {
        std::lock_guard lock(s.mutex);
        cancelled = iocp::cancelLocked(s, overlapped, std::nullopt);
    }
    // Called after the handle's lock is released, so an override may take that lock itself. Both
    // counts add up: one ended blocking call is enough for TRUE.
    if (overlapped == nullptr) {
        cancelled += file->cancelBlockingCalls();
    }
    if (cancelled == 0) {
        SetLastError(ERROR_NOT_FOUND);
        return FALSE;
    }
    return TRUE;
}

BOOL CancelIo(HANDLE handle) {
    if (takeInjectedFault("CancelIo")) {
        return FALSE;
    }
    OverlappedHandle* file = lookupOverlapped(handle);
    if (file == nullptr) {
        return FALSE;
    }
    iocp::IoState& s = *file->ioState();
    std::lock_guard lock(s.mutex);
    iocp::cancelLocked(s, nullptr, std::this_thread::get_id());
    return TRUE;
}

BOOL SetFileCompletionNotificationModes(HANDLE fileHandle, BYTE flags) {
    if (takeInjectedFault("SetFileCompletionNotificationModes")) {
        return FALSE;
    }
    if ((flags & ~(FILE_SKIP_COMPLETION_PORT_ON_SUCCESS | FILE_SKIP_SET_EVENT_ON_HANDLE)) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    OverlappedHandle* file = lookupOverlapped(fileHandle);
    if (file == nullptr) {
        return FALSE;
    }
    iocp::IoState& s = *file->ioState();
    std::lock_guard lock(s.mutex);
    // Replaces the earlier mode, so flags 0 brings the packets back. It bears only on operations
    // that succeed at once; armed ones post theirs regardless.
    s.skipOnSuccess = (flags & FILE_SKIP_COMPLETION_PORT_ON_SUCCESS) != 0;
    return TRUE;
}

}  // namespace platform
