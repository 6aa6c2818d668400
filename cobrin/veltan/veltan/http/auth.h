// AuthRequestBroker: the filter of the request-broker chain that answers HTTP authentication
// challenges. A 401 answer goes to the server credentials callback, a 407 answer to the proxy
// credentials callback; the callback picks the scheme ("Basic", "Digest", "Negotiate",
// "NTLM") and the credentials, the broker writes the Authorization or Proxy-Authorization
// record and issues the request again. Negotiate and NTLM exchanges run across several
// requests without asking the callback again. Before the first request each callback is asked
// once with attempt 0 and no prior request, so that it can send Basic credentials at once.
//
// Basic credentials for the server travel in the clear. Before any challenge they are sent only
// over https or to a host listed in `preemptiveBasicHosts`; they never answer a 401 that came
// from a host other than the request URI's (the request was redirected there).
//
// The broker holds no credentials and keeps nothing between calls; the callbacks decide, and
// end the exchange by returning false (the 401 or 407 answer then reaches the caller). The
// object may serve several fibers at once: all per-call state is local to `request`; set
// `preemptiveBasicHosts` before sharing the broker.
//
// Throws whatever the parent broker, the response reading, the callbacks or the authorization
// steps throw (for example DigestAuth::InvalidQopException or a provider failure of
// NegotiateAuth).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "veltan/http/broker.h"
#include "veltan/http/http.h"

namespace Veltan {
namespace HTTP {

class AuthRequestBroker : public RequestBrokerFilter {
public:
    using ptr = std::shared_ptr<AuthRequestBroker>;

    // (request URI, prior request or null, scheme, realm, user name, password, attempt) → true
    // when credentials were supplied. The four texts keep their values between the calls of
    // one `request`.
    using CredentialsCallback = std::function<bool(
        const URI&, std::shared_ptr<ClientRequest>, std::string& scheme, std::string& realm,
        std::string& username, std::string& password, unsigned attempt)>;

    AuthRequestBroker(RequestBroker::ptr parent, CredentialsCallback serverCredentials,
                      CredentialsCallback proxyCredentials = CredentialsCallback());

    std::shared_ptr<ClientRequest> request(Request& requestHeaders, bool forceNewConnection = false,
                                           const BodyCallback& bodyCallback = {}) override;

    // Hosts (ASCII case ignored) that may receive Basic credentials over plain http before
    // they ask for them.
    StringSet preemptiveBasicHosts;

private:
    CredentialsCallback m_serverCredentials;
    CredentialsCallback m_proxyCredentials;
};

}  // namespace HTTP
}  // namespace Veltan
