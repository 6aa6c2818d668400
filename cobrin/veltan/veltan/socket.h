// TCP sockets and socket addresses.
//
// Address            one socket address of a known family (Winsock family numbers: 2 IPv4,
//                    23 IPv6), printable with operator<<; `lookup` resolves a host text,
//                    `create` wraps a raw sockaddr, `getInterfaceAddresses` lists the
//                    machine's addresses. Immutable after creation, shared by pointer; any
//                    thread.
// IPAddress          an IPv4 or IPv6 address with a port and prefix arithmetic.
// UnknownAddress     an address of another family; prints as "(Unknown addr N)".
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

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <boost/signals2/signal.hpp>

#include "platform/event.h"
#include "platform/socket.h"
#include "veltan/fiber.h"
#include "veltan/iomanager_iocp.h"
#include "veltan/streams/buffer.h"

namespace Veltan {

class Socket;
class IOManager;

class Address {
public:
    using ptr = std::shared_ptr<Address>;

    virtual ~Address() = default;

    virtual sockaddr* name() = 0;
    virtual const sockaddr* name() const = 0;
    virtual int nameLen() const = 0;
    // Base: "(Unknown addr " family ")".
    virtual std::ostream& print(std::ostream& os) const;

    int family() const { return name()->sa_family; }

    // New blocking or overlapped stream sockets of this address's family.
    std::shared_ptr<Socket> createSocket();
    std::shared_ptr<Socket> createSocket(IOManager& ioManager);

    // host, host:port, host:service or [IPv6]:port; the resolver's results in its order.
    static std::vector<ptr> lookup(const std::string& host);
    // An address of the sockaddr's family holding a copy of it; std::invalid_argument when
    // `length` exceeds what that family's address holds.
    static ptr create(const sockaddr* name, int length);
    // Interface name -> (address, prefix length or ~0u when unknown), for the family given.
    static std::multimap<std::string, std::pair<ptr, unsigned int>> getInterfaceAddresses(
        int family);

protected:
    Address() = default;
    Address(const Address&) = default;
    Address& operator=(const Address&) = default;
};

class IPAddress : public Address {
public:
    using ptr = std::shared_ptr<IPAddress>;

    virtual Address::ptr broadcastAddress(unsigned int prefixLength) const = 0;
    virtual Address::ptr networkAddress(unsigned int prefixLength) const = 0;
    virtual Address::ptr subnetMask(unsigned int prefixLength) const = 0;
    // Host order.
    virtual void port(std::uint16_t port) = 0;
    virtual std::uint16_t port() const = 0;
};

class IPv4Address : public IPAddress {
public:
    // 0.0.0.0, port 0.
    IPv4Address();

    sockaddr* name() override { return reinterpret_cast<sockaddr*>(&m_sin); }
    const sockaddr* name() const override { return reinterpret_cast<const sockaddr*>(&m_sin); }
    int nameLen() const override { return 16; }
    std::ostream& print(std::ostream& os) const override;

    Address::ptr broadcastAddress(unsigned int prefixLength) const override;
    Address::ptr networkAddress(unsigned int prefixLength) const override;
    Address::ptr subnetMask(unsigned int prefixLength) const override;
    void port(std::uint16_t port) override;
    std::uint16_t port() const override;

private:
    sockaddr_in m_sin;  // family 2 at this seam; port and address in network order
};

class IPv6Address : public IPAddress {
public:
    // All zero, family 23.
    IPv6Address();

    sockaddr* name() override { return reinterpret_cast<sockaddr*>(&m_sin6); }
    const sockaddr* name() const override { return reinterpret_cast<const sockaddr*>(&m_sin6); }
    int nameLen() const override { return 28; }
    std::ostream& print(std::ostream& os) const override;

    Address::ptr broadcastAddress(unsigned int prefixLength) const override;
    Address::ptr networkAddress(unsigned int prefixLength) const override;
    Address::ptr subnetMask(unsigned int prefixLength) const override;
    void port(std::uint16_t port) override;
    std::uint16_t port() const override;

private:
    sockaddr_in6 m_sin6;  // family 23 at this seam; port and address in network order
};

class UnknownAddress : public Address {
public:
    explicit UnknownAddress(int family);

    sockaddr* name() override { return reinterpret_cast<sockaddr*>(&m_sa); }
    const sockaddr* name() const override { return reinterpret_cast<const sockaddr*>(&m_sa); }
    int nameLen() const override { return 16; }

private:
    sockaddr m_sa;
};

std::ostream& operator<<(std::ostream& os, const Address& address);

// Stream manipulator: addresses written to the stream from now on leave out their port (and
// IPv6 addresses their brackets).
std::ostream& omitPort(std::ostream& os);

// Throws the name-lookup exception of a resolver error (Winsock code): 11001
// HostNotFoundException, 11002 TemporaryNameServerFailureException, 11003
// PermanentNameServerFailureException, 11004 NoNameServerDataException, 10047
// OperationNotSupportedException, anything else NameLookupException; with the code and the
// call name "getaddrinfo".
[[noreturn]] void throwGaiException(int error);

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
    std::size_t send(const iovec* buffers, std::size_t count, int flags = 0);
    std::size_t receive(void* buffer, std::size_t length, int* flags = nullptr);
    std::size_t receive(iovec* buffers, std::size_t count, int* flags = nullptr);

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
    std::size_t doIO(iovec* buffers, unsigned int count, int& flags);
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
    boost::signals2::signal<void()> m_onRemoteClose;
};

}  // namespace Veltan
