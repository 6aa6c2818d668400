// IPv4 and IPv6 socket addresses at the Winsock seam: the address structures (sockaddr_in,
// sockaddr_in6, in_addr, in6_addr, with the system's layouts, which match Winsock's once the
// family field holds a Winsock number: WS_AF_INET 2, WS_AF_INET6 23), the byte-order functions
// (htons, ntohs, htonl, ntohl, INET6_ADDRSTRLEN) and inet_ntop. Code above the layer includes
// this header, never the system's network headers.
//
// Thread safety: any thread. Nothing throws.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

#include "platform/addrinfo.h"
#include "platform/types.h"

namespace platform {

// "inet_ntop": the text of the IPv4 (`family` WS_AF_INET, `address` an in_addr) or IPv6
// (WS_AF_INET6, an in6_addr) address in `buffer`, as the system writes it ("192.0.2.1",
// "2001:db8::1", "::ffff:192.0.2.1"). Null with the last error WSAEAFNOSUPPORT for another
// family, ERROR_INSUFFICIENT_BUFFER when `size` is too small.
const char* inet_ntop(int family, const void* address, char* buffer, std::size_t size);

}  // namespace platform
