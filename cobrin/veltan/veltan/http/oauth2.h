// OAuth2::RequestBroker: the filter of the request-broker chain that puts a bearer token into
// the Authorization header of the requests it passes on, including each redirect and retry the
// inner brokers issue, as long as they stay on the origin (scheme, host, port) of the request
// the caller made: a token is never handed to another origin. The header carries "Bearer" and
// the base64 of the token's bytes. A token callback supplies the token before each attempt; a
// 401 answer with a Bearer challenge asks it again, and its false answer returns that 401 to
// the caller.
//
// Nothing survives a call of `request` but the parent and the callback; the object may serve
// several fibers at once. Exceptions of the callback, the parent and the response reading pass
// through unchanged.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "veltan/http/broker.h"
#include "veltan/http/http.h"

namespace Veltan {
namespace HTTP {
namespace OAuth2 {

// (request URI, prior request or null, token, attempt) → true when `token` holds a value to
// send. The token keeps its value between the calls of one `request`.
using TokenCallback = std::function<bool(const URI&, std::shared_ptr<ClientRequest>,
                                         std::string& token, unsigned attempt)>;

class RequestBroker : public RequestBrokerFilter {
public:
    using ptr = std::shared_ptr<RequestBroker>;

    RequestBroker(HTTP::RequestBroker::ptr parent, TokenCallback tokenCallback);

    std::shared_ptr<ClientRequest> request(Request& requestHeaders, bool forceNewConnection = false,
                                           const BodyCallback& bodyCallback = {}) override;

private:
    TokenCallback m_tokenCallback;
};

// Scheme "Bearer", `param` the base64 of the token, no parameters. An empty token gives the
// scheme alone.
void authorize(Request& request, const std::string& token);

// The body callback of an authorized attempt: authorizes the issued request's own header block
// when it goes to the origin of `origin`, then runs the caller's body callback, or sends the
// head alone without one.
void authorizeAndSend(const std::shared_ptr<ClientRequest>& request, const std::string& token,
                      const URI& origin, const BodyCallback& bodyCallback);

}  // namespace OAuth2
}  // namespace HTTP
}  // namespace Veltan
