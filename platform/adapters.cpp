/*
 * Lists the machine's IPv4 and IPv6 addresses by interface and packs them into one buffer of the
 * caller's. The addresses are first copied and grouped by interface name, then the bytes they need
 * are added up, and the records are laid out only when the buffer holds them all. Pointers in the
 * result lead into that buffer, so it must stay in place while they are used. The interfaces are
 * read afresh on each call, so a size learned from one call can be too small for the next.
 */
#include "platform/adapters.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/addrinfo.h"
#include "platform/errors.h"
#include "platform/faults.h"

namespace platform {

namespace {

// One address copied out of the system's list, which is freed before the layout begins. The family
// inside is already the Winsock number.
struct AdapterEntry {
    sockaddr_storage address;
    int length;
    BYTE prefix;
};

unsigned prefixLength(const sockaddr* mask) {
    if (mask == nullptr) {
        return 0;
    }
    const unsigned char* bytes;
    size_t size;
    if (mask->sa_family == AF_INET) {
        bytes = reinterpret_cast<const unsigned char*>(
            &reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
        size = 4;
    } else {
        bytes = reinterpret_cast<const unsigned char*>(
            &reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
        size = 16;
    }
    unsigned bits = 0;
    for (size_t i = 0; i < size; ++i) {
        bits += static_cast<unsigned>(std::popcount(bytes[i]));
    }
    return bits;
}

// Rounds up to the strictest basic alignment. Where that is 16, 17 becomes (17 + 15) with the low
// four bits cleared, 32, and 16 stays 16.
size_t align(size_t n) {
    return (n + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
}

}  // namespace

ULONG GetAdaptersAddresses(ULONG family, ULONG /*flags*/, void* /*reserved*/,
                           IP_ADAPTER_ADDRESSES* addresses, ULONG* size) {
    DWORD injected = 0;
    if (takeInjectedFault("GetAdaptersAddresses", &injected)) {
        return injected;
    }
    if (size == nullptr ||
        (family != WS_AF_UNSPEC && family != WS_AF_INET && family != WS_AF_INET6)) {
        return ERROR_INVALID_PARAMETER;
    }
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return errorFromErrno(errno);
    }
    // Interfaces in the order they first appear, each with its addresses.
    std::vector<std::string> names;
    std::map<std::string, std::vector<AdapterEntry>> byName;
    for (const ifaddrs* p = list; p != nullptr; p = p->ifa_next) {
        if (p->ifa_addr == nullptr) {
            continue;
        }
        int native = p->ifa_addr->sa_family;
        // The system also lists link-layer entries; their family maps to -1 and they are left out.
        int windows = native == AF_INET ? WS_AF_INET : native == AF_INET6 ? WS_AF_INET6 : -1;
        if (windows < 0 || (family != WS_AF_UNSPEC && static_cast<ULONG>(windows) != family)) {
            continue;
        }
        AdapterEntry e{};
        e.length = native == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        std::memcpy(&e.address, p->ifa_addr, e.length);
        e.address.ss_family = static_cast<sa_family_t>(windows);
        e.prefix = static_cast<BYTE>(prefixLength(p->ifa_netmask));
        // An interface comes up once per address, and only its first appearance adds the name. The
        // map sorts by name, so the order is kept in `names`.
        auto [it, added] = byName.try_emplace(p->ifa_name);
        if (added) {
            names.push_back(p->ifa_name);
        }
        it->second.push_back(e);
    }
    ::freeifaddrs(list);
    if (names.empty()) {
        return ERROR_NO_DATA;
    }
    // This sum has to match the pieces taken below one for one, with the same rounding, or the
    // layout would run past the buffer.
    size_t needed = 0;
    for (const auto& name : names) {
        needed += align(sizeof(IP_ADAPTER_ADDRESSES)) + align(name.size() + 1);
        needed += byName[name].size() *
                  (align(sizeof(IP_ADAPTER_UNICAST_ADDRESS)) + align(sizeof(sockaddr_storage)));
    }
    if (addresses == nullptr || *size < needed) {
        *size = static_cast<ULONG>(needed);
        return ERROR_BUFFER_OVERFLOW;
    }
    auto* cursor = reinterpret_cast<char*>(addresses);
    // Hands out the next piece and moves on by its rounded size, so each piece is aligned as long
    // as the buffer itself is.
    auto take = [&cursor](size_t n) {
        char* at = cursor;
        cursor += align(n);
        return at;
    };
    IP_ADAPTER_ADDRESSES* previous = nullptr;
    for (const auto& name : names) {
        auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(take(sizeof(IP_ADAPTER_ADDRESSES)));
        // Zeroing also supplies the null links that end the lists.
        std::memset(adapter, 0, sizeof *adapter);
        adapter->Length = sizeof *adapter;
        adapter->IfIndex = ::if_nametoindex(name.c_str());
        adapter->AdapterName = take(name.size() + 1);
        std::memcpy(adapter->AdapterName, name.c_str(), name.size() + 1);
        // Null until the first entry, which hangs from the adapter; later ones hang from the entry
        // before.
        IP_ADAPTER_UNICAST_ADDRESS* last = nullptr;
        for (const AdapterEntry& e : byName[name]) {
            auto* entry = reinterpret_cast<IP_ADAPTER_UNICAST_ADDRESS*>(
                take(sizeof(IP_ADAPTER_UNICAST_ADDRESS)));
            std::memset(entry, 0, sizeof *entry);
            entry->Length = sizeof *entry;
            entry->Address.lpSockaddr = reinterpret_cast<sockaddr*>(take(sizeof(sockaddr_storage)));
            std::memcpy(entry->Address.lpSockaddr, &e.address, static_cast<size_t>(e.length));
            entry->Address.iSockaddrLength = e.length;
            entry->OnLinkPrefixLength = e.prefix;
            (last != nullptr ? last->Next : adapter->FirstUnicastAddress) = entry;
            last = entry;
        }
        if (previous != nullptr) {
            previous->Next = adapter;
        }
        previous = adapter;
    }
    return ERROR_SUCCESS;
}

}  // namespace platform
