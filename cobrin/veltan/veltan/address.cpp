/*
 * Wraps raw socket addresses in objects by family, resolves host texts, lists the machine's
 * interface addresses and does prefix arithmetic. lookup and getInterfaceAddresses both walk a
 * linked list filled by a platform call and pass the sockaddrs they keep to create, which copies
 * them into objects chosen by emptyAddress, so the list can then be freed. Ports and IPv4
 * addresses stay in network order inside the objects and are converted where a method computes
 * with them. Printing takes its port setting from a per-stream slot shared by both IP classes.
 */
#include "veltan/address.h"

#include <algorithm>
#include <cstring>
#include <ios>
#include <stdexcept>

#include "platform/adapters.h"
#include "platform/addrinfo.h"
#include "platform/crtstring.h"
#include "platform/errors.h"
#include "platform/wide.h"
#include "veltan/entrypoints.h"
#include "veltan/exception.h"
#include "veltan/log.h"

namespace Veltan {

namespace {

Logger::ptr g_log = lookupLogger("veltan:socket");

// The slot with this index reads 0 on a stream that never set it, so ports are printed by default.
const int g_omitPortIndex = std::ios_base::xalloc();

Address::ptr emptyAddress(int family) {
    switch (family) {
        case platform::WS_AF_INET:
            return std::make_shared<IPv4Address>();
        case platform::WS_AF_INET6:
            return std::make_shared<IPv6Address>();
        default:
            return std::make_shared<UnknownAddress>(family);
    }
}

}  // namespace

std::ostream& Address::print(std::ostream& os) const {
    return os << "(Unknown addr " << family() << ")";
}

std::ostream& operator<<(std::ostream& os, const Address& address) {
    return address.print(os);
}

std::ostream& omitPort(std::ostream& os) {
    os.iword(g_omitPortIndex) = 1;
    return os;
}

Address::ptr Address::create(const sockaddr* name, int length) {
    Address::ptr result = emptyAddress(name->sa_family);
    // nameLen is the room in the new object, 16 bytes for IPv4 and 28 for IPv6, so an IPv4
    // sockaddr with length 28 is refused before the copy could overrun. A shorter length leaves
    // the rest zero.
    if (length < 0 || length > result->nameLen()) {
        VELTAN_THROW(std::invalid_argument("socket address longer than its family's"));
    }
    std::memcpy(result->name(), name, static_cast<std::size_t>(length));
    return result;
}

namespace {

template <class E>
[[noreturn]] void throwGai(std::uint32_t code) {
    VELTAN_THROW(E()) << errinfo_lasterror(code) << boost::errinfo_api_function("getaddrinfo");
}

}  // namespace

void throwGaiException(int error) {
    auto code = static_cast<std::uint32_t>(error);
    switch (code) {
        case platform::WSAHOST_NOT_FOUND:
            throwGai<HostNotFoundException>(code);
        case platform::WSATRY_AGAIN:
            throwGai<TemporaryNameServerFailureException>(code);
        case platform::WSANO_RECOVERY:
            throwGai<PermanentNameServerFailureException>(code);
        case platform::WSANO_DATA:
            throwGai<NoNameServerDataException>(code);
        case platform::WSAEAFNOSUPPORT:
            throwGai<OperationNotSupportedException>(code);
        default:
            throwGai<NameLookupException>(code);
    }
}

std::vector<Address::ptr> Address::lookup(const std::string& host) {
    std::string node;
    std::string service;
    bool hasService = false;
    // Brackets keep the colons of an IPv6 address apart from the one before the service:
    // "[::1]:80" gives node "::1" and service "80".
    if (!host.empty() && host[0] == '[') {
        std::size_t close = host.find(']', 1);
        if (close != std::string::npos) {
            node = host.substr(1, close - 1);
            if (close + 1 < host.size() && host[close + 1] == ':') {
                service = host.substr(close + 2);
                hasService = true;
            }
        }
    }
    if (node.empty()) {
        std::size_t colon = host.find(':');
        // Only a lone colon separates a service: "example.com:80" is split, while a bare "::1" has
        // more than one colon and is looked up whole.
        if (colon != std::string::npos && host.find(':', colon + 1) == std::string::npos) {
            node = host.substr(0, colon);
            service = host.substr(colon + 1);
            hasService = true;
        }
    }
    if (node.empty()) {
        node = host;
    }
    if (hasService && service.size() == 5 &&
        platform::_strnicmp(service.c_str(), "socks", 5) == 0) {
        // The number replaces the name, so the lookup does not depend on the resolver knowing a
        // service called socks.
        service = "1080";
    }

    std::wstring wideNode;
    std::wstring wideService;
    int rc = 0;
    platform::ADDRINFOW* results = nullptr;
    if (!platform::utf8ToWide(node.c_str(), wideNode) ||
        (hasService && !platform::utf8ToWide(service.c_str(), wideService))) {
        rc = static_cast<int>(platform::WSAHOST_NOT_FOUND);  // no host has such a name
    } else {
        platform::ADDRINFOW hints{};
        rc = Veltan::GetAddrInfoW(wideNode.c_str(), hasService ? wideService.c_str() : nullptr,
                                  &hints, &results);
    }
    if (rc != 0) {
        VELTAN_LOG_ERROR(g_log) << "getaddrinfo(" << host << ", AF_UNSPEC, " << 0 << "): (" << rc
                                << ")";
        throwGaiException(rc);
    }
    std::vector<Address::ptr> out;
    // create and push_back can throw, and no object owns the result list, so it is freed on this
    // path as well as on the normal one.
    try {
        for (const platform::ADDRINFOW* p = results; p != nullptr; p = p->ai_next) {
            out.push_back(create(p->ai_addr, static_cast<int>(p->ai_addrlen)));
        }
    } catch (...) {
        Veltan::FreeAddrInfoW(results);
        throw;
    }
    Veltan::FreeAddrInfoW(results);
    return out;
}

std::multimap<std::string, std::pair<Address::ptr, unsigned int>> Address::getInterfaceAddresses(
    int family) {
    using platform::IP_ADAPTER_ADDRESSES;
    platform::ULONG size = 15360;
    struct Free {
        void operator()(void* p) const { std::free(p); }
    };
    std::unique_ptr<void, Free> buffer;
    platform::ULONG rc = platform::ERROR_BUFFER_OVERFLOW;
    // When the buffer is too small, the call stores the needed size in size and the next round
    // allocates that much. The need can grow between calls, hence more than one retry; an overflow
    // on the third call is thrown as an error below.
    for (int call = 0; call < 3 && rc == platform::ERROR_BUFFER_OVERFLOW; ++call) {
        buffer.reset(std::malloc(size));
        if (!buffer) {
            throw std::bad_alloc();
        }
        rc = Veltan::GetAdaptersAddresses(platform::WS_AF_UNSPEC, 0, nullptr,
                                          static_cast<IP_ADAPTER_ADDRESSES*>(buffer.get()), &size);
    }
    std::multimap<std::string, std::pair<Address::ptr, unsigned int>> result;
    if (rc == platform::ERROR_NO_DATA) {
        return result;  // no adapter has an address
    }
    auto* first = static_cast<IP_ADAPTER_ADDRESSES*>(buffer.get());
    if (rc == platform::ERROR_SUCCESS &&
        (first->FirstUnicastAddress == nullptr || first->FirstUnicastAddress->Length < 48)) {
        // The older layout without prefix lengths. The platform layer always gives the full
        // one, and it has no adapter-information call to fall back on.
        rc = platform::ERROR_CALL_NOT_IMPLEMENTED;
    }
    if (rc != platform::ERROR_SUCCESS) {
        buffer.reset();
        VELTAN_THROW_EXCEPTION_FROM_ERROR_API(rc, "GetAdaptersAddresses");
    }
    for (auto* adapter = first; adapter != nullptr; adapter = adapter->Next) {
        for (auto* entry = adapter->FirstUnicastAddress; entry != nullptr; entry = entry->Next) {
            const sockaddr* address = entry->Address.lpSockaddr;
            if (address->sa_family != family) {
                continue;
            }
            unsigned int limit = family == platform::WS_AF_INET ? 32 : 128;
            // A prefix longer than the family allows counts as unknown: 255 on an IPv4 address
            // becomes ~0u. The prefix methods treat that value like a full-length prefix.
            unsigned int prefix =
                entry->OnLinkPrefixLength <= limit ? entry->OnLinkPrefixLength : ~0u;
            result.emplace(adapter->AdapterName,
                           std::make_pair(create(address, entry->Address.iSockaddrLength), prefix));
        }
    }
    return result;
}

// IPv4

IPv4Address::IPv4Address() {
    std::memset(&m_sin, 0, sizeof m_sin);
    m_sin.sin_family = platform::WS_AF_INET;
}

std::ostream& IPv4Address::print(std::ostream& os) const {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&m_sin.sin_addr);
    os << static_cast<unsigned int>(bytes[0]) << '.' << static_cast<unsigned int>(bytes[1]) << '.'
       << static_cast<unsigned int>(bytes[2]) << '.' << static_cast<unsigned int>(bytes[3]);
    if (os.iword(g_omitPortIndex) == 0) {
        os << ':' << port();
    }
    return os;
}

namespace {

std::uint32_t hostMask4(unsigned int prefixLength) {
    // The host bits as a host-order number: prefix 24 gives 255. The shift is done in 64 bits
    // because prefix 0 shifts by 32, too far for a 32-bit type; from 32 on there are no host bits.
    return prefixLength >= 32 ? 0u : static_cast<std::uint32_t>((1ull << (32 - prefixLength)) - 1);
}

}  // namespace

Address::ptr IPv4Address::broadcastAddress(unsigned int prefixLength) const {
    auto result = std::make_shared<IPv4Address>(*this);
    result->m_sin.sin_addr.s_addr = htonl(ntohl(m_sin.sin_addr.s_addr) | hostMask4(prefixLength));
    return result;
}

Address::ptr IPv4Address::networkAddress(unsigned int prefixLength) const {
    auto result = std::make_shared<IPv4Address>(*this);
    result->m_sin.sin_addr.s_addr = htonl(ntohl(m_sin.sin_addr.s_addr) & ~hostMask4(prefixLength));
    return result;
}

Address::ptr IPv4Address::subnetMask(unsigned int prefixLength) const {
    // Starts from an empty address, so the port is 0; prefix 20 gives 255.255.240.0.
    auto result = std::make_shared<IPv4Address>();
    result->m_sin.sin_addr.s_addr = htonl(~hostMask4(prefixLength));
    return result;
}

// Changes the object in place, so other holders of the same pointer see the new port; set it
// before the address is shared.
void IPv4Address::port(std::uint16_t port) {
    m_sin.sin_port = htons(port);
}

std::uint16_t IPv4Address::port() const {
    return ntohs(m_sin.sin_port);
}

// IPv6

IPv6Address::IPv6Address() {
    std::memset(&m_sin6, 0, sizeof m_sin6);
    m_sin6.sin6_family = platform::WS_AF_INET6;
}

std::ostream& IPv6Address::print(std::ostream& os) const {
    const bool withPort = os.iword(g_omitPortIndex) == 0;
    // The caller's flags are put back afterwards, so the hex output needed here does not leak into
    // its later numbers.
    const std::ios_base::fmtflags saved = os.flags();
    if (withPort) {
        os << '[';
    }
    os << std::hex;
    const auto* bytes = m_sin6.sin6_addr.s6_addr;
    bool compressed = false;
    bool skipped = false;
    std::uint16_t group = 0;
    // Shortens the first run of zero groups, even a single one, and prints later zeros in full:
    // 2001:db8:0:0:1:0:0:1 becomes 2001:db8::1:0:0:1. Zeros are only noted when met; the double
    // colon is written once a non-zero group follows.
    for (int i = 0; i < 8; ++i) {
        group = static_cast<std::uint16_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]);
        if (compressed) {
            os << ':' << group;
        } else if (group == 0) {
            skipped = true;
        } else {
            if (skipped) {
                os << "::";
                compressed = true;
            } else if (i > 0) {
                os << ':';
            }
            os << group;
        }
    }
    // Zeros that reach the end have no later group to bring out the double colon, so it is written
    // here: fe80 and seven zero groups give "fe80::", and all zeros give "::".
    if (!compressed && group == 0) {
        os << "::";
    }
    os.flags(saved);
    if (withPort) {
        os << "]:" << std::dec << port();
        os.flags(saved);
    }
    return os;
}

namespace {

// Sets (broadcast) or clears (network) the host bits of a 128-bit address.
void hostBits6(std::uint8_t* bytes, unsigned int prefixLength, bool set) {
    // Without this return, prefix 128 would give index 16, one past the last byte.
    if (prefixLength >= 128) {
        return;
    }
    unsigned int index = prefixLength / 8;
    // Covers the host bits of the byte where the prefix ends. Prefix 60 gives index 7 and mask
    // 0x0F; prefix 64 gives index 8 and 0xFF, as that whole byte belongs to the host.
    auto low = static_cast<std::uint8_t>((1u << (8 - prefixLength % 8)) - 1);
    bytes[index] = set ? (bytes[index] | low) : (bytes[index] & ~low);
    for (unsigned int i = index + 1; i < 16; ++i) {
        bytes[i] = set ? 0xFF : 0x00;
    }
}

}  // namespace

Address::ptr IPv6Address::broadcastAddress(unsigned int prefixLength) const {
    auto result = std::make_shared<IPv6Address>(*this);
    hostBits6(result->m_sin6.sin6_addr.s6_addr, prefixLength, true);
    return result;
}

Address::ptr IPv6Address::networkAddress(unsigned int prefixLength) const {
    auto result = std::make_shared<IPv6Address>(*this);
    hostBits6(result->m_sin6.sin6_addr.s6_addr, prefixLength, false);
    return result;
}

Address::ptr IPv6Address::subnetMask(unsigned int prefixLength) const {
    auto result = std::make_shared<IPv6Address>();
    std::uint8_t* bytes = result->m_sin6.sin6_addr.s6_addr;
    unsigned int full = std::min(prefixLength, 128u) / 8;
    for (unsigned int i = 0; i < full; ++i) {
        bytes[i] = 0xFF;
    }
    if (full < 16) {
        // The cast keeps the low byte: prefix 60 shifts by 4 to 0x0FF0 and stores 0xF0 in byte 7,
        // while prefix 64 shifts by 0 and stores 0. From 128 on, the loop has filled all 16 bytes
        // and this is skipped.
        bytes[full] = static_cast<std::uint8_t>(0xFF00u >> (prefixLength % 8));
    }
    return result;
}

void IPv6Address::port(std::uint16_t port) {
    m_sin6.sin6_port = htons(port);
}

std::uint16_t IPv6Address::port() const {
    return ntohs(m_sin6.sin6_port);
}

UnknownAddress::UnknownAddress(int family) {
    std::memset(&m_sa, 0, sizeof m_sa);
    // Only the family is set here; create copies the sockaddr's bytes over it, up to 16.
    m_sa.sa_family = static_cast<sa_family_t>(family);
}

}  // namespace Veltan
