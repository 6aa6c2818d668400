// Cobrin::SSO: the calls to the sign-on (authentication) server: how an account signs on
// (getAuthType) and the exchange of an OAuth 2.0 authorization code or a SAML 2.0 assertion for
// an access token (getNetworkCredToken). Both send Basic credentials at once, except the
// exchange of a code with its PKCE verifier, where the client is public: it sends its id in
// the form and no secret. The server URI must be https: a configured text without a scheme is
// read as an https host, and an explicit http URI is refused before anything is sent
// (std::invalid_argument).
//
// They log to "cobrin:auth": TRACE lines for each request and answer, with codes, assertions,
// tokens and secrets written as "<hidden>", and WARN lines for expected members that are
// missing. Stateless; run on the caller's fiber.
//
// Throws HTTP::InvalidResponseException for a status other than 200 and 400, an empty answer,
// or an answer that is not whole, valid JSON (its message is the answer with secrets hidden);
// SSO::SSOException for an error answer ("error DESCRIPTION: error_description") and for an
// answer of an unexpected shape ("Unexpected response: " and the answer, secrets hidden); and
// whatever the broker and streams throw.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <utility>

#include "cobrin/account/qvl.h"

namespace Cobrin {
namespace SSO {

struct AuthType {
    std::string type;
    std::string client_endpoint;
    std::string org_name;
    std::list<std::string> channel;
    std::string partner_subdomain;
};

// Members missing from an answer keep the value the caller's record held.
struct NetworkCredToken {
    std::string access_token;
    std::string token_secret;
    std::string token_type;
    std::string username;
    std::int64_t user_id = 0;
    std::int64_t expires_in = 0;
};

// The OAuth 2.0 grant type of a SAML 2.0 bearer assertion.
extern const char* const kSamlBearerGrantType;

void getAuthType(QVL::Broker requestBroker, const Veltan::URI& authServer,
                 const std::pair<std::string, std::string>& credentials,
                 const std::string& subdomain, AuthType& authType);
// With an authorization code and a `codeVerifier` (PKCE) the request is a public client's:
// "client_id" (credentials.first) and "code_verifier" in the form, no Authorization header.
void getNetworkCredToken(QVL::Broker requestBroker, const Veltan::URI& authServer,
                         const std::string& subdomain,
                         const std::pair<std::string, std::string>& credentials,
                         const std::string& codeOrAssertion, bool useAuthorizationCode,
                         const std::string& redirectUri, NetworkCredToken& token,
                         const std::string& codeVerifier = std::string());
// The request URI from the configured server: used as it stands when it has a scheme and a
// host, else its text is read as "host[:port][/path]" under https.
void setAuthServerUri(const Veltan::URI& authServer, Veltan::HTTP::Request& request);
// Copies a string member; an absent or null one leaves `target` and logs a warning; another
// kind throws boost::bad_get.
void getStringMember(const Veltan::JSON::Object& object, const std::string& name,
                     std::string& target);

}  // namespace SSO
}  // namespace Cobrin
