/*
 * Builds the client's chain of brokers from a set of options. Streams come from a socket broker,
 * optionally behind a filter; a connection broker, caching or not, uses them, and the request
 * brokers are stacked on top. Each layer holds the one below, so the last one added sees a request
 * first: user agent, retry, redirect, credentials, base.
 */
#include "veltan/http/chain.h"

#include <stdexcept>

#include "veltan/exception.h"
#include "veltan/http/proxy.h"
#include "veltan/iomanager_iocp.h"

namespace Veltan {
namespace HTTP {

std::pair<RequestBroker::ptr, ConnectionCache::ptr> createRequestBroker(
    const RequestBrokerOptions& options) {
    auto socketBroker = std::make_shared<SocketStreamBroker>(options.ioManager, options.scheduler);
    socketBroker->connectTimeout = options.connectTimeout;
    socketBroker->socketFilterCallback = options.socketFilterCallback;
    StreamBroker::ptr streamBroker = socketBroker;
    if (options.streamBrokerFilter) {
        // Overwrites the parent of the caller's own filter object, so a filter used for a second
        // chain points at that chain's sockets.
        options.streamBrokerFilter->parent(streamBroker);
        streamBroker = options.streamBrokerFilter;
    }

    TimerManager* timer = options.timerManager;
    // An explicit timer manager wins; otherwise the IOManager serves as one.
    if (!timer && options.ioManager) {
        timer = options.ioManager;
    }
    // ~0ull means no limit. An idle time-out counts just when connections are cached, so setting
    // it without the cache passes this check.
    if (!timer && (options.writeTimeout != ~0ull ||
                   (options.cacheConnections && options.idleTimeout != ~0ull))) {
        // Connections apply these through timers; without a timer manager they would be lost.
        VELTAN_THROW(std::invalid_argument("write or idle time-out without a timer manager"));
    }

    ConnectionCache::ptr cache;
    ConnectionBroker::ptr connectionBroker;
    if (options.cacheConnections) {
        cache = ConnectionCache::create(streamBroker, timer);
        cache->idleTimeout = options.idleTimeout;
        cache->proxyListCallback = options.proxyListCallback;
        cache->tunnelRequestBroker = options.tunnelRequestBroker;
        cache->tunnelFunction = [](const RequestBroker::ptr& broker, const URI& proxy,
                                   const URI& target) { return tunnel(broker, proxy, target); };
        cache->connectionsPerKey = options.connectionsPerKey;
        connectionBroker = cache;
    } else {
        connectionBroker = std::make_shared<ConnectionNoCache>(streamBroker, timer);
    }
    connectionBroker->readTimeout = options.readTimeout;
    connectionBroker->writeTimeout = options.writeTimeout;
    connectionBroker->tlsHandshakeReadTimeout = options.tlsHandshakeReadTimeout;
    connectionBroker->tlsHandshakeWriteTimeout = options.tlsHandshakeWriteTimeout;
    // A plain pointer: the context must outlive the chain.
    connectionBroker->tlsContext = options.tlsContext;
    connectionBroker->verifyCertificate = options.verifyCertificate;
    connectionBroker->verifyHostName = options.verifyHostName;

    RequestBroker::ptr broker = std::make_shared<BaseRequestBroker>(connectionBroker);
    if (options.serverCredentialsCallback || options.proxyCredentialsCallback) {
        broker = std::make_shared<AuthRequestBroker>(broker, options.serverCredentialsCallback,
                                                     options.proxyCredentialsCallback);
    }
    if (options.followRedirects) {
        broker = std::make_shared<RedirectRequestBroker>(broker, 70);
    }
    // Added outside the redirect layer, so a retry starts again from the caller's URI.
    if (options.delayCallback) {
        auto retry = std::make_shared<RetryRequestBroker>(broker, options.delayCallback);
        retry->repeatNonIdempotent = options.repeatNonIdempotent;
        broker = retry;
    }
    if (!options.userAgent.empty()) {
        broker = std::make_shared<UserAgentRequestBroker>(broker, options.userAgent);
    }
    // The cache is null when connections are not cached.
    return {broker, cache};
}

// Shortcut for default options. An empty callback adds no retry layer, and the cache handle is
// dropped.
RequestBroker::ptr createRequestBroker(IOManager* ioManager,
                                       RetryRequestBroker::DelayCallback delayCallback) {
    RequestBrokerOptions options;
    options.ioManager = ioManager;
    options.delayCallback = std::move(delayCallback);
    return createRequestBroker(options).first;
}

}  // namespace HTTP
}  // namespace Veltan
