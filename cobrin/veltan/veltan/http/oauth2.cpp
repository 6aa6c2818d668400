/*
 * Adds a bearer token to requests that stay on the caller's origin and leaves the 401 loop to
 * OAuth::requestAnsweringChallenges. The token callback writes into a local of
 * RequestBroker::request, and authorizeAndSend reads it from there for each request the parent
 * issues with that body callback, redirects included.
 */
#include "veltan/http/oauth2.h"

#include <stdexcept>

#include "veltan/http/client.h"
#include "veltan/http/oauth.h"
#include "veltan/log.h"
#include "veltan/string.h"

namespace Veltan {
namespace HTTP {
namespace OAuth2 {

namespace {

Logger::ptr g_log = lookupLogger("veltan:http:oauth2");

// Takes copies so that both sides can be normalized before comparing; path and query play no part.
bool sameOrigin(URI a, URI b) {
    a.normalize();
    b.normalize();
    return a.scheme() == b.scheme() && a.authority.host() == b.authority.host() &&
           a.authority.port() == b.authority.port();
}

}  // namespace

void authorize(Request& request, const std::string& token) {
    AuthParams& authorization = request.request.authorization;
    authorization.scheme = "Bearer";
    authorization.param = base64encode(token);
    authorization.parameters.clear();
}

void authorizeAndSend(const std::shared_ptr<ClientRequest>& request, const std::string& token,
                      const URI& origin, const BodyCallback& bodyCallback) {
    // Starts as false so that an exception from issuedUri leaves the token out. The request is
    // still sent in that case, just without this token.
    bool sameTarget = false;
    try {
        sameTarget = sameOrigin(issuedUri(*request), origin);
    } catch (const std::invalid_argument&) {
        // A target that cannot be told is not the caller's origin.
    }
    if (sameTarget) {
        authorize(request->request(), token);
    } else {
        VELTAN_LOG_DEBUG(g_log) << request.get() << " bearer token withheld from another origin";
    }
    if (bodyCallback) {
        bodyCallback(request);
    } else {
        request->doRequest();
    }
}

RequestBroker::RequestBroker(HTTP::RequestBroker::ptr parent, TokenCallback tokenCallback)
    : RequestBrokerFilter(std::move(parent)), m_tokenCallback(std::move(tokenCallback)) {}

std::shared_ptr<ClientRequest> RequestBroker::request(Request& requestHeaders,
                                                      bool forceNewConnection,
                                                      const BodyCallback& bodyCallback) {
    std::string token;
    // Copied before anything is sent: redirects are measured against the URI the caller asked for,
    // not against the previous hop.
    const URI origin = requestHeaders.requestLine.uri;
    const BodyCallback withToken = [&](const std::shared_ptr<ClientRequest>& request) {
        authorizeAndSend(request, token, origin, bodyCallback);
    };
    return OAuth::requestAnsweringChallenges(
        *parent(), requestHeaders, forceNewConnection, bodyCallback, withToken, "Bearer",
        [&](const std::shared_ptr<ClientRequest>& prior, unsigned attempts) {
            return m_tokenCallback(requestHeaders.requestLine.uri, prior, token, attempts);
        });
}

}  // namespace OAuth2
}  // namespace HTTP
}  // namespace Veltan
