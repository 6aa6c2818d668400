/*
 * Drives AuthRequestBroker through whole exchanges and checks what went over the wire against what
 * the credentials callbacks were asked. Scripted raw peers play servers and proxies that answer
 * 401, 407 or 302, and a real nginx checks a password for real. In each test the peer comes first,
 * because its port goes into the request URI; the exchange then runs inside onIOManager, and what
 * the peer received is examined once that has returned.
 */
#include "veltan/http/auth.h"

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/exception/diagnostic_information.hpp>

#include "testing/support/http_peers.h"
#include "testing/support/veltan_testing.h"
#include "veltan/http/client.h"
#include "veltan/iomanager_iocp.h"

namespace Veltan {
namespace HTTP {
namespace {

using testing_support::baseChain;
using testing_support::NginxServer;
using testing_support::onIOManager;
using testing_support::PeerScript;
using testing_support::RawPeer;

Request get(const std::string& uri) {
    Request r;
    r.requestLine.method = GET;
    r.requestLine.uri = uri;
    return r;
}

// The argument must end with its own CRLF, because Content-Length follows it directly: "200
// OK\r\n" gives a complete head with an empty body. Connection: close makes every further attempt
// open a new connection, which is why the scripts hold one answer per connection.
std::string answer(const std::string& statusAndHeaders) {
    return "HTTP/1.1 " + statusAndHeaders + "Content-Length: 0\r\nConnection: close\r\n\r\n";
}

// What one call of a credentials callback saw and answered.
struct Call {
    // 0 is the question asked before anything is sent, which has no prior request; 1 follows the
    // first challenge, 2 the second.
    unsigned attempt;
    bool hadPrior;
};

// A callback that answers with `scheme` user/password for the attempts listed in `answerOn`.
AuthRequestBroker::CredentialsCallback recorder(std::vector<Call>& calls,
                                                std::vector<unsigned> answerOn,
                                                const std::string& answerScheme = "Basic") {
    // `calls` is held by reference and has to outlive the broker that owns the callback; the other
    // two are copied, so temporaries may be passed for them.
    return [&calls, answerOn, answerScheme](const URI&, std::shared_ptr<ClientRequest> prior,
                                            std::string& scheme, std::string&, std::string& user,
                                            std::string& password, unsigned attempt) {
        // Recorded before the decision, so that refused attempts are counted as well.
        calls.push_back({attempt, prior != nullptr});
        for (unsigned a : answerOn) {
            if (a == attempt) {
                scheme = answerScheme;
                user = "Aladdin";
                password = "open sesame";
                return true;
            }
        }
        return false;
    };
}

// The header value expected for the user and password that recorder fills in; the three have to
// change together.
const char kAladdin[] = "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==";

class AuthBrokerAgainstRawPeer : public ::testing::Test {
protected:
    // A skip raised in SetUp also keeps the test body from running.
    void SetUp() override { SKIP_WITHOUT_RAW_PEER(); }
};

TEST_F(AuthBrokerAgainstRawPeer, ChallengesAnsweredAndRefused) {
    struct Case {
        const char* name;
        std::vector<std::string> answers;  // one connection each
        // Attempt numbers at which the callback supplies credentials; at any other attempt it
        // refuses.
        std::vector<unsigned> serverAnswersOn;
        std::vector<unsigned> proxyAnswersOn;
        bool namedHost;  // the peer's host is named for preemptive Basic
        int finalStatus;
        // Per request: the Authorization and Proxy-Authorization lines expected ("" none).
        std::vector<std::pair<std::string, std::string>> sent;
        std::vector<Call> serverCalls;
    };
    const std::string basic401 = answer("401 No\r\nWWW-Authenticate: Basic realm=\"r\"\r\n");
    const std::string ok = answer("200 OK\r\n");
    // As an example, take the second 401: attempt 0 is refused, so the first request goes out
    // bare; attempt 1 supplies Basic, so the second carries kAladdin; attempt 2 is refused and the
    // 401 is returned. That makes two entries in `sent` but three in `serverCalls`.
    const std::vector<Case> cases = {
        {"preemptive Basic to a named host",
         {ok},
         {0},
         {},
         true,
         200,
         {{kAladdin, ""}},
         {{0, false}}},
        {"preemptive Basic withheld over plain http",
         {basic401, ok},
         {0, 1},
         {},
         false,
         200,
         {{"", ""}, {kAladdin, ""}},
         {{0, false}, {1, true}}},
        {"callback refusing attempt 1 returns the 401",
         {basic401},
         {},
         {},
         false,
         401,
         {{"", ""}},
         {{0, false}, {1, true}}},
        {"a second 401 stops when the callback refuses",
         {basic401, basic401},
         {1},
         {},
         false,
         401,
         {{"", ""}, {kAladdin, ""}},
         {{0, false}, {1, true}, {2, true}}},
        {"a Bearer-only 401 is returned at once",
         {answer("401 No\r\nWWW-Authenticate: Bearer realm=\"r\"\r\n")},
         {1},
         {},
         false,
         401,
         {{"", ""}},
         {{0, false}}},
        {"407 answered by the proxy callback",
         {answer("407 Proxy\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"), ok},
         {},
         {1},
         false,
         200,
         {{"", ""}, {"", kAladdin}},
         {{0, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PeerScript script;
        for (const std::string& a : c.answers) {
            // One scripted connection per answer, so the number of accepted connections equals the
            // number of requests sent.
            script.connection().expectRequest().send(a).close();
        }
        RawPeer peer(script);
        std::vector<Call> serverCalls, proxyCalls;
        int bodies = 0;
        onIOManager([&](IOManager& iom) {
            AuthRequestBroker broker(baseChain(iom), recorder(serverCalls, c.serverAnswersOn),
                                     recorder(proxyCalls, c.proxyAnswersOn));
            if (c.namedHost) {
                // The host is named without its port, although the request URI has one.
                broker.preemptiveBasicHosts.insert("127.0.0.1");
            }
            Request request = get("http://127.0.0.1:" + std::to_string(peer.port()) + "/p");
            // A PUT with a body makes the broker use the body callback; the length of 1 has to
            // match the single byte written there.
            request.requestLine.method = PUT;
            request.entity.contentLength = 1;
            try {
                auto result = broker.request(request, false, [&](const ClientRequest::ptr& r) {
                    // The body has to be produced anew for each request sent, so this count must
                    // come out equal to the number of connections.
                    ++bodies;
                    r->requestStream()->write("x", 1);
                    r->requestStream()->close();
                });
                EXPECT_EQ(result->response().status.status, c.finalStatus);
                result->finish();
            } catch (...) {
                // Caught here so that an unexpected exception becomes a failure of this case and
                // the remaining cases still run.
                ADD_FAILURE() << boost::current_exception_diagnostic_information();
            }
        });
        // Fatal on a mismatch, because the loop below indexes the peer's connections by the
        // expected list.
        ASSERT_EQ(peer.accepted(), c.sent.size());
        EXPECT_EQ(bodies, static_cast<int>(c.sent.size()));
        for (size_t i = 0; i < c.sent.size(); ++i) {
            // The received text is complete only once the connection has finished.
            ASSERT_TRUE(peer.waitFinished(i));
            std::string got = peer.received(i);
            auto line = [&](const std::string& name, const std::string& value) {
                if (value.empty()) {
                    // The leading CRLF ties the name to the start of a line; without it
                    // "Authorization:" would also be found inside "Proxy-Authorization:".
                    EXPECT_EQ(got.find("\r\n" + name + ":"), std::string::npos) << got;
                } else {
                    EXPECT_NE(got.find("\r\n" + name + ": " + value + "\r\n"), std::string::npos)
                        << got;
                }
            };
            line("Authorization", c.sent[i].first);
            line("Proxy-Authorization", c.sent[i].second);
        }
        ASSERT_EQ(serverCalls.size(), c.serverCalls.size());
        for (size_t i = 0; i < serverCalls.size(); ++i) {
            EXPECT_EQ(serverCalls[i].attempt, c.serverCalls[i].attempt);
            EXPECT_EQ(serverCalls[i].hadPrior, c.serverCalls[i].hadPrior);
        }
    }
}

// The redirect broker keeps the caller's credentials from another host, and the 401 of that
// host does not get the Basic credentials either.
TEST_F(AuthBrokerAgainstRawPeer, BasicNeverAnswersAChallengeOfAnotherHost) {
    // Created before the origin, whose Location header needs this port.
    RawPeer other(PeerScript().connection().expectRequest().send(
        answer("401 No\r\nWWW-Authenticate: Basic realm=\"elsewhere\"\r\n")));
    RawPeer origin(PeerScript().connection().expectRequest().send(answer(
        "302 Moved\r\nLocation: http://localhost:" + std::to_string(other.port()) + "/x\r\n")));
    std::vector<Call> calls;
    onIOManager([&](IOManager& iom) {
        // The redirect broker sits below, so the 302 is followed out of sight of the auth broker,
        // which gets only the 401 of the other host. The callback would answer attempts 0 and 1,
        // so a missing header there is the brokers' decision and not a refusal by the callback.
        AuthRequestBroker broker(std::make_shared<RedirectRequestBroker>(baseChain(iom)),
                                 recorder(calls, {0, 1}));
        // Makes the very first request carry credentials, so that there is something to withhold
        // after the redirect.
        broker.preemptiveBasicHosts.insert("127.0.0.1");
        Request request = get("http://127.0.0.1:" + std::to_string(origin.port()) + "/p");
        auto result = broker.request(request);
        EXPECT_EQ(result->response().status.status, 401);
        result->finish();
    });
    ASSERT_TRUE(origin.waitFinished(0));
    EXPECT_NE(origin.received(0).find(std::string("Authorization: ") + kAladdin),
              std::string::npos);
    // A single connection shows that the challenge was not answered with a second request.
    EXPECT_EQ(other.accepted(), 1u);
    ASSERT_TRUE(other.waitFinished(0));
    // Searching for the bare word covers Proxy-Authorization too.
    EXPECT_EQ(other.received(0).find("Authorization"), std::string::npos) << other.received(0);
}

TEST(AuthBrokerAgainstNginx, BasicAfterTheChallenge) {
    SKIP_WITHOUT_NGINX();
    // Declared before the server, so it is destroyed after it. The wider mode lets nginx workers
    // that run under another account reach the password file.
    testing_support::TempDir passwords;
    ::chmod(passwords.path().c_str(), 0755);
    // The {PLAIN} prefix tells nginx that the password is stored unhashed.
    testing_support::writeWhole(passwords.path() / "htpasswd", "Aladdin:{PLAIN}open sesame\n");
    NginxServer nginx("location /private/ { auth_basic \"r\"; auth_basic_user_file " +
                      (passwords.path() / "htpasswd").string() + "; }\n");
    std::filesystem::create_directories(nginx.documentRoot() / "private");
    testing_support::writeWhole(nginx.documentRoot() / "private" / "index.html", "inside\n");
    for (const char* password : {"open sesame", "wrong"}) {
        SCOPED_TRACE(password);
        std::vector<unsigned> attempts;
        onIOManager([&](IOManager& iom) {
            AuthRequestBroker broker(
                baseChain(iom),
                [&](const URI&, std::shared_ptr<ClientRequest>, std::string& scheme, std::string&,
                    std::string& user, std::string& pass, unsigned attempt) {
                    attempts.push_back(attempt);
                    // Credentials are given once only. The right password ends after attempts 0
                    // and 1; the wrong one brings a second 401, and the refusal of attempt 2 hands
                    // that response back.
                    if (attempt != 1) {
                        return false;
                    }
                    scheme = "Basic";
                    user = "Aladdin";
                    pass = password;
                    return true;
                });
            Request request =
                get("http://127.0.0.1:" + std::to_string(nginx.port()) + "/private/index.html");
            auto result = broker.request(request);
            if (std::string(password) == "wrong") {
                EXPECT_EQ(result->response().status.status, 401);
                result->finish();
            } else {
                ASSERT_EQ(result->response().status.status, 200);
                std::string body(16, '\0');
                // The 16 bytes exceed the 7 of "inside\n"; the resize cuts the buffer down to what
                // the read returned.
                body.resize(result->responseStream()->read(body.data(), body.size()));
                EXPECT_EQ(body, "inside\n");
            }
        });
        EXPECT_EQ(attempts, (std::string(password) == "wrong" ? std::vector<unsigned>{0, 1, 2}
                                                              : std::vector<unsigned>{0, 1}));
    }
}

}  // namespace
}  // namespace HTTP
}  // namespace Veltan
