// What the account, sign-on and bandwidth-on-demand clients share beyond the call frame: reading
// an answer whole under a cap, form bodies, the refusal of credentials over plain http, and the
// masking of secrets in texts that may reach a log or an exception message.
//
// Free functions without state; call them on the fiber that owns the request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "veltan/http/broker.h"
#include "veltan/http/client.h"
#include "veltan/http/http.h"
#include "veltan/uri.h"

namespace Cobrin {

// Generous for any answer these services send (machine lists, long tokens), small enough that
// a runaway body cannot exhaust memory.
constexpr std::size_t kMaxAnswerBytes = 4u << 20;

// The whole response body. Throws HTTP::InvalidResponseException "Answer longer than N bytes"
// when it goes on beyond `cap`; a connection cut before the announced end throws the stream's
// own exception, so a cut answer is never taken as a whole one.
std::string readAnswer(const std::shared_ptr<Veltan::HTTP::ClientRequest>& request,
                       std::size_t cap = kMaxAnswerBytes);

// Whether `text` starts with the five letters "error" in any case.
bool startsWithError(const std::string& text);

// Sets the form's Content-Type and Content-Length on `head` and returns the body callback that
// writes `fields` (in the query string's name order) and closes the body.
Veltan::HTTP::BodyCallback formBody(Veltan::HTTP::Request& head,
                                    const Veltan::URI::QueryString& fields);

// Throws std::invalid_argument when the request URI of `head` is not https: secrets never
// travel in the clear.
void refuseUnlessHttps(const Veltan::HTTP::Request& head);
// Puts Basic credentials into `head` at once, after refuseUnlessHttps.
void authorizeBasic(Veltan::HTTP::Request& head, const std::string& user,
                    const std::string& password);

// `text` with the values of secret JSON members and of secret name=value pairs (tokens, token
// secrets, codes, assertions, passwords, encryption keys) replaced by "<hidden>".
std::string hideSecrets(const std::string& text);

// The HTTP client's request logger with the account service's own secrets hidden as well: the
// "X-Encryption-Key" header and secret query parameters (the seeding key travels in the query).
// This library installs it at start-up (ClientRequest::setRequestLogger); code that installs
// another logger must derive from this one.
class AccountRequestLogger : public Veltan::HTTP::ClientRequest::RequestLogger {
public:
    void logRequest(std::uint32_t connection, std::uint64_t request,
                    const Veltan::HTTP::Request& head, bool hideCredentials) override;
};

}  // namespace Cobrin
