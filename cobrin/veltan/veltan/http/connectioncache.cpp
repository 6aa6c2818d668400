/*
 * Keeps HTTP client connections for reuse, grouped by target or by forwarding HTTP proxy, and
 * opens new ones when the cached ones are busy or absent. A request first filters its proxies,
 * then looks for a cached connection, and only then opens a stream with m_mutex released. While
 * that runs, a null element in the entry's list holds its place, and fibers that find the entry
 * full wait on its condition. Connections leave through the sweep for closed ones, remote-close
 * and idle callbacks, or a bulk drop. After an abort, m_closed makes lookups and unfinished
 * attempts throw.
 */
#include "veltan/http/connectioncache.h"

#include <sstream>
#include <stdexcept>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/signals2/connection.hpp>

#include "veltan/http/client.h"
#include "veltan/http/socks.h"
#include "veltan/log.h"
#include "veltan/streams/stream.h"

namespace Veltan {
namespace HTTP {
namespace {

Logger::ptr g_log = lookupLogger("veltan:http:connectioncache");

bool hasScheme(const URI& uri, const char* scheme) {
    return uri.schemeDefined() && uri.scheme() == scheme;
}

// The key a connection is cached under: the proxy for a forwarding HTTP proxy, else the
// request's own key (direct connections and tunnels are per target).
URI entryKeyOf(const URI& key, const URI& proxy) {
    return hasScheme(proxy, "http") ? proxy : key;
}

// URIs in log lines never carry credentials.
URI loggable(const URI& uri) {
    return withoutUserinfo(uri);
}

}  // namespace

ConnectionCache::ConnectionCache(StreamBroker::ptr streamBroker, TimerManager* timerManager)
    : ConnectionBroker(timerManager), m_streamBroker(std::move(streamBroker)) {}

ConnectionCache::ptr ConnectionCache::create(StreamBroker::ptr streamBroker,
                                             TimerManager* timerManager) {
    return std::make_shared<ConnectionCache>(std::move(streamBroker), timerManager);
}

// The bool in the result is true when the connection goes to a forwarding HTTP proxy rather than
// to the target or through a tunnel.
std::pair<std::shared_ptr<ClientConnection>, bool> ConnectionCache::getConnection(
    const URI& uri, bool forceNewConnection) {
    std::vector<URI> proxies;
    // The callback runs before m_mutex is taken, so a slow one does not hold up other fibers using
    // the cache.
    if (proxyListCallback) {
        proxies = proxyListCallback(uri);
    }
    // Without a tunnel function, the list {https p, http q} carries on with q alone, while {https
    // p} on its own ends in the exception below.
    bool droppedTunnel = false;
    std::vector<URI> usable;
    for (const URI& proxy : proxies) {
        // An entry without a scheme stands for a direct connection: openStream matches no proxy
        // kind and asks the stream broker for the target itself.
        if (!proxy.schemeDefined()) {
            usable.push_back(proxy);
        } else if (proxy.scheme() == "http" || proxy.scheme() == "socks") {
            usable.push_back(proxy);
        } else if (proxy.scheme() == "https") {
            if (tunnelRequestBroker && tunnelFunction) {
                usable.push_back(proxy);
            } else {
                droppedTunnel = true;
            }
        }
    }
    // Going direct when the only way named was a tunnel would bypass the proxy silently.
    if (usable.empty() && droppedTunnel) {
        VELTAN_THROW(ProxyTunnelUnavailableException());
    }
    proxies.swap(usable);
    URI key = schemeAndAuthority(uri);

    FiberMutex::ScopedLock lock(m_mutex);
    if (g_log->enabled(Log::DEBUG)) {
        std::ostringstream list;
        for (std::size_t i = 0; i < proxies.size(); ++i) {
            list << (i == 0 ? "" : ", ") << loggable(proxies[i]);
        }
        VELTAN_LOG_DEBUG(g_log) << this << " getting connection for " << loggable(key)
                                << ", proxies: {" << list.str() << "}";
    }
    if (m_closed) {
        VELTAN_THROW(OperationAbortedException());
    }
    // Must come before the lookup, which chooses by load alone and does not ask whether a
    // connection still takes new requests.
    removeClosedConnections();
    // Forcing a new connection also passes over the connectionsPerKey limit, which is tested only
    // in the cache lookup.
    if (!forceNewConnection) {
        if (proxies.empty()) {
            auto result = getConnectionViaProxyFromCache(key, URI());
            if (result.first) {
                return result;
            }
        }
        // All proxies are looked up before any is dialled, so a cached connection through the
        // second proxy wins over a new one through the first.
        for (const URI& proxy : proxies) {
            auto result = getConnectionViaProxyFromCache(key, proxy);
            if (result.first) {
                return result;
            }
        }
    }
    if (proxies.empty()) {
        return getConnectionViaProxy(key, URI(), lock);
    }
    // The list is not empty here, so the loop needs no bound: with three proxies, failures at 0
    // and 1 move on and the one at 2 is rethrown. Each failed attempt returns with the lock held
    // again, as the next one expects.
    for (std::size_t i = 0;; ++i) {
        try {
            return getConnectionViaProxy(key, proxies[i], lock);
        } catch (const SocketException&) {
            if (i + 1 == proxies.size()) {
                throw;
            }
        } catch (const HTTP::Exception&) {
            if (i + 1 == proxies.size()) {
                throw;
            }
        } catch (const UnexpectedEofException&) {
            if (i + 1 == proxies.size()) {
                throw;
            }
        }
    }
}

// Call with m_mutex held. A null result tells the caller to open a connection; otherwise the loop
// returns the least loaded one, or waits for an attempt in progress and looks again.
std::pair<std::shared_ptr<ClientConnection>, bool> ConnectionCache::getConnectionViaProxyFromCache(
    const URI& key, const URI& proxy) {
    const URI entryKey = entryKeyOf(key, proxy);
    const bool isHttpProxy = hasScheme(proxy, "http");
    for (;;) {
        auto it = m_connections.find(entryKey);
        if (it == m_connections.end() || it->second->connections.empty()) {
            return {nullptr, false};
        }
        // This copy keeps the condition alive during the wait even if the entry is erased from the
        // map meanwhile.
        std::shared_ptr<ConnectionInfo> info = it->second;
        std::shared_ptr<ClientConnection> best;
        std::uint32_t bestCount = 0;
        for (const auto& connection : info->connections) {
            if (!connection) {
                continue;
            }
            std::uint32_t count = connection->outstandingRequests();
            // Ties keep the earlier connection: counts 3, 1, 1 pick the second.
            if (!best || count < bestCount) {
                best = connection;
                bestCount = count;
            }
        }
        // Another connection only while every one there is busy: a job that asks one thing
        // at a time keeps to one.
        const bool room = info->connections.size() < connectionsPerKey;
        if (room && (!best || bestCount != 0)) {
            return {nullptr, false};
        }
        if (best) {
            VELTAN_LOG_TRACE(g_log) << this << " returning cached connection " << best.get()
                                    << " to " << loggable(entryKey);
            return {best, isHttpProxy};
        }
        VELTAN_LOG_TRACE(g_log) << this << " waiting for connection to " << loggable(entryKey);
        const std::uint64_t failuresBefore = info->failures;
        info->condition.wait();
        // Only a failure of an attempt during this wait fails the waiter: a wake-up for another
        // reason (a drop, another key's state) finds the entry afresh.
        if (info->failures != failuresBefore) {
            VELTAN_THROW(PriorConnectionFailedException());
        }
        // An abort wakes waiters without raising the failure count. Without this test the loop
        // would find the map empty and tell the caller to dial.
        if (m_closed) {
            VELTAN_THROW(OperationAbortedException());
        }
    }
}

// Runs without m_mutex, since opening a stream can take long. An https proxy gets here only if
// getConnection found both tunnel members set.
Stream::ptr ConnectionCache::openStream(const URI& key, const URI& proxy, const URI& entryKey) {
    if (hasScheme(proxy, "https")) {
        return tunnelFunction(tunnelRequestBroker, proxy, key);
    }
    if (hasScheme(proxy, "socks")) {
        std::uint16_t port;
        if (key.authority.portDefined()) {
            port = static_cast<std::uint16_t>(key.authority.port());
        } else if (hasScheme(key, "http")) {
            port = 80;
        } else if (hasScheme(key, "https")) {
            port = 443;
        } else {
            VELTAN_THROW(std::invalid_argument("Unknown protocol for proxying connection"));
        }
        return SOCKS::tunnel(m_streamBroker, proxy, nullptr, key.authority.host(), port, 5);
    }
    // For a forwarding proxy entryKey is the proxy's address, otherwise the target's.
    return m_streamBroker->getStream(entryKey);
}

// The lock is held on entry and again on every way out, by return or by exception, but released
// while the stream is opened. State read before that may have changed afterwards.
std::pair<std::shared_ptr<ClientConnection>, bool> ConnectionCache::getConnectionViaProxy(
    const URI& key, const URI& proxy, FiberMutex::ScopedLock& lock) {
    const bool isHttpProxy = hasScheme(proxy, "http");
    const URI entryKey = entryKeyOf(key, proxy);
    auto it = m_connections.find(entryKey);
    if (it == m_connections.end()) {
        it = m_connections.emplace(entryKey, std::make_shared<ConnectionInfo>(m_mutex)).first;
    }
    std::shared_ptr<ConnectionInfo> info = it->second;
    // The placeholder reserves a place under the limit and keeps the list non-empty, so sweeps
    // leave the entry in the map during the attempt.
    info->connections.push_back(nullptr);
    VELTAN_LOG_TRACE(g_log) << this << " establishing connection to " << loggable(entryKey);
    const std::uint64_t start = TimerManager::now();
    // Tells the handler whether the exception came before or after the lock was retaken.
    bool locked = false;
    lock.unlock();
    try {
        Stream::ptr stream = openStream(key, proxy, entryKey);
        setupConnectionStream(entryKey, stream);
        lock.lock();
        locked = true;
        // An abort may have cleared the map while the lock was released; the new connection must
        // not be handed out then.
        if (m_closed) {
            VELTAN_THROW(OperationAbortedException());
        }
        std::shared_ptr<ClientConnection> connection = newConnection(stream);
        VELTAN_LOG_TRACE(g_log) << this << " connection " << connection.get() << " to "
                                << loggable(entryKey) << " established";
        // The callbacks hold the cache weakly, so they do not prolong its life. The raw address
        // only identifies the list element and is never dereferenced.
        weak_ptr self = weak_from_this();
        const ClientConnection* address = connection.get();
        stream->onRemoteClose(
            [self, entryKey, address] { forgetConnection(self, entryKey, address); });
        // The value ~0ull means no idle timeout.
        if (idleTimeout != ~0ull) {
            connection->idleTimeout(idleTimeout, [self, entryKey, address] {
                forgetConnection(self, entryKey, address);
            });
        }
        // Placeholders are interchangeable: of two attempts on one entry, whichever finishes first
        // fills the first null.
        for (auto& element : info->connections) {
            if (!element) {
                element = connection;
                break;
            }
        }
        info->condition.broadcast();
        return {connection, isHttpProxy};
    } catch (...) {
        if (!locked) {
            lock.lock();
        }
        VELTAN_LOG_TRACE(g_log) << this << " connection to " << loggable(entryKey)
                                << " failed: " << boost::current_exception_diagnostic_information();
        // The abort has already emptied the map and woken the waiters, so there is nothing to
        // tidy.
        if (m_closed) {
            throw;
        }
        for (auto element = info->connections.begin(); element != info->connections.end();
             ++element) {
            if (!*element) {
                info->connections.erase(element);
                break;
            }
        }
        info->lastFailureTime = start;
        // Raised under the lock before the broadcast, so a waiter that noted 2 sees 3 and throws
        // instead of looking again.
        ++info->failures;
        info->condition.broadcast();
        if (info->connections.empty()) {
            // Erases the entry only if it is still the one this attempt used, not another stored
            // under the same key.
            auto current = m_connections.find(entryKey);
            if (current != m_connections.end() && current->second == info) {
                m_connections.erase(current);
            }
        }
        throw;
    }
}

// Callers may still hold a dropped connection; clearing its timeout keeps it from calling
// forgetConnection later.
void ConnectionCache::disarmIdle(const std::shared_ptr<ClientConnection>& connection) {
    if (idleTimeout != ~0ull) {
        connection->idleTimeout(~0ull, std::function<void()>());
    }
}

// Call with m_mutex held. Placeholders are skipped, so a list of one dropped connection and one
// null keeps its entry, while a list left empty loses it.
void ConnectionCache::forgetConnectionsIf(
    const std::function<bool(const std::shared_ptr<ClientConnection>&)>& drop) {
    for (auto it = m_connections.begin(); it != m_connections.end();) {
        auto& list = it->second->connections;
        for (auto element = list.begin(); element != list.end();) {
            if (*element && drop(*element)) {
                disarmIdle(*element);
                element = list.erase(element);
            } else {
                ++element;
            }
        }
        if (list.empty()) {
            it = m_connections.erase(it);
        } else {
            ++it;
        }
    }
}

void ConnectionCache::removeClosedConnections() {
    forgetConnectionsIf([](const std::shared_ptr<ClientConnection>& connection) {
        return !connection->newRequestsAllowed();
    });
}

// Takes m_mutex itself, so it must not be called with the lock held. A connection or entry already
// gone is simply ignored, as both callbacks may fire for the same one.
void ConnectionCache::forgetConnection(const weak_ptr& self, const URI& entryKey,
                                       const ClientConnection* connection) {
    ptr cache = self.lock();
    if (!cache) {
        return;
    }
    FiberMutex::ScopedLock lock(cache->m_mutex);
    auto it = cache->m_connections.find(entryKey);
    if (it == cache->m_connections.end()) {
        return;
    }
    auto& list = it->second->connections;
    for (auto element = list.begin(); element != list.end(); ++element) {
        if (element->get() == connection) {
            VELTAN_LOG_TRACE(g_log) << cache.get() << " dropping connection " << connection
                                    << " to " << loggable(entryKey);
            cache->disarmIdle(*element);
            list.erase(element);
            if (list.empty()) {
                cache->m_connections.erase(it);
            }
            return;
        }
    }
}

// Drops established connections whether or not they have outstanding requests, and cancels their
// reads and writes. Attempts in progress keep their placeholders, and the cache stays open for new
// requests.
void ConnectionCache::dropIdleConnections() {
    FiberMutex::ScopedLock lock(m_mutex);
    VELTAN_LOG_DEBUG(g_log) << this << " dropping idle connections";
    // Wakes waiters before the sweep can erase their entries; with the failure count unchanged,
    // they look up the key afresh.
    for (auto& entry : m_connections) {
        entry.second->condition.broadcast();
    }
    forgetConnectionsIf([](const std::shared_ptr<ClientConnection>& connection) {
        connection->stream()->cancelRead();
        connection->stream()->cancelWrite();
        return true;
    });
}

void ConnectionCache::abortAllConnections() {
    {
        FiberMutex::ScopedLock lock(m_mutex);
        VELTAN_LOG_DEBUG(g_log) << this << " aborting all connections";
        // Set in the same locked section that clears the map, so an attempt retaking the lock sees
        // both changes.
        m_closed = true;
        for (auto& [key, info] : m_connections) {
            info->condition.broadcast();
            for (auto& connection : info->connections) {
                if (connection) {
                    connection->stream()->cancelRead();
                    connection->stream()->cancelWrite();
                    disarmIdle(connection);
                }
            }
        }
        m_connections.clear();
    }
    // Called after the lock is released, because attempts that fail through it need m_mutex in
    // their handlers.
    m_streamBroker->cancelPending();
}

// The cache is closed before the sleepers are woken, so a resumed fiber asking it for a connection
// gets an exception instead of a new attempt.
void cancelConnections(const ConnectionCache::weak_ptr& cache, const std::list<Sleeper>& sleepers) {
    ConnectionCache::ptr strong = cache.lock();
    if (!strong) {
        return;
    }
    strong->abortAllConnections();
    for (const Sleeper& sleeper : sleepers) {
        // A fiber is scheduled only when cancel() succeeds, so one whose timer has already fired
        // is not resumed twice.
        if (sleeper.timer && sleeper.timer->cancel()) {
            sleeper.scheduler->schedule(sleeper.fiber);
        }
    }
}

}  // namespace HTTP
}  // namespace Veltan
