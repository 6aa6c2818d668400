// OAuth 1.0 request signing (HMAC-SHA1 and PLAINTEXT, credentials in the Authorization
// header), and the reading of a token answer.
//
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

#include <string>
#include <utility>

#include "veltan/http/http.h"
#include "veltan/uri.h"

namespace Veltan {
namespace HTTP {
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

}  // namespace OAuth
}  // namespace HTTP
}  // namespace Veltan
