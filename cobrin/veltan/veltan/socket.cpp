/*
 * Runs socket connects, sends and receives as blocking calls when a socket has no I/O manager, and
 * otherwise as asynchronous calls that suspend just the calling fiber. A transfer in doIO checks
 * its cancel flag, registers its event and starts the call; waitPending then parks the fiber and
 * translates the outcome. connect uses the same wait for ConnectEx, or a network event in
 * connectEvent. Cancelling sets a per-direction flag before aborting the operation, so the woken
 * fiber can tell a cancel from a timeout. Connecting shares the event, timeout and flag of
 * sending, so the two must not overlap on one socket.
 */
#include "veltan/socket.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ios>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>

#include <boost/signals2/signal.hpp>

#include "platform/errors.h"
#include "platform/ntstatus.h"
#include "veltan/config.h"
#include "veltan/entrypoints.h"
#include "veltan/exception.h"
#include "veltan/log.h"
#include "veltan/scheduler.h"
#include "veltan/timer.h"

namespace Veltan {

using platform::DWORD;

// doIO casts WsaBuffer arrays to WSABUF without copying, so size and both field offsets have to
// agree.
static_assert(sizeof(WsaBuffer) == sizeof(platform::WSABUF) &&
                  offsetof(WsaBuffer, len) == offsetof(platform::WSABUF, len) &&
                  offsetof(WsaBuffer, buf) == offsetof(platform::WSABUF, buf),
              "WsaBuffer is handed to WSASend/WSARecv as a WSABUF array");

namespace {

Logger::ptr g_log = lookupLogger("veltan:socket");

// init copies both settings into the socket, so a changed value affects sockets created afterwards
// and leaves existing ones as they were.
ConfigVar<bool>::ptr g_useConnectEx =
    Config::lookup<bool>("socket.useconnectex", true, "Use WinSock2 ConnectEx API when available");
ConfigVar<bool>::ptr g_useAcceptEx =
    Config::lookup<bool>("socket.useacceptex", true, "Use WinSock2 AcceptEx API when available");

// Filled once by initWinsock. A pointer stays null when its lookup fails, which is why connect
// tests g_connectEx as well as the setting.
platform::LPFN_ACCEPTEX g_acceptEx = nullptr;
platform::LPFN_GETACCEPTEXSOCKADDRS g_getAcceptExSockaddrs = nullptr;
platform::LPFN_CONNECTEX g_connectEx = nullptr;
std::once_flag g_winsockOnce;

// All ones means wait without limit: no timer is registered for it. Zero is an ordinary timeout
// that expires at once.
constexpr std::uint64_t kNoTimeout = ~std::uint64_t(0);

// Log pieces.
struct FamilyName {
    int family;
};
std::ostream& operator<<(std::ostream& os, FamilyName f) {
    switch (f.family) {
        case platform::WS_AF_UNSPEC:
            return os << "AF_UNSPEC";
        case platform::WS_AF_INET:
            return os << "AF_INET";
        case platform::WS_AF_INET6:
            return os << "AF_INET6";
        default:
            return os << f.family;
    }
}

// An all-zero address of the family: create copies no byte of a zero length.
Address::ptr blankAddress(int family) {
    sockaddr blank{};
    blank.sa_family = static_cast<sa_family_t>(family);
    return Address::create(&blank, 0);
}

platform::HANDLE sockHandle(platform::SOCKET s) {
    return platform::socketHandle(s);
}

}  // namespace

// Protocol 0 leaves the choice to the provider, which picks the default stream protocol of the
// address family.
std::shared_ptr<Socket> Address::createSocket() {
    return std::make_shared<Socket>(family(), platform::WS_SOCK_STREAM, 0);
}

std::shared_ptr<Socket> Address::createSocket(IOManager& ioManager) {
    return std::make_shared<Socket>(ioManager, family(), platform::WS_SOCK_STREAM, 0);
}

// ---- sockets ----

void initWinsock() {
    // Every socket passes through here from init; call_once makes concurrent first users wait
    // until the extension pointers are filled in.
    std::call_once(g_winsockOnce, [] {
        platform::WSADATA data;
        platform::WSAStartup(0x0202, &data);
        std::atexit([] { platform::WSACleanup(); });
        // WSAIoctl needs some socket to ask for extension functions, so a temporary one is opened.
        // If that fails, the pointers stay null and connect uses the event path.
        platform::SOCKET s = platform::socket(platform::WS_AF_INET, platform::WS_SOCK_STREAM, 0);
        if (s == platform::INVALID_SOCKET) {
            return;
        }
        auto query = [s](const platform::GUID& id, auto& function) {
            // WSAIoctl takes its input through a non-const pointer, so it is given a copy of the
            // constant GUID.
            platform::GUID copy = id;
            DWORD bytes = 0;
            if (platform::WSAIoctl(s, platform::SIO_GET_EXTENSION_FUNCTION_POINTER, &copy,
                                   sizeof copy, &function, sizeof function, &bytes, nullptr,
                                   nullptr) != 0) {
                function = nullptr;
            }
        };
        query(platform::WSAID_ACCEPTEX, g_acceptEx);
        query(platform::WSAID_GETACCEPTEXSOCKADDRS, g_getAcceptExSockaddrs);
        query(platform::WSAID_CONNECTEX, g_connectEx);
        platform::closesocket(s);
    });
}

// The constructors and the destructor create and delete this type through a unique_ptr, so they
// have to follow its full definition.
struct Socket::RemoteCloseSignal : boost::signals2::signal<void()> {};

Socket::Socket(int family, int type, int protocol)
    : m_family(family), m_onRemoteClose(std::make_unique<RemoteCloseSignal>()) {
    init(type, protocol);
}

Socket::Socket(IOManager& ioManager, int family, int type, int protocol)
    : m_family(family),
      m_ioManager(&ioManager),
      m_onRemoteClose(std::make_unique<RemoteCloseSignal>()) {
    init(type, protocol);
}

// Shared by both constructors, and expects m_ioManager to be set already. When it throws, the
// destructor does not run, so it has to release the socket itself.
void Socket::init(int type, int protocol) {
    initWinsock();
    m_useAcceptEx = g_useAcceptEx->val();
    m_useConnectEx = g_useConnectEx->val();
    m_sock = platform::socket(m_family, type, protocol);
    // Read straight after the call, before logging can make other system calls that overwrite the
    // thread's last error.
    DWORD error = platform::WSAGetLastError();
    VELTAN_LOG_DEBUG(g_log) << this << " socket(" << FamilyName{m_family} << ", SOCK_STREAM, "
                            << protocol << "): " << m_sock << " (" << ErrorText{error} << ")";
    if (m_sock == platform::INVALID_SOCKET) {
        VELTAN_THROW_EXCEPTION_FROM_ERROR_API(error, "socket");
    }
    if (m_ioManager != nullptr) {
        try {
            m_ioManager->registerFile(sockHandle(m_sock));
        } catch (...) {
            platform::closesocket(m_sock);
            m_sock = platform::INVALID_SOCKET;
            throw;
        }
        // When this mode is on, an operation that succeeds at once queues no completion packet, so
        // nothing would wake a fiber waiting for it. When setting it fails, immediate successes
        // still queue a packet and have to be waited for. doIO and connect branch on this flag.
        m_skipCompletionPortOnSuccess =
            Veltan::SetFileCompletionNotificationModes(
                sockHandle(m_sock), platform::FILE_SKIP_COMPLETION_PORT_ON_SUCCESS |
                                        platform::FILE_SKIP_SET_EVENT_ON_HANDLE) != platform::FALSE;
    }
}

// The event is unregistered and detached from the socket before its handle is closed, so that the
// manager does not go on waiting on a dead handle. A failing closesocket is only logged, since a
// destructor should not throw.
Socket::~Socket() {
    if (m_ioManager != nullptr && m_event != nullptr) {
        if (m_isRegisteredForRemoteClose) {
            m_ioManager->unregisterEvent(m_event);
            platform::WSAEventSelect(m_sock, nullptr, 0);
        }
        platform::CloseHandle(m_event);
    }
    if (m_sock != platform::INVALID_SOCKET) {
        if (platform::closesocket(m_sock) != 0) {
            DWORD error = platform::WSAGetLastError();
            VELTAN_LOG_ERROR(g_log)
                << this << " close(" << m_sock << "): (" << ErrorText{error} << ")";
        } else {
            VELTAN_LOG_INFO(g_log) << this << " close(" << m_sock << ")";
        }
    }
}

void Socket::bind(const Address& address) {
    if (platform::bind(m_sock, address.name(), address.nameLen()) != 0) {
        DWORD error = platform::WSAGetLastError();
        VELTAN_LOG_ERROR(g_log) << this << " bind(" << m_sock << ", " << address << "): ("
                                << ErrorText{error} << ")";
        VELTAN_THROW_EXCEPTION_FROM_ERROR_API(error, "bind");
    }
    VELTAN_LOG_DEBUG(g_log) << this << " bind(" << m_sock << ", " << address << ")";
    // Called to fill the cache: after binding to port 0 this records the port the system picked.
    // connect also takes a cached local address as the sign that the socket is already bound.
    localAddress();
}

// Parks the fiber until a started operation completes, then returns its error code (0 for success)
// and byte count. The caller must have registered the event and started the operation, and a
// completion packet must be due, or the fiber would not wake.
std::pair<DWORD, DWORD> Socket::waitPending(AsyncEvent& event,
                                            std::atomic<std::uint32_t>& cancelled,
                                            std::uint64_t timeout,
                                            std::atomic<std::uint64_t>& generation) {
    Timer::ptr timer;
    if (timeout != kNoTimeout) {
        // The generation marks this one wait. If it is 7 here, the wake-up raises it to 8, and a
        // timer callback that checks late sees 8 != 7 and leaves the next operation on the same
        // event alone.
        const std::uint64_t mine = generation.load();
        std::weak_ptr<Socket> self = weak_from_this();
        Socket* raw = this;
        // weak_from_this is empty for a socket not held by a shared_ptr. Remembering that
        // separately lets the callback tell such a socket from one that has since been destroyed.
        const bool owned = !self.expired();
        timer = m_ioManager->registerTimer(timeout, [self, raw, owned, mine, &event, &generation] {
            // A socket without a shared owner must outlive its timers; the owner keeps it
            // alive while an operation waits, and the timer is cancelled before it returns.
            std::shared_ptr<Socket> keep = owned ? self.lock() : nullptr;
            if ((owned && !keep) || generation.load() != mine) {
                return;
            }
            raw->m_ioManager->cancelEvent(sockHandle(raw->m_sock), &event);
        });
    }
    Scheduler::yieldTo();
    // Raised before the timer is cancelled, because its callback may already have been taken up on
    // another thread when cancel is called.
    generation.fetch_add(1);
    if (timer) {
        timer->cancel();
    }
    // For overlapped I/O, Internal holds the NTSTATUS of the finished operation and InternalHigh
    // the bytes transferred; the status becomes a Win32 code that the exception macros accept.
    DWORD status =
        Veltan::RtlNtStatusToDosError(static_cast<platform::NTSTATUS>(event.overlapped.Internal));
    // The timer aborts the operation without touching the cancel flag, whereas cancelSend,
    // cancelReceive and cancelConnect set it first. An abort with the flag still 0 is therefore a
    // timeout. Since the flag stays 0, a later operation can still start after one that timed out.
    if (status == platform::ERROR_OPERATION_ABORTED &&
        cancelled.load() != platform::ERROR_OPERATION_ABORTED) {
        status = platform::WSAETIMEDOUT;
    } else if (status == 121) {  // ERROR_SEM_TIMEOUT
        status = platform::WSAETIMEDOUT;
    }
    return {status, static_cast<DWORD>(event.overlapped.InternalHigh)};
}

// Common body of send and receive; isSend selects the event, cancel flag, generation and timeout,
// so one send and one receive can be pending together. Two sends at once would share one
// OVERLAPPED, which is not allowed, and the same holds for two receives.
template <bool isSend>
std::size_t Socket::doIO(WsaBuffer* buffers, unsigned int count, int& flags) {
    const char* api = isSend ? "WSASend" : "WSARecv";
    AsyncEvent& event = isSend ? m_sendEvent : m_receiveEvent;
    std::atomic<std::uint32_t>& cancelled = isSend ? m_cancelledSend : m_cancelledReceive;
    std::atomic<std::uint64_t>& generation = isSend ? m_sendGeneration : m_receiveGeneration;
    const std::uint64_t timeout = isSend ? sendTimeout : receiveTimeout;
    if (m_ioManager != nullptr) {
        // The flag outlives the operation it cancelled: after cancelSend, later sends on a managed
        // socket throw here before anything is registered.
        if (DWORD error = cancelled.load()) {
            VELTAN_LOG_ERROR(g_log) << this << " " << api << "(" << m_sock << ", " << count
                                    << "): (" << ErrorText{error} << ")";
            VELTAN_THROW_EXCEPTION_FROM_ERROR_API(error, api);
        }
        // Registered before the call starts, because the completion may arrive on another thread
        // before WSASend or WSARecv has returned.
        m_ioManager->registerEvent(&event);
    }
    // Without an OVERLAPPED the call blocks the thread and reports its byte count directly.
    platform::OVERLAPPED* overlapped = m_ioManager != nullptr ? &event.overlapped : nullptr;
    DWORD transferred = ~DWORD(0);
    auto* wsabufs = reinterpret_cast<platform::WSABUF*>(buffers);
    int rc;
    if constexpr (isSend) {
        rc = platform::WSASend(m_sock, wsabufs, count, &transferred, static_cast<DWORD>(flags),
                               overlapped, nullptr);
    } else {
        DWORD inOut = static_cast<DWORD>(flags);
        rc = platform::WSARecv(m_sock, wsabufs, count, &transferred, &inOut, overlapped, nullptr);
        flags = static_cast<int>(inOut);
    }
    DWORD error = rc == 0 ? 0 : platform::WSAGetLastError();
    // With a manager, WSA_IO_PENDING means the operation is under way. Other errors mean it did
    // not start and no completion will come, so the registration is withdrawn before throwing.
    if (rc != 0 && (m_ioManager == nullptr || error != platform::WSA_IO_PENDING)) {
        VELTAN_LOG_ERROR(g_log) << this << " " << api << "(" << m_sock << ", " << count << "): ("
                                << ErrorText{error} << ")";
        if (m_ioManager != nullptr) {
            m_ioManager->unregisterEvent(&event);
        }
        VELTAN_THROW_EXCEPTION_FROM_ERROR_API(error, api);
    }
    if (m_ioManager == nullptr) {
        VELTAN_LOG_DEBUG(g_log) << this << " " << api << "(" << m_sock << ", " << count
                                << "): " << transferred;
        return transferred;
    }
    DWORD status = 0;
    // Success at once with packets skipped: no wake-up will come, so the event is unregistered and
    // the count read from the OVERLAPPED. With rc == 0 but no skipping, a packet is still queued
    // and waitPending has to consume it.
    if (rc == 0 && m_skipCompletionPortOnSuccess) {
        m_ioManager->unregisterEvent(&event);
        transferred = static_cast<DWORD>(event.overlapped.InternalHigh);
    } else {
        std::tie(status, transferred) = waitPending(event, cancelled, timeout, generation);
    }
    if (status != 0) {
        VELTAN_LOG_ERROR(g_log) << this << " " << api << "(" << m_sock << ", " << count << "): ("
                                << ErrorText{status} << ")";
        VELTAN_THROW_EXCEPTION_FROM_ERROR_API(status, api);
    }
    VELTAN_LOG_DEBUG(g_log) << this << " " << api << "(" << m_sock << ", " << count
                            << "): " << transferred;
    return transferred;
}

std::size_t Socket::send(const void* buffer, std::size_t length, int flags) {
    // WSABUF lengths are 32 bits wide, so a longer buffer is cut: 5,000,000,000 bytes become
    // 4,294,967,295 in this call. Callers must use the returned count and send the rest
    // themselves.
    WsaBuffer piece{static_cast<std::uint32_t>(
                        std::min<std::size_t>(length, std::numeric_limits<std::uint32_t>::max())),
                    const_cast<void*>(buffer)};
    return doIO<true>(&piece, 1, flags);
}

std::size_t Socket::send(const WsaBuffer* buffers, std::size_t count, int flags) {
    return doIO<true>(const_cast<WsaBuffer*>(buffers), static_cast<unsigned int>(count), flags);
}

std::size_t Socket::receive(void* buffer, std::size_t length, int* flags) {
    WsaBuffer piece{static_cast<std::uint32_t>(
                        std::min<std::size_t>(length, std::numeric_limits<std::uint32_t>::max())),
                    buffer};
    // Stands in for a null flags pointer, since doIO writes the resulting flags back through its
    // reference.
    int none = 0;
    return doIO<false>(&piece, 1, flags != nullptr ? *flags : none);
}

std::size_t Socket::receive(WsaBuffer* buffers, std::size_t count, int* flags) {
    int none = 0;
    return doIO<false>(buffers, static_cast<unsigned int>(count), flags != nullptr ? *flags : none);
}

// Takes one of three routes: a blocking connect without a manager, connectEvent when ConnectEx is
// switched off or unavailable, or ConnectEx itself. The managed routes end in finishConnect on
// success.
void Socket::connect(const Address& address) {
    if (m_ioManager == nullptr) {
        if (platform::connect(m_sock, address.name(), address.nameLen()) != 0) {
            DWORD error = platform::WSAGetLastError();
            VELTAN_LOG_ERROR(g_log) << this << " connect(" << m_sock << ", " << address << "): ("
                                    << ErrorText{error} << ")";
            VELTAN_THROW_EXCEPTION_FROM_ERROR_API(error, "connect");
        }
        VELTAN_LOG_INFO(g_log) << this << " connect(" << m_sock << ", " << address
                               << ") local: " << *localAddress();
        return;
    }
    if (!m_useConnectEx || g_connectEx == nullptr) {
        connectEvent(address);
        return;
    }
    // ConnectEx requires a bound socket, unlike plain connect. An unbound one is bound to the
    // wildcard address of its family with port 0, so the system chooses the port.
    if (!m_localAddress) {
        const bool v6 = m_family == platform::WS_AF_INET6;
        const char* wildcard = v6 ? ", [::]:0" : ", 0.0.0.0:0";
        IPv4Address any4;
        IPv6Address any6;
        const Address& any = v6 ? static_cast<const Address&>(any6) : any4;
        if (platform::bind(m_sock, any.name(), any.nameLen()) != 0) {
            DWORD error = platform::WSAGetLastError();
            VELTAN_LOG_ERROR(g_log)
                << this << " bind(" << m_sock << wildcard << "): (" << ErrorText{error} << ")";
            VELTAN_THROW_EXCEPTION_FROM_ERROR_API(error, "bind");
        }
        VELTAN_LOG_DEBUG(g_log) << this << " bind(" << m_sock << wildcard << ")";
    }
    m_ioManager->registerEvent(&m_sendEvent);
    if (!g_connectEx(m_sock, address.name(), address.nameLen(), nullptr, 0, nullptr,
                     &m_sendEvent.overlapped)) {
        DWORD error = platform::WSAGetLastError();
        // WSAEINVAL is answered by trying the event-based connect. The unused registration of
        // m_sendEvent goes first, since no completion will arrive for it.
        if (error == platform::WSAEINVAL) {
            m_ioManager->unregisterEvent(&m_sendEvent);
            connectEvent(address);
            return;
        }
        if (error != platform::WSA_IO_PENDING) {
            VELTAN_LOG_ERROR(g_log) << this << " ConnectEx(" << m_sock << ", " << address << "): ("
                                    << ErrorText{error} << ")";
            m_ioManager->unregisterEvent(&m_sendEvent);
            VELTAN_THROW_EXCEPTION_FROM_ERROR_API(error, "ConnectEx");
        }
    } else if (m_skipCompletionPortOnSuccess) {
        m_ioManager->unregisterEvent(&m_sendEvent);
        VELTAN_LOG_INFO(g_log) << this << " connectEX(" << m_sock << ", " << address
                               << ") local: " << *localAddress();
        // A socket connected by ConnectEx lacks its full connected state until this option is set;
        // calls such as shutdown and getpeername depend on it.
        setOption(platform::WS_SOL_SOCKET, platform::WS_SO_UPDATE_CONNECT_CONTEXT, nullptr, 0);
        finishConnect();
        return;
    }
    // A cancel that came before ConnectEx started had nothing to abort, so the flag is checked
    // again now. The yield waits for the aborted operation to complete, because the system may use
    // the OVERLAPPED until then.
    if (DWORD error = m_cancelledSend.load()) {
        VELTAN_LOG_ERROR(g_log) << this << " ConnectEx(" << m_sock << ", " << address << "): ("
                                << ErrorText{error} << ")";
        m_ioManager->cancelEvent(sockHandle(m_sock), &m_sendEvent);
        Scheduler::yieldTo();
        VELTAN_THROW_EXCEPTION_FROM_ERROR_API(error, "ConnectEx");
    }
    DWORD status = waitPending(m_sendEvent, m_cancelledSend, sendTimeout, m_sendGeneration).first;
    if (status != 0) {
        VELTAN_LOG_ERROR(g_log) << this << " ConnectEx(" << m_sock << ", " << address << "): ("
                                << ErrorText{status} << ")";
        VELTAN_THROW_EXCEPTION_FROM_ERROR_API(status, "ConnectEx");
    }
    VELTAN_LOG_INFO(g_log) << this << " connectEX(" << m_sock << ", " << address
                           << ") local: " << *localAddress();
    setOption(platform::WS_SOL_SOCKET, platform::WS_SO_UPDATE_CONNECT_CONTEXT, nullptr, 0);
    finishConnect();
}

// Creates the event on first use; connecting and watching for remote close share it. It is
// manual-reset and starts unsignalled, so once signalled it stays so until ResetEvent.
void Socket::ensureEvent() {
    if (m_event == nullptr) {
        m_event = platform::CreateEventW(nullptr, platform::TRUE, platform::FALSE, nullptr);
        if (m_event == nullptr) {
            VELTAN_THROW_EXCEPTION_FROM_LAST_ERROR_API("CreateEventW");
        }
    }
}

// Connects without ConnectEx: the socket signals m_event when the attempt ends, and the manager
// resumes the fiber. WSAEventSelect also makes the socket non-blocking, so WSAEWOULDBLOCK is the
// normal answer from connect.
void Socket::connectEvent(const Address& address) {
    ensureEvent();
    if (platform::WSAEventSelect(m_sock, m_event, platform::FD_CONNECT) != 0) {
        VELTAN_THROW_EXCEPTION_FROM_ERROR_API(platform::WSAGetLastError(), "WSAEventSelect");
    }
    if (platform::connect(m_sock, address.name(), address.nameLen()) == 0) {
        // Connected at once: finish as the deferred success does, so that the socket is
        // marked connected and remote close can be armed.
        VELTAN_LOG_INFO(g_log) << this << " connectEX(" << m_sock << ", " << address
                               << ") local: " << *localAddress();
        finishConnect();
        return;
    }
    DWORD error = platform::WSAGetLastError();
    if (error != platform::WSAEWOULDBLOCK) {
        VELTAN_LOG_ERROR(g_log) << this << " connect(" << m_sock << ", " << address << "): ("
                                << ErrorText{error} << ")";
        VELTAN_THROW_EXCEPTION_FROM_ERROR_API(error, "connect");
    }
    m_ioManager->registerEvent(m_event, nullptr, false);
    // Published for unregisterAndWake, which needs both to resume this fiber on its own scheduler
    // when the connect is cancelled or times out.
    m_fiber = Fiber::currentFiber();
    m_scheduler = Scheduler::currentScheduler();
    m_unregistered = false;
    if (DWORD cancelled = m_cancelledSend.load()) {
        VELTAN_LOG_ERROR(g_log) << this << " connect(" << m_sock << ", " << address << "): ("
                                << ErrorText{cancelled} << ")";
        // A result of 0 means the registration was already used up and its wake-up is on the way;
        // the yield consumes it so that it cannot resume the fiber at some later, unrelated wait.
        if (m_ioManager->unregisterEvent(m_event) == 0) {
            Scheduler::yieldTo();
        }
        m_fiber.reset();
        m_scheduler = nullptr;
        VELTAN_THROW_EXCEPTION_FROM_ERROR_API(cancelled, "connect");
    }
    Timer::ptr timer;
    if (sendTimeout != kNoTimeout) {
        std::weak_ptr<Socket> self = weak_from_this();
        Socket* raw = this;
        const bool owned = !self.expired();
        timer = m_ioManager->registerTimer(sendTimeout, [self, raw, owned] {
            std::shared_ptr<Socket> keep = owned ? self.lock() : nullptr;
            if (owned && !keep) {
                return;
            }
            // Unlike the timer in waitPending, this one stores WSAETIMEDOUT in the send flag, as
            // there is no overlapped status to carry the result. The flag stays set, so later
            // sends on this socket fail with that error too.
            raw->cancelIo(raw->m_cancelledSend, platform::WSAETIMEDOUT);
        });
    }
    Scheduler::yieldTo();
    m_fiber.reset();
    m_scheduler = nullptr;
    if (timer) {
        timer->cancel();
    }
    if (DWORD cancelled = m_cancelledSend.load()) {
        // If the canceller could not remove the registration, the event had fired as well and two
        // wake-ups are due: the canceller's and the event's. The second yield takes up the
        // remaining one.
        if (!m_unregistered) {
            Scheduler::yieldTo();
        }
        VELTAN_LOG_ERROR(g_log) << this << " connect(" << m_sock << ", " << address << "): ("
                                << ErrorText{cancelled} << ")";
        VELTAN_THROW_EXCEPTION_FROM_ERROR_API(cancelled, "connect");
    }
    platform::WSANETWORKEVENTS events{};
    if (platform::WSAEnumNetworkEvents(m_sock, nullptr, &events) != 0) {
        VELTAN_THROW_EXCEPTION_FROM_ERROR_API(platform::WSAGetLastError(), "WSAEnumNetworkEvents");
    }
    DWORD result;
    // The connect result normally comes with the FD_CONNECT record; if that is absent, the
    // socket's pending error is used instead. Either way 0 means connected.
    if (events.lNetworkEvents & platform::FD_CONNECT) {
        result = static_cast<DWORD>(events.iErrorCode[platform::FD_CONNECT_BIT]);
    } else {
        int value = 0;
        unsigned int length = sizeof value;
        getOption(platform::WS_SOL_SOCKET, platform::WS_SO_ERROR, &value, &length);
        result = static_cast<DWORD>(value);
    }
    if (result != 0) {
        VELTAN_LOG_ERROR(g_log) << this << " connect(" << m_sock << ", " << address << "): ("
                                << ErrorText{result} << ")";
        VELTAN_THROW_EXCEPTION_FROM_ERROR_API(result, "connect");
    }
    VELTAN_LOG_INFO(g_log) << this << " connect(" << m_sock << ", " << address << "): ("
                           << ErrorText{0} << ")";
    finishConnect();
}

// Slots added before the connection existed could not be armed then, so they are armed here;
// onRemoteClose handles those added later.
void Socket::finishConnect() {
    m_isConnected = true;
    if (!m_onRemoteClose->empty()) {
        registerForRemoteClose();
    }
}

// Does nothing unless a fiber is waiting in connectEvent. m_unregistered is stored before the
// fiber is scheduled, because the fiber reads it on waking to decide whether a second wake-up is
// due.
void Socket::unregisterAndWake() {
    if (m_event != nullptr && m_fiber && m_scheduler != nullptr) {
        m_unregistered = m_ioManager->unregisterEvent(m_event) > 0;
        m_scheduler->schedule(m_fiber);
    }
}

// Covers both managed routes: cancelEvent aborts a pending ConnectEx, and unregisterAndWake
// resumes a fiber waiting in connectEvent. A second call returns early, so the first error stored
// is kept.
void Socket::cancelConnect() {
    if (m_cancelledSend.load() != 0) {
        return;
    }
    VELTAN_LOG_VERBOSE(g_log) << this << " cancelConnect(" << m_sock << ")";
    m_cancelledSend = platform::ERROR_OPERATION_ABORTED;
    if (m_ioManager == nullptr) {
        return;
    }
    if (m_useConnectEx && g_connectEx != nullptr) {
        m_ioManager->cancelEvent(sockHandle(m_sock), &m_sendEvent);
    }
    unregisterAndWake();
}

void Socket::cancelIo(std::atomic<std::uint32_t>& cancelled, std::uint32_t error) {
    if (cancelled.load() != 0) {
        return;
    }
    VELTAN_LOG_VERBOSE(g_log) << this << " cancelIo(" << m_sock << ")";
    cancelled = error;
    unregisterAndWake();
}

void Socket::cancelSend() {
    if (m_cancelledSend.load() != 0) {
        return;
    }
    VELTAN_LOG_VERBOSE(g_log) << this << " cancelSend(" << m_sock << ")";
    // Set before the abort; in the other order the woken fiber could still see 0 and report a
    // timeout instead of a cancel.
    m_cancelledSend = platform::ERROR_OPERATION_ABORTED;
    if (m_ioManager != nullptr) {
        m_ioManager->cancelEvent(sockHandle(m_sock), &m_sendEvent);
    }
}

void Socket::cancelReceive() {
    if (m_cancelledReceive.load() != 0) {
        return;
    }
    VELTAN_LOG_VERBOSE(g_log) << this << "cancelReceive(" << m_sock << ")";
    // Same order as in cancelSend. Only the receive direction is affected, so a pending send goes
    // on.
    m_cancelledReceive = platform::ERROR_OPERATION_ABORTED;
    if (m_ioManager != nullptr) {
        m_ioManager->cancelEvent(sockHandle(m_sock), &m_receiveEvent);
    }
}

// Whichever direction is shut down, the socket stops counting as connected and remote-close
// watching ends. If the system call fails, it throws before changing any of that state.
void Socket::shutdown(int how) {
    if (platform::shutdown(m_sock, how) != 0) {
        DWORD error = platform::WSAGetLastError();
        VELTAN_LOG_ERROR(g_log) << this << " shutdown(" << m_sock << ", " << how << "): ("
                                << ErrorText{error} << ")";
        VELTAN_THROW_EXCEPTION_FROM_ERROR_API(error, "shutdown");
    }
    if (m_isRegisteredForRemoteClose) {
        m_ioManager->unregisterEvent(m_event);
        platform::WSAEventSelect(m_sock, nullptr, 0);
        m_isRegisteredForRemoteClose = false;
    }
    m_isConnected = false;
    VELTAN_LOG_VERBOSE(g_log) << this << " shutdown(" << m_sock << ", " << how << ")";
}

// length is in and out: the capacity of value on entry, the size written on return. It keeps its
// old value when the call throws.
void Socket::getOption(int level, int option, void* value, unsigned int* length) {
    int size = static_cast<int>(*length);
    if (platform::getsockopt(m_sock, level, option, static_cast<char*>(value), &size) != 0) {
        VELTAN_THROW_EXCEPTION_FROM_ERROR_API(platform::WSAGetLastError(), "getsockopt");
    }
    *length = static_cast<unsigned int>(size);
}

void Socket::setOption(int level, int option, const void* value, unsigned int length) {
    if (platform::setsockopt(m_sock, level, option, static_cast<const char*>(value),
                             static_cast<int>(length)) != 0) {
        VELTAN_THROW_EXCEPTION_FROM_ERROR_API(platform::WSAGetLastError(), "setsockopt");
    }
}

// Asks the system once and then returns the cached object. On an unbound socket getsockname fails,
// so this throws and caches nothing, and a later call can succeed.
Address::ptr Socket::localAddress() {
    if (m_localAddress) {
        return m_localAddress;
    }
    Address::ptr result = blankAddress(m_family);
    int length = result->nameLen();
    if (platform::getsockname(m_sock, result->name(), &length) != 0) {
        VELTAN_THROW_EXCEPTION_FROM_ERROR_API(platform::WSAGetLastError(), "getsockname");
    }
    m_localAddress = result;
    return result;
}

// Cached like the local address; it throws while the socket has no peer, leaving the cache empty.
Address::ptr Socket::remoteAddress() {
    if (m_remoteAddress) {
        return m_remoteAddress;
    }
    Address::ptr result = blankAddress(m_family);
    int length = result->nameLen();
    if (platform::getpeername(m_sock, result->name(), &length) != 0) {
        VELTAN_THROW_EXCEPTION_FROM_ERROR_API(platform::WSAGetLastError(), "getpeername");
    }
    m_remoteAddress = result;
    return result;
}

// The slot is connected first, so it is in place before the event can fire. One registration
// serves all slots, hence the check that none is active.
boost::signals2::connection Socket::onRemoteClose(const std::function<void()>& slot) {
    boost::signals2::connection connection = m_onRemoteClose->connect(slot);
    if (m_isConnected && !m_isRegisteredForRemoteClose) {
        registerForRemoteClose();
    }
    return connection;
}

void Socket::registerForRemoteClose() {
    if (m_ioManager == nullptr) {
        return;  // a blocking socket has nothing that could wait for the event
    }
    ensureEvent();
    // The event may still be signalled from connectEvent, which does not reset it; left that way,
    // it would report a close at once.
    if (!platform::ResetEvent(m_event)) {
        VELTAN_THROW_EXCEPTION_FROM_LAST_ERROR_API("ResetEvent");
    }
    if (platform::WSAEventSelect(m_sock, m_event, platform::FD_CLOSE) != 0) {
        VELTAN_THROW_EXCEPTION_FROM_ERROR_API(platform::WSAGetLastError(), "WSAEventSelect");
    }
    // A weak pointer keeps the registration from prolonging the socket's life. The socket must be
    // held by a shared_ptr for its slots to run, as the pointer is otherwise empty.
    std::weak_ptr<Socket> self = weak_from_this();
    m_ioManager->registerEvent(
        m_event, [self] { remoteCloseCallback(self); }, false);
    m_isRegisteredForRemoteClose = true;
}

void Socket::remoteCloseCallback(const std::weak_ptr<Socket>& self) {
    // The lock holds the socket alive while the slots run, even if one of them drops the last
    // other reference; a socket already destroyed is skipped.
    if (std::shared_ptr<Socket> socket = self.lock()) {
        (*socket->m_onRemoteClose)();
    }
}

}  // namespace Veltan
