/*
 * Fills in the credentials of an HTTP request, either as Basic (encoded name and password) or as
 * an MD5 Digest answer to a server's challenge. For Digest, the challenge's parameters are read
 * and checked first, then two intermediate hashes are combined into the response, and the values
 * the server needs to recompute it are stored beside it. An unsupported or malformed challenge
 * ends in an exception. Nothing is kept between calls.
 */
#include "veltan/http/digest.h"

#include <stdexcept>
#include <string_view>

#include <openssl/rand.h>

#include "veltan/exception.h"
#include "veltan/string.h"

namespace Veltan {
namespace HTTP {

void BasicAuth::authorize(AuthParams& authorization, const std::string& username,
                          const std::string& password) {
    authorization.scheme = "Basic";
    authorization.param = base64encode(username + ":" + password);
    // Basic carries its credentials in param alone, so parameters left from an earlier use of the
    // object must go.
    authorization.parameters.clear();
}

namespace DigestAuth {
namespace {

// A missing parameter comes back as an empty string, so callers treat absent and empty alike.
std::string parameter(const AuthParams& challenge, const char* name) {
    auto it = challenge.parameters.find(name);
    return it == challenge.parameters.end() ? std::string() : it->second;
}

bool isTokenChar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The qop list: tokens separated by commas with optional white space; an empty element or any
// other character makes it invalid (false).
bool parseTokenList(const std::string& text, StringSet& tokens) {
    size_t i = 0;
    auto skipSpace = [&] {
        while (i < text.size()) {
            if (text[i] == ' ' || text[i] == '\t') {
                ++i;
            } else if (text.compare(i, 2, "\r\n") == 0 && i + 2 < text.size() &&
                       (text[i + 2] == ' ' || text[i + 2] == '\t')) {
                i += 3;
            } else {
                break;
            }
        }
    };
    while (true) {
        skipSpace();
        size_t start = i;
        while (i < text.size() && isTokenChar(text[i])) {
            ++i;
        }
        // Catches empty text, a leading or doubled comma and a trailing one: for "auth," the
        // second round starts at the end of the text and finds no token.
        if (i == start) {
            return false;
        }
        tokens.insert(text.substr(start, i - start));
        skipSpace();
        if (i == text.size()) {
            return true;
        }
        if (text[i] != ',') {
            return false;
        }
        ++i;
    }
}

// A predictable client nonce gives the server's nonce no protection against a
// chosen-plaintext peer; the client nonce comes from the cryptographic source.
std::string randomCnonce() {
    unsigned char bytes[8];
    // RAND_bytes returns 1 only on success; otherwise the buffer must not be used.
    if (RAND_bytes(bytes, sizeof(bytes)) != 1) {
        VELTAN_THROW(std::runtime_error("RAND_bytes"));
    }
    return hexstringFromData(bytes, sizeof(bytes));
}

}  // namespace

void authorize(const AuthParams& challenge, AuthParams& authorization, const URI& uri,
               const std::string& method, const std::string& username,
               const std::string& password) {
    authorize(challenge, authorization, uri, method, username, password, randomCnonce());
}

// With the client nonce passed in, the same arguments give the same response.
void authorize(const AuthParams& challenge, AuthParams& authorization, const URI& uri,
               const std::string& method, const std::string& username, const std::string& password,
               const std::string& cnonce) {
    const std::string realm = parameter(challenge, "realm");
    const std::string qop = parameter(challenge, "qop");
    const std::string nonce = parameter(challenge, "nonce");
    const std::string opaque = parameter(challenge, "opaque");
    std::string algorithm = parameter(challenge, "algorithm");
    if (algorithm.empty()) {
        algorithm = "MD5";
    }

    bool withQop = false;
    if (!qop.empty()) {
        StringSet offered;
        if (!parseTokenList(qop, offered)) {
            VELTAN_THROW(BadMessageHeaderException());
        }
        // "auth,auth-int" passes and is answered with auth; "auth-int" alone is refused.
        if (offered.find("auth") == offered.end()) {
            VELTAN_THROW(InvalidQopException(qop));
        }
        withQop = true;
    }

    // Used in both the hash and the nc parameter, which must agree.
    const std::string nc = "00000001";
    std::string ha1;
    if (algorithm == "MD5") {
        ha1 = md5Hex(username + ":" + realm + ":" + password);
    } else if (algorithm == "MD5-sess") {
        ha1 = md5Hex(md5Hex(username + ":" + realm + ":" + password) + ":" + nonce + ":" + cnonce);
    } else {
        VELTAN_THROW(InvalidAlgorithmException(algorithm));
    }
    // The hashed text and the uri parameter must be identical, so both use this string.
    const std::string uriText = uri.toString();
    const std::string ha2 = md5Hex(method + ":" + uriText);
    const std::string response =
        withQop ? md5Hex(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2)
                : md5Hex(ha1 + ":" + nonce + ":" + ha2);

    // All checks that throw lie above, so a rejected challenge leaves authorization untouched.
    authorization.scheme = "Digest";
    authorization.param.clear();
    StringMap& parameters = authorization.parameters;
    parameters["username"] = username;
    parameters["realm"] = realm;
    parameters["nonce"] = nonce;
    parameters["uri"] = uriText;
    parameters["algorithm"] = algorithm;
    if (withQop) {
        parameters["qop"] = "auth";
        parameters["nc"] = nc;
        parameters["cnonce"] = cnonce;
    }
    parameters["response"] = response;
    // The server's opaque value is returned unchanged and takes no part in the hash.
    if (!opaque.empty()) {
        parameters["opaque"] = opaque;
    }
}

InvalidParamsException::InvalidParamsException(const InvalidParamsException&) = default;
InvalidQopException::InvalidQopException(const InvalidQopException&) = default;
InvalidAlgorithmException::InvalidAlgorithmException(const InvalidAlgorithmException&) = default;

}  // namespace DigestAuth
}  // namespace HTTP
}  // namespace Veltan
