// TCP sockets; their addresses and name lookup are in address.h, included here.
//
// Socket             a stream socket, blocking (no I/O manager: every call blocks the thread) or
//                    overlapped (on an IOManager: a call that must wait suspends the calling
//                    fiber until the operation completes, is cancelled or times out). Owned by a
//                    shared pointer (`Address::createSocket`); an owner keeps it alive while a
//                    fiber waits in it. At most one connect or send and one receive are in
//                    flight at a time; the cancels may be called from other fibers while one
//                    waits. The destructor closes the socket and never throws.
//
// Failures throw the library's exception of the Winsock error (exception.h) with the failing
// call's name: connection refused, reset, time-out (10060, also when a time-out timer cancels
// an operation), cancellation (OperationAbortedException), name lookup failures
// (NameLookupException and its subclasses, see throwGaiException). Logs to "veltan:socket".
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/event.h"
#include "platform/socket.h"
#include "veltan/address.h"
#include "veltan/fiber.h"
#include "veltan/iomanager_iocp.h"
#include "veltan/wsabuffer.h"

namespace boost::signals2 {
class connection;
}

namespace Veltan {

class IOManager;

// Process start-up: Winsock and its extension functions. Called by the first socket if the
// start-up code did not call it.
void initWinsock();

class Socket : public std::enable_shared_from_this<Socket> {
public:
    using ptr = std::shared_ptr<Socket>;

    // A blocking socket. Throws the error of "socket".
    Socket(int family, int type, int protocol);
    // An overlapped socket on the manager's completion port. Throws the error of "socket" or
    // of the association with the port (the new socket is then closed).
    Socket(IOManager& ioManager, int family, int type, int protocol);
    ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    void bind(const Address& address);
    void bind(const Address::ptr& address) { bind(*address); }
    // Bounded by sendTimeout on an overlapped socket.
    void connect(const Address& address);
    void connect(const Address::ptr& address) { connect(*address); }

    // One gather send / scatter receive; the bytes transferred. A receive of 0 means the peer
    // closed its side. Bounded by sendTimeout / receiveTimeout on an overlapped socket.
    std::size_t send(const void* buffer, std::size_t length, int flags = 0);
    std::size_t send(const WsaBuffer* buffers, std::size_t count, int flags = 0);
    std::size_t receive(void* buffer, std::size_t length, int* flags = nullptr);
    std::size_t receive(WsaBuffer* buffers, std::size_t count, int* flags = nullptr);

    // platform::SD_RECEIVE, SD_SEND or SD_BOTH.
    void shutdown(int how);

    void getOption(int level, int option, void* value, unsigned int* length);
    void setOption(int level, int option, const void* value, unsigned int length);

    // Permanent: the waiting operation ends with OperationAbortedException and every later one
    // of that direction fails (a connect once its attempt is pending).
    void cancelConnect();
    void cancelSend();
    void cancelReceive();

    // Cached after the first call.
    Address::ptr localAddress();
    Address::ptr remoteAddress();

    // Calls `slot` on the I/O manager when the peer closes the connection (once).
    boost::signals2::connection onRemoteClose(const std::function<void()>& slot);
    void registerForRemoteClose();

    platform::SOCKET handle() const { return m_sock; }

    // Microseconds; ~0 = none. The send time-out also bounds connect. Atomic: one fiber may
    // set a time-out while another, on another thread, waits under it.
    std::atomic<std::uint64_t> receiveTimeout{~std::uint64_t(0)};
    std::atomic<std::uint64_t> sendTimeout{~std::uint64_t(0)};

private:
    void init(int type, int protocol);
    template <bool isSend>
    std::size_t doIO(WsaBuffer* buffers, unsigned int count, int& flags);
    // The status (Windows error) and bytes of an overlapped call that is pending.
    std::pair<platform::DWORD, platform::DWORD> waitPending(AsyncEvent& event,
                                                            std::atomic<std::uint32_t>& cancelled,
                                                            std::uint64_t timeout,
                                                            std::atomic<std::uint64_t>& generation);
    void connectEvent(const Address& address);
    void cancelIo(std::atomic<std::uint32_t>& cancelled, std::uint32_t error);
    void unregisterAndWake();
    void ensureEvent();
    void finishConnect();
    static void remoteCloseCallback(const std::weak_ptr<Socket>& self);

    platform::SOCKET m_sock = platform::INVALID_SOCKET;
    int m_family;
    IOManager* m_ioManager = nullptr;
    std::atomic<std::uint32_t> m_cancelledSend{0};
    std::atomic<std::uint32_t> m_cancelledReceive{0};
    Address::ptr m_localAddress;
    Address::ptr m_remoteAddress;
    bool m_skipCompletionPortOnSuccess = false;
    bool m_unregistered = false;
    platform::HANDLE m_event = nullptr;
    Fiber::ptr m_fiber;
    Scheduler* m_scheduler = nullptr;
    AsyncEvent m_sendEvent;
    AsyncEvent m_receiveEvent;
    // Count the operations of each direction, so that a time-out timer that fires late
    // cancels nothing but the operation it was armed for.
    std::atomic<std::uint64_t> m_sendGeneration{0};
    std::atomic<std::uint64_t> m_receiveGeneration{0};
    bool m_useAcceptEx;
    bool m_useConnectEx;
    bool m_isConnected = false;
    bool m_isRegisteredForRemoteClose = false;
    // Behind a pointer so that the signals header stays out of everything that includes this.
    struct RemoteCloseSignal;
    std::unique_ptr<RemoteCloseSignal> m_onRemoteClose;
};

}  // namespace Veltan
