// Network adapters and their addresses: GetAdaptersAddresses over getifaddrs.
//
// Adapters are the interfaces that hold at least one IPv4 or IPv6 address; an adapter's name
// is the interface name ("lo", "eth0"). Addresses are socket addresses with Winsock families
// (WS_AF_INET, WS_AF_INET6), each with its on-link prefix length (from the netmask).
//
// The caller owns the buffer; the whole result (adapters, names, entries, addresses) is laid
// out inside it. Any thread; nothing throws.
#pragma once

#include <sys/socket.h>

#include "platform/types.h"

namespace platform {

struct SOCKET_ADDRESS {
    sockaddr* lpSockaddr;
    int iSockaddrLength;
};

// Length is the size of this record: callers tell by it that OnLinkPrefixLength is present.
struct IP_ADAPTER_UNICAST_ADDRESS {
    ULONG Length;
    DWORD Flags;
    IP_ADAPTER_UNICAST_ADDRESS* Next;
    SOCKET_ADDRESS Address;
    int PrefixOrigin;
    int SuffixOrigin;
    int DadState;
    ULONG ValidLifetime;
    ULONG PreferredLifetime;
    ULONG LeaseLifetime;
    BYTE OnLinkPrefixLength;
};

struct IP_ADAPTER_ADDRESSES {
    ULONG Length;
    DWORD IfIndex;
    IP_ADAPTER_ADDRESSES* Next;
    char* AdapterName;
    IP_ADAPTER_UNICAST_ADDRESS* FirstUnicastAddress;
};

// family: WS_AF_UNSPEC, WS_AF_INET or WS_AF_INET6 (others: ERROR_INVALID_PARAMETER); flags
// and reserved are ignored. ERROR_SUCCESS with the list in `addresses`; ERROR_BUFFER_OVERFLOW
// with the size needed in *size when the buffer is too small (or null); ERROR_NO_DATA when no
// adapter has an address of the family; another error when the interfaces cannot be read.
ULONG GetAdaptersAddresses(ULONG family, ULONG flags, void* reserved,
                           IP_ADAPTER_ADDRESSES* addresses, ULONG* size);

}  // namespace platform
