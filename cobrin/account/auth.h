// Cobrin::getAuthToken: an OAuth 1.0 token pair for a user name and password from the account
// service's token resource, asked for with a form POST that the call signs itself with the
// consumer credentials. Stateless; runs on the caller's fiber.
//
// Throws std::invalid_argument when the token URI is not https (the password would travel in
// the clear), HTTP::InvalidResponseException for an answer other than 200 or a token answer
// without a single token and token secret, and whatever the broker and streams throw.
#pragma once

#include <string>
#include <utility>

#include "cobrin/account/qvl.h"
#include "veltan/http/oauth.h"

namespace Cobrin {

// `clientCredentials` is (consumer key, consumer secret); `uri` is the whole token URI. Returns
// (token, token secret).
Veltan::HTTP::OAuth::Credentials getAuthToken(
    QVL::Broker requestBroker, const Veltan::URI& uri,
    const std::pair<std::string, std::string>& clientCredentials, const std::string& username,
    const std::string& password, const std::string& codename);

}  // namespace Cobrin
