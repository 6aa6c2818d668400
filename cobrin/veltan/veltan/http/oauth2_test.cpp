/*
 * Checks the bearer header text and the broker's behaviour against scripted raw peers on local
 * sockets. Each scripted connection takes one request, sends a canned answer and closes, so the
 * index of a connection is also the index of the request sent. The tests then compare the
 * Authorization header each connection received with the expected one, where an empty string
 * stands for no header.
 */
#include "veltan/http/oauth2.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/support/http_peers.h"
#include "testing/support/veltan_testing.h"
#include "veltan/http/client.h"
#include "veltan/iomanager_iocp.h"

namespace Veltan {
namespace HTTP {
namespace {

using testing_support::baseChain;
using testing_support::onIOManager;
using testing_support::PeerScript;
using testing_support::RawPeer;

// The caller passes the status line and headers with their line ends. The zero length and "close"
// let the client treat the answer as complete without a body.
std::string answer(const std::string& statusAndHeaders) {
    return "HTTP/1.1 " + statusAndHeaders + "Content-Length: 0\r\nConnection: close\r\n\r\n";
}

std::string authorizationOf(const std::string& head) {
    auto at = head.find("\r\nAuthorization: ");
    if (at == std::string::npos) {
        return "";
    }
    // 17 is the length of the searched text: 2 for the line break, 14 for "Authorization:" and 1
    // for the space.
    at += 17;
    return head.substr(at, head.find("\r\n", at) - at);
}

TEST(OAuth2Authorize, Base64OfTheTokenBytes) {
    for (auto [token, header] : std::vector<std::pair<std::string, std::string>>{
             {"a", "Bearer YQ=="}, {"abc", "Bearer YWJj"}, {"", "Bearer"}}) {
        Request request;
        // Left over from an earlier scheme, as it were; authorize has to remove it, or it would be
        // written after the token.
        request.request.authorization.parameters["stale"] = "x";
        OAuth2::authorize(request, token);
        std::ostringstream text;
        text << request.request.authorization;
        EXPECT_EQ(text.str(), header);
        EXPECT_TRUE(request.request.authorization.parameters.empty());
    }
}

class OAuth2BrokerAgainstRawPeer : public ::testing::Test {
protected:
    void SetUp() override { SKIP_WITHOUT_RAW_PEER(); }
};

// The token callback of this system: a token on attempt 0 (when it has one), a fresh one when
// the server called the token invalid.
TEST_F(OAuth2BrokerAgainstRawPeer, InvalidTokenAsksForAnotherAndDecliningReturnsThe401) {
    // The challenge is spelled "bearer" in lower case while the broker asks for "Bearer", so the
    // refresh case also depends on scheme names matching without case.
    const std::string invalid =
        answer("401 No\r\nWWW-Authenticate: bearer realm=\"api\", error=\"invalid_token\"\r\n");
    struct Case {
        const char* name;
        std::vector<std::string> answers;
        bool tokenAtFirst;
        bool refresh;
        int status;
        // One expected Authorization value per connection; its size is also the expected number of
        // connections. "b2xk" is the base64 of "old" and "bmV3" that of "new".
        std::vector<std::string> sent;
    };
    const std::vector<Case> cases = {
        {"refreshed after invalid_token",
         {invalid, answer("200 OK\r\n")},
         true,
         true,
         200,
         {"Bearer b2xk", "Bearer bmV3"}},
        {"declining twice", {invalid}, false, false, 401, {""}},
        {"a 401 without a Bearer challenge is returned",
         {answer("401 No\r\nWWW-Authenticate: Basic realm=\"x\"\r\n")},
         true,
         true,
         401,
         {"Bearer b2xk"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PeerScript script;
        for (const std::string& a : c.answers) {
            script.connection().expectRequest().send(a).close();
        }
        RawPeer peer(script);
        std::vector<std::pair<unsigned, bool>> calls;
        onIOManager([&](IOManager& iom) {
            OAuth2::RequestBroker broker(
                baseChain(iom), [&](const URI&, std::shared_ptr<ClientRequest> prior,
                                    std::string& token, unsigned attempt) {
                    calls.emplace_back(attempt, prior != nullptr);
                    if (attempt == 0 && c.tokenAtFirst) {
                        token = "old";
                        return true;
                    }
                    if (attempt == 1 && c.refresh) {
                        // Reads the challenge from the prior answer inside the callback, which
                        // requires that the broker has not discarded that answer yet.
                        EXPECT_NE(
                            prior->response().response.wwwAuthenticate.at(0).parameters.at("error"),
                            "");
                        token = "new";
                        return true;
                    }
                    return false;
                });
            Request request;
            request.requestLine.method = GET;
            request.requestLine.uri = "http://127.0.0.1:" + std::to_string(peer.port()) + "/r";
            auto result = broker.request(request);
            EXPECT_EQ(result->response().status.status, c.status);
            result->finish();
        });
        ASSERT_EQ(peer.accepted(), c.sent.size());
        for (size_t i = 0; i < c.sent.size(); ++i) {
            ASSERT_TRUE(peer.waitFinished(i));
            EXPECT_EQ(authorizationOf(peer.received(i)), c.sent[i]);
        }
        EXPECT_EQ(calls.front(), std::make_pair(0u, false));
        // A second call is expected in the first two cases. In the third, the Basic challenge does
        // not match, so the broker returns the 401 without asking again.
        if (c.answers.size() > 1 || !c.tokenAtFirst) {
            EXPECT_EQ(calls.at(1), std::make_pair(1u, true));
        }
    }
}

// A redirect on the same origin carries the token again; one to another origin does not.
TEST_F(OAuth2BrokerAgainstRawPeer, TokenStaysOnTheOriginOfTheRequest) {
    RawPeer other(PeerScript().connection().expectRequest().send(answer("200 OK\r\n")).close());
    const std::string origin = "http://127.0.0.1:";
    RawPeer peer(PeerScript()
                     .connection()
                     .expectRequest()
                     .send(answer("302 Here\r\nLocation: /again\r\n"))
                     .close()
                     .connection()
                     .expectRequest()
                     .send(answer("302 There\r\nLocation: http://localhost:" +
                                  std::to_string(other.port()) + "/x\r\n"))
                     .close());
    onIOManager([&](IOManager& iom) {
        // The redirect broker sits inside the OAuth2 broker, so the token callback is asked once
        // while the header is decided anew for each of the three requests.
        OAuth2::RequestBroker broker(
            std::make_shared<RedirectRequestBroker>(baseChain(iom)),
            [](const URI&, std::shared_ptr<ClientRequest>, std::string& token, unsigned attempt) {
                token = "secret";
                return attempt == 0;
            });
        Request request;
        request.requestLine.method = GET;
        request.requestLine.uri = origin + std::to_string(peer.port()) + "/r";
        auto result = broker.request(request);
        EXPECT_EQ(result->response().status.status, 200);
        result->finish();
    });
    ASSERT_TRUE(peer.waitFinished(1));
    // Both requests to the first server carry the base64 of "secret": the original one and the
    // redirect to /again.
    EXPECT_EQ(authorizationOf(peer.received(0)), "Bearer c2VjcmV0");
    EXPECT_EQ(authorizationOf(peer.received(1)), "Bearer c2VjcmV0");
    ASSERT_TRUE(other.waitFinished(0));
    EXPECT_EQ(authorizationOf(other.received(0)), "") << other.received(0);
}

}  // namespace
}  // namespace HTTP
}  // namespace Veltan
