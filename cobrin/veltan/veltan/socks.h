// Client side of a SOCKS handshake: SOCKS 5 (RFC 1928, CONNECT, no authentication) or SOCKS 4
// with the 4a extension for domain names. The tunnel that opens the proxy's stream through a
// stream broker is in http/socks.h.
//
// SOCKS::connectRequest  the CONNECT request for a target, checked before anything is sent.
// SOCKS::handshake       performs the handshake for such a request on a stream already
//                        connected to the proxy and leaves the stream positioned right after the
//                        proxy's reply. Runs on the calling fiber or thread; uses only
//                        Stream::read and Stream::write with raw buffers.
//
// Throws: what the stream throws, unchanged; UnexpectedEofException when the proxy closes
// mid-handshake; SOCKS::ProtocolViolationException for a byte the protocol does not allow;
// SOCKS::NoAcceptableAuthenticationMethodException when a SOCKS 5 proxy accepts no offered
// method; SOCKS::InvalidResponseException (with the raw refusing byte) when the proxy refuses;
// std::invalid_argument (connectRequest) for a domain the request cannot carry (over 255 bytes
// for SOCKS 5, containing a NUL for SOCKS 4a), a version other than 4 or 5, or a SOCKS 4
// target IP that is not IPv4.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "veltan/exception.h"
#include "veltan/socket.h"

namespace Veltan {

class Stream;

namespace SOCKS {

VELTAN_DEFINE_EXCEPTION(Exception, ::Veltan::Exception);
VELTAN_DEFINE_EXCEPTION(ProtocolViolationException, Exception);
VELTAN_DEFINE_EXCEPTION(NoAcceptableAuthenticationMethodException, Exception);

struct InvalidResponseException : Exception {
    explicit InvalidResponseException(int status = 0) : status(status) {}
    int status;
};

// With `targetIP` the request names that address and its own port; without it, `targetDomain`
// and `targetPort` (host order). The first byte is the version.
std::vector<unsigned char> connectRequest(const IPAddress::ptr& targetIP,
                                          const std::string& targetDomain, std::uint16_t targetPort,
                                          unsigned char version = 5);

void handshake(Stream& stream, const std::vector<unsigned char>& request);

}  // namespace SOCKS
}  // namespace Veltan
