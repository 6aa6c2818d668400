/*
 * Signs outgoing requests with OAuth 1.0 credentials and repeats a request while its answer is a
 * 401 with a matching challenge. Control runs from RequestBroker::request through
 * requestAnsweringChallenges to the parent broker, which receives authorizeAndSend wrapped as a
 * body callback and so has each request signed just before it goes out. Signing works on one
 * parameter map: nonce and timestamp go in first, then the method name, then the signature over
 * them, and the values are encoded last. The credentials live in locals of one request call,
 * shared by reference between its lambdas.
 */
#include "veltan/http/oauth.h"

#include <algorithm>
#include <chrono>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <openssl/rand.h>

#include "veltan/exception.h"
#include "veltan/http/client.h"
#include "veltan/streams/filter.h"
#include "veltan/streams/ssl.h"
#include "veltan/string.h"

namespace Veltan {
namespace HTTP {

namespace {

// Walks from the outermost stream down the parent() links until it meets an SSLStream. The TLS
// test comes before the filter step, so a TLS layer is recognised before it could be stepped over.
// A null stream, or a chain that ends in a stream that is no filter, gives false.
bool carriedByTls(const Stream::ptr& top) {
    for (Stream* stream = top.get(); stream != nullptr;) {
        if (dynamic_cast<SSLStream*>(stream) != nullptr) {
            return true;
        }
        auto* filter = dynamic_cast<FilterStream*>(stream);
        stream = filter != nullptr ? filter->parent().get() : nullptr;
    }
    return false;
}

}  // namespace

URI issuedUri(ClientRequest& request) {
    const Request& head = request.request();
    if (head.requestLine.uri.authority.hostDefined()) {
        return head.requestLine.uri;
    }
    const bool tls = request.connection() && carriedByTls(request.connection()->stream());
    std::ostringstream text;
    text << (tls ? "https" : "http") << "://" << head.request.host << head.requestLine.uri;
    return URI(text.str());
}

namespace OAuth {

namespace {

const char kNonceAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr size_t kNonceLength = 40;

// Servers reject a replayed nonce, and a predictable one lets a captured request be replayed
// with a fresh nonce computed in advance: the nonce is drawn from the cryptographic source.
std::string makeNonce() {
    std::string nonce;
    nonce.reserve(kNonceLength);
    unsigned char buffer[64];
    // One draw of 64 bytes normally yields the 40 characters; the loop draws again when rejected
    // bytes leave the nonce short.
    while (nonce.size() < kNonceLength) {
        if (RAND_bytes(buffer, sizeof(buffer)) != 1) {
            VELTAN_THROW(std::runtime_error("RAND_bytes"));
        }
        for (unsigned char byte : buffer) {
            // 252 = 7 * 36: rejecting the top four values keeps every character equally likely.
            if (byte < 252 && nonce.size() < kNonceLength) {
                // The highest accepted byte, 251, gives 251 % 36 = 35, the index of 'z'.
                nonce += kNonceAlphabet[byte % 36];
            }
        }
    }
    return nonce;
}

// Two names are equal when neither sorts before the other, so "Realm" matches "realm" by the same
// ordering that caseinsensitiveless defines.
bool isName(const std::string& a, const char* b) {
    return !caseinsensitiveless()(a, b) && !caseinsensitiveless()(b, a);
}

}  // namespace

void addNonceAndTimestamp(StringMap& parameters) {
    // Drawn before the map is touched: if the random source fails, the old nonce and timestamp are
    // still in place. The erasures below are needed because emplace does not overwrite an existing
    // entry.
    std::string nonce = makeNonce();
    parameters.erase("oauth_timestamp");
    parameters.erase("oauth_nonce");
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    parameters.emplace("oauth_timestamp", std::to_string(seconds));
    parameters.emplace("oauth_nonce", std::move(nonce));
}

// Takes the URI by value because it strips it down to the base URI. Pairs are gathered in a vector
// rather than a map so that repeated names survive: query "b=2&a=2&a=1" with the parameter
// oauth_nonce=n is joined as "a=1&a=2&b=2&oauth_nonce=n".
std::string signatureBaseString(URI uri, const std::string& method, const StringMap& parameters,
                                const StringMap& formParameters) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& [name, value] : parameters) {
        if (isName(name, "realm") || isName(name, "oauth_signature")) {
            continue;
        }
        pairs.emplace_back(URI::encode(name), URI::encode(value));
    }
    for (const auto& [name, value] : formParameters) {
        pairs.emplace_back(URI::encode(name), URI::encode(value));
    }
    if (uri.queryDefined()) {
        for (const auto& [name, value] : uri.queryString()) {
            pairs.emplace_back(URI::encode(name), URI::encode(value));
        }
    }
    // Sorted after encoding, as servers verify it: "c%40" sorts before "c2".
    std::sort(pairs.begin(), pairs.end());

    std::string joined;
    for (const auto& [name, value] : pairs) {
        if (!joined.empty()) {
            joined += '&';
        }
        joined += name;
        joined += '=';
        joined += value;
    }

    // This must follow the reading of the query above. The query pairs are already part of the
    // joined text, so leaving them in the URI would sign them twice.
    uri.setQuery(std::string());
    uri.queryDefined(false);
    uri.fragment(std::string());
    uri.fragmentDefined(false);
    uri.normalize();
    return method + "&" + URI::encode(uri.toString()) + "&" + URI::encode(joined);
}

std::string computeSignature(URI uri, const std::string& method, const std::string& clientSecret,
                             const std::string& tokenSecret, const StringMap& parameters,
                             const StringMap& formParameters) {
    // The "&" is present even when there is no token secret yet: secrets "cs" and "ts" give
    // "cs&ts", while "cs" alone gives "cs&". PLAINTEXT returns this key itself as the signature,
    // so URI, method and parameters have no influence on it.
    std::string key = URI::encode(clientSecret) + "&" + URI::encode(tokenSecret);
    auto it = parameters.find("oauth_signature_method");
    // A missing method becomes an empty string, matches neither name below and ends in the
    // exception.
    std::string signatureMethod = it == parameters.end() ? std::string() : it->second;
    if (isName(signatureMethod, "HMAC-SHA1")) {
        std::string base = signatureBaseString(std::move(uri), method, parameters, formParameters);
        return base64encode(hmacSha1(key, base));
    }
    if (isName(signatureMethod, "PLAINTEXT")) {
        return key;
    }
    VELTAN_THROW(std::invalid_argument("signature method"));
}

void sign(StringMap& parameters, const URI& uri, const std::string& method,
          const std::string& signatureMethod, const std::string& clientSecret,
          const std::string& tokenSecret, const StringMap& formParameters) {
    // The method has to be in the map before computeSignature runs, which reads it from there and,
    // for HMAC-SHA1, signs it along with the other parameters. The comparison is exact, so an
    // entry differing just in case is replaced by the caller's spelling.
    auto it = parameters.find("oauth_signature_method");
    if (it == parameters.end() || it->second != signatureMethod) {
        parameters.erase("oauth_signature_method");
        parameters.emplace("oauth_signature_method", signatureMethod);
    }
    parameters.erase("oauth_signature");
    std::string signature =
        computeSignature(uri, method, clientSecret, tokenSecret, parameters, formParameters);
    parameters.emplace("oauth_signature", std::move(signature));
}

void authorize(Request& request, const std::string& signatureMethod,
               const Credentials& clientCredentials, const Credentials& tokenCredentials,
               const std::string& realm, const std::string& scheme) {
    // A local map collects the whole header, so a throw while signing or rebuilding the URI
    // happens before the request's own record is touched.
    StringMap parameters;
    parameters.emplace("oauth_consumer_key", clientCredentials.first);
    parameters.emplace("oauth_token", tokenCredentials.first);
    parameters.emplace("oauth_version", "1.0");
    addNonceAndTimestamp(parameters);

    const URI& requestUri = request.requestLine.uri;
    URI signingUri;
    if (requestUri.authority.hostDefined()) {
        signingUri = requestUri;
    } else {
        signingUri = scheme + "://" + request.request.host + requestUri.toString();
    }
    sign(parameters, signingUri, request.requestLine.method, signatureMethod,
         clientCredentials.second, tokenCredentials.second);
    // The realm is added after signing because it is not part of the signed text; an empty realm
    // is left out of the header.
    if (!realm.empty()) {
        parameters.emplace("realm", realm);
    }
    // Encoding has to wait until the signature exists: signatureBaseString encodes the values
    // itself, and values encoded here first would be signed doubly encoded.
    for (auto& entry : parameters) {
        entry.second = URI::encode(entry.second);
    }

    // Built aside and swapped in, so that a failure leaves the request as it was.
    AuthParams& authorization = request.request.authorization;
    authorization.scheme = "OAuth";
    authorization.param.clear();
    authorization.parameters.swap(parameters);
}

namespace {

std::string single(const URI::QueryString& answer, const char* name,
                   const std::shared_ptr<ClientRequest>& request) {
    auto [first, last] = answer.equal_range(name);
    // An empty value counts as missing. This check also guards the std::next below, which needs a
    // range with at least one element.
    if (first == last || first->second.empty()) {
        VELTAN_THROW(
            InvalidResponseException(std::string("Missing ") + name + " in response", request));
    }
    if (std::next(first) != last) {
        VELTAN_THROW(
            InvalidResponseException(std::string("Duplicate ") + name + " in response", request));
    }
    return first->second;
}

}  // namespace

void authorizeAndSend(const std::shared_ptr<ClientRequest>& request,
                      const std::string& signatureMethod, const Credentials& clientCredentials,
                      const Credentials& tokenCredentials, const std::string& realm,
                      const std::string& scheme, const BodyCallback& bodyCallback) {
    // A request redirected to the other scheme is signed for the scheme it is sent with: a
    // signature for the first one would fail, and for https it would not belong on plain http.
    std::string issuedScheme = scheme;
    try {
        issuedScheme = issuedUri(*request).scheme();
    } catch (const std::invalid_argument&) {
        // authorize reports the unusable target itself.
    }
    // Signing comes before either way of sending, since the header must be complete when the head
    // is written. A body callback takes over the sending; without one, doRequest does it.
    authorize(request->request(), signatureMethod, clientCredentials, tokenCredentials, realm,
              issuedScheme);
    if (bodyCallback) {
        bodyCallback(request);
    } else {
        request->doRequest();
    }
}

RequestBroker::RequestBroker(HTTP::RequestBroker::ptr parent,
                             CredentialsCallback credentialsCallback)
    : RequestBrokerFilter(std::move(parent)),
      m_credentialsCallback(std::move(credentialsCallback)) {}

std::shared_ptr<ClientRequest> RequestBroker::request(Request& requestHeaders,
                                                      bool forceNewConnection,
                                                      const BodyCallback& bodyCallback) {
    // Filled by the credentials callback and read by the signing lambda. They sit outside both so
    // that values from one attempt are still there for the next, and for redirects the parent
    // issues within an attempt. The lambdas hold references to them and must not outlive this
    // call.
    std::string signatureMethod, realm;
    Credentials clientCredentials, tokenCredentials;
    const std::string scheme = requestHeaders.requestLine.uri.scheme();
    const BodyCallback sign = [&](const std::shared_ptr<ClientRequest>& request) {
        authorizeAndSend(request, signatureMethod, clientCredentials, tokenCredentials, realm,
                         scheme, bodyCallback);
    };
    return requestAnsweringChallenges(
        *parent(), requestHeaders, forceNewConnection, bodyCallback, sign, "OAuth",
        [&](const std::shared_ptr<ClientRequest>& prior, unsigned attempts) {
            return m_credentialsCallback(requestHeaders.requestLine.uri, prior, signatureMethod,
                                         clientCredentials, tokenCredentials, realm, attempts);
        });
}

// Typical course: attempt 0 is signed, the answer is a 401 with the challenge, wantsToSign is
// asked again with that answer and attempt 1, and either a newly signed request follows or the 401
// is returned. There is no attempt limit here, so wantsToSign must at some point decline if the
// server keeps refusing.
std::shared_ptr<ClientRequest> requestAnsweringChallenges(
    HTTP::RequestBroker& parent, Request& requestHeaders, bool forceNewConnection,
    const BodyCallback& bodyCallback, const BodyCallback& signedBody, const std::string& scheme,
    const std::function<bool(const std::shared_ptr<ClientRequest>& prior, unsigned attempts)>&
        wantsToSign) {
    std::shared_ptr<ClientRequest> prior;
    unsigned attempts = 0;
    while (true) {
        const BodyCallback* send = &bodyCallback;
        if (wantsToSign(prior, attempts++)) {
            send = &signedBody;
            // Finished after wantsToSign has returned, so the callback can still examine the
            // refused answer, and before the next request is issued.
            if (prior) {
                prior->finish();
            }
        } else if (prior) {
            // Declining on the first pass, with no prior answer, does not end the call: the
            // request is sent plainly with the caller's own body callback.
            return prior;
        }
        prior = parent.request(requestHeaders, forceNewConnection, *send);
        const Response& response = prior->response();
        if (response.status.status != 401 ||
            !isAcceptable(response.response.wwwAuthenticate, scheme)) {
            return prior;
        }
    }
}

Credentials extractCredentials(const std::shared_ptr<ClientRequest>& request) {
    URI::QueryString answer(request->responseStream());
    // The token is checked first, so an answer lacking both values is reported as missing
    // oauth_token.
    std::string token = single(answer, "oauth_token", request);
    std::string secret = single(answer, "oauth_token_secret", request);
    return {token, secret};
}

}  // namespace OAuth
}  // namespace HTTP
}  // namespace Veltan
