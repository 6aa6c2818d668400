// The two password schemes of HTTP authentication: credentials for an Authorization or
// Proxy-Authorization record (AuthParams), which the request-head writer puts on the wire.
//
// BasicAuth::authorize   "Basic" and base64 of user ":" password, the bytes as given.
// DigestAuth::authorize  the answer to a "Digest" challenge: algorithm MD5 or MD5-sess, qop
//                        "auth" when the challenge offers it, else the RFC 2069 form. The client
//                        nonce comes from the cryptographic random source; nc is always
//                        00000001 (each answer uses a fresh client nonce).
//
// Stateless free functions, callable from any fiber. DigestAuth::authorize throws, leaving the
// record untouched: BadMessageHeaderException for a qop that is not a token list,
// DigestAuth::InvalidQopException for a qop list without "auth" (auth-int is not offered),
// DigestAuth::InvalidAlgorithmException for an algorithm other than "MD5" and "MD5-sess"
// (compared case-sensitively); std::runtime_error when the random source fails.
#pragma once

#include <string>

#include "veltan/http/http.h"
#include "veltan/uri.h"

namespace Veltan {
namespace HTTP {

namespace BasicAuth {

void authorize(AuthParams& authorization, const std::string& username, const std::string& password);

}  // namespace BasicAuth

namespace DigestAuth {

// No message text of their own; the offending text is kept for the catcher. Copied out of line,
// as the header failures they derive from are.
struct InvalidParamsException : InvalidMessageHeaderException {
    InvalidParamsException() = default;
    InvalidParamsException(const InvalidParamsException&);
};
struct InvalidQopException : InvalidParamsException {
    explicit InvalidQopException(std::string qop) : qop(std::move(qop)) {}
    InvalidQopException(const InvalidQopException&);
    std::string qop;
};
struct InvalidAlgorithmException : InvalidParamsException {
    explicit InvalidAlgorithmException(std::string algorithm) : algorithm(std::move(algorithm)) {}
    InvalidAlgorithmException(const InvalidAlgorithmException&);
    std::string algorithm;
};

void authorize(const AuthParams& challenge, AuthParams& authorization, const URI& uri,
               const std::string& method, const std::string& username, const std::string& password);

// The same with a given client nonce (known-answer tests).
void authorize(const AuthParams& challenge, AuthParams& authorization, const URI& uri,
               const std::string& method, const std::string& username, const std::string& password,
               const std::string& cnonce);

}  // namespace DigestAuth

}  // namespace HTTP
}  // namespace Veltan
