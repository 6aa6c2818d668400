// Our stand-in for the single-sign-on library: the same entry points, with the sign-on done
// through Kerberos. QDXLogin proves that the calling user holds tickets by starting a GSSAPI
// security context with the sign-on service ("HTTP@<endpoint host>"); the assertion names
// that user and carries the context's first token, so that the sign-on server can check it
// with its own key. Without Kerberos tickets every sign-on fails with a message.
//
// The tickets are the user's: KRB5CCNAME when the process sets it, else the file cache of the
// user whose file-system identity the calling thread has (the service sets it for the user it
// signs on for). Applications come from BRELLOC_SSO_APPLICATIONS (comma-separated names),
// else one application, "brelloc". State is per thread, as each sign-on runs on one thread.
#include <gssapi/gssapi.h>
#include <gssapi/gssapi_krb5.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/fsuid.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "service/signon/solvane_api.h"

using namespace solvane_api;

namespace {

// What one sign-on keeps between calls, held behind QDXUserSession.internal. A non-empty principal
// is what QDXGetApplications and QDXGetApplicationSAML take as signed on; QDXLogin fills it last,
// after the token.
struct SessionState {
    std::string lastError;
    std::string principal;
    std::string token;  // base64 of the context's first token
    gss_ctx_id_t context = GSS_C_NO_CONTEXT;
};

// Read by QDXLogin for the host to get a ticket for and by QDXGetApplicationSAML for the issuer,
// so both must run on the thread that called QDXSetDefaultURL; on another thread it is empty.
thread_local std::string t_defaultUrl;
thread_local std::string t_caFile;

// Allocates with malloc because the result is released by free, in QDXFree or in one of the clear
// functions; new would not match. The extra byte takes the terminating null, so an empty text
// still gives a valid one-byte string. Null when memory runs out.
char* Copy(const std::string& text) {
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out)
        std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

// Null for a null session as well as for one already cleared, so callers need only one test.
SessionState* State(QDXUserSession* session) {
    return session ? static_cast<SessionState*>(session->internal) : nullptr;
}

// Always gives -1, so that an entry point can record its message and return in one statement.
// Without session state the message is dropped and only the code tells of the failure.
int Fail(QDXUserSession* session, const std::string& message) {
    if (SessionState* state = State(session))
        state->lastError = message;
    return -1;
}

// Turns both status codes into one text, the general GSSAPI code first and the Kerberos
// mechanism's own code after it, joined by "; ".
std::string GssMessage(OM_uint32 major, OM_uint32 minor) {
    std::string text;
    for (auto [code, type] :
         {std::pair{major, GSS_C_GSS_CODE}, std::pair{minor, GSS_C_MECH_CODE}}) {
        OM_uint32 context = 0, ignored = 0;
        // One code can stand for several messages. gss_display_status hands out one per call and
        // keeps its place in context, which must start at 0 and is 0 again after the last message.
        // Each buffer is the library's and is released before the next round.
        do {
            gss_buffer_desc buffer = GSS_C_EMPTY_BUFFER;
            gss_display_status(&ignored, code, type, GSS_C_NO_OID, &context, &buffer);
            if (!text.empty())
                text += "; ";
            text.append(static_cast<const char*>(buffer.value), buffer.length);
            gss_release_buffer(&ignored, &buffer);
        } while (context != 0);
    }
    return text;
}

std::string Base64(const void* data, std::size_t length) {
    // Every 3 bytes begun become 4 characters, and EVP_EncodeBlock also writes a terminating null.
    // For 16 bytes that is 4 * 6 + 1 = 25; the call returns 24 and the resize below drops the
    // null.
    std::string out(4 * ((length + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            static_cast<const unsigned char*>(data), static_cast<int>(length));
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

// Replaces the characters that would end or open markup, so that a configured or user-derived text
// stays plain content in the assertion: "a&b<c" becomes "a&amp;b&lt;c". Working character by
// character keeps the ampersands it adds from being escaped again.
std::string XmlEscape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// The host of "https://host[:port][/path]".
std::string HostOf(const std::string& url) {
    // Relies on "://" being there, which QDXSetDefaultURL has checked by the time QDXLogin calls
    // this.
    std::string rest = url.substr(url.find("://") + 3);
    rest = rest.substr(0, rest.find('/'));
    // An IPv6 address has colons of its own, so the brackets mark its end instead of the first
    // colon: "[::1]:8443" gives "::1", while "sso.example:8443" is cut at the colon to
    // "sso.example".
    if (!rest.empty() && rest[0] == '[')
        return rest.substr(1, rest.find(']') - 1);
    return rest.substr(0, rest.find(':'));
}

std::vector<std::string> Applications() {
    const char* list = std::getenv("BRELLOC_SSO_APPLICATIONS");
    std::string text = list && *list ? list : "brelloc";
    std::vector<std::string> names;
    std::size_t start = 0;
    // Each round takes the text up to the next comma or the end, and empty pieces are skipped:
    // "mail,,files" gives "mail" and "files". After the last piece start is size + 1, which ends
    // the loop; a list of commas alone gives no names.
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string::npos)
            comma = text.size();
        if (comma > start)
            names.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    return names;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int QDXAPIInitialize(void) {
    return 0;
}

// Pairs with QDXUserSession_clear, which deletes the state made here. The old field values are
// overwritten unread, so the struct may be uninitialised, but a session in use must be cleared
// first.
__attribute__((visibility("default"))) void QDXUserSession_init(QDXUserSession* session) {
    session->firstName = nullptr;
    session->internal = new SessionState;
}

__attribute__((visibility("default"))) int QDXSetDefaultURL(const char* url) {
    // At least one character must follow the scheme. Reading url[8] is in bounds because the
    // comparison before it has matched eight characters. A refused address leaves the earlier one
    // in place.
    if (!url || std::strncmp(url, "https://", 8) != 0 || !url[8])
        return -1;
    t_defaultUrl = url;
    return 0;
}

__attribute__((visibility("default"))) int QDXSetCACertFile(const char* path) {
    if (!path || !*path)
        return -1;
    t_caFile = path;
    return 0;
}

__attribute__((visibility("default"))) void QDXProxyInfo_init(QDXProxyInfo* proxy) {
    *proxy = QDXProxyInfo{0, nullptr, 0, nullptr, nullptr};
}

__attribute__((visibility("default"))) char* QDXCopyString(const char* text) {
    return text ? Copy(text) : nullptr;
}

// Kerberos reaches the KDC directly; a proxy has nothing to carry here.
__attribute__((visibility("default"))) int QDXSetProxyInfo(const QDXProxyInfo*) {
    return 0;
}

// The three texts are freed here, so each must be null or come from QDXCopyString; a literal or a
// caller's own buffer must not be put there. The reset at the end makes a second clear harmless.
__attribute__((visibility("default"))) void QDXProxyInfo_clear(QDXProxyInfo* proxy) {
    std::free(proxy->host);
    std::free(proxy->user);
    std::free(proxy->password);
    QDXProxyInfo_init(proxy);
}

__attribute__((visibility("default"))) int QDXLogin(QDXUserSession* session,
                                                    const char* organisation, const char*,
                                                    const char*) {
    SessionState* state = State(session);
    if (!state)
        return -1;
    if (t_defaultUrl.empty())
        return Fail(session, "no sign-on address set");
    if (!organisation || !*organisation)
        return Fail(session, "no organisation given");
    OM_uint32 minor = 0;
    if (!std::getenv("KRB5CCNAME")) {
        // setfsuid with an invalid id changes nothing and tells the current one.
        auto uid = static_cast<unsigned>(setfsuid(static_cast<uid_t>(-1)));
        // Names the cache of the user the thread acts for, for example "FILE:/tmp/krb5cc_1000" for
        // file-system uid 1000. It must be set before the context is started, since the default
        // credential is looked up there.
        std::string cache = "FILE:/tmp/krb5cc_" + std::to_string(uid);
        gss_krb5_ccache_name(&minor, cache.c_str(), nullptr);
    }
    std::string service = "HTTP@" + HostOf(t_defaultUrl);
    // The buffer only borrows the bytes of service, so that string has to outlive the import call.
    gss_buffer_desc nameBuffer{service.size(), const_cast<char*>(service.data())};
    gss_name_t target = GSS_C_NO_NAME;
    OM_uint32 major = gss_import_name(&minor, &nameBuffer, GSS_C_NT_HOSTBASED_SERVICE, &target);
    if (GSS_ERROR(major))
        return Fail(session, "bad service name: " + GssMessage(major, minor));
    gss_buffer_desc output = GSS_C_EMPTY_BUFFER;
    // Starts the context with the default credential and no input token. No flags are set, so no
    // mutual authentication is asked for and Kerberos needs no reply from the service: this single
    // output token is the whole exchange.
    major = gss_init_sec_context(
        &minor, GSS_C_NO_CREDENTIAL, &state->context, target, const_cast<gss_OID>(gss_mech_krb5), 0,
        0, GSS_C_NO_CHANNEL_BINDINGS, GSS_C_NO_BUFFER, nullptr, &output, nullptr, nullptr);
    gss_release_name(&minor, &target);
    if (GSS_ERROR(major)) {
        return Fail(session, "Single sign-on is not available: " + GssMessage(major, minor));
    }
    state->token = Base64(output.value, output.length);
    gss_release_buffer(&minor, &output);
    gss_name_t source = GSS_C_NO_NAME;
    // Asks the context itself who its initiator is, so the name in the assertion belongs to the
    // same credential as the token.
    gss_inquire_context(&minor, state->context, &source, nullptr, nullptr, nullptr, nullptr,
                        nullptr, nullptr);
    gss_buffer_desc display = GSS_C_EMPTY_BUFFER;
    gss_display_name(&minor, source, &display, nullptr);
    state->principal.assign(static_cast<const char*>(display.value), display.length);
    gss_release_buffer(&minor, &display);
    gss_release_name(&minor, &source);
    std::free(session->firstName);
    session->firstName = Copy(state->principal.substr(0, state->principal.find('@')));
    return 0;
}

__attribute__((visibility("default"))) void QDXApplicationArrayContainer_init(
    QDXApplicationArrayContainer* list) {
    list->applications = nullptr;
}

// Gives the whole list whatever range or flags are passed. The old array pointer is overwritten,
// so the container must be freshly initialised or cleared.
__attribute__((visibility("default"))) int QDXGetApplications(QDXUserSession* session, int, int,
                                                              int,
                                                              QDXApplicationArrayContainer* list) {
    SessionState* state = State(session);
    if (!state || state->principal.empty())
        return Fail(session, "not signed on");
    std::vector<std::string> names = Applications();
    // One pointer more than there are names, zeroed by calloc, so the array ends in the null that
    // QDXApplicationArrayContainer_clear stops at.
    list->applications =
        static_cast<QDXApplication**>(std::calloc(names.size() + 1, sizeof(QDXApplication*)));
    for (std::size_t i = 0; i < names.size(); ++i) {
        auto* app = static_cast<QDXApplication*>(std::malloc(sizeof(QDXApplication)));
        // Identifiers count from 1 in list order, after empty names were dropped: "mail,,files"
        // gives app-1 for mail and app-2 for files. Changing the list's order therefore changes
        // them.
        app->identifier = Copy("app-" + std::to_string(i + 1));
        app->name = Copy(names[i]);
        list->applications[i] = app;
    }
    return 0;
}

// Builds the assertion from what QDXLogin stored, with the identifier as its audience. The text
// put in *saml is the caller's to release with QDXFree; on failure *saml is not touched.
__attribute__((visibility("default"))) int QDXGetApplicationSAML(QDXUserSession* session,
                                                                 const char* identifier,
                                                                 char** saml) {
    SessionState* state = State(session);
    if (!state || state->principal.empty())
        return Fail(session, "not signed on");
    if (!identifier)
        return Fail(session, "no such application");
    unsigned char id[16];
    RAND_bytes(id, sizeof id);
    char instant[32];
    std::time_t now = std::time(nullptr);
    // UTC, as the trailing Z says. A four-digit year gives 20 characters and the null, well within
    // the 32 bytes.
    std::strftime(instant, sizeof instant, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
    std::string text =
        "<saml:Assertion xmlns:saml=\"urn:oasis:names:tc:SAML:2.0:assertion\" ID=\"_" +
        Base64(id, sizeof id) + "\" IssueInstant=\"" + instant + "\" Version=\"2.0\">" +
        "<saml:Issuer>" + XmlEscape(t_defaultUrl) + "</saml:Issuer><saml:Subject><saml:NameID>" +
        XmlEscape(state->principal) + "</saml:NameID></saml:Subject>" +
        "<saml:Conditions><saml:AudienceRestriction><saml:Audience>" + XmlEscape(identifier) +
        "</saml:Audience></saml:AudienceRestriction></saml:Conditions>" +
        "<saml:AttributeStatement><saml:Attribute Name=\"kerberos-token\"><saml:AttributeValue>" +
        state->token + "</saml:AttributeValue></saml:Attribute></saml:AttributeStatement>" +
        "</saml:Assertion>";
    *saml = Copy(text);
    return 0;
}

// Frees the names, each record and then the array, in that order because each is reached through
// the next. The pointer is nulled, so a second clear returns at once.
__attribute__((visibility("default"))) void QDXApplicationArrayContainer_clear(
    QDXApplicationArrayContainer* list) {
    if (!list->applications)
        return;
    for (QDXApplication** app = list->applications; *app; ++app) {
        std::free((*app)->identifier);
        std::free((*app)->name);
        std::free(*app);
    }
    std::free(list->applications);
    list->applications = nullptr;
}

// The caller gets its own copy and releases it with QDXFree. The text is that of the latest
// failure, since a later success does not erase it; without session state it is an empty string,
// not null.
__attribute__((visibility("default"))) char* QDXGetLastErrorMsg(QDXUserSession* session) {
    SessionState* state = State(session);
    return Copy(state ? state->lastError : std::string());
}

__attribute__((visibility("default"))) void QDXFree(void* text) {
    std::free(text);
}

// Drops only the security context. gss_delete_sec_context resets the handle to GSS_C_NO_CONTEXT,
// so a second logout does nothing, and QDXUserSession_clear can call this whether or not the
// caller did.
__attribute__((visibility("default"))) int QDXLogout(QDXUserSession* session) {
    SessionState* state = State(session);
    if (state && state->context != GSS_C_NO_CONTEXT) {
        OM_uint32 minor = 0;
        gss_delete_sec_context(&minor, &state->context, GSS_C_NO_BUFFER);
    }
    return 0;
}

__attribute__((visibility("default"))) void QDXUserSession_clear(QDXUserSession* session) {
    // Has to come first: the context handle lives in the state deleted next, and would be lost
    // with it.
    QDXLogout(session);
    delete State(session);
    session->internal = nullptr;
    std::free(session->firstName);
    session->firstName = nullptr;
}

}  // extern "C"
