// The SOCKS tunnel of the connection cache: SOCKS::tunnel gets a stream to the proxy from the
// stream broker (one getStream for the proxy URI), performs the handshake of veltan/socks.h on
// it and returns that stream positioned right after the proxy's reply, carrying the tunnelled
// connection. The caller owns the returned stream; on failure the stream is dropped. The
// target is checked before the proxy is connected.
//
// Throws: what the broker throws, and what SOCKS::connectRequest and SOCKS::handshake throw.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "veltan/socks.h"

namespace Veltan {

class URI;

namespace HTTP {
class StreamBroker;
}

namespace SOCKS {

// With `targetIP` the request names that address and its own port; without it, `targetDomain`
// and `targetPort` (host order).
std::shared_ptr<Stream> tunnel(const std::shared_ptr<HTTP::StreamBroker>& streamBroker,
                               const URI& proxy, const IPAddress::ptr& targetIP,
                               const std::string& targetDomain, std::uint16_t targetPort,
                               unsigned char version = 5);

}  // namespace SOCKS
}  // namespace Veltan
