/*
 * Sends a request through the parent broker and, while the answer is a 401 or 407 offering a
 * scheme it can answer, writes credentials into the request headers and sends it again. Server and
 * proxy share one set of steps, bound to either pair of header fields, with a separate callback
 * counter and Negotiate or NTLM exchange for each. In every round a running exchange goes first,
 * and the callbacks are asked only when none can go on. The loop ends by returning an answer that
 * is no such challenge, or one for which no credentials were supplied.
 */
#include "veltan/http/auth.h"

#include "veltan/http/client.h"
#include "veltan/http/digest.h"
#include "veltan/http/negotiate.h"
#include "veltan/log.h"

namespace Veltan {
namespace HTTP {

namespace {

Logger::ptr g_log = lookupLogger("veltan:http:auth");

// Equal when neither text sorts before the other, so this agrees with the ordering of
// caseinsensitiveless.
bool sameText(const std::string& a, const std::string& b) {
    return !caseinsensitiveless()(a, b) && !caseinsensitiveless()(b, a);
}

// Case counts here, unlike for Basic and Digest below: a callback has to return exactly one of
// these two spellings to start an exchange.
bool isIntegrated(const std::string& scheme) {
    return scheme == "Negotiate" || scheme == "NTLM";
}

// Whether a 401 or 407 answer offers a scheme this broker can answer.
bool offersKnownScheme(const ChallengeList& challenges) {
    for (const char* scheme : {"Basic", "Digest", "Negotiate", "NTLM"}) {
        if (isAcceptable(challenges, scheme)) {
            return true;
        }
    }
    return false;
}

// The Host header a request to `uri` carries: the host, with the port unless it is the
// scheme's default.
std::string hostHeaderFor(const URI& uri) {
    // Normalizes a copy, because the request still goes out with the caller's URI. With port 8080
    // on example.com the result is "example.com:8080".
    URI normal(uri);
    normal.normalize();
    std::string host = normal.authority.host();
    if (normal.authority.portDefined()) {
        host += ":" + std::to_string(normal.authority.port());
    }
    return host;
}

// One side of the exchange: the server (401, Authorization) or the proxy (407,
// Proxy-Authorization).
struct Side {
    Side(ChallengeList ResponseHeaders::*challenges, AuthParams RequestHeaders::*authorization)
        : challenges(challenges), authorization(authorization) {}

    // Pointers to members, so that the same steps read and write either the server's or the
    // proxy's fields.
    ChallengeList ResponseHeaders::*challenges;
    AuthParams RequestHeaders::*authorization;
    unsigned attempts = 0;
    // Set only while a Negotiate or NTLM exchange is running; the request loop tests it to see
    // whether the proxy side goes on.
    std::unique_ptr<NegotiateAuth> negotiate;

    // Null before the first answer. Otherwise it points into the prior response, so it must not be
    // used once that request is released.
    const ChallengeList* offered(const std::shared_ptr<ClientRequest>& prior) const {
        return prior ? &(prior->response().response.*challenges) : nullptr;
    }

    // Carries an integrated exchange on; false (and the exchange dropped) when the answer holds
    // no further token for it or the exchange refuses to go on.
    bool continueNegotiate(Request& request, const std::shared_ptr<ClientRequest>& prior,
                           const std::string& scheme) {
        if (!negotiate) {
            return false;
        }
        const ChallengeList* list = offered(prior);
        const AuthParams* challenge = nullptr;
        if (list != nullptr) {
            for (const AuthParams& candidate : *list) {
                if (sameText(candidate.scheme, scheme)) {
                    challenge = &candidate;
                    break;
                }
            }
        }
        // Dropping the exchange here sends the round back to the callbacks, which may then choose
        // other credentials or give up.
        if (challenge == nullptr ||
            !negotiate->authorize(*challenge, request.request.*authorization,
                                  request.requestLine.uri)) {
            negotiate.reset();
            return false;
        }
        return true;
    }

    // Fills the credentials the callback chose. A scheme without a matching challenge, or of
    // no known kind, changes nothing; so does Basic when `basicAllowed` is false.
    void apply(Request& request, const std::shared_ptr<ClientRequest>& prior,
               const std::string& scheme, const std::string& realm, const std::string& username,
               const std::string& password, bool basicAllowed) {
        AuthParams& target = request.request.*authorization;
        const ChallengeList* list = offered(prior);
        if (isIntegrated(scheme)) {
            // Replaces any earlier exchange of this side, so new credentials start from the first
            // step.
            negotiate = std::make_unique<NegotiateAuth>(username, password);
            const AuthParams* challenge =
                list == nullptr ? nullptr : challengeForSchemeAndRealm(*list, scheme);
            // Before any answer the exchange starts as if a bare challenge had arrived.
            AuthParams bare;
            bare.scheme = scheme;
            if (!negotiate->authorize(challenge != nullptr ? *challenge : bare, target,
                                      request.requestLine.uri)) {
                negotiate.reset();
            }
        } else if (sameText(scheme, "Basic")) {
            // Needs no challenge, which is what lets Basic go out with the very first request;
            // Digest below has to have one to answer.
            if (basicAllowed) {
                BasicAuth::authorize(target, username, password);
            }
        } else if (sameText(scheme, "Digest") && list != nullptr) {
            const AuthParams* challenge = challengeForSchemeAndRealm(*list, "Digest", realm);
            if (challenge != nullptr) {
                DigestAuth::authorize(*challenge, target, request.requestLine.uri,
                                      request.requestLine.method, username, password);
            }
        }
    }
};

}  // namespace

AuthRequestBroker::AuthRequestBroker(RequestBroker::ptr parent,
                                     CredentialsCallback serverCredentials,
                                     CredentialsCallback proxyCredentials)
    : RequestBrokerFilter(std::move(parent)),
      m_serverCredentials(std::move(serverCredentials)),
      m_proxyCredentials(std::move(proxyCredentials)) {}

std::shared_ptr<ClientRequest> AuthRequestBroker::request(Request& requestHeaders,
                                                          bool forceNewConnection,
                                                          const BodyCallback& bodyCallback) {
    // Declared outside the loop and shared by both sides: a callback sees what the previous call
    // left, even one made for the other side, and a running exchange finds its challenge by this
    // scheme.
    std::string scheme, realm, username, password;
    Side server(&ResponseHeaders::wwwAuthenticate, &RequestHeaders::authorization);
    Side proxy(&ResponseHeaders::proxyAuthenticate, &RequestHeaders::proxyAuthorization);
    std::shared_ptr<ClientRequest> prior;

    while (true) {
        const URI& uri = requestHeaders.requestLine.uri;
        // 0 stands for no answer yet. In later rounds it is 401 or 407, since the end of the loop
        // returns everything else.
        int status = prior ? prior->response().status.status : 0;
        bool send = false;

        // The result can be ignored because a failed step clears the exchange, which the test of
        // proxy.negotiate below then sees. It stands apart from that condition so that the proxy's
        // step runs whatever the server side does.
        proxy.continueNegotiate(requestHeaders, prior, scheme);
        if (server.continueNegotiate(requestHeaders, prior, scheme) || proxy.negotiate) {
            send = true;
        }
        if (!send) {
            bool supplied = false;
            if ((!prior || status == 401) && m_serverCredentials) {
                // The counter is passed before it is raised: the call ahead of the first request
                // gets 0, the first one answering a challenge gets 1, the next 2.
                supplied = m_serverCredentials(uri, prior, scheme, realm, username, password,
                                               server.attempts++);
                bool basicAllowed = true;
                if (supplied && sameText(scheme, "Basic")) {
                    const std::string host = hostHeaderFor(uri);
                    if (!prior) {
                        // Looks up the bare host without its port, so an entry "example.com"
                        // covers that host on every port.
                        basicAllowed = (uri.schemeDefined() && sameText(uri.scheme(), "https")) ||
                                       preemptiveBasicHosts.count(uri.authority.host()) != 0;
                    } else {
                        // A 401 of a host the request was redirected to does not get them.
                        basicAllowed = sameText(prior->request().request.host, host);
                        // Counts as not supplied, so the 401 goes back to the caller below. Before
                        // any answer the flag stays true, but apply then writes no Basic record: a
                        // plain http request to an unlisted host goes out without it, and a 401
                        // from that same host lets the callback's credentials through in the next
                        // round.
                        supplied = basicAllowed;
                    }
                    if (!basicAllowed) {
                        VELTAN_LOG_DEBUG(g_log)
                            << this << " Basic credentials for " << host << " withheld from "
                            << (prior ? prior->request().request.host : "a plain-http request");
                    }
                }
                if (supplied) {
                    server.apply(requestHeaders, prior, scheme, realm, username, password,
                                 basicAllowed);
                }
            }
            if (prior && status == 401 && !supplied) {
                return prior;
            }
            // A 401 that got credentials is sent at once. The first round and a 407 go on to the
            // proxy callback, so before the first request both callbacks get their turn.
            send = prior && status != 407;
        }
        bool issueNow = false;
        if (!send) {
            if (m_proxyCredentials && m_proxyCredentials(uri, prior, scheme, realm, username,
                                                         password, proxy.attempts++)) {
                // Basic is always allowed here; the host checks above concern server credentials
                // only.
                proxy.apply(requestHeaders, prior, scheme, realm, username, password, true);
            } else if (!prior) {
                server.attempts = proxy.attempts = 1;
                issueNow = true;
            } else {
                return prior;
            }
        }
        if (!issueNow) {
            if (prior) {
                // Reached only when another request follows, so an answer handed back to the
                // caller has not been finished here.
                prior->finish();
            } else {
                server.attempts = proxy.attempts = 1;
            }
        }

        // The headers are the caller's own object: records written in earlier rounds stay in
        // place, so proxy credentials go along when a later 401 is answered.
        prior = parent()->request(requestHeaders, forceNewConnection, bodyCallback);
        status = prior->response().status.status;
        const ChallengeList* challenges = status == 401   ? server.offered(prior)
                                          : status == 407 ? proxy.offered(prior)
                                                          : nullptr;
        // Returns before a callback is asked when no offered scheme could be answered, as well as
        // for every status other than 401 and 407.
        if (challenges == nullptr || !offersKnownScheme(*challenges)) {
            return prior;
        }
    }
}

}  // namespace HTTP
}  // namespace Veltan
