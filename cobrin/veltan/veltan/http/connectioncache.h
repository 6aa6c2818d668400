// ConnectionCache: the connection broker that keeps a job's open connections and shares them.
//
// Connections are keyed by the server they lead to (scheme and authority of the request; for
// an HTTP proxy, the proxy, so that all requests through it share its connections). A request
// gets the established connection of its key with the fewest outstanding requests and is
// pipelined behind them; while a key has fewer than connectionsPerKey, a new connection is
// opened instead when every one it has is busy (or being established). Only so many attempts per
// key run at once: other requests for the key wait for them, and fail with
// PriorConnectionFailedException when an attempt fails during their wait. For each request the
// proxy list callback names the ways to try, in order: "http" (a forwarding proxy), "https" (a
// CONNECT tunnel through tunnelRequestBroker), "socks" (a SOCKS 5 tunnel), or a URI without scheme
// (direct). Socket, HTTP and end-of-data errors move on to the next; the last one's error is
// raised. An https proxy with no tunnelRequestBroker (or no tunnelFunction) to reach it through is
// skipped, and when no other way is left the request fails with ProxyTunnelUnavailableException
// instead of going direct. Connections the server closed or that stayed idle for idleTimeout are
// forgotten.
//
// `dropIdleConnections` cancels and forgets every established connection (the cache stays
// usable); `abortAllConnections` closes the cache for good: every request, waiter and attempt
// ends with OperationAbortedException and the stream broker's pending connects are cancelled.
//
// Ownership: made by `create` and held by shared pointers; holds its stream broker, the tunnel
// broker and the connections (a connection goes when its last holder lets go). Callbacks bound
// to the cache hold it weakly. Threads: fibers under a scheduler; one FiberMutex guards all
// state and is never held across network I/O. Logs to "veltan:http:connectioncache" (URIs
// without userinfo).
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "veltan/fiber.h"
#include "veltan/fibersynchronization.h"
#include "veltan/http/broker.h"
#include "veltan/timer.h"

namespace Veltan {
namespace HTTP {

// An https proxy was the only way named for a request, and the chain has no broker to open
// CONNECT tunnels through it.
VELTAN_DEFINE_EXCEPTION(ProxyTunnelUnavailableException, Exception);

class ConnectionCache : public ConnectionBroker,
                        public std::enable_shared_from_this<ConnectionCache> {
public:
    using ptr = std::shared_ptr<ConnectionCache>;
    using weak_ptr = std::weak_ptr<ConnectionCache>;
    using ProxyListCallback = std::function<std::vector<URI>(const URI&)>;

    static ptr create(StreamBroker::ptr streamBroker, TimerManager* timerManager = nullptr);

    std::pair<std::shared_ptr<ClientConnection>, bool> getConnection(
        const URI& uri, bool forceNewConnection = false) override;

    void dropIdleConnections();
    void abortAllConnections();

    std::uint32_t connectionsPerKey = 1;
    ProxyListCallback proxyListCallback;
    RequestBroker::ptr tunnelRequestBroker;
    // Opens a CONNECT tunnel through `proxy` to `target` with the given broker and returns the
    // tunnelled stream; set by whoever assembles the chain. https proxies need it.
    using TunnelFunction = std::function<Stream::ptr(const RequestBroker::ptr& broker,
                                                     const URI& proxy, const URI& target)>;
    TunnelFunction tunnelFunction;

    // Use create; public for make_shared.
    ConnectionCache(StreamBroker::ptr streamBroker, TimerManager* timerManager);

private:
    struct ConnectionInfo {
        explicit ConnectionInfo(FiberMutex& mutex) : condition(mutex) {}
        // An empty pointer stands for a connection being established.
        std::list<std::shared_ptr<ClientConnection>> connections;
        FiberCondition condition;
        std::uint64_t lastFailureTime = ~0ull;
        // Failed attempts so far; a waiter fails only for one that failed during its wait.
        std::uint64_t failures = 0;
    };
    using Map = std::map<URI, std::shared_ptr<ConnectionInfo>>;

    std::pair<std::shared_ptr<ClientConnection>, bool> getConnectionViaProxyFromCache(
        const URI& key, const URI& proxy);
    std::pair<std::shared_ptr<ClientConnection>, bool> getConnectionViaProxy(
        const URI& key, const URI& proxy, FiberMutex::ScopedLock& lock);
    // Forgets (and disarms the idle timer of) every established connection `drop` picks, and
    // every entry left without connections or attempts.
    void forgetConnectionsIf(
        const std::function<bool(const std::shared_ptr<ClientConnection>&)>& drop);
    void removeClosedConnections();
    void disarmIdle(const std::shared_ptr<ClientConnection>& connection);
    Stream::ptr openStream(const URI& key, const URI& proxy, const URI& entryKey);
    static void forgetConnection(const weak_ptr& self, const URI& entryKey,
                                 const ClientConnection* connection);

    FiberMutex m_mutex;
    StreamBroker::ptr m_streamBroker;
    Map m_connections;
    bool m_closed = false;
};

// What the cancel handler wakes: a fiber sleeping on a timer.
struct Sleeper {
    Timer::ptr timer;
    Scheduler* scheduler = nullptr;
    Fiber::ptr fiber;
};

// The cancel handler of a job that owns a cache: when the cache still exists, aborts all its
// connections and wakes every sleeper whose timer it could cancel; otherwise does nothing.
void cancelConnections(const ConnectionCache::weak_ptr& cache, const std::list<Sleeper>& sleepers);

}  // namespace HTTP
}  // namespace Veltan
