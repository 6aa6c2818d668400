// Socket addresses and name lookup.
//
// Address            one socket address of a known family (Winsock family numbers: 2 IPv4,
//                    23 IPv6), printable with operator<<; `lookup` resolves a host text,
//                    `create` wraps a raw sockaddr, `getInterfaceAddresses` lists the
//                    machine's addresses. Immutable after creation, shared by pointer; any
//                    thread. `createSocket` makes a socket of the address's family (socket.h).
// IPAddress          an IPv4 or IPv6 address with a port and prefix arithmetic.
// UnknownAddress     an address of another family; prints as "(Unknown addr N)".
//
// Name lookup failures throw NameLookupException and its subclasses (throwGaiException).
// Logs to "veltan:socket".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/inet.h"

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

}  // namespace Veltan
