/*
 * Asks the sign-on server how an account signs on, and trades a code or assertion for a token.
 * getAuthType and getNetworkCredToken only build a form and a handler that copies members;
 * signOnCall does the rest for both: it addresses the server, adds credentials, sends the form,
 * sorts the answer by status and parses it. The handler sees the root object of a 200 answer only.
 * Text from the server passes through hideSecrets before it reaches a trace line or the message of
 * an exception about an unusable answer.
 */
#include "cobrin/account/network_cred_auth.h"

#include "cobrin/account/answer.h"
#include "veltan/http/client.h"
#include "veltan/log.h"

namespace Cobrin {
namespace SSO {

using namespace Veltan;
using namespace Veltan::HTTP;

const char* const kSamlBearerGrantType = "http://oauth.net/grant_type/assertion/saml/2.0/bearer";

namespace {

Logger::ptr authLog() {
    // Looked up on first use and then kept; the language makes this initialization happen once
    // even with several threads.
    static Logger::ptr log = lookupLogger("cobrin:auth");
    return log;
}

// One sign-on call: `form` sent to `path` on the configured server, with Basic credentials
// unless `credentials` is null (a public client), and its answer read whole and parsed;
// `handle` reads the root object of a 200 answer. Failures other than SSOException inside
// `handle` mean an answer of the wrong shape.
template <class Handler>
void signOnCall(const QVL::Broker& broker, const URI& authServer, const std::string& method,
                const std::string& path, const std::pair<std::string, std::string>* credentials,
                const URI::QueryString& form, const char* operation, Handler handle) {
    Request head;
    head.requestLine.method = method;
    // This assigns the whole URI, so it must come before the path is set and before the https
    // test.
    setAuthServerUri(authServer, head);
    // A path in the configured URI gives way to the path of the call.
    head.requestLine.uri.path = path;
    if (credentials) {
        authorizeBasic(head, credentials->first, credentials->second);
    } else {
        // The form of a public client carries the code and its verifier, so this branch needs the
        // https test even though no secret is sent.
        refuseUnlessHttps(head);
    }
    auto request = broker->request(head, false, formBody(head, form));
    std::int32_t status = request->response().status.status;
    // A 400 goes on because its body is expected to hold the error object; others, such as 401 or
    // 302, end here.
    if (status != 200 && status != 400) {
        VELTAN_THROW(InvalidResponseException(request));
    }
    std::string text = readAnswer(request);
    std::string shown = hideSecrets(text);
    VELTAN_LOG_TRACE(authLog()) << operation << ": Auth server response: " << shown;
    if (text.empty()) {
        VELTAN_THROW(InvalidResponseException(request));
    }
    JSON::Value root;
    JSON::Parser parser(root);
    parser.run(text);
    // error() alone would not do: text such as {"access_token":"AB is valid as far as it goes, and
    // only complete() shows that it was cut.
    if (parser.error() || !parser.complete()) {
        VELTAN_THROW(InvalidResponseException(shown, request));
    }
    try {
        // Throws when the root is an array or a plain value; the last catch turns that into an
        // SSOException.
        const JSON::Object& object = boost::get<JSON::Object>(root);
        if (status == 400) {
            // Both start empty, so an error answer without these members still gives a message,
            // only with gaps.
            std::string error;
            std::string description;
            getStringMember(object, "error", error);
            getStringMember(object, "error_description", description);
            VELTAN_THROW(SSOException(error + " DESCRIPTION: " + description));
        }
        // Runs inside the try so that a member of the wrong kind is reported together with the
        // answer's text.
        handle(object);
    } catch (const SSOException&) {
        // Must stand before the general catch, or the error thrown for a 400 would be rewritten as
        // "Unexpected response".
        throw;
    } catch (const std::exception&) {
        VELTAN_THROW(SSOException("Unexpected response: " + shown));
    }
    request->finish();
}

}  // namespace

void setAuthServerUri(const URI& authServer, Request& request) {
    if (authServer.schemeDefined() && authServer.authority.hostDefined()) {
        request.requestLine.uri = authServer;
        return;
    }
    // A bare "host:port" says nothing of the scheme; credentials go over https whatever the
    // port, and a server on plain http must be named with "http://".
    URI uri("//" + authServer.toString());
    uri.scheme("https");
    request.requestLine.uri = uri;
}

void getStringMember(const JSON::Object& object, const std::string& name, std::string& target) {
    auto it = object.find(name);
    // Index 0 of the variant is the JSON null, treated like an absent member.
    if (it == object.end() || it->second.which() == 0) {
        VELTAN_LOG_WARN(authLog()) << "Can't get string from JSON response for " << name;
        return;
    }
    target = boost::get<std::string>(it->second);
}

// Members are copied one by one into the caller's record, so when a later one has the wrong kind,
// the earlier ones have already been changed.
void getAuthType(QVL::Broker requestBroker, const URI& authServer,
                 const std::pair<std::string, std::string>& credentials,
                 const std::string& subdomain, AuthType& authType) {
    VELTAN_LOG_TRACE(authLog()) << "getAuthType: Getting auth type via subdomain: " << subdomain;
    URI::QueryString form;
    form.emplace("partner_subdomain", subdomain);
    signOnCall(requestBroker, authServer, GET, "/config", &credentials, form, "getAuthType",
               [&authType](const JSON::Object& object) {
                   getStringMember(object, "type", authType.type);
                   getStringMember(object, "client_endpoint", authType.client_endpoint);
                   getStringMember(object, "org_name", authType.org_name);
                   getStringMember(object, "partner_subdomain", authType.partner_subdomain);
                   // An absent channel is accepted without a warning. Entries are added behind
                   // those the list already holds, and a value that is not an array throws.
                   auto channel = object.find("channel");
                   if (channel != object.end()) {
                       for (const JSON::Value& value : boost::get<JSON::Array>(channel->second)) {
                           authType.channel.push_back(boost::get<std::string>(value));
                       }
                   }
               });
}

// `useAuthorizationCode` decides what `codeOrAssertion` means; for an assertion, `redirectUri` and
// `codeVerifier` are ignored.
void getNetworkCredToken(QVL::Broker requestBroker, const URI& authServer,
                         const std::string& subdomain,
                         const std::pair<std::string, std::string>& credentials,
                         const std::string& codeOrAssertion, bool useAuthorizationCode,
                         const std::string& redirectUri, NetworkCredToken& token,
                         const std::string& codeVerifier) {
    URI::QueryString form;
    // A code proven by its sign-in's verifier is a public client's: the client names itself
    // and never sends its secret.
    const bool publicClient = useAuthorizationCode && !codeVerifier.empty();
    if (useAuthorizationCode) {
        VELTAN_LOG_TRACE(authLog())
            << "getNetworkCredToken: Getting token via authorization code: <hidden>";
        form.emplace("grant_type", "authorization_code");
        form.emplace("code", codeOrAssertion);
        form.emplace("redirect_uri", redirectUri);
        if (publicClient) {
            form.emplace("client_id", credentials.first);
            form.emplace("code_verifier", codeVerifier);
        }
    } else {
        VELTAN_LOG_TRACE(authLog()) << "getNetworkCredToken: Getting token via SAML: <hidden>";
        form.emplace("assertion", codeOrAssertion);
        form.emplace("grant_type", kSamlBearerGrantType);
    }
    // The subdomain is encoded because it becomes part of the path: "a b" gives "/a%20b/token".
    signOnCall(requestBroker, authServer, POST, "/" + URI::encode(subdomain) + "/token",
               publicClient ? nullptr : &credentials, form, "getNetworkCredToken",
               [&token](const JSON::Object& object) {
                   getStringMember(object, "access_token", token.access_token);
                   getStringMember(object, "token_secret", token.token_secret);
                   getStringMember(object, "token_type", token.token_type);
                   getStringMember(object, "username", token.username);
                   // The numbers are optional and keep their old value when absent, but one sent
                   // as a string, like "1", makes the answer an unexpected one; so does a null,
                   // unlike in getStringMember.
                   if (auto it = object.find("expires_in"); it != object.end()) {
                       token.expires_in = boost::get<std::int64_t>(it->second);
                   }
                   if (auto it = object.find("user_id"); it != object.end()) {
                       token.user_id = boost::get<std::int64_t>(it->second);
                   }
               });
}

}  // namespace SSO
}  // namespace Cobrin
