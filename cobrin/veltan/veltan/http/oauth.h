// OAuth 1.0 request signing (HMAC-SHA1 and PLAINTEXT, credentials in the Authorization
// header), the broker that signs every request of a chain, and the reading of a token answer.
//
// RequestBroker         the filter that signs every request it passes on, each redirect and
//                       retry of the inner brokers afresh for the URI and scheme it is sent to.
//                       A 401 answer with an "OAuth" challenge asks the credentials callback
//                       again; its false answer returns that 401. Per-call state only: it may
//                       serve several fibers at once; exceptions of the callback, the parent
//                       and the response reading pass through.
// extractCredentials    the (oauth_token, oauth_token_secret) of a token answer's body.
// issuedUri             the absolute URI an issued request travels to.
// authorize             rewrites a request's Authorization record into a freshly signed
//                       "OAuth" header (new nonce and timestamp on every call).
// addNonceAndTimestamp  replaces oauth_nonce (40 characters of [0-9a-z] from the system's
//                       cryptographic random source) and oauth_timestamp (seconds since 1970).
// sign                  sets oauth_signature_method and oauth_signature in a parameter map.
// computeSignature      the signature of a request; signatureBaseString is its base string.
//
// The parameter maps are the `parameters` of an AuthParams record: names compare without ASCII
// case, one value per name. Values are unencoded until authorize encodes them for the wire.
//
// Free functions without shared state, callable from any fiber. What they throw:
// std::invalid_argument for a request URI that cannot be rebuilt or parsed, or a query that is
// not a query string ("Invalid QueryString"); std::invalid_argument "signature method" for a
// method other than HMAC-SHA1 and PLAINTEXT; std::runtime_error when the random source or
// OpenSSL fails.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "veltan/http/broker.h"
#include "veltan/http/http.h"
#include "veltan/uri.h"

namespace Veltan {
namespace HTTP {

// The request's own target when it is absolute (sent through a proxy); otherwise the scheme of
// its connection ("https" when TLS carries it, else "http"), its Host header and its target.
// Throws std::invalid_argument when that text is not a URI.
URI issuedUri(ClientRequest& request);

namespace OAuth {

// (consumer key, consumer secret) and (token, token secret).
using Credentials = std::pair<std::string, std::string>;

// `scheme` is used only to rebuild the URI of a request addressed by its path (no authority):
// scheme "://" Host header and the request URI's own text.
void authorize(Request& request, const std::string& signatureMethod,
               const Credentials& clientCredentials, const Credentials& tokenCredentials,
               const std::string& realm, const std::string& scheme);

void addNonceAndTimestamp(StringMap& parameters);

void sign(StringMap& parameters, const URI& uri, const std::string& method,
          const std::string& signatureMethod, const std::string& clientSecret,
          const std::string& tokenSecret, const StringMap& formParameters = StringMap());

// The method is taken from the parameters' oauth_signature_method (ASCII case ignored).
std::string computeSignature(URI uri, const std::string& method, const std::string& clientSecret,
                             const std::string& tokenSecret, const StringMap& parameters,
                             const StringMap& formParameters = StringMap());

// Method "&" encoded base URI "&" encoded parameter text. The pairs (OAuth parameters but realm
// and oauth_signature, form parameters, the URI's query pairs) are sorted by encoded name, then
// encoded value, in byte order.
std::string signatureBaseString(URI uri, const std::string& method, const StringMap& parameters,
                                const StringMap& formParameters = StringMap());

// (request URI, prior request or null, signature method, (consumer key, consumer secret),
// (token, token secret), realm, attempt) → true when the four values were filled. They keep
// their values between the calls of one `request`.
using CredentialsCallback =
    std::function<bool(const URI&, std::shared_ptr<ClientRequest>, std::string& signatureMethod,
                       Credentials& clientCredentials, Credentials& tokenCredentials,
                       std::string& realm, unsigned attempt)>;

class RequestBroker : public RequestBrokerFilter {
public:
    using ptr = std::shared_ptr<RequestBroker>;

    RequestBroker(HTTP::RequestBroker::ptr parent, CredentialsCallback credentialsCallback);

    std::shared_ptr<ClientRequest> request(Request& requestHeaders, bool forceNewConnection = false,
                                           const BodyCallback& bodyCallback = {}) override;

private:
    CredentialsCallback m_credentialsCallback;
};

// The body callback of a signed attempt: signs the issued request's own header block for the
// scheme it travels under (`scheme`, the first request's, when that cannot be told), then runs
// the caller's body callback, or sends the head alone without one.
void authorizeAndSend(const std::shared_ptr<ClientRequest>& request,
                      const std::string& signatureMethod, const Credentials& clientCredentials,
                      const Credentials& tokenCredentials, const std::string& realm,
                      const std::string& scheme, const BodyCallback& bodyCallback);

// The token answer's (oauth_token, oauth_token_secret); names compare without ASCII case.
// Throws InvalidResponseException ("Missing oauth_token in response", "Duplicate oauth_token in
// response", and the same for oauth_token_secret), or std::invalid_argument "Invalid
// QueryString" for a body that is not a query string.
Credentials extractCredentials(const std::shared_ptr<ClientRequest>& request);

// The exchange of both OAuth brokers: before each attempt `wantsToSign` (given the prior answer
// and the attempt count) says whether to send it with `signedBody` or plainly; the attempt is
// repeated while its answer is a 401 offering `scheme`. When the callback declines after an
// answer, that answer is returned; a prior answer is finished before a signed attempt.
std::shared_ptr<ClientRequest> requestAnsweringChallenges(
    HTTP::RequestBroker& parent, Request& requestHeaders, bool forceNewConnection,
    const BodyCallback& bodyCallback, const BodyCallback& signedBody, const std::string& scheme,
    const std::function<bool(const std::shared_ptr<ClientRequest>& prior, unsigned attempts)>&
        wantsToSign);

}  // namespace OAuth
}  // namespace HTTP
}  // namespace Veltan
