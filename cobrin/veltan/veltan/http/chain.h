// createRequestBroker: the one place where a chain of request brokers is assembled.
//
// The caller fills RequestBrokerOptions and gets the top RequestBroker, through which it issues
// every request of a job, and the ConnectionCache at the bottom (to drain or abort the job's
// connections). The chain, from the network up: socket stream broker, the caller's stream
// broker filter, connection cache (or ConnectionNoCache), base broker, then authentication
// (when the authentication factory is set), redirects (followRedirects, 70 at most), retries (when
// delayCallback is set) and User-Agent (when the list is not empty). So a retry repeats the
// whole redirect sequence, every redirected request is authenticated again, and the caller's
// filter sees every new connection of the cache.
//
// Building opens nothing and fails only for lack of memory. The options are read once; the
// chain keeps its own copies. A chain without an I/O manager uses blocking sockets; without a
// timer manager (given, or the I/O manager's) it has no handshake or read time-outs, and
// createRequestBroker throws std::invalid_argument when a write or idle time-out is asked for
// then, since nothing could apply it. https chains verify the peer by default: against the
// trust store of tlsContext, or the system's when none is given. Call from one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "veltan/http/broker.h"
#include "veltan/http/connectioncache.h"

namespace Veltan {
namespace HTTP {

struct RequestBrokerOptions {
    IOManager* ioManager = nullptr;
    Scheduler* scheduler = nullptr;
    RetryRequestBroker::DelayCallback delayCallback;
    std::function<void(const Socket::ptr&)> socketFilterCallback;
    bool followRedirects = true;
    TimerManager* timerManager = nullptr;
    std::uint64_t connectTimeout = ~0ull;
    std::uint64_t tlsHandshakeReadTimeout = ~0ull;
    std::uint64_t tlsHandshakeWriteTimeout = ~0ull;
    std::uint64_t readTimeout = ~0ull;
    std::uint64_t writeTimeout = ~0ull;
    std::uint64_t idleTimeout = ~0ull;
    std::uint32_t connectionsPerKey = 1;
    ConnectionCache::ProxyListCallback proxyListCallback;
    RequestBroker::ptr tunnelRequestBroker;
    // Puts the authentication filter over the base broker (and returns it); empty: none.
    std::function<RequestBroker::ptr(RequestBroker::ptr parent)> authentication;
    std::shared_ptr<StreamBrokerFilter> streamBrokerFilter;
    // Borrowed; must outlive the chain.
    SSL_CTX* tlsContext = nullptr;
    // On by default: the peer's chain must verify against the context's trust store (the
    // system's when tlsContext is null).
    bool verifyCertificate = true;
    bool verifyHostName = true;
    bool cacheConnections = true;
    ProductOrCommentList userAgent;
    // Requests with a non-idempotent method are repeated after a failure on an established
    // connection only when this says they are safe to repeat.
    bool repeatNonIdempotent = false;
};

// (top broker, cache); the cache is empty when cacheConnections is false.
std::pair<RequestBroker::ptr, ConnectionCache::ptr> createRequestBroker(
    const RequestBrokerOptions& options);

// Default options with the I/O manager and delay callback: socket stream broker, cache, base,
// redirects, and retries when the callback is set.
RequestBroker::ptr createRequestBroker(IOManager* ioManager,
                                       RetryRequestBroker::DelayCallback delayCallback);

}  // namespace HTTP
}  // namespace Veltan
