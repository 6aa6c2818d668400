/*
 * Signs a user on through a single sign-on library loaded at run time, reads the account name out
 * of a SAML assertion, and builds and opens the address of a browser sign-in. The library's
 * functions sit in one table that is bound on first use and shared by the whole process.
 * QDXAPIInitialize runs the library's own initialiser; GetSolvaneSAML uses the same table but does
 * not run it. GetSolvaneSAML goes from address to login, application list and assertion, and a
 * failing step jumps to one shared clean-up. The browser path is separate: BuildWebAuthRequest
 * makes the address and its secrets, and OpenWebAuthPage takes the result.
 */
#include "service/signon/network_cred_helper.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <wx/log.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <type_traits>

#include "platform/fsidentity.h"
#include "platform/service.h"
#include "platform/sharedlibrary.h"
#include "platform/userprocess.h"
#include "service/branding/branding.h"
#include "service/settings/optionssettings.h"
#include "service/settings/statesettings.h"
#include "service/settings/userinfosettings.h"
#include "service/signon/solvane_api.h"
#include "veltan/log.h"
#include "veltan/string.h"
#include "veltan/xml.h"

using Veltan::URI;
using namespace solvane_api;

namespace {

Veltan::Logger::ptr AuthLog() {
    static Veltan::Logger::ptr log = Veltan::lookupLogger("brelloc:auth");
    return log;
}

// The bytes are copied out because the converted buffer dies with this function. Passing the
// length avoids a search for the terminating zero.
std::string Utf8(const wxString& text) {
    wxScopedCharBuffer buffer = text.utf8_str();
    return std::string(buffer.data(), buffer.length());
}

// The library's entry points, bound once per process.
struct SsoLibrary {
// Each slot takes its type from the declaration in solvane_api, so the two cannot drift apart. The
// qualifier matters, since this file defines a global QDXAPIInitialize of its own. A new entry
// also needs a bind line in Library(): without one its slot stays null and `complete` does not
// notice.
#define SSO_ENTRY(name) decltype(&solvane_api::name) name = nullptr;
    SSO_ENTRY(QDXAPIInitialize)
    SSO_ENTRY(QDXUserSession_init)
    SSO_ENTRY(QDXSetDefaultURL)
    SSO_ENTRY(QDXSetCACertFile)
    SSO_ENTRY(QDXProxyInfo_init)
    SSO_ENTRY(QDXCopyString)
    SSO_ENTRY(QDXSetProxyInfo)
    SSO_ENTRY(QDXProxyInfo_clear)
    SSO_ENTRY(QDXLogin)
    SSO_ENTRY(QDXApplicationArrayContainer_init)
    SSO_ENTRY(QDXGetApplications)
    SSO_ENTRY(QDXGetApplicationSAML)
    SSO_ENTRY(QDXApplicationArrayContainer_clear)
    SSO_ENTRY(QDXGetLastErrorMsg)
    SSO_ENTRY(QDXFree)
    SSO_ENTRY(QDXLogout)
    SSO_ENTRY(QDXUserSession_clear)
#undef SSO_ENTRY
};

std::string LibraryPath() {
    // The environment variable wins over the library beside the program, which is how the tests
    // put their own in place.
    if (const char* path = std::getenv("BRELLOC_SSO_LIBRARY"))
        return path;
    std::filesystem::path program = platform::GetModuleFileNameW();
    return (program.parent_path() / "libbrellocsso.so").string();
}

// Null when the library is missing or lacks an entry point (logged once).
const SsoLibrary* Library() {
    // The initialiser of a local static runs once, even when several threads arrive together. A
    // null result is kept as well: a failed load is not tried again, and changing the environment
    // variable later has no effect in this process.
    static const SsoLibrary* library = []() -> const SsoLibrary* {
        std::string path = LibraryPath();
        std::string error;
        platform::SharedLibrary* handle = platform::loadSharedLibrary(path, &error);
        if (!handle) {
            wxLogError("Single sign-on is not available: %s", wxString::FromUTF8(error));
            return nullptr;
        }
        // Static, because its address outlives the lambda. The handle is not closed after a
        // successful bind, as the slots point into the loaded library.
        static SsoLibrary bound;
        bool complete = true;
        auto bind = [&](auto& slot, const char* name) {
            // `slot` is a reference, so the reference is stripped to get the function pointer type
            // for the cast.
            slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(
                platform::sharedLibrarySymbol(handle, name));
            // Once false, this stays false, whatever later lookups find.
            complete = complete && slot != nullptr;
        };
        bind(bound.QDXAPIInitialize, "QDXAPIInitialize");
        bind(bound.QDXUserSession_init, "QDXUserSession_init");
        bind(bound.QDXSetDefaultURL, "QDXSetDefaultURL");
        bind(bound.QDXSetCACertFile, "QDXSetCACertFile");
        bind(bound.QDXProxyInfo_init, "QDXProxyInfo_init");
        bind(bound.QDXCopyString, "QDXCopyString");
        bind(bound.QDXSetProxyInfo, "QDXSetProxyInfo");
        bind(bound.QDXProxyInfo_clear, "QDXProxyInfo_clear");
        bind(bound.QDXLogin, "QDXLogin");
        bind(bound.QDXApplicationArrayContainer_init, "QDXApplicationArrayContainer_init");
        bind(bound.QDXGetApplications, "QDXGetApplications");
        bind(bound.QDXGetApplicationSAML, "QDXGetApplicationSAML");
        bind(bound.QDXApplicationArrayContainer_clear, "QDXApplicationArrayContainer_clear");
        bind(bound.QDXGetLastErrorMsg, "QDXGetLastErrorMsg");
        bind(bound.QDXFree, "QDXFree");
        bind(bound.QDXLogout, "QDXLogout");
        bind(bound.QDXUserSession_clear, "QDXUserSession_clear");
        // A table with gaps is withheld altogether, so callers need to test only the table pointer
        // and not each slot.
        if (!complete) {
            wxLogError("Single sign-on is not available: %s lacks entry points",
                       wxString::FromUTF8(path));
            return nullptr;
        }
        return &bound;
    }();
    return library;
}

// Thrown and caught inside GetSolvaneSAML only. It carries the name of the failed step, always a
// string literal, while the error code travels in `result`.
struct SolvaneException {
    const char* function;
};

// Base64 with the URL alphabet and no padding, as PKCE and the sign-in state want it.
std::string Base64Url(const void* data, std::size_t length) {
    std::string out = Veltan::base64encode(data, length);
    for (char& c : out) {
        if (c == '+')
            c = '-';
        if (c == '/')
            c = '_';
    }
    // A SHA-256 digest of 32 bytes encodes to 44 characters with one '=' at the end, which leaves
    // 43. Lengths divisible by 3, such as 24 or 48 bytes, have no padding to strip.
    while (!out.empty() && out.back() == '=')
        out.pop_back();
    return out;
}

// Returns the text form of `bytes` random bytes: 24 give 32 characters, 48 give 64. An empty
// result means the generator failed, and callers must stop there instead of using it.
std::string RandomUrlSafe(std::size_t bytes) {
    std::string raw(bytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1)
        return std::string();
    return Base64Url(raw.data(), raw.size());
}

// The hash covers the characters of the verifier as they will be sent, not the random bytes behind
// them, because PKCE has the server hash the text it receives.
std::string S256(const std::string& verifier) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(verifier.data(), verifier.size(), digest, &length, EVP_sha256(), nullptr);
    return Base64Url(digest, length);
}

// `m_current` is set only between the start and end tag of "saml:NameID", so text elsewhere is
// ignored. The prefix is compared literally: a plain "NameID" does not match and leaves the name
// empty. If matching text arrives more than once, the last one stays.
class SAMLParserEventHandler : public Veltan::XMLParserEventHandler {
public:
    void startTag(const std::string& name) override {
        if (name == "saml:NameID")
            m_current = name;
    }
    void endTag(const std::string& name) override {
        if (name == "saml:NameID")
            m_current.clear();
    }
    void innerText(const std::string& text) override {
        if (m_current == "saml:NameID")
            m_nameId = text;
    }
    const std::string& nameId() const { return m_nameId; }

private:
    std::string m_current;
    std::string m_nameId;
};

}  // namespace

URI ParseHostURI(const wxString& text) {
    URI uri;
    if (text.empty())
        return uri;
    std::string utf8 = Utf8(text);
    try {
        uri = utf8;
        // Both a scheme and a host are needed here. "auth.example:8443" has no "//" and so no
        // host, and goes on to the second attempt.
        if (uri.schemeDefined() && uri.authority.hostDefined())
            return uri;
    } catch (const std::invalid_argument&) {
    }
    try {
        uri = "//" + utf8;
        uri.scheme(uri.authority.portDefined() && uri.authority.port() == 80 ? "http" : "https");
    } catch (const std::invalid_argument&) {
        // Drops whatever the first attempt left in `uri`, so that the caller gets an empty one.
        uri.reset();
    }
    return uri;
}

wxString BuildSignOnClientName() {
    wxString version = BRELLOC_VERSION;
    return Branding::GetText(1003) + "-" + Branding::GetText(1002) + "(Win)-" + version;
}

// Shares its name with the library's entry point, which is reached through the table. Threads that
// arrive during the first call wait in call_once, so `ready` is settled before it is read. A
// failure is remembered too.
bool QDXAPIInitialize() {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] {
        const SsoLibrary* library = Library();
        ready = library && library->QDXAPIInitialize() == 0;
    });
    return ready;
}

// `result` decides the outcome: 0 is success, and every failing step must leave it nonzero before
// it throws. `saml` is assigned only after the last step has succeeded, so a failed call leaves
// the caller's text alone.
bool GetSolvaneSAML(const wxString& endpoint, const wxString& organisation,
                    const std::vector<URI>& proxies, wxString& saml,
                    const SignOnIdentity& identity) {
    VELTAN_LOG_TRACE(AuthLog()) << "Trying to get Solvane SAML. Endpoint = " << Utf8(endpoint)
                                << " OrgName = " << Utf8(organisation);
    const SsoLibrary* lib = Library();
    if (!lib)
        return false;
    // The library signs on with the Kerberos tickets of the user it runs for; their cache is
    // that user's file.
    platform::FsIdentity as(identity.impersonate, identity.uid, identity.gid);
    // The identity object above lives until the function returns, so logout and clean-up fall
    // within its lifetime as well. Session and list are initialised before anything can throw,
    // because the clean-up at the end clears both on each path.
    QDXUserSession session;
    lib->QDXUserSession_init(&session);
    QDXApplicationArrayContainer list;
    lib->QDXApplicationArrayContainer_init(&list);
    char* assertion = nullptr;
    int result = 0;
    try {
        std::string url = Utf8(endpoint);
        if (url.rfind("https://", 0) != 0) {
            // A URL of another scheme is not sent to the sign-on service at all.
            if (url.find("://") != std::string::npos) {
                // No library call has failed yet, so `result` is still 0; without this line the
                // refusal would be returned as success.
                result = -1;
                throw SolvaneException{"QDXSetDefaultURL"};
            }
            url = "https://" + url;
        }
        if ((result = lib->QDXSetDefaultURL(url.c_str())) != 0)
            throw SolvaneException{"QDXSetDefaultURL"};
        std::string certFile = Utf8(OptionsSettings::GetQdxCertFile());
        if (!certFile.empty()) {
            // Kept apart from `result` on purpose: a certificate file that cannot be set is
            // logged, and the sign-on goes on.
            int code = lib->QDXSetCACertFile(certFile.c_str());
            if (code != 0) {
                VELTAN_LOG_ERROR(AuthLog())
                    << "QDXSetCACertFile failed. File path = " << certFile << " Error = " << code;
            }
        }
        // Named strings, so that the pointers passed to each login below stay valid.
        const std::string org = Utf8(organisation);
        const std::string client = Utf8(BuildSignOnClientName());
        // A direct login is tried only when no proxy is given; it is not a fallback after proxies
        // have failed.
        if (proxies.empty()) {
            result = lib->QDXLogin(&session, org.c_str(), nullptr, client.c_str());
        }
        for (const URI& proxy : proxies) {
            QDXProxyInfo info;
            lib->QDXProxyInfo_init(&info);
            info.type = proxy.scheme() == "socks" ? 3 : 0;
            wxString user = OptionsSettings::GetProxyUser();
            wxString domain = OptionsSettings::GetProxyDomain();
            // Domain "CORP" and user "ann" become "CORP\ann".
            if (!domain.empty())
                user = domain + "\\" + user;
            std::string password = Utf8(UserInfoSettings::GetProxyPass());
            info.host = lib->QDXCopyString(proxy.authority.host().c_str());
            info.port = proxy.authority.port();
            // Utf8(user) is a temporary that ends with this statement, so the struct needs a copy
            // that lasts until it is cleared.
            if (!user.empty())
                info.user = lib->QDXCopyString(Utf8(user).c_str());
            if (!password.empty())
                info.password = lib->QDXCopyString(password.c_str());
            VELTAN_LOG_TRACE(AuthLog())
                << "QDXSetProxyInfo() " << info.type << ", " << proxy.authority.host() << ":"
                << info.port << ", " << (user.empty() ? std::string("(null)") : Utf8(user)) << ", "
                << (password.empty() ? "(null)" : "******");
            lib->QDXSetProxyInfo(&info);
            lib->QDXProxyInfo_clear(&info);
            // Each round overwrites `result`, so after a complete failure the error of the last
            // proxy is the one reported. The first success ends the loop.
            result = lib->QDXLogin(&session, org.c_str(), nullptr, client.c_str());
            if (result == 0)
                break;
        }
        if (result != 0)
            throw SolvaneException{"QDXLogin"};
        VELTAN_LOG_TRACE(AuthLog()) << "QDXLogin succeeded. User's first name = "
                                    << (session.firstName ? session.firstName : "");
        if ((result = lib->QDXGetApplications(&session, 0, 0, 0, &list)) != 0)
            throw SolvaneException{"QDXGetApplications"};
        // The array ends with a null pointer, so a null first element means an empty list.
        if (!list.applications || !list.applications[0]) {
            VELTAN_LOG_ERROR(AuthLog()) << "Error: QDXGetApplications got no application!";
            // The call itself returned 0, so the empty list has to be turned into a failure here.
            result = -1;
            throw SolvaneException{"QDXGetApplications"};
        }
        VELTAN_LOG_TRACE(AuthLog()) << "QDXGetApplications succeeded.";
        const wxString wanted = OptionsSettings::GetSolvaneAppName();
        // Points into `list`, which must therefore not be cleared before the assertion is fetched.
        // It stays null when no name matches; of several equal names, the last one wins.
        const char* identifier = nullptr;
        for (int i = 0; list.applications[i]; ++i) {
            const QDXApplication* app = list.applications[i];
            VELTAN_LOG_TRACE(AuthLog())
                << "App[" << i << "] Name: " << (app->name ? app->name : "");
            if (app->name && wxString::FromUTF8(app->name) == wanted)
                identifier = app->identifier;
        }
        VELTAN_LOG_TRACE(AuthLog()) << "Getting SAML for Solvane application: " << Utf8(wanted);
        if ((result = lib->QDXGetApplicationSAML(&session, identifier, &assertion)) != 0)
            throw SolvaneException{"QDXGetApplicationSAML"};
        saml = wxString::FromUTF8(assertion ? assertion : "");
        VELTAN_LOG_TRACE(AuthLog()) << "GetSolvaneSAML: Succeed. <hidden>";
    } catch (const SolvaneException& failure) {
        // Fetched while the session still exists, since the clean-up below clears it. For the
        // failures set to -1 above, the text is simply what the library reports at that point.
        char* message = lib->QDXGetLastErrorMsg(&session);
        VELTAN_LOG_ERROR(AuthLog()) << failure.function << " failed. Error = " << result
                                    << " Message: " << (message ? message : "");
        lib->QDXFree(message);
    }
    // Reached on success and failure alike. `saml` already holds its own copy of the assertion,
    // and the session is cleared last because the logout still needs it.
    lib->QDXApplicationArrayContainer_clear(&list);
    if (assertion)
        lib->QDXFree(assertion);
    lib->QDXLogout(&session);
    lib->QDXUserSession_clear(&session);
    return result == 0;
}

// Parsing decides the return value, not finding a name: an assertion without "saml:NameID" gives
// true and an empty account. On false, `account` is unchanged.
bool GetUserAccountFromSAML(const wxString& saml, wxString& account) {
    SAMLParserEventHandler handler;
    Veltan::XMLParser parser(handler);
    parser.run(Utf8(saml));
    if (parser.error()) {
        VELTAN_LOG_ERROR(AuthLog()) << "GetUserAccountFromSAML failed. Invalid SAML to parse.";
        return false;
    }
    account = wxString::FromUTF8(handler.nameId());
    return true;
}

namespace NetworkCredHelper {

namespace {
// The sign-on server as "ahost" names it; empty when the text names no server.
std::string AuthServerBase() {
    wxString text = OptionsSettings::GetAhost();
    URI uri = ParseHostURI(text);
    if (!uri.schemeDefined() || !uri.authority.hostDefined()) {
        VELTAN_LOG_ERROR(AuthLog())
            << "Web Auth can't continue, because the auth server URL is wrong: " << Utf8(text);
        return std::string();
    }
    std::string base = uri.toString();
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    return base;
}
}  // namespace

// The colon at the end turns the branding text into a URI scheme, such as "brelloc:". The result
// is not encoded as a whole; BuildWebAuthRequest does that when it places it in a query.
std::string WebAuthRedirectUri() {
    return AuthServerBase() +
           "/oauth/client_redirect_helper?redirect_uri=" + Utf8(Branding::GetText(1004)) + ":";
}

WebAuthRequest BuildWebAuthRequest() {
    WebAuthRequest request;
    std::string base = AuthServerBase();
    if (base.empty())
        return request;
    request.state = RandomUrlSafe(24);
    request.codeVerifier = RandomUrlSafe(48);
    // One of the two may have been made, so a new, empty request is returned and not the
    // half-filled one.
    if (request.state.empty() || request.codeVerifier.empty())
        return WebAuthRequest();
    // State and challenge go in as they are, because their alphabet needs no escaping, while the
    // settings and branding texts are encoded. Only the hash of the verifier is sent; the verifier
    // stays in the request for the later code exchange.
    request.address =
        base + "/" + URI::encode(Utf8(StateSettings::GetSubdomain())) +
        "/authorize?response_type=code&client_id=" + URI::encode(Utf8(Branding::GetText(1013))) +
        "&redirect_uri=" + URI::encode(WebAuthRedirectUri()) + "&state=" + request.state +
        "&code_challenge=" + S256(request.codeVerifier) + "&code_challenge_method=S256";
    return request;
}

bool OpenWebAuthPage(const WebAuthRequest& request) {
    // An empty address is how BuildWebAuthRequest reports failure, so its result can be passed on
    // unchecked.
    if (request.address.empty())
        return false;
    // A browser never runs as root: under sudo it runs as the user who called it.
    platform::UserIdentity user;
    const platform::UserIdentity* as = nullptr;
    if (platform::effectiveUserId() == 0) {
        const char* sudoUid = std::getenv("SUDO_UID");
        // Text that is no number becomes 0 in atol, and user 0 is refused by the last condition.
        if (!sudoUid || !platform::lookupUser(static_cast<uid_t>(std::atol(sudoUid)), &user) ||
            user.uid == 0) {
            VELTAN_LOG_ERROR(AuthLog()) << "Web Auth: no desktop user to open the page for";
            return false;
        }
        as = &user;
    }
    // `as` is null unless the process runs as root. True tells that the start was reported as
    // successful, not that a page was shown.
    return platform::startDetachedProcess({"xdg-open", request.address}, as) != 0;
}

}  // namespace NetworkCredHelper
