/*
 * Tests the sign-on calls against a service that knows a few subdomains, codes and assertions, and
 * gives fixed answers on some token paths. The SignOnTest cases make calls inside run(), compare
 * the filled records or the exception, and then read the recorded requests by index, so the order
 * of the calls matters. The last two tests need no service: one looks only at how a configured
 * server text becomes a URI, the other at calls that must fail before anything is sent.
 */
#include "cobrin/account/network_cred_auth.h"

#include <gtest/gtest.h>

#include "cobrin/account/account_test_fixture.h"
#include "veltan/http/client.h"

namespace {

using namespace Cobrin::SSO;
using namespace Veltan;
using HTTP::InvalidResponseException;

// Comparing all 5000 characters shows that a long answer is read whole.
const std::string kLongToken(5000, 't');
// A PKCE verifier and its S256 challenge.
const std::string kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
// Depends on kVerifier: an S256 challenge is the verifier's SHA-256 digest in base64url without
// padding, so the two must change together.
const std::string kChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";

class SignOnTest : public account_testing::AccountServiceTest {
protected:
    void SetUp() override {
        AccountServiceTest::SetUp();
        if (!IsSkipped()) {
            // Each entry serves a case: "a b" has only a type, "odd" has a string where an array
            // belongs, and CODE3 alone is bound to a challenge. The constants are spliced into the
            // JSON unescaped, which works because they hold no quotes or backslashes.
            start(R"({"sso": {"user": "client", "password": "cpw",
                "subdomains": {"acme": {"type": "saml", "client_endpoint": "https://idp/x",
                                        "org_name": "Acme", "channel": ["web", "app"],
                                        "partner_subdomain": "acme"},
                               "a b": {"type": "oauth"},
                               "odd": {"type": "x", "channel": "web"}},
                "codes": ["CODE1", "CODE3"], "assertions": ["PHNhbWw+"],
                "code_challenges": {"CODE3": ")" +
                  kChallenge + R"("},
                "token": {"access_token": ")" +
                  kLongToken + R"(", "token_secret": "TS", "token_type": "bearer",
                          "username": "ann", "user_id": 12, "expires_in": 3600}},
                "answers": {"/bad/token": {"status": 200, "body": "{\"expires_in\":\"1\"}"},
                            "/cut/token": {"status": 200, "body": "{\"access_token\":\"AB"},
                            "/moved/token": {"status": 302, "body": ""},
                            "/empty/token": {"status": 200, "body": ""}}})");
        }
    }
    // Matches the user and password configured under "sso"; the refusal case passes its own pair.
    std::pair<std::string, std::string> client{"client", "cpw"};
};

TEST_F(SignOnTest, AuthTypeOfASubdomain) {
    run([&](IOManager&, const Broker& chain) {
        AuthType type;
        // Put in beforehand to show that the answer's channels are added to the list and do not
        // replace it.
        type.channel.push_back("kept");
        getAuthType(chain, base(), client, "acme", type);
        EXPECT_EQ(type.type, "saml");
        EXPECT_EQ(type.client_endpoint, "https://idp/x");
        EXPECT_EQ(type.org_name, "Acme");
        EXPECT_EQ(type.channel, (std::list<std::string>{"kept", "web", "app"}));

        AuthType sparse;
        // The answer for "a b" has no org_name, so this value must survive the call.
        sparse.org_name = "unchanged";
        getAuthType(chain, base(), client, "a b", sparse);
        EXPECT_EQ(sparse.type, "oauth");
        EXPECT_EQ(sparse.org_name, "unchanged");

        // An unknown subdomain gets an error object, whose two members form the message.
        try {
            getAuthType(chain, base(), client, "nope", sparse);
            ADD_FAILURE();
        } catch (const SSOException& e) {
            EXPECT_STREQ(e.what(), "invalid_subdomain DESCRIPTION: no such subdomain");
        }
        // The type is read without trouble, then the string under "channel" fails the array
        // access, which signOnCall reports as an unexpected response.
        try {
            getAuthType(chain, base(), client, "odd", sparse);
            ADD_FAILURE();
        } catch (const SSOException& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Unexpected response: {", 0), 0u) << e.what();
        }
        // A 401 is neither 200 nor 400, so wrong credentials surface as an
        // InvalidResponseException and not as an SSOException.
        try {
            getAuthType(chain, base(), {"client", "bad"}, "acme", sparse);
            ADD_FAILURE();
        } catch (const InvalidResponseException& e) {
            EXPECT_EQ(e.request()->response().status.status, 401);
        }
    });
    auto first = request(0);
    EXPECT_EQ(field(first, "method"), "GET");
    EXPECT_EQ(field(first, "path"), "/config");
    // The form travels in the body even though the method is GET.
    EXPECT_EQ(field(first, "body"), "partner_subdomain=acme");
}

TEST_F(SignOnTest, TokenByCodeOrAssertion) {
    run([&](IOManager&, const Broker& chain) {
        NetworkCredToken token;
        getNetworkCredToken(chain, base(), "acme", client, "CODE1", true, "https://r/cb", token);
        EXPECT_EQ(token.access_token, kLongToken);
        EXPECT_EQ(token.token_secret, "TS");
        EXPECT_EQ(token.user_id, 12);
        EXPECT_EQ(token.expires_in, 3600);

        NetworkCredToken saml;
        // For an assertion the redirect URI is not put in the form, hence the placeholder text.
        getNetworkCredToken(chain, base(), "a b", client, "PHNhbWw+", false, "unused", saml);
        EXPECT_EQ(saml.username, "ann");

        try {
            // CODE2 is not among the configured codes.
            getNetworkCredToken(chain, base(), "acme", client, "CODE2", true, "r", saml);
            ADD_FAILURE();
        } catch (const SSOException& e) {
            EXPECT_STREQ(e.what(), "invalid_grant DESCRIPTION: grant refused");
        }
    });
    auto byCode = request(0);
    EXPECT_EQ(field(byCode, "path"), "/acme/token");
    // The form's pairs come in key order, not in the order they were added.
    EXPECT_EQ(field(byCode, "body"),
              "code=CODE1&grant_type=authorization_code&redirect_uri=https://r/cb");
    auto bySaml = request(1);
    // In the path the space is written %20, not "+" as in a form.
    EXPECT_EQ(field(bySaml, "path"), "/a%20b/token");
    // Parsing the body first keeps the comparison independent of how the grant type's characters
    // are encoded.
    EXPECT_EQ(URI::QueryString(field(bySaml, "body")).find("grant_type")->second,
              kSamlBearerGrantType);
}

// A code issued with a PKCE challenge is exchanged by the public client: its id and the
// verifier in the form, no secret. A code issued without one still needs the secret.
TEST_F(SignOnTest, AVerifiedCodeIsExchangedWithoutTheClientSecret) {
    run([&](IOManager&, const Broker& chain) {
        NetworkCredToken token;
        // Passing a verifier together with a code is what switches the call to the public client.
        getNetworkCredToken(chain, base(), "acme", client, "CODE3", true, "r", token, kVerifier);
        EXPECT_EQ(token.token_secret, "TS");
        try {
            getNetworkCredToken(chain, base(), "acme", client, "CODE3", true, "r", token,
                                "wrong-verifier");
            ADD_FAILURE() << "a wrong verifier was taken";
        } catch (const SSOException& e) {
            EXPECT_STREQ(e.what(), "invalid_grant DESCRIPTION: grant refused");
        }
        // With the secret but without the verifier the code is not redeemed either.
        EXPECT_THROW(getNetworkCredToken(chain, base(), "acme", client, "CODE3", true, "r", token),
                     SSOException);
        // CODE1 has no challenge, so the service wants the secret; the verifier makes the call
        // leave it out, and a 401 follows.
        try {
            getNetworkCredToken(chain, base(), "acme", client, "CODE1", true, "r", token,
                                kVerifier);
            ADD_FAILURE() << "a code without a challenge was taken without the secret";
        } catch (const InvalidResponseException& e) {
            EXPECT_EQ(e.request()->response().status.status, 401);
        }
    });
    auto exchange = request(0);
    EXPECT_EQ(header(exchange, "authorization"), "<absent>");
    auto form = URI::QueryString(field(exchange, "body"));
    EXPECT_EQ(form.find("client_id")->second, "client");
    EXPECT_EQ(form.find("code_verifier")->second, kVerifier);
    EXPECT_EQ(form.count("client_secret"), 0u);
    // Request 2 is the call without a verifier, which goes back to Basic credentials.
    EXPECT_NE(header(request(2), "authorization"), "<absent>");
}

TEST_F(SignOnTest, UnusableAnswers) {
    run([&](IOManager&, const Broker& chain) {
        NetworkCredToken token;
        // The answer for "bad" is valid JSON, but its expires_in is a string, so it fails on shape
        // and not on parsing.
        EXPECT_THROW(getNetworkCredToken(chain, base(), "bad", client, "c", true, "r", token),
                     SSOException);
        try {
            getNetworkCredToken(chain, base(), "cut", client, "c", true, "r", token);
            ADD_FAILURE() << "a cut token was taken";
        } catch (const InvalidResponseException& e) {
            // The value was cut before its closing quote, and even this partial token must not
            // show in the message.
            EXPECT_STREQ(e.what(), "{\"access_token\":\"<hidden>\"");
        }
        // An empty body is not the cause here: the status 302 is refused before the answer is
        // read.
        EXPECT_THROW(getNetworkCredToken(chain, base(), "moved", client, "c", true, "r", token),
                     InvalidResponseException);
        EXPECT_THROW(getNetworkCredToken(chain, base(), "empty", client, "c", true, "r", token),
                     InvalidResponseException);
        // The same record went through all the failed calls, and none may have left a token in it.
        EXPECT_EQ(token.access_token, "");
    });
}

TEST(SignOnServerUri, BareHostsGoOverHttps) {
    struct Case {
        const char* configured;
        const char* used;
    };
    // Port 80 does not imply http. An explicit http URI passes through unchanged, because
    // setAuthServerUri only builds the address; the refusal comes later in the call.
    const Case cases[] = {
        {"auth.example", "https://auth.example"},
        {"auth.example:8080", "https://auth.example:8080"},
        {"auth.example:80/base", "https://auth.example:80/base"},
        {"https://auth.example:8080", "https://auth.example:8080"},
        {"http://auth.example:8080/p?q=1", "http://auth.example:8080/p?q=1"},
    };
    for (const Case& c : cases) {
        HTTP::Request request;
        setAuthServerUri(URI(c.configured), request);
        EXPECT_EQ(request.requestLine.uri.toString(), c.used) << c.configured;
    }
}

// The two calls take different branches of signOnCall, the first with Basic credentials and the
// second as a public client; both must refuse http. The exception comes before anything is sent,
// so no server has to listen at that address.
TEST(SignOnServerUri, CredentialsAreNotSentOverPlainHttp) {
    testing_support::onIOManager([](IOManager& iom) {
        auto chain = testing_support::baseChain(iom);
        AuthType type;
        EXPECT_THROW(getAuthType(chain, URI("http://127.0.0.1:9/"), {"u", "p"}, "s", type),
                     std::invalid_argument);
        NetworkCredToken token;
        EXPECT_THROW(getNetworkCredToken(chain, URI("http://127.0.0.1:9/"), "s", {"u", "p"}, "c",
                                         true, "r", token, kVerifier),
                     std::invalid_argument);
    });
}

}  // namespace
