/*
 * Offers the Winsock calls for TCP over Linux sockets, translating address families, flags and
 * error codes in both directions. A SOCKET leads through the handle table to a SocketObject, which
 * owns a SocketState shared with one watcher thread. Descriptors are opened non-blocking, and a
 * call that must block tries its system call, waits in waitReady and tries again. Overlapped calls
 * instead pass a retryable attempt to startOperation. WSAEventSelect arms the watcher, which
 * records connect and close events and signals the caller's event, and WSAEnumNetworkEvents
 * collects them. A state's mutex is taken before the watcher's own, never the other way round.
 */
#include "platform/socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/errors.h"
#include "platform/event.h"
#include "platform/faults.h"

namespace platform {

// Handles the two codes that need a socket-specific answer and leaves the rest to the shared errno
// table. Callers that treat EINPROGRESS as progress, such as connect, must test for it before
// coming here, since here it turns into an error code.
DWORD socketErrorFromErrno(int err) {
    switch (err) {
        case EPIPE:
            return WSAESHUTDOWN;
        case EINPROGRESS:
            return WSAEWOULDBLOCK;
        default:
            return errorFromErrno(err);
    }
}

namespace {

// Sets the last error and yields the failure value in one step, so a call can write `return
// fail(...)`. Functions returning a SOCKET must not use it; they set the error and return
// INVALID_SOCKET themselves.
int fail(DWORD error) {
    WSASetLastError(error);
    return SOCKET_ERROR;
}

BOOL failBool(DWORD error) {
    WSASetLastError(error);
    return FALSE;
}

// Sorts an errno into "try again" or a final failure. EINTR counts as would-block, because an
// interrupted attempt has moved no data and can simply be repeated.
iocp::Outcome socketOutcome(int err) {
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) {
        return iocp::Outcome::wouldBlock();
    }
    return iocp::Outcome::failed(socketErrorFromErrno(err));
}

// What WSAEventSelect and the connection state share with the watcher thread. Guarded by
// `mutex`, except the atomics.
struct SocketState {
    explicit SocketState(int fd_) : fd(fd_) {}

    std::mutex mutex;
    // The same number the SocketObject holds. AcceptEx puts a new connection behind it with dup3,
    // so the number stays constant even when the socket underneath changes.
    const int fd;
    // Set by the SocketObject's destructor. The watcher may still hold a reference to the state at
    // that point, and this flag tells it to leave the descriptor alone.
    bool closed = false;
    // Borrowed from the caller of WSAEventSelect and not closed here. Null while nothing is
    // selected.
    HANDLE event = nullptr;
    // The selected FD_* bits. Nonzero also means that ioctlsocket refuses to make the socket
    // blocking again.
    long mask = 0;
    // Events seen since the last WSAEnumNetworkEvents or WSAEventSelect, both of which clear it.
    long recorded = 0;
    // Winsock error codes indexed by FD_CONNECT_BIT and FD_CLOSE_BIT. An entry keeps its old value
    // after `recorded` is cleared, so it means something only together with its bit.
    int errors[FD_MAX_EVENTS] = {};
    bool connectPending = false;  // a non-blocking connect is under way
    // Makes FD_CLOSE a one-time event for the socket. Selecting again clears `recorded` but not
    // this.
    bool closeReported = false;
    // Whether the descriptor is registered with epoll, armed or not. It decides between
    // EPOLL_CTL_ADD and EPOLL_CTL_MOD, and the kernel rejects the wrong one of the two.
    bool inEpoll = false;
    // The key in the watcher's map; 0 until the first WSAEventSelect.
    std::uint64_t id = 0;

    std::atomic<bool> connected{false};
    // Has a local address, whether from bind, listen, connect or an accepted connection.
    // getsockname and ConnectEx require it, and AcceptEx refuses a target that has it.
    std::atomic<bool> bound{false};
    // The mode the caller sees. The descriptor itself is non-blocking either way; this only
    // decides whether a call that cannot proceed returns WSAEWOULDBLOCK or waits.
    std::atomic<bool> nonBlocking{false};
    std::atomic<bool> used{false};  // an operation was started (AcceptEx wants a fresh socket)
    std::atomic<bool> sendShutDown{false};  // shutdown(SD_SEND or SD_BOTH) succeeded
};

// Linux reports EPIPE both after our own shutdown and when the peer reset a connection it had
// already ended (CLOSE_WAIT). Winsock reports the second as a reset, which callers handle as a
// lost connection.
DWORD sendErrorFromErrno(const SocketState& state, int err) {
    if (err == EPIPE && !state.sendShutDown.load()) {
        return WSAECONNRESET;
    }
    return socketErrorFromErrno(err);
}

// Only EPIPE depends on the socket's history; other codes, including the would-block ones, take
// the common path.
iocp::Outcome sendOutcome(const SocketState& state, int err) {
    return err == EPIPE ? iocp::Outcome::failed(sendErrorFromErrno(state, err))
                        : socketOutcome(err);
}

// The watcher of event-selected sockets: one epoll instance and one thread for the process.
class Watcher {
public:
    // The first call creates the epoll instance and starts the thread, so callers that can tell a
    // socket was never selected avoid coming here.
    static Watcher& instance() {
        static Watcher watcher;
        return watcher;
    }

    ~Watcher() {
        // The flag must be set before the wake-up is written: the thread sleeps without a timeout
        // and looks at the flag only after epoll_wait returns. The descriptors are closed after
        // the join because the thread uses them until then.
        m_stop = true;
        std::uint64_t one = 1;
        while (::write(m_wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
        }
        if (m_thread.joinable()) {
            m_thread.join();
        }
        ::close(m_wakeFd);
        ::close(m_epfd);
    }

    // Gives the state its id. Must run before armLocked registers anything, since the id travels
    // in the epoll event and 0 there means the wake-up descriptor. WSAEventSelect calls it once
    // per socket, with the state's lock held.
    void add(const std::shared_ptr<SocketState>& state) {
        std::lock_guard lock(m_mutex);
        state->id = m_nextId++;
        m_states.emplace(state->id, state);
    }

    void remove(std::uint64_t id) {
        std::lock_guard lock(m_mutex);
        m_states.erase(id);
    }

    // Watches what the selection still waits for (one-shot). Caller holds the state's lock.
    void armLocked(SocketState& s) {
        // Example with FD_CONNECT and FD_CLOSE selected: while a connect is pending only EPOLLOUT
        // is watched, once connected only EPOLLRDHUP, and after the close was reported nothing,
        // which removes the registration.
        std::uint32_t events = 0;
        if (s.connectPending && (s.mask & FD_CONNECT)) {
            events |= EPOLLOUT;
        }
        // Waits for `connected` because Linux reports a TCP socket that is not connected as hung
        // up, which would look like a close.
        if ((s.mask & FD_CLOSE) && !s.closeReported && s.connected) {
            events |= EPOLLRDHUP;
        }
        if (events == 0) {
            // A registration without events would still report hang-ups.
            if (s.inEpoll) {
                ::epoll_ctl(m_epfd, EPOLL_CTL_DEL, s.fd, nullptr);
                s.inEpoll = false;
            }
            return;
        }
        epoll_event ev{};
        // One-shot disables the registration after each report, so a lasting condition such as a
        // hang-up cannot spin the thread. In return, each handled report has to end in armLocked
        // again.
        ev.events = events | EPOLLONESHOT;
        ev.data.u64 = s.id;
        if (::epoll_ctl(m_epfd, s.inEpoll ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, s.fd, &ev) == 0) {
            s.inEpoll = true;
        }
    }

    // Caller holds the state's lock. Safe to call when nothing is registered.
    void disarmLocked(SocketState& s) {
        if (s.inEpoll) {
            ::epoll_ctl(m_epfd, EPOLL_CTL_DEL, s.fd, nullptr);
            s.inEpoll = false;
        }
    }

private:
    Watcher() {
        m_epfd = ::epoll_create1(EPOLL_CLOEXEC);
        m_wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        epoll_event ev{};
        ev.events = EPOLLIN;
        // Ids start at 1, so 0 is free to mark the wake-up descriptor.
        ev.data.u64 = 0;
        ::epoll_ctl(m_epfd, EPOLL_CTL_ADD, m_wakeFd, &ev);
        // Started last: the thread uses both descriptors at once, and by now all members are
        // initialised, including those declared after m_thread.
        m_thread = std::thread([this] { run(); });
    }

    void run() {
        epoll_event events[32];
        while (!m_stop) {
            // An interrupted wait returns -1; the loop below then does nothing and the wait starts
            // over.
            int n = ::epoll_wait(m_epfd, events, 32, -1);
            for (int i = 0; i < n; ++i) {
                if (events[i].data.u64 == 0) {
                    // The counter is left unread. Only the destructor writes it, so the loop
                    // condition ends the thread right after this.
                    continue;
                }
                // A strong reference keeps the state alive while the event is handled, even if the
                // socket is closed meanwhile. The map holds weak ones so that the watcher does not
                // prolong a socket's state.
                std::shared_ptr<SocketState> state;
                {
                    // Released before `fired` takes the state's lock. WSAEventSelect and the
                    // SocketObject destructor hold the state's lock when they take this one, so
                    // holding both here in the opposite order could deadlock.
                    std::lock_guard lock(m_mutex);
                    auto it = m_states.find(events[i].data.u64);
                    if (it != m_states.end()) {
                        state = it->second.lock();
                    }
                }
                if (state) {
                    fired(*state, events[i].events);
                }
            }
        }
    }

    // Linux clears SO_ERROR when it is read, so the value belongs to whoever reads it first and
    // has to be stored at once.
    static int pendingError(int fd) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        return err;
    }

    // Turns one epoll report into recorded network events. It works from the current state rather
    // than from what was armed, because the selection may have changed between the report and
    // taking the lock.
    void fired(SocketState& s, std::uint32_t mask) {
        std::lock_guard lock(s.mutex);
        if (s.closed) {
            return;
        }
        s.inEpoll = true;  // still registered, disabled until re-armed
        long newly = 0;
        if (s.connectPending && (mask & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
            int err = pendingError(s.fd);
            sockaddr_storage peer;
            socklen_t len = sizeof peer;
            // Writability with no error does not prove a connection, so a peer address is required
            // as well. With neither an error nor a peer the connect stays pending and is armed
            // again below.
            bool isConnected = ::getpeername(s.fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0;
            if (err != 0 || isConnected) {
                s.connectPending = false;
                s.errors[FD_CONNECT_BIT] =
                    err != 0 ? static_cast<int>(socketErrorFromErrno(err)) : 0;
                if (err == 0) {
                    // Set before the close check below, so a connection that is made and already
                    // ended can report both events from a single wake-up. After a failed connect
                    // it stays false, and the close check is skipped.
                    s.connected = true;
                }
                newly |= FD_CONNECT;
            }
        }
        if ((s.mask & FD_CLOSE) && !s.closeReported && s.connected &&
            (mask & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
            int err = pendingError(s.fd);
            s.errors[FD_CLOSE_BIT] = err != 0 ? static_cast<int>(socketErrorFromErrno(err)) : 0;
            // From here on armLocked leaves out EPOLLRDHUP, which ends the watching of this
            // connection.
            s.closeReported = true;
            newly |= FD_CLOSE;
        }
        // Connect progress is tracked even when FD_CONNECT is not selected, but only selected
        // events may be recorded or signalled. With only FD_CLOSE in the mask, a finished connect
        // is dropped here.
        newly &= s.mask;
        s.recorded |= newly;
        if (newly != 0 && s.event != nullptr) {
            SetEvent(s.event);
        }
        // Needed even when nothing new was found, as the one-shot report has disabled the
        // registration.
        armLocked(s);
    }

    int m_epfd = -1;
    int m_wakeFd = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_mutex;
    std::unordered_map<std::uint64_t, std::weak_ptr<SocketState>> m_states;
    std::uint64_t m_nextId = 1;
};

// Marks the socket connected and lets a pending FD_CLOSE selection start watching.
void markConnected(SocketState& s) {
    std::lock_guard lock(s.mutex);
    s.connected = true;
    s.connectPending = false;
    if (s.mask != 0) {
        Watcher::instance().armLocked(s);
    }
}

// The object behind a SOCKET handle. It adds waits that another thread can cancel and the shared
// state to what OverlappedHandle provides.
class SocketObject : public OverlappedHandle {
public:
    SocketObject(int fd, int family)
        : OverlappedHandle(fd), family(family), state(std::make_shared<SocketState>(fd)) {}

    ~SocketObject() override {
        // Under this lock the watcher is either done with the socket or will find `closed` set.
        // `state` is a member and is destroyed after this body, so the mutex outlives its guard.
        std::lock_guard lock(state->mutex);
        state->closed = true;
        state->event = nullptr;
        // A nonzero id shows that WSAEventSelect registered the socket; for others the watcher is
        // not touched, nor created just for this.
        if (state->id != 0) {
            Watcher::instance().disarmLocked(*state);
            Watcher::instance().remove(state->id);
        }
        std::lock_guard waitLock(m_waitMutex);
        if (m_wakeFd >= 0) {
            ::close(m_wakeFd);
        }
    }

    // Waits until the descriptor polls for `events`: 0, ERROR_OPERATION_ABORTED when
    // cancelBlockingCalls ended the wait, or the error of poll.
    DWORD waitReady(short events) {
        std::unique_lock lock(m_waitMutex);
        // The wake-up descriptor is made on the first wait, so sockets that never block do without
        // one.
        if (m_wakeFd < 0) {
            m_wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
            if (m_wakeFd < 0) {
                return errorFromErrno(errno);
            }
        }
        ++m_waiters;
        // Remembers which cancellation came last. If two threads wait at generation 4 and a cancel
        // raises it to 5, both see the difference and abort, while a thread that arrives later
        // starts at 5 and is not affected.
        const std::uint64_t generation = m_generation;
        pollfd fds[2] = {{fd(), events, 0}, {m_wakeFd, POLLIN, 0}};
        // The wait must not hold the mutex, or cancelBlockingCalls could not get in to end it.
        lock.unlock();
        int rc;
        do {
            rc = ::poll(fds, 2, -1);
        } while (rc < 0 && errno == EINTR);
        // Saved before locking, which may change errno.
        int err = errno;
        lock.lock();
        --m_waiters;
        bool cancelled = m_generation != generation;
        // Only the last waiter drains the wake-up. Were the first to do so, the others could sleep
        // on. A thread that joins before the drain may return 0 although its socket is not ready,
        // so callers repeat their attempt instead of relying on the result.
        if (m_waiters == 0) {
            std::uint64_t value;
            // The eventfd is non-blocking, so this returns at once in the usual case where no
            // cancel was written.
            [[maybe_unused]] auto n = ::read(m_wakeFd, &value, sizeof value);
        }
        if (cancelled) {
            return ERROR_OPERATION_ABORTED;
        }
        return rc < 0 ? errorFromErrno(err) : 0;
    }

    // Ends the waits under way in waitReady and returns how many there were. With no waiter
    // nothing is written, so a later wait does not find a stale wake-up.
    size_t cancelBlockingCalls() override {
        std::lock_guard lock(m_waitMutex);
        if (m_waiters == 0) {
            return 0;
        }
        ++m_generation;
        std::uint64_t one = 1;
        while (::write(m_wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
        }
        return m_waiters;
    }

    // Used for sizing addresses and for matching the two sockets of AcceptEx. Not to be passed to
    // Linux calls without linuxFamily.
    const int family;  // Windows value
    const std::shared_ptr<SocketState> state;

private:
    std::mutex m_waitMutex;
    int m_wakeFd = -1;
    size_t m_waiters = 0;
    std::uint64_t m_generation = 0;
};

// A handle of another kind fails the cast just as an unknown one does, so both give WSAENOTSOCK.
// The pointer is borrowed from the handle table.
SocketObject* lookupSocket(SOCKET s) {
    auto* object = dynamic_cast<SocketObject*>(lookupHandle(socketHandle(s)));
    if (object == nullptr) {
        WSASetLastError(WSAENOTSOCK);
    }
    return object;
}

// The socket behind `s` for the call `api`; null, with the error set, when a fault is injected
// for the call or `s` is no socket.
SocketObject* socketFor(const char* api, SOCKET s) {
    if (takeInjectedFault(api)) {
        return nullptr;
    }
    return lookupSocket(s);
}

// The two systems number IPv6 differently, so the value cannot be passed through. Unsupported
// families give -1.
int linuxFamily(int family) {
    return family == WS_AF_INET ? AF_INET : family == WS_AF_INET6 ? AF_INET6 : -1;
}

// Expects one of the two supported families; anything but WS_AF_INET is sized as IPv6.
socklen_t addressSize(int windowsFamily) {
    return windowsFamily == WS_AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// A Winsock address as Linux takes it; 0 or the Winsock error.
DWORD toLinux(const sockaddr* name, int length, sockaddr_storage& out, socklen_t& outLength) {
    // The family field has to be inside the buffer before it can be read to learn the full size.
    if (name == nullptr || length < static_cast<int>(sizeof(sa_family_t))) {
        return WSAEFAULT;
    }
    int family = linuxFamily(name->sa_family);
    if (family < 0) {
        return WSAEAFNOSUPPORT;
    }
    outLength = addressSize(name->sa_family);
    // A longer buffer is fine, only the needed part is copied. For IPv4 the size is 16, so a
    // length of 15 fails and 128 passes.
    if (length < static_cast<int>(outLength)) {
        return WSAEFAULT;
    }
    std::memset(&out, 0, sizeof out);
    std::memcpy(&out, name, outLength);
    // Only the family number differs between the two layouts. It is replaced in the copy, leaving
    // the caller's address untouched.
    out.ss_family = static_cast<sa_family_t>(family);
    return 0;
}

// A Linux address into a Winsock caller's buffer; 0 or the Winsock error.
DWORD toWindows(const sockaddr_storage& address, sockaddr* name, int* length) {
    int family = address.ss_family == AF_INET    ? WS_AF_INET
                 : address.ss_family == AF_INET6 ? WS_AF_INET6
                                                 : -1;
    if (family < 0) {
        return WSAEAFNOSUPPORT;
    }
    socklen_t size = addressSize(family);
    if (name == nullptr || length == nullptr || *length < static_cast<int>(size)) {
        return WSAEFAULT;
    }
    std::memcpy(name, &address, size);
    name->sa_family = static_cast<sa_family_t>(family);
    *length = static_cast<int>(size);
    return 0;
}

// Copies the descriptions, not the data. The WSABUF array may go away after the call, but the
// memory it points to must last until the operation ends.
std::vector<::iovec> toIovecs(const WSABUF* buffers, DWORD count) {
    std::vector<::iovec> out(count);
    for (DWORD i = 0; i < count; ++i) {
        out[i].iov_base = buffers[i].buf;
        out[i].iov_len = buffers[i].len;
    }
    return out;
}

// Hands the descriptor to a new SocketObject, which the handle table then owns. Callers that need
// the object look it up through the returned SOCKET.
SOCKET newSocket(int fd, int family) {
    HANDLE handle = registerHandle(std::make_unique<SocketObject>(fd, family));
    return handleSocket(handle);
}

}  // namespace

int WSAStartup(WORD versionRequested, WSADATA* data) {
    if (data == nullptr) {
        // The error is the return value here, not the last error.
        return static_cast<int>(WSAEFAULT);
    }
    data->wVersion = versionRequested;
    data->wHighVersion = 0x0202;
    return 0;
}

int WSACleanup() {
    return 0;
}

SOCKET WSASocketW(int family, int type, int protocol, void* /*protocolInfo*/, DWORD /*group*/,
                  DWORD /*flags*/) {
    DWORD injected = 0;
    if (takeInjectedFault("socket", &injected)) {
        return INVALID_SOCKET;
    }
    int native = linuxFamily(family);
    if (native < 0) {
        WSASetLastError(WSAEAFNOSUPPORT);
        return INVALID_SOCKET;
    }
    if (type != WS_SOCK_STREAM) {
        WSASetLastError(WSAESOCKTNOSUPPORT);
        return INVALID_SOCKET;
    }
    if (protocol != 0 && protocol != IPPROTO_TCP) {
        WSASetLastError(WSAEPROTONOSUPPORT);
        return INVALID_SOCKET;
    }
    // Non-blocking even though a new Winsock socket is blocking: waits go through waitReady, where
    // they can be cancelled.
    int fd = ::socket(native, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        WSASetLastError(socketErrorFromErrno(errno));
        return INVALID_SOCKET;
    }
    if (native == AF_INET6) {
        // IPv6 sockets take IPv6 only, as on Windows.
        int one = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    }
    return newSocket(fd, family);
}

SOCKET socket(int family, int type, int protocol) {
    return WSASocketW(family, type, protocol, nullptr, 0, 0);
}

int closesocket(SOCKET s) {
    if (takeInjectedFault("closesocket")) {
        return SOCKET_ERROR;
    }
    // Makes sure the handle is a socket, so that CloseHandle is not applied to some other kind of
    // object.
    if (lookupSocket(s) == nullptr) {
        return SOCKET_ERROR;
    }
    CloseHandle(socketHandle(s));
    return 0;
}

int bind(SOCKET s, const sockaddr* name, int nameLength) {
    SocketObject* sock = socketFor("bind", s);
    if (sock == nullptr) {
        return SOCKET_ERROR;
    }
    sockaddr_storage address;
    socklen_t length;
    if (DWORD error = toLinux(name, nameLength, address, length)) {
        return fail(error);
    }
    if (::bind(sock->fd(), reinterpret_cast<sockaddr*>(&address), length) != 0) {
        // EINVAL, which Linux gives for a socket that already has an address, is mapped here
        // directly instead of through the shared table.
        return fail(errno == EINVAL ? WSAEINVAL : socketErrorFromErrno(errno));
    }
    sock->state->bound = true;
    return 0;
}

int listen(SOCKET s, int backlog) {
    SocketObject* sock = lookupSocket(s);
    if (sock == nullptr) {
        return SOCKET_ERROR;
    }
    if (::listen(sock->fd(), backlog) != 0) {
        return fail(socketErrorFromErrno(errno));
    }
    // Linux gives an unbound socket a local port when it starts to listen, so from here on it has
    // a name.
    sock->state->bound = true;
    return 0;
}

SOCKET accept(SOCKET s, sockaddr* address, int* addressLength) {
    SocketObject* sock = lookupSocket(s);
    if (sock == nullptr) {
        return INVALID_SOCKET;
    }
    for (;;) {
        // The peer is fetched separately below, because it has to pass through toWindows before it
        // reaches the caller.
        int fd = ::accept4(sock->fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            sockaddr_storage peer{};
            socklen_t length = sizeof peer;
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length);
            if (address != nullptr) {
                // If the caller's buffer cannot take the address, the accepted connection is
                // dropped and the call fails; it does not return to the queue.
                if (DWORD error = toWindows(peer, address, addressLength)) {
                    ::close(fd);
                    WSASetLastError(error);
                    return INVALID_SOCKET;
                }
            }
            SOCKET accepted = newSocket(fd, sock->family);
            if (auto* object = lookupSocket(accepted)) {
                // Set directly instead of through markConnected: the socket is new and has no
                // selection that would need arming.
                object->state->connected = true;
                object->state->bound = true;
            }
            return accepted;
        }
        int err = errno;
        // These four mean that no connection could be taken this time. ECONNABORTED is a client
        // that gave up while queued, which says nothing about the listener.
        if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR && err != ECONNABORTED) {
            WSASetLastError(socketErrorFromErrno(err));
            return INVALID_SOCKET;
        }
        if (sock->state->nonBlocking && err != EINTR) {
            WSASetLastError(WSAEWOULDBLOCK);
            return INVALID_SOCKET;
        }
        if (DWORD error = sock->waitReady(POLLIN)) {
            WSASetLastError(error);
            return INVALID_SOCKET;
        }
    }
}

int connect(SOCKET s, const sockaddr* name, int nameLength) {
    SocketObject* sock = socketFor("connect", s);
    if (sock == nullptr) {
        return SOCKET_ERROR;
    }
    sockaddr_storage address;
    socklen_t length;
    if (DWORD error = toLinux(name, nameLength, address, length)) {
        return fail(error);
    }
    SocketState& st = *sock->state;
    st.used = true;
    if (::connect(sock->fd(), reinterpret_cast<sockaddr*>(&address), length) == 0) {
        st.bound = true;
        markConnected(st);
        return 0;
    }
    int err = errno;
    // In both cases Linux carries on connecting in the background. Calling ::connect again would
    // not restart it, so the code below only watches for the result.
    if (err != EINPROGRESS && err != EINTR) {
        return fail(socketErrorFromErrno(err));
    }
    st.bound = true;
    if (st.nonBlocking) {
        // Pending is set and armed under one lock so the watcher sees both or neither. A connect
        // that finished before this point is not missed, as epoll reports a socket that is already
        // writable.
        std::lock_guard lock(st.mutex);
        st.connectPending = true;
        Watcher::instance().armLocked(st);
        return fail(WSAEWOULDBLOCK);
    }
    for (;;) {
        if (DWORD error = sock->waitReady(POLLOUT)) {
            return fail(error);
        }
        int pending = 0;
        socklen_t len = sizeof pending;
        ::getsockopt(sock->fd(), SOL_SOCKET, SO_ERROR, &pending, &len);
        if (pending != 0) {
            return fail(socketErrorFromErrno(pending));
        }
        sockaddr_storage peer;
        socklen_t peerLength = sizeof peer;
        // A wait can end early, so success is accepted only once there is a peer; otherwise the
        // loop waits again.
        if (::getpeername(sock->fd(), reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0) {
            markConnected(st);
            return 0;
        }
    }
}

int shutdown(SOCKET s, int how) {
    SocketObject* sock = socketFor("shutdown", s);
    if (sock == nullptr) {
        return SOCKET_ERROR;
    }
    int native = how == SD_RECEIVE ? SHUT_RD
                 : how == SD_SEND  ? SHUT_WR
                 : how == SD_BOTH  ? SHUT_RDWR
                                   : -1;
    if (native < 0) {
        return fail(WSAEINVAL);
    }
    if (::shutdown(sock->fd(), native) != 0) {
        return fail(socketErrorFromErrno(errno));
    }
    if (native != SHUT_RD) {
        // Lets a later EPIPE be told apart as our own doing, WSAESHUTDOWN, from a peer's reset,
        // WSAECONNRESET. Set only after success, since a failed shutdown leaves sending as it was.
        sock->state->sendShutDown = true;
    }
    return 0;
}

int getsockname(SOCKET s, sockaddr* name, int* nameLength) {
    SocketObject* sock = socketFor("getsockname", s);
    if (sock == nullptr) {
        return SOCKET_ERROR;
    }
    if (!sock->state->bound) {
        return fail(WSAEINVAL);  // Windows: an unbound socket has no name
    }
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(sock->fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return fail(socketErrorFromErrno(errno));
    }
    if (DWORD error = toWindows(address, name, nameLength)) {
        return fail(error);
    }
    return 0;
}

int getpeername(SOCKET s, sockaddr* name, int* nameLength) {
    SocketObject* sock = socketFor("getpeername", s);
    if (sock == nullptr) {
        return SOCKET_ERROR;
    }
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(sock->fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return fail(socketErrorFromErrno(errno));
    }
    if (DWORD error = toWindows(address, name, nameLength)) {
        return fail(error);
    }
    return 0;
}

int setsockopt(SOCKET s, int level, int option, const char* /*value*/, int /*length*/) {
    if (takeInjectedFault("setsockopt")) {
        return SOCKET_ERROR;
    }
    if (lookupSocket(s) == nullptr) {
        return SOCKET_ERROR;
    }
    if (level == WS_SOL_SOCKET &&
        (option == WS_SO_UPDATE_CONNECT_CONTEXT || option == WS_SO_UPDATE_ACCEPT_CONTEXT)) {
        // Linux sockets carry their connection state from the start.
        return 0;
    }
    return fail(WSAENOPROTOOPT);
}

int getsockopt(SOCKET s, int level, int option, char* value, int* length) {
    SocketObject* sock = socketFor("getsockopt", s);
    if (sock == nullptr) {
        return SOCKET_ERROR;
    }
    if (level != WS_SOL_SOCKET || option != WS_SO_ERROR) {
        return fail(WSAENOPROTOOPT);
    }
    if (value == nullptr || length == nullptr || *length < static_cast<int>(sizeof(int))) {
        return fail(WSAEFAULT);
    }
    int err = 0;
    socklen_t len = sizeof err;
    // Reading the error also clears it on Linux, so a second call returns 0 unless something new
    // went wrong.
    if (::getsockopt(sock->fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
        return fail(socketErrorFromErrno(errno));
    }
    int windows = err != 0 ? static_cast<int>(socketErrorFromErrno(err)) : 0;
    std::memcpy(value, &windows, sizeof windows);
    *length = sizeof windows;
    return 0;
}

int ioctlsocket(SOCKET s, long command, unsigned long* argument) {
    SocketObject* sock = lookupSocket(s);
    if (sock == nullptr) {
        return SOCKET_ERROR;
    }
    if (static_cast<unsigned long>(command) != FIONBIO || argument == nullptr) {
        return fail(WSAEINVAL);
    }
    // The check of `mask` and the change of mode belong together; without the lock a
    // WSAEventSelect in between could end up with a blocking socket.
    std::lock_guard lock(sock->state->mutex);
    if (*argument == 0 && sock->state->mask != 0) {
        return fail(WSAEINVAL);  // an event-selected socket stays non-blocking
    }
    sock->state->nonBlocking = *argument != 0;
    return 0;
}

int WSAIoctl(SOCKET s, DWORD code, void* in, DWORD inLength, void* out, DWORD outLength,
             DWORD* bytesReturned, OVERLAPPED* overlapped, void* completionRoutine) {
    if (takeInjectedFault("WSAIoctl")) {
        return SOCKET_ERROR;
    }
    if (lookupSocket(s) == nullptr) {
        return SOCKET_ERROR;
    }
    if (code != SIO_GET_EXTENSION_FUNCTION_POINTER || overlapped != nullptr ||
        completionRoutine != nullptr) {
        return fail(WSAEINVAL);
    }
    if (in == nullptr || inLength < sizeof(GUID) || out == nullptr ||
        outLength < sizeof(void (*)())) {
        return fail(WSAEFAULT);
    }
    // The requested function is named by a GUID, compared byte by byte because `in` carries no
    // type or alignment.
    auto same = [in](const GUID& id) { return std::memcmp(in, &id, sizeof id) == 0; };
    void (*function)() = nullptr;
    if (same(WSAID_CONNECTEX)) {
        function = reinterpret_cast<void (*)()>(&ConnectEx);
    } else if (same(WSAID_ACCEPTEX)) {
        function = reinterpret_cast<void (*)()>(&AcceptEx);
    } else if (same(WSAID_GETACCEPTEXSOCKADDRS)) {
        function = reinterpret_cast<void (*)()>(&GetAcceptExSockaddrs);
    } else {
        return fail(WSAEINVAL);
    }
    // Copied as bytes, since the output buffer need not be aligned for a pointer.
    std::memcpy(out, &function, sizeof function);
    if (bytesReturned != nullptr) {
        *bytesReturned = sizeof function;
    }
    return 0;
}

int WSASend(SOCKET s, WSABUF* buffers, DWORD count, DWORD* sent, DWORD flags,
            OVERLAPPED* overlapped, void* completionRoutine) {
    SocketObject* sock = socketFor("WSASend", s);
    if (sock == nullptr) {
        return SOCKET_ERROR;
    }
    if (completionRoutine != nullptr || (flags & ~static_cast<DWORD>(WS_MSG_OOB)) != 0) {
        return fail(WSAEINVAL);
    }
    if (count > 0 && buffers == nullptr) {
        return fail(WSAEFAULT);
    }
    // MSG_NOSIGNAL turns the SIGPIPE of a broken connection into EPIPE, which would otherwise end
    // the process by default.
    const int native = MSG_NOSIGNAL | MSG_DONTWAIT | ((flags & WS_MSG_OOB) ? MSG_OOB : 0);
    std::vector<::iovec> iov = toIovecs(buffers, count);
    const int fd = sock->fd();
    sock->state->used = true;
    if (overlapped != nullptr) {
        // The attempt captures copies of the descriptor, the buffer list and the shared state, so
        // it does not depend on this call's locals. It completes with whatever one sendmsg took,
        // which can be less than the buffers hold.
        DWORD rc = sock->startOperation(
            overlapped, iocp::Direction::write, [fd, iov, native, state = sock->state] {
                msghdr message{};
                message.msg_iov = const_cast<::iovec*>(iov.data());
                message.msg_iovlen = iov.size();
                ssize_t n = ::sendmsg(fd, &message, native);
                return n >= 0 ? iocp::Outcome::done(static_cast<DWORD>(n))
                              : sendOutcome(*state, errno);
            });
        if (rc == ERROR_SUCCESS) {
            if (sent != nullptr) {
                *sent = static_cast<DWORD>(overlapped->InternalHigh);
            }
            WSASetLastError(ERROR_SUCCESS);
            return 0;
        }
        return fail(rc);
    }
    // Not overlapped: a blocking socket sends everything, a non-blocking one what it can.
    size_t total = 0;
    size_t first = 0;
    // With no buffers the loop is skipped and the call succeeds with 0 bytes.
    while (first < iov.size()) {
        msghdr message{};
        message.msg_iov = iov.data() + first;
        message.msg_iovlen = iov.size() - first;
        ssize_t n = ::sendmsg(fd, &message, native);
        if (n < 0) {
            int err = errno;
            if (err == EINTR) {
                continue;
            }
            if (total > 0 && (err != EAGAIN || sock->state->nonBlocking)) {
                break;  // report what went out; the error comes again with the next call
            }
            if (err != EAGAIN && err != EWOULDBLOCK) {
                return fail(sendErrorFromErrno(*sock->state, err));
            }
            if (sock->state->nonBlocking) {
                return fail(WSAEWOULDBLOCK);
            }
            if (DWORD error = sock->waitReady(POLLOUT)) {
                return fail(error);
            }
            continue;
        }
        total += static_cast<size_t>(n);
        size_t left = static_cast<size_t>(n);
        // Steps past what was sent. With buffers of 10 and 20 bytes and n = 15, the first is used
        // up and leaves 5, so the second continues at offset 5 with 15 bytes to go. Empty buffers
        // are skipped too, as 0 >= 0 holds.
        while (first < iov.size() && left >= iov[first].iov_len) {
            left -= iov[first].iov_len;
            ++first;
        }
        if (first < iov.size()) {
            iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
            iov[first].iov_len -= left;
        }
    }
    if (sent != nullptr) {
        *sent = static_cast<DWORD>(total);
    }
    WSASetLastError(ERROR_SUCCESS);
    return 0;
}

int WSARecv(SOCKET s, WSABUF* buffers, DWORD count, DWORD* received, DWORD* flags,
            OVERLAPPED* overlapped, void* completionRoutine) {
    SocketObject* sock = socketFor("WSARecv", s);
    if (sock == nullptr) {
        return SOCKET_ERROR;
    }
    // Read before it is overwritten: `flags` is both input and output, and is reset to 0 below.
    const DWORD asked = flags != nullptr ? *flags : 0;
    if (completionRoutine != nullptr ||
        (asked & ~static_cast<DWORD>(WS_MSG_OOB | WS_MSG_PEEK | WS_MSG_WAITALL)) != 0) {
        return fail(WSAEINVAL);
    }
    if (count > 0 && buffers == nullptr) {
        return fail(WSAEFAULT);
    }
    int native = MSG_DONTWAIT;
    native |= (asked & WS_MSG_OOB) ? MSG_OOB : 0;
    native |= (asked & WS_MSG_PEEK) ? MSG_PEEK : 0;
    std::vector<::iovec> iov = toIovecs(buffers, count);
    const int fd = sock->fd();
    sock->state->used = true;
    if (flags != nullptr) {
        *flags = 0;
    }
    // Shared by the overlapped path and the loop at the end. A result of 0 bytes counts as done,
    // which is how the end of the stream reaches the caller.
    auto attempt = [fd, iov, native] {
        msghdr message{};
        message.msg_iov = const_cast<::iovec*>(iov.data());
        message.msg_iovlen = iov.size();
        ssize_t n = ::recvmsg(fd, &message, native);
        return n >= 0 ? iocp::Outcome::done(static_cast<DWORD>(n)) : socketOutcome(errno);
    };
    if (overlapped != nullptr) {
        DWORD rc = sock->startOperation(overlapped, iocp::Direction::read, attempt);
        if (rc == ERROR_SUCCESS) {
            if (received != nullptr) {
                *received = static_cast<DWORD>(overlapped->InternalHigh);
            }
            WSASetLastError(ERROR_SUCCESS);
            return 0;
        }
        return fail(rc);
    }
    for (;;) {
        // A would-block outcome covers an interrupted read as well, so both lead to another wait
        // on a blocking socket.
        iocp::Outcome outcome = attempt();
        if (outcome.kind == iocp::Outcome::Kind::done) {
            if (received != nullptr) {
                *received = outcome.bytes;
            }
            WSASetLastError(ERROR_SUCCESS);
            return 0;
        }
        if (outcome.kind == iocp::Outcome::Kind::failed) {
            return fail(outcome.error);
        }
        if (sock->state->nonBlocking) {
            return fail(WSAEWOULDBLOCK);
        }
        if (DWORD error = sock->waitReady(POLLIN)) {
            return fail(error);
        }
    }
}

BOOL ConnectEx(SOCKET s, const sockaddr* name, int nameLength, void* /*sendBuffer*/,
               DWORD sendLength, DWORD* /*sent*/, OVERLAPPED* overlapped) {
    SocketObject* sock = socketFor("ConnectEx", s);
    if (sock == nullptr) {
        return FALSE;
    }
    // Sending data along with the connect is not supported, so a nonzero length is refused rather
    // than ignored.
    if (overlapped == nullptr || sendLength != 0) {
        return failBool(WSAEINVAL);
    }
    SocketState& st = *sock->state;
    if (st.connected) {
        return failBool(WSAEISCONN);
    }
    // ConnectEx, unlike connect, demands that the socket was bound first.
    if (!st.bound) {
        return failBool(WSAEINVAL);
    }
    sockaddr_storage address;
    socklen_t length;
    if (DWORD error = toLinux(name, nameLength, address, length)) {
        return failBool(error);
    }
    st.used = true;
    const int fd = sock->fd();
    SocketState* state = &st;
    // Shared between copies of the attempt and changeable from its const call operator. It
    // separates the first run, which starts the connect, from later ones, which only check on it.
    auto started = std::make_shared<bool>(false);
    // Runs under the handle's lock while the handle lives, so `state` is valid.
    DWORD rc = sock->startOperation(
        overlapped, iocp::Direction::write, [fd, state, started, address, length] {
            if (!*started) {
                *started = true;
                if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
                    markConnected(*state);
                    return iocp::Outcome::done(0);
                }
                int err = errno;
                return err == EINPROGRESS ? iocp::Outcome::wouldBlock() : socketOutcome(err);
            }
            // Later runs look for an error first and then for a peer. Having neither means the
            // connect is still under way, so the operation keeps waiting.
            int pending = 0;
            socklen_t len = sizeof pending;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &len);
            if (pending != 0) {
                return iocp::Outcome::failed(socketErrorFromErrno(pending));
            }
            sockaddr_storage peer;
            socklen_t peerLength = sizeof peer;
            if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
                return iocp::Outcome::wouldBlock();
            }
            markConnected(*state);
            return iocp::Outcome::done(0);
        });
    if (rc == ERROR_SUCCESS) {
        WSASetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    return failBool(rc);
}

BOOL AcceptEx(SOCKET listenSocket, SOCKET acceptSocket, void* output, DWORD receiveLength,
              DWORD localLength, DWORD remoteLength, DWORD* received, OVERLAPPED* overlapped) {
    if (takeInjectedFault("AcceptEx")) {
        return FALSE;
    }
    SocketObject* listener = lookupSocket(listenSocket);
    // The accept socket is looked up only if the listener was found, so the last error describes
    // the first handle that was wrong.
    SocketObject* target = listener != nullptr ? lookupSocket(acceptSocket) : nullptr;
    if (target == nullptr) {
        return FALSE;
    }
    // Each address slot must hold the address plus 16 bytes: 16 + 16 = 32 for IPv4 and 28 + 16 =
    // 44 for IPv6.
    const DWORD minimum = addressSize(listener->family) + 16;
    if (overlapped == nullptr || output == nullptr || receiveLength != 0 || localLength < minimum ||
        remoteLength < minimum || target == listener || target->family != listener->family ||
        target->state->used || target->state->bound) {
        return failBool(WSAEINVAL);
    }
    // Claims the socket at once, so a second AcceptEx cannot name it while this one is waiting.
    target->state->used = true;
    const int listenFd = listener->fd();
    const int targetFd = target->fd();
    SocketState* targetState = target->state.get();
    auto* local = static_cast<char*>(output);
    auto* remote = local + localLength;
    const int localSize = static_cast<int>(localLength);
    const int remoteSize = static_cast<int>(remoteLength);
    DWORD rc = listener->startOperation(overlapped, iocp::Direction::read, [=] {
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // A connection that was reset while queued is no result: wait for the next.
            return errno == ECONNABORTED ? iocp::Outcome::wouldBlock() : socketOutcome(errno);
        }
        // The accept socket's descriptor becomes the connection.
        int rc = ::dup3(fd, targetFd, O_CLOEXEC);
        // Kept because the close that follows may change errno. Closing `fd` does not end the
        // connection, which targetFd now holds.
        int err = errno;
        ::close(fd);
        if (rc < 0) {
            return iocp::Outcome::failed(socketErrorFromErrno(err));
        }
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        ::getsockname(targetFd, reinterpret_cast<sockaddr*>(&address), &length);
        int size = localSize;
        // The result needs no check, as both slots were tested against the minimum size before the
        // operation started.
        toWindows(address, reinterpret_cast<sockaddr*>(local), &size);
        length = sizeof address;
        ::getpeername(targetFd, reinterpret_cast<sockaddr*>(&address), &length);
        size = remoteSize;
        toWindows(address, reinterpret_cast<sockaddr*>(remote), &size);
        // Set before markConnected, so a socket seen as connected also has its name available to
        // getsockname.
        targetState->bound = true;
        markConnected(*targetState);
        return iocp::Outcome::done(0);
    });
    if (rc == ERROR_SUCCESS) {
        if (received != nullptr) {
            *received = 0;
        }
        WSASetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    return failBool(rc);
}

// Returns pointers into `output` rather than copies, so they last only as long as that buffer. The
// lengths must be those given to AcceptEx: with 0 and 32 the local address is at offset 0 and the
// remote one at 32.
void GetAcceptExSockaddrs(void* output, DWORD receiveLength, DWORD localLength,
                          DWORD /*remoteLength*/, sockaddr** local, int* localSize,
                          sockaddr** remote, int* remoteSize) {
    auto* base = static_cast<char*>(output) + receiveLength;
    // The slot is larger than the address, so the size comes from the stored family; an unknown
    // family gives 0.
    auto sizeOf = [](const sockaddr* a) {
        return a->sa_family == WS_AF_INET    ? static_cast<int>(sizeof(sockaddr_in))
               : a->sa_family == WS_AF_INET6 ? static_cast<int>(sizeof(sockaddr_in6))
                                             : 0;
    };
    *local = reinterpret_cast<sockaddr*>(base);
    *localSize = sizeOf(*local);
    *remote = reinterpret_cast<sockaddr*>(base + localLength);
    *remoteSize = sizeOf(*remote);
}

int WSAEventSelect(SOCKET s, HANDLE event, long networkEvents) {
    SocketObject* sock = socketFor("WSAEventSelect", s);
    if (sock == nullptr) {
        return SOCKET_ERROR;
    }
    // Only connect and close can be watched. The event is checked only when something is selected,
    // since a mask of 0 cancels the selection and ignores it.
    if ((networkEvents & ~(FD_CONNECT | FD_CLOSE)) != 0 ||
        (networkEvents != 0 && lookupHandleAs<Event>(event) == nullptr)) {
        return fail(WSAEINVAL);
    }
    Watcher& watcher = Watcher::instance();
    SocketState& st = *sock->state;
    std::lock_guard lock(st.mutex);
    // Once per socket: later selections keep the id. It has to come before armLocked, which puts
    // the id into the registration.
    if (st.id == 0) {
        watcher.add(sock->state);
    }
    st.event = networkEvents != 0 ? event : nullptr;
    st.mask = networkEvents;
    st.recorded = 0;
    if (networkEvents != 0) {
        // Selecting makes the socket non-blocking, and cancelling does not undo that; the caller
        // has to ask through ioctlsocket.
        st.nonBlocking = true;
    }
    // Covers all cases: it starts watching, adjusts what is watched, or removes the registration
    // when the mask is 0. A peer that has already closed is still reported, because epoll checks
    // the present condition when arming.
    watcher.armLocked(st);
    return 0;
}

int WSAEnumNetworkEvents(SOCKET s, HANDLE event, WSANETWORKEVENTS* events) {
    SocketObject* sock = socketFor("WSAEnumNetworkEvents", s);
    if (sock == nullptr) {
        return SOCKET_ERROR;
    }
    if (events == nullptr) {
        return fail(WSAEFAULT);
    }
    SocketState& st = *sock->state;
    // Held until the event is reset. The watcher records and signals under the same lock, so a new
    // event cannot slip in between reading `recorded` and ResetEvent and lose its signal.
    std::lock_guard lock(st.mutex);
    events->lNetworkEvents = st.recorded;
    std::memcpy(events->iErrorCode, st.errors, sizeof st.errors);
    st.recorded = 0;
    if (event != nullptr && !ResetEvent(event)) {
        return SOCKET_ERROR;
    }
    return 0;
}

}  // namespace platform
