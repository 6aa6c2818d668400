#include "veltan/http/connectioncache.h"

#include <list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/support/dante.h"
#include "testing/support/http_peers.h"
#include "testing/support/testing.h"
#include "testing/support/veltan_testing.h"
#include "veltan/exception.h"
#include "veltan/http/client.h"
#include "veltan/iomanager_iocp.h"
#include "veltan/scheduler.h"
#include "veltan/sleep.h"
#include "veltan/socks.h"

namespace Veltan {
namespace HTTP {
namespace {

using testing_support::Danted;
using testing_support::NginxServer;
using testing_support::onIOManager;
using testing_support::PeerScript;
using testing_support::RawPeer;
using testing_support::readAll;

// Counts the connects of the cache and plays a script over them: each entry delays its
// connect by `delayUs` and then fails it or goes through to the network.
class ScriptedConnects : public StreamBrokerFilter {
public:
    struct Step {
        std::uint64_t delayUs = 0;
        bool fail = false;
    };
    ScriptedConnects(IOManager& iom, std::vector<Step> steps = {})
        : StreamBrokerFilter(std::make_shared<SocketStreamBroker>(&iom)),
          m_iom(iom),
          m_steps(std::move(steps)) {}

    Stream::ptr getStream(const URI& uri) override {
        Step step = calls < m_steps.size() ? m_steps[calls] : Step{};
        ++calls;
        uris.push_back(uri.toString());
        if (step.delayUs) {
            Veltan::sleep(m_iom, step.delayUs);
        }
        if (step.fail) {
            VELTAN_THROW(ConnectionRefusedException());
        }
        return parent()->getStream(uri);
    }

    std::size_t calls = 0;
    std::vector<std::string> uris;

private:
    IOManager& m_iom;
    std::vector<Step> m_steps;
};

class ConnectionCacheTest : public testing_support::NginxSuite<ConnectionCacheTest> {
public:
    static std::string serverBlock() {
        return "location = /echo { return 200 \"$request_uri\"; }\n"
               "location = /last { keepalive_requests 1; return 204; }\n";
    }

protected:
    static URI uri(const std::string& path = "/echo") { return URI(http(path)); }
};

std::string get(const RequestBroker::ptr& broker, const URI& uri,
                ClientConnection::ptr* connection = nullptr) {
    Request record;
    record.requestLine.method = GET;
    record.requestLine.uri = uri;
    auto request = broker->request(record);
    if (connection) {
        *connection = request->connection();
    }
    std::string out = readAll(*request->responseStream(), 256);
    request->finish();
    return out;
}

// Requests for several paths of one server share one kept-alive connection; another port is
// another entry; a connection the server closed is not handed out again.
TEST_F(ConnectionCacheTest, ReusesOneConnectionPerKey) {
    onIOManager([&](IOManager& iom) {
        auto connects = std::make_shared<ScriptedConnects>(iom);
        auto cache = ConnectionCache::create(connects, &iom);
        auto broker = std::make_shared<BaseRequestBroker>(cache);
        ClientConnection::ptr first, second;
        EXPECT_EQ(get(broker, uri("/echo?a=1"), &first), "/echo?a=1");
        EXPECT_EQ(get(broker, uri("/echo"), &second), "/echo");
        EXPECT_EQ(first, second);
        EXPECT_EQ(connects->calls, 1u);

        // The server closes after this answer: the next request needs a new connection.
        get(broker, uri("/last"));
        get(broker, uri("/echo"), &second);
        EXPECT_NE(first, second);
        EXPECT_EQ(connects->calls, 2u);

        URI other("http://localhost:" + std::to_string(s_nginx->port()) + "/echo");
        get(broker, other);
        EXPECT_EQ(connects->calls, 3u);
        // Keys are scheme and authority only.
        EXPECT_EQ(connects->uris.back(), "http://localhost:" + std::to_string(s_nginx->port()));
    });
}

// Concurrent requests for a new key wait for the one attempt in progress and share its
// connection.
TEST_F(ConnectionCacheTest, ConcurrentRequestsShareOneAttempt) {
    onIOManager([&](IOManager& iom) {
        auto connects = std::make_shared<ScriptedConnects>(
            iom, std::vector<ScriptedConnects::Step>{{50'000, false}});
        auto cache = ConnectionCache::create(connects, &iom);
        std::vector<ClientConnection::ptr> got(3);
        int done = 0;
        for (auto& slot : got) {
            iom.schedule([&] {
                slot = cache->getConnection(uri()).first;
                ++done;
            });
        }
        while (done < 3) {
            Veltan::sleep(iom, 5'000);
        }
        ASSERT_TRUE(got[0]);
        EXPECT_EQ(got[1], got[0]);
        EXPECT_EQ(got[2], got[0]);
        EXPECT_EQ(connects->calls, 1u);
    });
}

// The attempt's own caller gets its error, a request that waited for it
// PriorConnectionFailedException; the next request tries again.
TEST_F(ConnectionCacheTest, AFailedAttemptFailsItsWaiters) {
    onIOManager([&](IOManager& iom) {
        auto connects = std::make_shared<ScriptedConnects>(
            iom, std::vector<ScriptedConnects::Step>{{50'000, true}});
        auto cache = ConnectionCache::create(connects, &iom);
        std::string first, waiter;
        auto attempt = [&](std::string& outcome) {
            try {
                cache->getConnection(uri());
                outcome = "connected";
            } catch (const ConnectionRefusedException&) {
                outcome = "refused";
            } catch (const PriorConnectionFailedException&) {
                outcome = "prior failed";
            }
        };
        iom.schedule([&] { attempt(first); });
        iom.schedule([&] { attempt(waiter); });
        while (first.empty() || waiter.empty()) {
            Veltan::sleep(iom, 5'000);
        }
        EXPECT_EQ(first, "refused");
        EXPECT_EQ(waiter, "prior failed");
        EXPECT_TRUE(cache->getConnection(uri()).first);
        EXPECT_EQ(connects->calls, 2u);
    });
}

// A waiter woken because another attempt of its key succeeded does not fail for an attempt that
// failed before it began to wait.
TEST_F(ConnectionCacheTest, AnEarlierFailureDoesNotFailALaterWaiter) {
    onIOManager([&](IOManager& iom) {
        auto connects = std::make_shared<ScriptedConnects>(
            iom, std::vector<ScriptedConnects::Step>{
                     {100'000, false}, {20'000, true}, {200'000, false}});
        auto cache = ConnectionCache::create(connects, &iom);
        cache->connectionsPerKey = 2;
        std::vector<std::string> outcome(4);
        std::vector<ClientConnection::ptr> got(4);
        auto attempt = [&](std::size_t i, std::uint64_t after) {
            iom.schedule([&, i, after] {
                if (after) {
                    Veltan::sleep(iom, after);
                }
                try {
                    got[i] = cache->getConnection(uri()).first;
                    outcome[i] = "connected";
                } catch (const ConnectionRefusedException&) {
                    outcome[i] = "refused";
                } catch (const PriorConnectionFailedException&) {
                    outcome[i] = "prior failed";
                }
            });
        };
        attempt(0, 0);       // slow, succeeds
        attempt(1, 0);       // fails at 20 ms
        attempt(2, 40'000);  // a new attempt (one slot was free again)
        attempt(3, 60'000);  // both slots being established: waits
        auto finished = [&] {
            for (const auto& o : outcome) {
                if (o.empty()) {
                    return false;
                }
            }
            return true;
        };
        while (!finished()) {
            Veltan::sleep(iom, 10'000);
        }
        EXPECT_EQ(outcome,
                  (std::vector<std::string>{"connected", "refused", "connected", "connected"}));
        EXPECT_EQ(got[3], got[0]);
        EXPECT_EQ(connects->calls, 3u);
    });
}

// With two connections per key a second one opens only while the first is busy; then the least
// busy one is chosen, the first on a tie.
TEST_F(ConnectionCacheTest, ConnectionsPerKeySpreadsTheLoad) {
    onIOManager([&](IOManager& iom) {
        auto connects = std::make_shared<ScriptedConnects>(iom);
        auto cache = ConnectionCache::create(connects, &iom);
        cache->connectionsPerKey = 2;
        Request record;
        record.requestLine.method = GET;
        record.requestLine.uri = URI("/echo");
        record.request.host = "127.0.0.1";
        auto a = cache->getConnection(uri()).first;
        EXPECT_EQ(cache->getConnection(uri()).first, a);  // idle: no second connection
        EXPECT_EQ(connects->calls, 1u);
        auto busyA = a->request(record);
        busyA->doRequest();
        auto b = cache->getConnection(uri()).first;
        EXPECT_NE(a, b);
        auto busyB = b->request(record);
        busyB->doRequest();
        busyA->finish();
        EXPECT_EQ(cache->getConnection(uri()).first, a);
        busyA = a->request(record);
        busyA->doRequest();
        auto busyA2 = a->request(record);
        busyA2->doRequest();
        EXPECT_EQ(cache->getConnection(uri()).first, b);  // full: the least busy
        busyB->finish();
        busyA->finish();
        busyA2->finish();
        EXPECT_EQ(connects->calls, 2u);
        // forceNewConnection always adds one.
        auto c = cache->getConnection(uri(), true).first;
        EXPECT_NE(c, a);
        EXPECT_NE(c, b);
        EXPECT_EQ(connects->calls, 3u);
    });
}

// Aborting fails the attempt in progress, its waiter and every later request.
TEST_F(ConnectionCacheTest, AbortAllConnectionsEndsEverything) {
    onIOManager([&](IOManager& iom) {
        auto connects = std::make_shared<ScriptedConnects>(
            iom, std::vector<ScriptedConnects::Step>{{50'000, false}});
        auto cache = ConnectionCache::create(connects, &iom);
        int aborted = 0;
        int finished = 0;
        for (int i = 0; i < 2; ++i) {
            iom.schedule([&] {
                try {
                    cache->getConnection(uri());
                } catch (const OperationAbortedException&) {
                    ++aborted;
                }
                ++finished;
            });
        }
        Veltan::sleep(iom, 10'000);
        cache->abortAllConnections();
        while (finished < 2) {
            Veltan::sleep(iom, 10'000);
        }
        EXPECT_EQ(aborted, 2);
        EXPECT_THROW(cache->getConnection(uri()), OperationAbortedException);
    });
}

// Proxy list entries: unknown schemes are ignored; an https proxy is reached through the tunnel
// function and the tunnel broker, and without them is an error rather than a direct connection
// (unless the list itself names a direct attempt).
TEST_F(ConnectionCacheTest, ProxyListEntries) {
    const URI proxy("https://proxy.invalid:3128");
    struct Case {
        const char* name;
        std::vector<URI> proxies;
        bool tunnel;
        const char* outcome;
    } cases[] = {
        {"ftp ignored", {URI("ftp://proxy.invalid:21")}, false, "direct"},
        {"https without tunnel", {proxy}, false, "unavailable"},
        {"https then direct", {proxy, URI()}, false, "direct"},
        {"https tunnelled", {proxy}, true, "tunnel"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        onIOManager([&](IOManager& iom) {
            auto connects = std::make_shared<ScriptedConnects>(iom);
            auto cache = ConnectionCache::create(connects, &iom);
            cache->proxyListCallback = [&](const URI&) { return c.proxies; };
            std::vector<std::string> tunnels;
            if (c.tunnel) {
                // Weakly: the cache holds its tunnel broker.
                cache->tunnelRequestBroker = std::make_shared<BaseRequestBroker>(nullptr, cache);
                cache->tunnelFunction = [&](const RequestBroker::ptr& broker, const URI& through,
                                            const URI& target) {
                    EXPECT_EQ(broker, cache->tunnelRequestBroker);
                    tunnels.push_back(through.toString() + " " + target.toString());
                    return connects->getStream(target);  // stands in for the proxy
                };
            }
            std::string outcome;
            try {
                auto [connection, proxied] = cache->getConnection(uri());
                EXPECT_FALSE(proxied);
                outcome = tunnels.empty() ? "direct" : "tunnel";
            } catch (const ProxyTunnelUnavailableException&) {
                outcome = "unavailable";
            }
            EXPECT_EQ(outcome, c.outcome);
            if (c.tunnel) {
                EXPECT_EQ(tunnels, std::vector<std::string>{proxy.toString() + " " +
                                                            schemeAndAuthority(uri()).toString()});
            }
        });
    }
}

// A SOCKS entry tunnels to the target through a real danted: the stream broker is asked for the
// proxy only, the server sees an origin-form request, and the tunnel is cached per target.
TEST_F(ConnectionCacheTest, SocksProxyTunnelsAndIsCachedPerTarget) {
    SKIP_WITHOUT_PEER(Danted::available(), "danted not found: install dante-server");
    Danted danted;
    ASSERT_TRUE(danted.running()) << "danted did not start:\n" << danted.log();
    onIOManager([&](IOManager& iom) {
        auto connects = std::make_shared<ScriptedConnects>(iom);
        auto cache = ConnectionCache::create(connects, &iom);
        cache->proxyListCallback = [&](const URI&) { return std::vector<URI>{URI(danted.uri())}; };
        auto broker = std::make_shared<BaseRequestBroker>(cache);
        ClientConnection::ptr first, second;
        EXPECT_EQ(get(broker, uri("/echo?a=1"), &first), "/echo?a=1");
        EXPECT_EQ(get(broker, uri("/echo?b=2"), &second), "/echo?b=2");
        EXPECT_EQ(first, second);
        EXPECT_FALSE(cache->getConnection(uri()).second);
        EXPECT_EQ(connects->uris, std::vector<std::string>{danted.uri()});

        URI other("http://localhost:" + std::to_string(s_nginx->port()) + "/echo");
        EXPECT_EQ(get(broker, other, &second), "/echo");
        EXPECT_NE(first, second);
        EXPECT_EQ(connects->uris, (std::vector<std::string>{danted.uri(), danted.uri()}));
    });
}

// Socket errors and early ends of data move on to the next way, in the order the callback gives;
// the last way's error is raised. A SOCKS refusal is none of those and ends the request at once.
TEST_F(ConnectionCacheTest, FallsThroughTheProxyListInOrder) {
    SKIP_WITHOUT_PEER(Danted::available(), "danted not found: install dante-server");
    SKIP_WITHOUT_RAW_PEER();
    testing_support::ClosedLoopbackPort closedPort;
    const std::string closed = "http://127.0.0.1:" + std::to_string(closedPort.port());
    // Takes the SOCKS greeting and hangs up.
    PeerScript hangUp;
    for (int i = 0; i < 3; ++i) {
        hangUp.connection().read(3).close();
    }
    RawPeer peer(hangUp);
    const std::string eof = "socks://127.0.0.1:" + std::to_string(peer.port());
    Danted refusing(static_cast<std::uint16_t>(s_nginx->port()));
    ASSERT_TRUE(refusing.running()) << "danted did not start:\n" << refusing.log();
    const std::string direct = schemeAndAuthority(uri()).toString();

    struct Case {
        const char* name;
        std::vector<std::string> proxies;
        const char* outcome;
        std::vector<std::string> tried;
    } cases[] = {
        {"two failures, then direct", {closed, eof, ""}, "direct", {closed, eof, direct}},
        {"all fail, end of data last", {closed, eof}, "eof", {closed, eof}},
        {"all fail, refused last", {eof, closed}, "refused", {eof, closed}},
        {"SOCKS refusal stops", {refusing.uri(), ""}, "socks", {refusing.uri()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        onIOManager([&](IOManager& iom) {
            auto connects = std::make_shared<ScriptedConnects>(iom);
            auto cache = ConnectionCache::create(connects, &iom);
            cache->proxyListCallback = [&](const URI&) {
                std::vector<URI> list;
                for (const auto& proxy : c.proxies) {
                    list.emplace_back(proxy);
                }
                return list;
            };
            std::string outcome;
            try {
                auto [connection, proxied] = cache->getConnection(uri());
                EXPECT_FALSE(proxied);
                outcome = "direct";
            } catch (const ConnectionRefusedException&) {
                outcome = "refused";
            } catch (const UnexpectedEofException&) {
                outcome = "eof";
            } catch (const SOCKS::InvalidResponseException&) {
                outcome = "socks";
            }
            EXPECT_EQ(outcome, c.outcome);
            EXPECT_EQ(connects->uris, c.tried);
        });
    }
}

// Dropping cancels the established connection and forgets it, while an attempt in progress and
// its waiter carry on; the cache then opens a new connection.
TEST_F(ConnectionCacheTest, DropIdleConnectionsCancelsAndForgets) {
    onIOManager([&](IOManager& iom) {
        auto connects = std::make_shared<ScriptedConnects>(iom);
        auto cache = ConnectionCache::create(connects, &iom);
        auto broker = std::make_shared<BaseRequestBroker>(cache);
        ClientConnection::ptr first, second;
        EXPECT_EQ(get(broker, uri(), &first), "/echo");
        cache->dropIdleConnections();
        Request record;
        record.requestLine.method = GET;
        record.requestLine.uri = URI("/echo");
        record.request.host = "127.0.0.1";
        EXPECT_THROW(
            {
                auto request = first->request(record);
                request->doRequest();
                request->response();
            },
            OperationAbortedException);

        EXPECT_EQ(get(broker, uri("/echo?again"), &second), "/echo?again");
        EXPECT_NE(first, second);
        EXPECT_EQ(connects->calls, 2u);

        // A slow attempt for another key: a drop meanwhile wakes its waiter, which keeps waiting.
        const URI other("http://localhost:" + std::to_string(s_nginx->port()));
        auto slow = std::make_shared<ScriptedConnects>(
            iom, std::vector<ScriptedConnects::Step>{{100'000, false}});
        auto slowCache = ConnectionCache::create(slow, &iom);
        std::vector<ClientConnection::ptr> got(2);
        int done = 0;
        for (auto& slot : got) {
            iom.schedule([&] {
                try {
                    slot = slowCache->getConnection(other).first;
                } catch (const std::exception& e) {
                    ADD_FAILURE() << "waiter failed: " << e.what();
                }
                ++done;
            });
        }
        Veltan::sleep(iom, 20'000);
        slowCache->dropIdleConnections();
        while (done < 2) {
            Veltan::sleep(iom, 10'000);
        }
        ASSERT_TRUE(got[0]);
        EXPECT_EQ(got[1], got[0]);
        EXPECT_EQ(slow->calls, 1u);
    });
}

// With a timer manager and idleTimeout, a connection left idle past it is forgotten (and goes
// with its last holder); one used again and again within it stays.
TEST_F(ConnectionCacheTest, IdleTimeoutForgetsOnlyIdleConnections) {
    const std::uint64_t idle = 300'000;
    onIOManager([&](IOManager& iom) {
        auto connects = std::make_shared<ScriptedConnects>(iom);
        auto cache = ConnectionCache::create(connects, &iom);
        cache->idleTimeout = idle;
        auto broker = std::make_shared<BaseRequestBroker>(cache);
        ClientConnection::ptr first, next;
        get(broker, uri(), &first);
        std::weak_ptr<ClientConnection> forgotten = first;
        first.reset();
        Veltan::sleep(iom, 3 * idle);
        EXPECT_TRUE(forgotten.expired());

        get(broker, uri(), &first);
        EXPECT_EQ(connects->calls, 2u);
        for (int i = 0; i < 8; ++i) {  // well past the time-out in all, never idle that long
            Veltan::sleep(iom, idle / 5);
            get(broker, uri(), &next);
            EXPECT_EQ(next, first);
        }
        EXPECT_EQ(connects->calls, 2u);
    });
}

// The cancel handler aborts a live cache and wakes the sleepers whose timers it cancels; once the
// cache is gone it leaves them alone.
TEST(ConnectionCacheCancelHandler, AbortsTheCacheAndWakesSleepers) {
    onIOManager([&](IOManager& iom) {
        auto cache = ConnectionCache::create(std::make_shared<SocketStreamBroker>(&iom), &iom);
        std::list<Sleeper> sleepers;
        int woken = 0;
        for (int i = 0; i < 2; ++i) {
            iom.schedule([&] {
                Fiber::ptr self = Fiber::currentFiber();
                Timer::ptr timer =
                    iom.registerTimer(60'000'000, [&iom, self] { iom.schedule(self); });
                sleepers.push_back({timer, &iom, self});
                Scheduler::yieldTo();
                ++woken;
            });
        }
        Veltan::sleep(iom, 10'000);
        ASSERT_EQ(sleepers.size(), 2u);

        std::list<Sleeper> first{sleepers.front()};
        ConnectionCache::weak_ptr weak = cache;
        auto other = ConnectionCache::create(std::make_shared<SocketStreamBroker>(&iom), &iom);
        ConnectionCache::weak_ptr gone = other;
        other.reset();
        cancelConnections(gone, sleepers);  // the cache is gone: nothing happens
        Veltan::sleep(iom, 10'000);
        EXPECT_EQ(woken, 0);

        cancelConnections(weak, first);
        Veltan::sleep(iom, 10'000);
        EXPECT_EQ(woken, 1);
        EXPECT_THROW(cache->getConnection(URI("http://127.0.0.1:1/")), OperationAbortedException);

        ASSERT_TRUE(sleepers.back().timer->cancel());  // still armed: wake it by hand
        iom.schedule(sleepers.back().fiber);
        Veltan::sleep(iom, 10'000);
        EXPECT_EQ(woken, 2);
        sleepers.clear();
    });
}

}  // namespace
}  // namespace HTTP
}  // namespace Veltan
