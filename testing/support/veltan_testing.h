// Small helpers the library's tests share: running a test body on an IOManager, draining a
// stream, and the plainest HTTP request chain.
//
// Header-only so that the shared test-support library does not depend on the library it tests.
// Call onIOManager from a test's own thread; readAll and baseChain from the fiber that owns the
// stream or the IOManager. They throw whatever the library calls under them throw.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "veltan/http/broker.h"
#include "veltan/iomanager_iocp.h"
#include "veltan/streams/stream.h"

namespace testing_support {

// Runs body(iom) on a fiber of a fresh IOManager and returns once all it started has finished.
template <class F>
void onIOManager(F body) {
    Veltan::IOManager iom;
    iom.schedule([&] { body(iom); });
    iom.stop();
}

// Everything `stream` yields until a read returns 0, read `chunk` bytes at the most at a time
// (small chunks exercise piecewise reads).
inline std::string readAll(Veltan::Stream& stream, std::size_t chunk = 4096) {
    std::string out;
    std::string piece(chunk, '\0');
    while (std::size_t n = stream.read(piece.data(), chunk)) {
        out.append(piece.data(), n);
    }
    return out;
}

// The uncached bottom of a chain: socket → connection → base broker, a new connection for every
// request, timed by `iom`. `tlsContext` (borrowed) chooses the trust for https.
inline Veltan::HTTP::RequestBroker::ptr baseChain(Veltan::IOManager& iom,
                                                  SSL_CTX* tlsContext = nullptr) {
    auto connections = std::make_shared<Veltan::HTTP::ConnectionNoCache>(
        std::make_shared<Veltan::HTTP::SocketStreamBroker>(&iom), &iom);
    connections->tlsContext = tlsContext;
    return std::make_shared<Veltan::HTTP::BaseRequestBroker>(connections);
}

}  // namespace testing_support
