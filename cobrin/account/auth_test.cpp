/*
 * Runs getAuthToken against an account service that is set up from JSON, then reads back the
 * requests it recorded. The calls are made inside run(), and the recorded requests are looked up
 * by their position in the order sent, so an added call shifts those positions and the final
 * count. One test pins the wire form of an accepted request. The other goes through refusals by
 * status, unusable token answers and a URI that is not https.
 */
#include "cobrin/account/auth.h"

#include <gtest/gtest.h>

#include "cobrin/account/account_test_fixture.h"
#include "veltan/http/client.h"

namespace {

using namespace Veltan;
using HTTP::InvalidResponseException;

class AuthTokenTest : public account_testing::AccountServiceTest {
protected:
    void SetUp() override {
        AccountServiceTest::SetUp();
        if (!IsSkipped()) {
            // The user name holds a space, the password and consumer secret hold "&" or "=", so a
            // value left unencoded would alter the form or the signature.
            start(R"({"users": [{"user": "ann b", "password": "p&w="}],
                      "oauth1": {"path": "/api/token", "consumer_key": "ck",
                                 "consumer_secret": "cs&1", "token": "tok",
                                 "token_secret": "tsec"},
                      "answers": {"/twice": {"body": "oauth_token=a&oauth_token=b&oauth_token_secret=s"},
                                  "/empty": {"body": "oauth_token=a&oauth_token_secret="}}})");
        }
    }
};

// The service checks the HMAC-SHA1 signature with oauthlib over the query, form and header.
TEST_F(AuthTokenTest, SignedRequestGetsTheTokenPair) {
    run([&](IOManager&, const Broker& chain) {
        auto pair = Cobrin::getAuthToken(chain, base("/api/token?lang=de"), {"ck", "cs&1"}, "ann b",
                                         "p&w=", "brel loc");
        EXPECT_EQ(pair, std::make_pair(std::string("tok"), std::string("tsec")));
        pair = Cobrin::getAuthToken(chain, base("/api/token"), {"ck", "cs&1"}, "ann b", "p&w=", "");
        EXPECT_EQ(pair.first, "tok");
    });
    auto first = request(0);
    EXPECT_EQ(field(first, "method"), "POST");
    // The codename joins the query the URI already had, and the pairs come out in key order.
    EXPECT_EQ(field(first, "query"), "codename=brel+loc&lang=de");
    EXPECT_EQ(field(first, "body"), "password=p%26w%3D&username=ann+b");
    std::string authorization = header(first, "authorization");
    EXPECT_EQ(authorization.rfind("OAuth ", 0), 0u);
    // No token exists yet at this stage, so the header must not name one.
    EXPECT_EQ(authorization.find("oauth_token="), std::string::npos);
    EXPECT_NE(authorization.find("oauth_version=1.0"), std::string::npos) << authorization;
    // The second call passed an empty codename, which leaves the parameter out instead of sending
    // it empty.
    EXPECT_FALSE(query(request(1)).count("codename"));
}

TEST_F(AuthTokenTest, RefusedSignatureOrPasswordIsAnInvalidResponse) {
    run([&](IOManager&, const Broker& chain) {
        // The first pair spoils the signature and the second the password; either gives a 401.
        for (auto [secret, password] :
             {std::make_pair("wrong", "p&w="), std::make_pair("cs&1", "wrong")}) {
            try {
                Cobrin::getAuthToken(chain, base("/api/token"), {"ck", secret}, "ann b", password,
                                     "");
                ADD_FAILURE() << secret << " " << password;
            } catch (const InvalidResponseException& e) {
                EXPECT_EQ(e.request()->response().status.status, 401);
            }
        }
        for (auto [path, message] :
             {std::make_pair("/twice", "Duplicate oauth_token in response"),
              std::make_pair("/empty", "Missing oauth_token_secret in response")}) {
            try {
                Cobrin::getAuthToken(chain, base(path), {"ck", "cs&1"}, "ann b", "p&w=", "");
                ADD_FAILURE() << path;
            } catch (const InvalidResponseException& e) {
                EXPECT_STREQ(e.what(), message);
            }
        }
        URI plain = base("/api/token");
        plain.scheme("http");
        EXPECT_THROW(Cobrin::getAuthToken(chain, plain, {"ck", "cs&1"}, "ann b", "p&w=", ""),
                     std::invalid_argument);
    });
    // Two refusals and two unusable token answers make four; the http call adds none.
    EXPECT_EQ(service->requests().size(), 4u) << "nothing is sent over plain http";
}

}  // namespace
