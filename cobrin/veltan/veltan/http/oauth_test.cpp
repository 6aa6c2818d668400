/*
 * Checks OAuth 1.0 request signing, from the plain string functions up to live exchanges. The
 * first tests compare base strings, signatures and nonces with known results; the authorize tests
 * sign a Request, decode its Authorization parameters and recompute the signature from them, so
 * header and signature have to agree. One test gives the same requests to a Python script built on
 * oauthlib and compares the two sets of signatures by position. The last tests go over loopback
 * connections: signOnAttempt supplies credentials to the signing broker and records the attempt
 * numbers it was asked for, and scripted peers or nginx show what was sent.
 */
#include "veltan/http/oauth.h"

#include <openssl/ssl.h>

#include <chrono>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "testing/support/account_service.h"
#include "testing/support/http_peers.h"
#include "testing/support/testing.h"
#include "testing/support/veltan_testing.h"
#include "veltan/http/client.h"
#include "veltan/iomanager_iocp.h"

namespace Veltan {
namespace HTTP {
namespace {

using testing_support::baseChain;
using testing_support::onIOManager;
using testing_support::runCommand;
using testing_support::TempDir;
using testing_support::writeWhole;

// The map holds realm and oauth_signature as well, and the expected base string contains neither,
// so the example also covers leaving both out.
StringMap rfcExampleParameters() {
    return {{"realm", "Example"},
            {"oauth_consumer_key", "9djdj82h48djs9d2"},
            {"oauth_token", "kkg2d1bg8f75shh5"},
            {"oauth_signature_method", "HMAC-SHA1"},
            {"oauth_timestamp", "137131201"},
            {"oauth_nonce", "7d8f3e4a"},
            {"oauth_signature", "bYT5CMsGcbgUdFHObYMEfOx5VFM="}};
}

TEST(OAuthBaseString, MatchesTheRfc5849Example) {
    // RFC 5849 section 3.4.1.1: query, form body and header parameters, one name twice.
    URI uri("http://example.com/request?b5=%3D%253D&a3=a&c%40=&a2=r%20b");
    // The name a3 is in the query too, with the value "a". Both pairs are signed, ordered by
    // value: "2 q" comes before "a" because the byte '2' is lower.
    StringMap form{{"c2", ""}, {"a3", "2 q"}};
    // Names and values are encoded once as pairs and again as part of the base string. The query's
    // b5 decodes to "=%3D", becomes "%3D%253D" as a pair value and "%253D%25253D" in the result.
    EXPECT_EQ(OAuth::signatureBaseString(uri, "POST", rfcExampleParameters(), form),
              "POST&http%3A%2F%2Fexample.com%2Frequest&a2%3Dr%2520b%26a3%3D2%2520q%26a3%3Da%26b5%"
              "3D%253D%25253D%26c%2540%3D%26c2%3D%26oauth_consumer_key%3D9djdj82h48djs9d2%26oauth_"
              "nonce%3D7d8f3e4a%26oauth_signature_method%3DHMAC-SHA1%26oauth_timestamp%"
              "3D137131201%26oauth_token%3Dkkg2d1bg8f75shh5");
}

TEST(OAuthBaseString, OrdersPairsAndNormalisesTheUri) {
    struct Case {
        const char* uri;
        const char* expected;
    } cases[] = {
        // Byte order: upper case first, "10" before "2", equal names by value.
        {"http://h/p?a=2&B=1&a=10", "GET&http%3A%2F%2Fh%2Fp&B%3D1%26a%3D10%26a%3D2"},
        {"http://h/p?x=1&x=0", "GET&http%3A%2F%2Fh%2Fp&x%3D0%26x%3D1"},
        // Scheme and host lower-cased, default port, dot segments and fragment dropped.
        {"HTTPS://Example.COM:443/a/./b/../c#frag", "GET&https%3A%2F%2Fexample.com%2Fa%2Fc&"},
        {"http://example.com:8080/", "GET&http%3A%2F%2Fexample.com%3A8080%2F&"},
    };
    for (const auto& c : cases) {
        // The parameter part may be empty, but its separator stays, so the last two cases end in
        // "&". The query is taken from the URI itself, which is why an empty parameter map is
        // enough here.
        EXPECT_EQ(OAuth::signatureBaseString(URI(c.uri), "GET", {}), c.expected) << c.uri;
    }
    // Realm is never signed, whatever its letter case; neither is a stale signature.
    StringMap parameters{{"REALM", "r"}, {"oauth_signature", "s"}, {"oauth_token", "t"}};
    EXPECT_EQ(OAuth::signatureBaseString(URI("http://h/"), "GET", parameters),
              "GET&http%3A%2F%2Fh%2F&oauth_token%3Dt");
}

TEST(OAuthSignature, KeysAndMethods) {
    StringMap parameters{{"oauth_signature_method", "PLAINTEXT"}};
    // PLAINTEXT returns the signing key itself: the encoded client secret, "&" and the encoded
    // token secret. With no token secret the "&" remains, so "c s" gives "c%20s&".
    EXPECT_EQ(OAuth::computeSignature(URI("http://h/"), "GET", "c s", "", parameters), "c%20s&");
    // The method name is matched without regard to letter case.
    parameters["oauth_signature_method"] = "plaintext";
    EXPECT_EQ(OAuth::computeSignature(URI("http://h/"), "GET", "c", "t+", parameters), "c&t%2B");
    // A method that computeSignature does not implement is reported by an exception instead of an
    // empty signature.
    parameters["oauth_signature_method"] = "RSA-SHA1";
    EXPECT_THROW(OAuth::computeSignature(URI("http://h/"), "GET", "c", "t", parameters),
                 std::invalid_argument);

    // sign replaces a stale signature and a differing method.
    StringMap signedParameters{{"oauth_signature_method", "PLAINTEXT"}, {"oauth_signature", "x"}};
    OAuth::sign(signedParameters, URI("http://h/"), "GET", "HMAC-SHA1", "c", "t");
    EXPECT_EQ(signedParameters["oauth_signature_method"], "HMAC-SHA1");
    // An HMAC-SHA1 digest has 20 bytes; Base64 writes each started group of 3 bytes as 4
    // characters, so 7 groups make 28.
    EXPECT_EQ(signedParameters["oauth_signature"].size(), 28u);
    // The map passed here already contains the new signature. The values still match because
    // oauth_signature is left out of the base string.
    EXPECT_EQ(signedParameters["oauth_signature"],
              OAuth::computeSignature(URI("http://h/"), "GET", "c", "t", signedParameters));
}

TEST(OAuthNonce, FortyLowerCaseCharactersFreshEachTime) {
    std::set<std::string> nonces;
    for (int i = 0; i < 50; ++i) {
        // The old nonce is stored under an upper-case name. StringMap ignores letter case, so the
        // new nonce has to replace it: the size stays 2 and the lower-case lookup finds the fresh
        // value.
        StringMap parameters{{"OAUTH_NONCE", "old"}, {"oauth_timestamp", "1"}};
        OAuth::addNonceAndTimestamp(parameters);
        ASSERT_EQ(parameters.size(), 2u);
        const std::string& nonce = parameters["oauth_nonce"];
        ASSERT_EQ(nonce.size(), 40u);
        EXPECT_EQ(nonce.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"),
                  std::string::npos);
        nonces.insert(nonce);
        auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
        long long stamp = std::stoll(parameters["oauth_timestamp"]);
        // The stamp is taken before now is read, so the difference cannot be negative unless the
        // clock is set back. Two seconds allow for a slow run, while the stale stamp "1" would be
        // far outside.
        EXPECT_LE(now - stamp, 2);
        EXPECT_GE(now - stamp, 0);
    }
    // A repeated nonce would collapse in the set and leave fewer than 50 entries.
    EXPECT_EQ(nonces.size(), 50u);
}

// Decoded values of the Authorization parameters that authorize wrote.
StringMap decoded(const AuthParams& authorization) {
    // computeSignature encodes values itself, so it needs them decoded. Passing the header's own
    // text would encode twice: "%20" would be signed as "%2520".
    StringMap result;
    for (const auto& [name, value] : authorization.parameters) {
        result[name] = URI::decode(value);
    }
    return result;
}

// The header as the request writer puts it on the wire.
std::string headerText(const AuthParams& authorization) {
    std::ostringstream text;
    text << authorization;
    return text.str();
}

TEST(OAuthAuthorize, WritesTheHeaderParameters) {
    Request request;
    request.requestLine.method = "GET";
    request.requestLine.uri = URI("https://api.example.com/x?y=1");
    // Leftovers of an earlier authorization: neither param nor oauth_callback may survive, since
    // authorize replaces the whole record. The exact list of names below would show a leftover
    // parameter.
    request.request.authorization.param = "stale";
    request.request.authorization.parameters["oauth_callback"] = "stale";
    // The scheme argument is "http" although the URI says https. The signature is checked below
    // against the URI as it stands, so an absolute URI keeps its own scheme.
    OAuth::authorize(request, "HMAC-SHA1", {"key with space+plus", "secret"}, {"", ""}, "Photos",
                     "http");

    const AuthParams& authorization = request.request.authorization;
    EXPECT_EQ(authorization.scheme, "OAuth");
    EXPECT_EQ(authorization.param, "");
    std::vector<std::string> names;
    for (const auto& entry : authorization.parameters) {
        names.push_back(entry.first);
    }
    // The names come in the map's order, not in the order of the header text. An empty token still
    // yields an oauth_token entry.
    EXPECT_EQ(names,
              (std::vector<std::string>{"oauth_consumer_key", "oauth_nonce", "oauth_signature",
                                        "oauth_signature_method", "oauth_timestamp", "oauth_token",
                                        "oauth_version", "realm"}));
    // The record holds values already percent-encoded, a space as "%20" and a plus as "%2B";
    // readers of the map must decode them.
    EXPECT_EQ(authorization.parameters.at("oauth_consumer_key"), "key%20with%20space%2Bplus");
    EXPECT_EQ(authorization.parameters.at("oauth_token"), "");
    EXPECT_EQ(authorization.parameters.at("oauth_version"), "1.0");
    EXPECT_EQ(authorization.parameters.at("realm"), "Photos");
    // On the wire no value is quoted but the empty token, and realm comes last.
    std::string header = headerText(authorization);
    EXPECT_NE(header.find(", oauth_token=\"\", oauth_version=1.0, realm=Photos"), std::string::npos)
        << header;
    // rfind with position 0 can match at the start alone, so this is a prefix test.
    EXPECT_EQ(header.rfind("OAuth oauth_consumer_key=key%20with%20space%2Bplus, oauth_nonce=", 0),
              0u)
        << header;
    // Every value is encoded: the signature's "+", "/" and "=" included.
    for (const auto& entry : authorization.parameters) {
        EXPECT_EQ(entry.second.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstu"
                                                 "vwxyz0123456789-._~%"),
                  std::string::npos)
            << entry.first;
    }
    // An empty token secret leaves the key ending in "&".
    StringMap parameters = decoded(authorization);
    EXPECT_EQ(parameters["oauth_signature"],
              OAuth::computeSignature(request.requestLine.uri, "GET", "secret", "", parameters));
}

TEST(OAuthAuthorize, PathAddressedRequestIsSignedForSchemeAndHost) {
    Request request;
    request.requestLine.method = "POST";
    // The target has no scheme or host, yet the base string needs both. They come from the last
    // argument of authorize and from the Host header.
    request.requestLine.uri = URI("/client/token?codename=x");
    request.request.host = "Account.Example.com:8443";
    OAuth::authorize(request, "HMAC-SHA1", {"k", "s"}, {"t", "ts"}, "", "https");
    StringMap parameters = decoded(request.request.authorization);
    // An empty realm is left out altogether, unlike an empty token, which is written as an empty
    // value.
    EXPECT_EQ(parameters.count("realm"), 0u);
    EXPECT_EQ(
        parameters["oauth_signature"],
        OAuth::computeSignature(URI("https://account.example.com:8443/client/token?codename=x"),
                                "POST", "s", "ts", parameters));
}

// The same request signed twice differs only in the three per-signature values.
TEST(OAuthAuthorize, SignsAfreshEachTime) {
    Request request;
    request.requestLine.uri = URI("http://h/p");
    OAuth::authorize(request, "HMAC-SHA1", {"k", "s"}, {"t", "ts"}, "", "http");
    // A copy is needed, since the second authorize overwrites the parameters in the request.
    StringMap first = request.request.authorization.parameters;
    OAuth::authorize(request, "HMAC-SHA1", {"k", "s"}, {"t", "ts"}, "", "http");
    StringMap second = request.request.authorization.parameters;
    for (const auto& [name, value] : first) {
        // The timestamp counts whole seconds, so the two calls may give equal or different stamps.
        // It is therefore checked neither for change nor for equality.
        bool fresh = name == "oauth_nonce" || name == "oauth_signature";
        if (fresh) {
            EXPECT_NE(value, second[name]) << name;
        } else if (name != "oauth_timestamp") {
            EXPECT_EQ(value, second[name]) << name;
        }
    }
}

// An independent verifier: oauthlib reads the header, the query and the form body as a server
// does and computes the signature it expects.
TEST(OAuthAuthorize, SignaturesVerifyWithOAuthlib) {
    std::string python = testing_support::AccountService::python();
    SKIP_WITHOUT_PEER(!python.empty(),
                      "python3 with oauthlib (Debian python3-oauthlib) is not installed");
    // The cases cover a host and default port that need normalising, a name found in both query
    // and form, a repeated query name, reserved characters in the credentials, an empty token and
    // PLAINTEXT. In each Credentials pair the first member is the key and the second the secret.
    struct Case {
        const char* method;
        const char* uri;
        const char* form;  // form body text, also given to the signer as a map
        OAuth::Credentials client;
        OAuth::Credentials token;
        const char* signatureMethod;
    } cases[] = {
        {"GET",
         "http://photos.example.net/photos?file=vacation.jpg&size=original",
         "",
         {"dpf43f3p2l4k3l03", "kd94hf93k423kf44"},
         {"nnch734d00sl2jdk", "pfkkd213lk7ak83"},
         "HMAC-SHA1"},
        {"POST",
         "https://Example.COM:443/request?b5=%3D%253D&a3=a&c%40=&a2=r%20b",
         "c2&a3=2+q",
         {"9djdj82h48djs9d2", "j49sk3j29djd"},
         {"kkg2d1bg8f75shh5", "dh893hdasih9"},
         "HMAC-SHA1"},
        {"PUT",
         "http://h:8080/a%20b/%C3%A9?q=%2B%26&q=x+y",
         "",
         {"key &=+", "sec ret&"},
         {"", ""},
         "HMAC-SHA1"},
        {"POST",
         "https://h/client/token",
         "password=p%40ss&username=u",
         {"ck", "cs"},
         {"", ""},
         "HMAC-SHA1"},
        {"GET", "http://h/", "", {"ck", "c s"}, {"t", "t&s"}, "PLAINTEXT"},
    };

    TempDir dir;
    std::ostringstream script;
    // The script reads one JSON object per line and prints one signature per line, so output line
    // i belongs to case i. PLAINTEXT skips the base string, as its signature depends on the two
    // secrets alone. An empty body is passed on as None.
    script << "import json, sys\n"
              "from urllib.parse import urlparse\n"
              "from oauthlib.oauth1.rfc5849 import signature as s\n"
              "for line in open(sys.argv[1]):\n"
              "    c = json.loads(line)\n"
              "    if c['method_name'] == 'PLAINTEXT':\n"
              "        print(s.sign_plaintext(c['cs'], c['ts'])); continue\n"
              "    p = s.collect_parameters(uri_query=urlparse(c['uri']).query,\n"
              "        body=c['body'] or None, headers={'Authorization': c['header']})\n"
              "    base = s.signature_base_string(c['method'], s.base_string_uri(c['uri']),\n"
              "        s.normalize_parameters(p))\n"
              "    print(s.sign_hmac_sha1(base, c['cs'], c['ts']))\n";
    writeWhole(dir / "verify.py", script.str());

    // Quotes and backslashes are the characters escaped here, which is enough for these cases;
    // control characters would need more. The quotes do occur: an empty token appears in the
    // header as oauth_token="".
    auto json = [](const std::string& text) {
        std::string out = "\"";
        for (unsigned char ch : text) {
            if (ch == '"' || ch == '\\') {
                out += '\\';
            }
            out += static_cast<char>(ch);
        }
        return out + "\"";
    };
    std::string input;
    std::vector<std::string> signatures;
    for (const auto& c : cases) {
        Request request;
        request.requestLine.method = c.method;
        request.requestLine.uri = URI(c.uri);
        // authorize is given no form, so for a case with a body this signature covers the query
        // and header parameters but not the form fields.
        OAuth::authorize(request, c.signatureMethod, c.client, c.token, "Realm", "http");
        StringMap form;
        if (*c.form) {
            for (const auto& [name, value] : URI::QueryString(c.form)) {
                // The map holds one value per name, so a form that repeats a name cannot be
                // expressed by these cases.
                form.emplace(name, value);
            }
            StringMap parameters = decoded(request.request.authorization);
            // Signs again with the form fields included. The signature alone is copied back, so
            // the nonce and timestamp signed here have to be the ones already in the header.
            OAuth::sign(parameters, request.requestLine.uri, c.method, c.signatureMethod,
                        c.client.second, c.token.second, form);
            // The header record holds encoded values, so the raw Base64 text has to be encoded
            // before it is stored.
            request.request.authorization.parameters["oauth_signature"] =
                URI::encode(parameters["oauth_signature"]);
        }
        signatures.push_back(
            URI::decode(request.request.authorization.parameters["oauth_signature"]));
        input += "{\"method\": " + json(c.method) + ", \"uri\": " + json(c.uri) +
                 ", \"body\": " + json(c.form) +
                 ", \"header\": " + json(headerText(request.request.authorization)) +
                 ", \"cs\": " + json(c.client.second) + ", \"ts\": " + json(c.token.second) +
                 ", \"method_name\": " + json(c.signatureMethod) + "}\n";
    }
    writeWhole(dir / "cases.json", input);
    std::istringstream expected(runCommand(python + " " + (dir / "verify.py").string() + " " +
                                           (dir / "cases.json").string()));
    for (size_t i = 0; i < signatures.size(); ++i) {
        std::string line;
        // Too few output lines end the test here, before a signature is compared with an empty
        // line.
        ASSERT_TRUE(std::getline(expected, line)) << i;
        EXPECT_EQ(signatures[i], line) << cases[i].uri;
    }
}

// ---------------------------------------------------------------------------------------------
// The signing broker against real peers.

std::string percentDecode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // An escape at the very end still counts: in "x%3D" the "%" is at 1, and 1 + 2 is less
        // than the size 4. A "%" with fewer than two characters after it is copied as it is.
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The parameters of an OAuth Authorization value, decoded.
StringMap oauthParameters(const std::string& value) {
    StringMap result;
    // Drops the scheme word. Without a space find returns npos, and npos + 1 wraps to 0, so the
    // whole text is kept.
    std::string rest = value.substr(value.find(' ') + 1);
    std::istringstream pairs(rest);
    std::string pair;
    // Splitting at commas works because a comma inside a value arrives as "%2C". In the same way
    // the first "=" ends the name.
    while (std::getline(pairs, pair, ',')) {
        while (!pair.empty() && pair.front() == ' ') {
            pair.erase(0, 1);
        }
        auto eq = pair.find('=');
        std::string v = pair.substr(eq + 1);
        // An empty value is the one written with quotes, so the quotes are removed in that case
        // alone.
        if (v == "\"\"") {
            v.clear();
        }
        result[pair.substr(0, eq)] = percentDecode(v);
    }
    return result;
}

// The callback fills in the method and credentials on every call; its return value decides whether
// the request is signed. The vector is captured by reference and must outlive the callback.
OAuth::CredentialsCallback signOnAttempt(unsigned signedAttempt, std::vector<unsigned>& calls) {
    return [signedAttempt, &calls](const URI&, std::shared_ptr<ClientRequest>, std::string& method,
                                   OAuth::Credentials& client, OAuth::Credentials& token,
                                   std::string&, unsigned attempt) {
        calls.push_back(attempt);
        method = "HMAC-SHA1";
        client = {"key", "cs"};
        token = {"tok", "ts"};
        return attempt == signedAttempt;
    };
}

TEST(OAuthBroker, UnsignedFirstThenTheOAuthChallengeAsksAgain) {
    SKIP_WITHOUT_RAW_PEER();
    testing_support::RawPeer peer(
        testing_support::PeerScript()
            .connection()
            .expectRequest()
            .send("HTTP/1.1 401 No\r\nWWW-Authenticate: OAuth realm=\"x\"\r\nContent-Length: "
                  "0\r\nConnection: close\r\n\r\n")
            .close());
    std::vector<unsigned> calls;
    onIOManager([&](IOManager& iom) {
        // Attempt 99 is not reached, so the callback declines each time. It is asked with 0 before
        // sending and with 1 after the OAuth challenge; as both are declined, the 401 goes to the
        // caller and the peer's single connection is enough.
        OAuth::RequestBroker broker(baseChain(iom), signOnAttempt(99, calls));
        Request request;
        request.requestLine.method = GET;
        request.requestLine.uri = "http://127.0.0.1:" + std::to_string(peer.port()) + "/r";
        auto result = broker.request(request);
        EXPECT_EQ(result->response().status.status, 401);
        result->finish();
    });
    EXPECT_EQ(calls, (std::vector<unsigned>{0, 1}));
    ASSERT_TRUE(peer.waitFinished(0));
    EXPECT_EQ(peer.received(0).find("Authorization"), std::string::npos);
}

// A request sent on plain http and redirected to https is signed again, for https: the
// signature nginx echoes verifies against the https URI.
TEST(OAuthBroker, RedirectToTheOtherSchemeIsSignedForIt) {
    SKIP_WITHOUT_RAW_PEER();
    SKIP_WITHOUT_NGINX();
    // nginx returns the Authorization value it received as the body, so the test can examine the
    // header of the redirected request.
    testing_support::NginxServer nginx("location /echo { return 200 \"$http_authorization\"; }\n",
                                       {true, ""});
    const std::string target = "https://localhost:" + std::to_string(nginx.tlsPort()) + "/echo";
    testing_support::RawPeer peer(testing_support::PeerScript()
                                      .connection()
                                      .expectRequest()
                                      .send("HTTP/1.1 302 Moved\r\nLocation: " + target +
                                            "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                                      .close());
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    ASSERT_EQ(SSL_CTX_load_verify_locations(context, nginx.authority().c_str(), nullptr), 1);
    std::vector<unsigned> calls;
    std::string echoed;
    onIOManager([&](IOManager& iom) {
        // The redirect broker lies inside the signing broker, so the 302 is followed below the
        // broker that holds the credentials callback. The second request must nevertheless carry a
        // new signature.
        auto chain = std::make_shared<RedirectRequestBroker>(baseChain(iom, context));
        OAuth::RequestBroker broker(chain, signOnAttempt(0, calls));
        Request request;
        request.requestLine.method = GET;
        request.requestLine.uri = "http://127.0.0.1:" + std::to_string(peer.port()) + "/r";
        auto result = broker.request(request);
        // A failed ASSERT leaves the lambda, not the test. The echoed text then stays empty and
        // the prefix check further down fails.
        ASSERT_EQ(result->response().status.status, 200);
        char buffer[1024];
        echoed.assign(buffer, result->responseStream()->read(buffer, sizeof buffer));
    });
    // The context is released after onIOManager has returned, when the brokers built on it inside
    // the lambda are gone.
    SSL_CTX_free(context);
    ASSERT_TRUE(peer.waitFinished(0));
    const std::string first = peer.received(0);
    ASSERT_NE(first.find("Authorization: OAuth "), std::string::npos) << first;

    ASSERT_EQ(echoed.rfind("OAuth ", 0), 0u) << echoed;
    StringMap parameters = oauthParameters(echoed);
    EXPECT_EQ(parameters["oauth_token"], "tok");
    EXPECT_EQ(parameters["oauth_consumer_key"], "key");
    const std::string signature = parameters["oauth_signature"];
    EXPECT_EQ(OAuth::computeSignature(URI(target), "GET", "cs", "ts", parameters), signature);
    // The same parameters with the http form of the URI must give another signature; this shows
    // that the scheme is part of what was signed.
    EXPECT_NE(OAuth::computeSignature(
                  URI("http://localhost:" + std::to_string(nginx.tlsPort()) + "/echo"), "GET", "cs",
                  "ts", parameters),
              signature);
}

TEST(OAuthExtractCredentials, TokenAnswers) {
    SKIP_WITHOUT_RAW_PEER();
    struct Case {
        std::string body;
        std::string error;  // "" when the pair is (a, b)
    };
    // An empty token counts as missing, names differing in letter case count as duplicates, and
    // unrelated fields such as x are ignored.
    const std::vector<Case> cases = {
        {"oauth_token=a&oauth_token_secret=b&x=c", ""},
        {"oauth_token=&oauth_token_secret=b", "Missing oauth_token in response"},
        {"OAUTH_TOKEN=a&oauth_token=c&oauth_token_secret=b", "Duplicate oauth_token in response"},
        {"oauth_token=a", "Missing oauth_token_secret in response"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        // Each case gets its own peer, because the script serves one connection and then closes
        // it.
        testing_support::RawPeer peer(
            testing_support::PeerScript()
                .connection()
                .expectRequest()
                .send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(c.body.size()) +
                      "\r\nConnection: close\r\n\r\n" + c.body)
                .close());
        onIOManager([&](IOManager& iom) {
            RequestBroker::ptr broker = baseChain(iom);
            Request request;
            request.requestLine.method = POST;
            request.requestLine.uri = "http://127.0.0.1:" + std::to_string(peer.port()) + "/t";
            auto result = broker->request(request);
            // Both outcomes are checked: a normal return requires an empty expected error, and an
            // exception must carry exactly the expected text. A case that wrongly succeeds or
            // wrongly throws fails either way.
            try {
                EXPECT_EQ(OAuth::extractCredentials(result), OAuth::Credentials("a", "b"));
                EXPECT_EQ(c.error, "");
            } catch (const InvalidResponseException& e) {
                EXPECT_EQ(std::string(e.what()), c.error);
            }
        });
    }
}

}  // namespace
}  // namespace HTTP
}  // namespace Veltan
