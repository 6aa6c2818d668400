#include "veltan/http/chain.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "testing/support/certificates.h"
#include "testing/support/http_peers.h"
#include "testing/support/veltan_testing.h"
#include "veltan/exception.h"
#include "veltan/http/client.h"
#include "veltan/iomanager_iocp.h"
#include "veltan/sleep.h"
#include "veltan/streams/ssl.h"

namespace Veltan {
namespace HTTP {
namespace {

using testing_support::NginxServer;

class ChainTest : public testing_support::NginxSuite<ChainTest> {
public:
    static std::string serverBlock() {
        return "location = /echo { return 200 \"$http_host $http_user_agent\"; }\n"
               "location = /moved { return 302 /echo; }\n"
               "location = /secret {\n"
               "  if ($http_authorization != \"Basic dTpw\") {\n"
               "    add_header WWW-Authenticate 'Basic realm=\"r\"' always; return 401;\n"
               "  }\n"
               "  return 200 \"in\";\n"
               "}\n";
    }
    static NginxServer::Options options() { return {.tls = true, .httpBlock = ""}; }
};

struct Answer {
    int status = 0;
    std::string body;
    ClientConnection::ptr connection;
};

Answer get(const RequestBroker::ptr& broker, const std::string& uri) {
    Request record;
    record.requestLine.method = GET;
    record.requestLine.uri = URI(uri);
    auto request = broker->request(record);
    Answer answer;
    answer.status = request->response().status.status;
    answer.connection = request->connection();
    answer.body = testing_support::readAll(*request->responseStream(), 256);
    request->finish();
    return answer;
}

// With the chain's default options the host name is checked: a certificate that a trusted
// authority signed for another name is refused for the host, not for its chain.
TEST(ChainDefaults, CheckTheHostName) {
    testing_support::TestCertificates certs;
    certs.makeAuthority("ca", "/CN=Test\\ CA");
    certs.makeRequest("leaf", "/CN=other.example");
    certs.sign("elsewhere", "leaf", "ca", "DNS:other.example");
    // The context only trusts; every check is the chain's own.
    auto ctx = testing_support::trustingContext(certs.path("ca.pem"), false);
    testing_support::TlsServer server(certs, "elsewhere", {"-www"});
    testing_support::onIOManager([&](IOManager& iom) {
        RequestBrokerOptions options;
        options.ioManager = &iom;
        options.tlsContext = ctx.get();
        RequestBroker::ptr broker = createRequestBroker(options).first;
        try {
            get(broker, "https://localhost:" + std::to_string(server.port()) + "/");
            ADD_FAILURE() << "the certificate for another name was taken";
        } catch (const CertificateVerificationException& e) {
            // The host's code, whether the handshake or the check after it found the mismatch.
            EXPECT_TRUE(e.verifyResult() == X509_V_ERR_APPLICATION_VERIFICATION ||
                        e.verifyResult() == X509_V_ERR_HOSTNAME_MISMATCH)
                << e.verifyResult() << " " << e.what();
        }
    });
}

// Over http and https (the test authority given as the TLS context): redirects followed,
// the User-Agent set, one kept-alive connection per server across requests.
TEST_F(ChainTest, GetsOverHttpAndHttpsReusingConnections) {
    auto ctx = testing_support::trustingContext(s_nginx->authority(), false);
    IOManager iom;
    iom.schedule([&] {
        RequestBrokerOptions options;
        options.ioManager = &iom;
        options.tlsContext = ctx.get();
        options.userAgent.push_back(Product{"brelloc", "1.2.3.4"});
        auto [broker, cache] = createRequestBroker(options);
        ASSERT_TRUE(cache);
        for (const std::string& base : {http(""), https("")}) {
            SCOPED_TRACE(base);
            const std::string host =
                URI(base).authority.host() + ":" + std::to_string(URI(base).authority.port());
            Answer first = get(broker, base + "/moved");
            EXPECT_EQ(first.status, 200);
            EXPECT_EQ(first.body, host + " brelloc/1.2.3.4");
            Answer second = get(broker, base + "/echo");
            EXPECT_EQ(second.connection, first.connection);
        }
        cache->abortAllConnections();
    });
    iom.stop();
}

// Without a TLS context of the caller's the system trust store decides, which does not know
// the test authority; without the cache every request has a connection of its own and
// redirects can be switched off.
TEST_F(ChainTest, OptionsShapeTheChain) {
    IOManager iom;
    iom.schedule([&] {
        {
            RequestBrokerOptions options;
            options.ioManager = &iom;
            auto broker = createRequestBroker(options).first;
            EXPECT_THROW(get(broker, https("/echo")), CertificateVerificationException);
        }
        {
            RequestBrokerOptions options;
            options.ioManager = &iom;
            options.cacheConnections = false;
            options.followRedirects = false;
            bool asked = false;
            options.proxyListCallback = [&](const URI&) {
                asked = true;
                return std::vector<URI>();
            };
            auto [broker, cache] = createRequestBroker(options);
            EXPECT_FALSE(cache);
            Answer first = get(broker, http("/moved"));
            EXPECT_EQ(first.status, 302);
            EXPECT_NE(get(broker, http("/echo")).connection, first.connection);
            EXPECT_FALSE(asked);
        }
    });
    iom.stop();
    RequestBrokerOptions noTimer;
    noTimer.writeTimeout = 1'000'000;
    EXPECT_THROW(createRequestBroker(noTimer), std::invalid_argument);
}

// A kept-alive connection the server closed at its keep-alive time-out is not handed out
// again: the next request, with no retries to fall back on, gets a new connection.
TEST_F(ChainTest, AConnectionTheServerTimedOutIsReplaced) {
    NginxServer nginx("keepalive_timeout 1s;\nlocation = /echo { return 200 \"$request_uri\"; }\n");
    IOManager iom;
    iom.schedule([&] {
        RequestBrokerOptions options;
        options.ioManager = &iom;
        auto [broker, cache] = createRequestBroker(options);
        const std::string uri = "http://127.0.0.1:" + std::to_string(nginx.port()) + "/echo";
        Answer first = get(broker, uri);
        EXPECT_EQ(first.body, "/echo");
        Veltan::sleep(iom, 2'500'000);
        Answer second = get(broker, uri + "?again");
        EXPECT_EQ(second.status, 200);
        EXPECT_EQ(second.body, "/echo?again");
        EXPECT_NE(second.connection, first.connection);
        cache->abortAllConnections();
    });
    iom.stop();
}

// The authentication filter is built only for a credentials callback; it answers the challenge.
TEST_F(ChainTest, AuthenticatesOnlyWithACredentialsCallback) {
    IOManager iom;
    iom.schedule([&] {
        RequestBrokerOptions options;
        options.ioManager = &iom;
        EXPECT_EQ(get(createRequestBroker(options).first, http("/secret")).status, 401);
        std::vector<unsigned> attempts;
        options.serverCredentialsCallback =
            [&](const URI&, std::shared_ptr<ClientRequest>, std::string& scheme, std::string&,
                std::string& username, std::string& password, unsigned attempt) {
                attempts.push_back(attempt);
                scheme = "Basic";
                username = "u";
                password = "p";
                return attempt <= 1;  // 0: before any challenge (not sent over http)
            };
        Answer answer = get(createRequestBroker(options).first, http("/secret"));
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, "in");
        EXPECT_FALSE(attempts.empty());
    });
    iom.stop();
}

// Through a real proxy: an http request goes to the proxy in absolute form, an https one through
// a CONNECT tunnel; a proxy asking for credentials with 407 is answered by the proxy callback.
TEST_F(ChainTest, GoesThroughAnHttpProxyAndAnswersItsChallenge) {
    SKIP_WITHOUT_TINYPROXY();
    auto ctx = testing_support::trustingContext(s_nginx->authority(), false);
    for (bool withAuth : {false, true}) {
        SCOPED_TRACE(withAuth ? "BasicAuth" : "open");
        testing_support::TinyProxy proxy("ConnectPort " + std::to_string(s_nginx->tlsPort()) +
                                         (withAuth ? "\nBasicAuth u secret" : ""));
        IOManager iom;
        iom.schedule([&] {
            RequestBrokerOptions options;
            options.ioManager = &iom;
            options.tlsContext = ctx.get();
            std::vector<URI> asked;
            // Entries carry the target's scheme: plain requests are forwarded, https tunnelled.
            options.proxyListCallback = [&](const URI& target) {
                asked.push_back(target);
                URI entry(proxy.uri());
                entry.scheme(target.scheme());
                return std::vector<URI>{entry};
            };
            unsigned challenges = 0;
            options.proxyCredentialsCallback =
                [&](const URI&, std::shared_ptr<ClientRequest>, std::string& scheme, std::string&,
                    std::string& username, std::string& password, unsigned attempt) {
                    if (attempt == 0) {
                        return false;
                    }
                    ++challenges;
                    scheme = "Basic";
                    username = "u";
                    password = "secret";
                    return attempt == 1;
                };
            // CONNECT goes out through a chain of its own, without a cache.
            RequestBrokerOptions tunnelOptions;
            tunnelOptions.ioManager = &iom;
            tunnelOptions.cacheConnections = false;
            tunnelOptions.proxyCredentialsCallback = options.proxyCredentialsCallback;
            options.tunnelRequestBroker = createRequestBroker(tunnelOptions).first;
            auto [broker, cache] = createRequestBroker(options);
            Answer plain = get(broker, http("/echo"));
            EXPECT_EQ(plain.status, 200);
            EXPECT_EQ(plain.body.rfind("127.0.0.1:" + std::to_string(s_nginx->port()), 0), 0u)
                << plain.body;
            Answer tunnelled = get(broker, https("/echo"));
            EXPECT_EQ(tunnelled.status, 200);
            EXPECT_EQ(tunnelled.body.rfind("localhost:" + std::to_string(s_nginx->tlsPort()), 0),
                      0u)
                << tunnelled.body;
            EXPECT_FALSE(asked.empty());
            EXPECT_EQ(challenges > 0, withAuth);
            cache->abortAllConnections();
        });
        iom.stop();
    }
}

}  // namespace
}  // namespace HTTP
}  // namespace Veltan
