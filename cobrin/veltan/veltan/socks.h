// Client side of a SOCKS tunnel: SOCKS 5 (RFC 1928, CONNECT, no authentication) or SOCKS 4
// with the 4a extension for domain names.
//
// SOCKS::tunnel  gets a stream to the proxy from the stream broker (one getStream for the proxy
// URI),
//                performs the handshake on it and returns that stream positioned right after
//                the proxy's reply, carrying the tunnelled connection. The caller owns the
//                returned stream; on failure the stream is dropped. Runs on the calling fiber
//                or thread; uses only Stream::read and Stream::write with raw buffers.
//
// Throws: what the broker and the stream throw, unchanged; UnexpectedEofException when the
// proxy closes mid-handshake; SOCKS::ProtocolViolationException for a byte the protocol does
// not allow; SOCKS::NoAcceptableAuthenticationMethodException when a SOCKS 5 proxy accepts no
// offered method; SOCKS::InvalidResponseException (with the raw refusing byte) when the proxy
// refuses; std::invalid_argument for a domain the request cannot carry (over 255 bytes for
// SOCKS 5, containing a NUL for SOCKS 4a), a version other than 4 or 5, or a SOCKS 4 target
// IP that is not IPv4.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "veltan/exception.h"
#include "veltan/socket.h"

namespace Veltan {

class Stream;
class URI;

namespace HTTP {
class StreamBroker;
}

namespace SOCKS {

VELTAN_DEFINE_EXCEPTION(Exception, ::Veltan::Exception);
VELTAN_DEFINE_EXCEPTION(ProtocolViolationException, Exception);
VELTAN_DEFINE_EXCEPTION(NoAcceptableAuthenticationMethodException, Exception);

struct InvalidResponseException : Exception {
    explicit InvalidResponseException(int status = 0) : status(status) {}
    int status;
};

// With `targetIP` the request names that address and its own port; without it, `targetDomain`
// and `targetPort` (host order).
std::shared_ptr<Stream> tunnel(const std::shared_ptr<HTTP::StreamBroker>& streamBroker,
                               const URI& proxy, const IPAddress::ptr& targetIP,
                               const std::string& targetDomain, std::uint16_t targetPort,
                               unsigned char version = 5);

}  // namespace SOCKS
}  // namespace Veltan
