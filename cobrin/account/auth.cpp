/*
 * Exchanges a user name and password for an OAuth token and its secret with one signed POST. The
 * URI and its query are completed first, then the authorization parameters are signed together
 * with the form fields, and only then is the request sent. The answer is a form-encoded text that
 * must hold both values exactly once; anything else throws InvalidResponseException.
 */
#include "cobrin/account/auth.h"

#include <stdexcept>

#include "cobrin/account/answer.h"
#include "veltan/http/client.h"

namespace Cobrin {

using namespace Veltan;
using namespace Veltan::HTTP;

OAuth::Credentials getAuthToken(QVL::Broker requestBroker, const URI& uri,
                                const std::pair<std::string, std::string>& clientCredentials,
                                const std::string& username, const std::string& password,
                                const std::string& codename) {
    if (uri.scheme() != "https") {
        VELTAN_THROW(std::invalid_argument("Refusing to send credentials over " + uri.scheme()));
    }
    Request head;
    head.requestLine.method = POST;
    head.requestLine.uri = uri;
    URI::QueryString query;
    if (uri.queryDefined()) {
        query = uri.queryString();
    }
    if (!codename.empty()) {
        query.emplace("codename", codename);
    }
    // The query has to be final before signing, since the signature is computed over this URI.
    if (!query.empty()) {
        head.requestLine.uri.setQueryString(query);
    }

    URI::QueryString form;
    form.emplace("username", username);
    form.emplace("password", password);
    // The same fields go into the signature and the body; a field added to just one of them would
    // make the signature wrong.
    StringMap formParameters(form.begin(), form.end());

    AuthParams& authorization = head.request.authorization;
    authorization.scheme = "OAuth";
    authorization.parameters["oauth_consumer_key"] = clientCredentials.first;
    authorization.parameters["oauth_version"] = "1.0";
    // Must precede the signing, so that the nonce and timestamp are covered by it.
    OAuth::addNonceAndTimestamp(authorization.parameters);
    OAuth::sign(authorization.parameters, head.requestLine.uri, POST, "HMAC-SHA1",
                clientCredentials.second, std::string(), formParameters);
    // Encoded only after signing, because the signature is made from the raw values. The signature
    // itself is encoded here too: it is base64 and can hold "+", "/" and "=".
    for (auto& parameter : authorization.parameters) {
        parameter.second = URI::encode(parameter.second);
    }

    auto request = requestBroker->request(head, false, formBody(head, form));
    if (request->response().status.status != 200) {
        VELTAN_THROW(InvalidResponseException(request));
    }
    // Read whole and parsed in one piece: the piecewise parser echoes its input to the debug log,
    // and this answer is the token secret.
    URI::QueryString answer(readAnswer(request));
    OAuth::Credentials credentials;
    // Each name is paired with the half of the result it fills, so both values pass the same
    // checks.
    for (auto [name, target] : {std::make_pair("oauth_token", &credentials.first),
                                std::make_pair("oauth_token_secret", &credentials.second)}) {
        auto it = answer.find(name);
        if (it == answer.end() || it->second.empty()) {
            VELTAN_THROW(
                InvalidResponseException(std::string("Missing ") + name + " in response", request));
        }
        // A repeated name is refused because find would silently pick one of the values.
        if (answer.count(name) > 1) {
            VELTAN_THROW(InvalidResponseException(std::string("Duplicate ") + name + " in response",
                                                  request));
        }
        *target = it->second;
    }
    return credentials;
}

}  // namespace Cobrin
