/*
 * Reads answers, builds form bodies and keeps secrets out of logs and messages for the account
 * clients. One table of secret names drives both maskers: the request logger, which works on a
 * parsed query, and hideSecrets, which scans free text. The logger is installed during static
 * initialization and passes a masked copy of each request on to the base logger. The form and
 * authorization helpers change the request head they are given, so they have to run before the
 * request is sent.
 */
#include "cobrin/account/answer.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>

#include <boost/algorithm/string/predicate.hpp>

#include "veltan/exception.h"
#include "veltan/http/digest.h"
#include "veltan/log.h"

namespace Cobrin {

using namespace Veltan;
using namespace Veltan::HTTP;

namespace {

// Names whose values are secrets wherever they appear: JSON members, form fields, query
// parameters, text lines.
const char* const kSecretNames[] = {"access_token",       "token_secret", "oauth_token",
                                    "oauth_token_secret", "code",         "code_verifier",
                                    "assertion",          "password",     "encryption_key",
                                    "refresh_token",      "client_secret"};

// Compares the whole name in any case: "Code" is secret, "zipcode" is not.
bool isSecretName(const std::string& name) {
    for (const char* secret : kSecretNames) {
        if (boost::algorithm::iequals(name, secret)) {
            return true;
        }
    }
    return false;
}

bool isOneOf(char c, std::string_view set) {
    return set.find(c) != std::string_view::npos;
}

// Installed before any request can be logged; see answer.h.
const bool g_loggerInstalled = [] {
    // The constant exists only so that its initializer runs; its value carries no information.
    ClientRequest::setRequestLogger(std::make_shared<AccountRequestLogger>());
    return true;
}();

}  // namespace

void AccountRequestLogger::logRequest(std::uint32_t connection, std::uint64_t request,
                                      const Request& head, bool hideCredentials) {
    static const Logger::ptr log = lookupLogger("veltan:http:client");
    if (!log->enabled(Log::VERBOSE)) {
        return;  // below VERBOSE the request is not written: no copy of it is made
    }
    // Masking works on a copy because `head` is the caller's request and must keep its real
    // values.
    Request shown = head;
    auto key = shown.entity.extension.find("X-Encryption-Key");
    if (key != shown.entity.extension.end()) {
        key->second = "<hidden>";
    }
    URI& uri = shown.requestLine.uri;
    if (uri.queryDefined()) {
        try {
            URI::QueryString query = uri.queryString();
            bool hidden = false;
            for (auto& [name, value] : query) {
                if (isSecretName(name)) {
                    value = "<hidden>";
                    hidden = true;
                }
            }
            // The query is written back only if a value was replaced, so other URIs are logged
            // exactly as they were given instead of being encoded anew.
            if (hidden) {
                uri.setQueryString(query);
            }
        } catch (const std::invalid_argument&) {
            // Not a query string: nothing of ours is in it.
        }
    }
    RequestLogger::logRequest(connection, request, shown, hideCredentials);
}

// A response without a body stream gives an empty string, the same result as an empty body.
std::string readAnswer(const std::shared_ptr<ClientRequest>& request, std::size_t cap) {
    std::string answer;
    Stream::ptr body = request->responseStream();
    if (!body) {
        return answer;
    }
    char piece[16384];
    while (std::size_t n = body->read(piece, sizeof piece)) {
        // Checked before appending, so the string never grows past the cap; an answer of exactly
        // `cap` bytes is accepted.
        if (answer.size() + n > cap) {
            VELTAN_THROW(InvalidResponseException(
                "Answer longer than " + std::to_string(cap) + " bytes", request));
        }
        answer.append(piece, n);
    }
    return answer;
}

bool startsWithError(const std::string& text) {
    return text.size() >= 5 && boost::algorithm::istarts_with(text, "error");
}

BodyCallback formBody(Request& head, const URI::QueryString& fields) {
    std::string text = fields.toString();
    head.entity.contentType.type = "application";
    head.entity.contentType.subtype = "x-www-form-urlencoded";
    head.entity.contentLength = text.size();
    // The callback holds its own copy of the text, since it runs after this function has returned.
    // That copy is also the string whose size was announced as Content-Length, so the two agree.
    return [text](const std::shared_ptr<ClientRequest>& request) {
        Stream::ptr body = request->requestStream();
        std::size_t done = 0;
        while (done < text.size()) {
            done += body->write(text.data() + done, text.size() - done);
        }
        body->close();
    };
}

void refuseUnlessHttps(const Request& head) {
    // URI schemes are case-insensitive, so "HTTPS" passes too.
    if (!boost::algorithm::iequals(head.requestLine.uri.scheme(), "https")) {
        VELTAN_THROW(std::invalid_argument("Refusing to send credentials over " +
                                           head.requestLine.uri.scheme()));
    }
}

void authorizeBasic(Request& head, const std::string& user, const std::string& password) {
    // Comes first, so a refused head is left without credentials.
    refuseUnlessHttps(head);
    BasicAuth::authorize(head.request.authorization, user, password);
}

// A scanner rather than a regular expression: the library's regex recurses per character and
// long tokens would exhaust a fiber's stack.
std::string hideSecrets(const std::string& text) {
    const std::size_t size = text.size();
    auto skipBlanks = [&](std::size_t j) {
        while (j < size && isOneOf(text[j], " \t\r\n")) {
            ++j;
        }
        return j;
    };
    std::string out;
    std::size_t i = 0;
    // At each position every secret name is tried in both forms. A match copies the name, writes
    // the mask and moves `next` past the value; if `next` still equals `i`, nothing matched and
    // one character is copied. Either way the scan advances.
    while (i < size) {
        std::size_t next = i;
        // The order of the names does not matter, although "oauth_token" begins
        // "oauth_token_secret": a closing quote or "=" must follow the name directly, so the
        // shorter one fails on the longer.
        for (std::string_view name : kSecretNames) {
            const std::size_t n = name.size();
            // "name" : "value", the value possibly cut short by the end of the text.
            if (text[i] == '"' && text.compare(i + 1, n, name) == 0 && i + n + 1 < size &&
                text[i + n + 1] == '"') {
                std::size_t j = skipBlanks(i + n + 2);
                if (j < size && text[j] == ':') {
                    j = skipBlanks(j + 1);
                    if (j < size && text[j] == '"') {
                        std::size_t k = j + 1;
                        while (k < size && text[k] != '"') {
                            // A backslash skips the character after it as well, so the escaped
                            // quote in "tok\"en" does not end the value. If the text ends in a
                            // backslash, k lands one past the end, which the std::min below
                            // corrects.
                            k += text[k] == '\\' ? 2 : 1;
                        }
                        // Copies the name, colon and blanks unchanged, then a complete quoted
                        // mask, so a value cut off by the end of the text still gets its closing
                        // quote.
                        out.append(text, i, j - i).append("\"<hidden>\"");
                        next = std::min(k + 1, size);
                        break;
                    }
                }
            }
            // name=value after the start of the text or a separator.
            if ((i == 0 || isOneOf(text[i - 1], "&? \t\r\n,;")) && text.compare(i, n, name) == 0 &&
                i + n < size && text[i + n] == '=') {
                std::size_t k = i + n + 1;
                // A comma or semicolon may precede a name but does not end a value: "code=a,b" is
                // masked whole.
                while (k < size && !isOneOf(text[k], "& \t\r\n")) {
                    ++k;
                }
                out.append(text, i, n + 1).append("<hidden>");
                // Stops on the separator, which is then copied as ordinary text and lets the next
                // pair see it as the character before its name.
                next = k;
                break;
            }
        }
        if (next == i) {
            out += text[i++];
        } else {
            i = next;
        }
    }
    return out;
}

}  // namespace Cobrin
