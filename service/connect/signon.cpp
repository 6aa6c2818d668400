// Sign-on, tokens and device registration of the account wrapper.
#include <wx/log.h>

#include "cobrin/account/auth.h"
#include "service/connect/account_text.h"
#include "service/connect/proxy_script_fetch.h"
#include "service/connect/qvl.h"
#include "service/results/errorcodes.h"
#include "service/results/translate.h"
#include "service/settings/statesettings.h"
#include "service/settings/userinfosettings.h"
#include "service/signon/network_cred_helper.h"
#include "veltan/fibersynchronization.h"
#include "veltan/http/oauth2.h"
#include "veltan/http/proxy.h"
#include "veltan/log.h"

using Veltan::URI;
namespace HTTP = Veltan::HTTP;

namespace {

Veltan::Logger::ptr AuthLog() {
    // A function-local static is initialised once, on the first call and thread-safely, so later
    // calls reuse the logger without another lookup.
    static Veltan::Logger::ptr log = Veltan::lookupLogger("brelloc:auth");
    return log;
}

// One directory sign-on at a time in the process: a second one waits and then finds the
// token the first one stored.
Veltan::FiberMutex& SignOnMutex() {
    // One mutex for the whole process, built on first use; it is shared by every QVL object, since
    // separate wrappers store their tokens in the same settings.
    static Veltan::FiberMutex mutex;
    return mutex;
}

// Wraps the parent broker so that requests carry the given access token. The token is converted to
// UTF-8 and captured by value, so the broker does not depend on the caller's string living on. The
// URI and the request are ignored: whatever is asked for, the same token is offered, and
// FixedTokenCB gets the attempt number to decide by.
HTTP::RequestBroker::ptr BearerBroker(const HTTP::RequestBroker::ptr& parent,
                                      const wxString& accessToken) {
    std::string token = ToUtf8(accessToken);
    return std::make_shared<HTTP::OAuth2::RequestBroker>(
        parent, [token](const URI&, std::shared_ptr<HTTP::ClientRequest>, std::string& out,
                        unsigned attempt) { return FixedTokenCB(out, attempt, token); });
}

// The comparison is exact and case-sensitive, unlike the CmpNoCase tests on the authentication
// type: a channel named "Web" would not count as "web".
bool Contains(const std::list<std::string>& list, const char* value) {
    for (const std::string& item : list) {
        if (item == value)
            return true;
    }
    return false;
}

// Encodes the UTF-8 bytes of the text as padded Base64 without line breaks; empty text gives an
// empty string. Example: "Ma" is the bytes 4D 61, which make v = 4D6100 and the indices 19, 22 and
// 4, so the result is "TWE=".
std::string Base64(const wxString& text) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string in = ToUtf8(text);
    std::string out;
    std::size_t i = 0;
    // Written as i + 2 < size rather than i < size - 2, because the size is unsigned and the
    // subtraction would wrap for inputs shorter than two bytes.
    for (; i + 2 < in.size(); i += 3) {
        // The casts to unsigned char matter for bytes from 80 hex up: where char is signed they
        // would be sign-extended and spoil the higher bits of v.
        unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                     (static_cast<unsigned char>(in[i + 1]) << 8) |
                     static_cast<unsigned char>(in[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One or two bytes are left over. One byte gives two characters and "==", two bytes give three
    // characters and "=", so the length stays a multiple of four.
    if (i < in.size()) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size())
            v |= static_cast<unsigned char>(in[i + 1]) << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// The setting is read on each call, so a changed host counts from the next token request. Both
// callers use it inside their try blocks, so an exception from here becomes a result code like a
// failed request.
URI TokenServiceURI() {
    return ParseHostURI(OptionsSettings::GetOhost());
}

}  // namespace

// Gets the backup token, preferring the stored one: if there is one, neither the service is
// contacted nor the user name and password looked at. With OAuth switched off it returns 0 and
// leaves pair as it was, so a result of 0 alone does not prove that pair holds a token.
int QVL::GetAuthToken(const wxString& userName, const wxMemoryBuffer& password, TokenPair& pair,
                      bool rethrow) {
    if (!OptionsSettings::GetOAuth())
        return 0;
    try {
        TokenPair stored = UserInfoSettings::GetBackupToken();
        if (!stored.first.empty()) {
            pair = stored;
            return 0;
        }
        TokenPair fresh = Cobrin::getAuthToken(m_baseBroker, TokenServiceURI(), BackupConsumer(),
                                               ToUtf8(userName), BufferBytes(password), CodeName());
        UserInfoSettings::SetBackupToken(fresh.first, fresh.second);
        pair = fresh;
        return 0;
    } catch (...) {
        // A bare throw passes on the original exception with its type for callers that want to
        // tell failures apart; the others get a result code. TranslateCurrentException is given
        // just a label, so it has to be called while the exception is still being handled.
        if (rethrow)
            throw;
        return TranslateCurrentException("getAuthToken");
    }
}

// Unlike GetAuthToken this does not reuse a stored token: each call with OAuth on asks the
// service, with the restore consumer. The pair is emptied first, so a failed request cannot leave
// an older token in the caller's hands.
int QVL::GetRestoreToken(const wxString& userName, const wxMemoryBuffer& password,
                         TokenPair& pair) {
    pair = TokenPair();
    try {
        if (!OptionsSettings::GetOAuth()) {
            // Without OAuth a restore token from earlier is wiped, so that it does not outlast the
            // change of scheme.
            StateSettings::SetRestoreToken(std::string(), std::string());
            return 0;
        }
        TokenPair fresh = Cobrin::getAuthToken(m_baseBroker, TokenServiceURI(), RestoreConsumer(),
                                               ToUtf8(userName), BufferBytes(password), CodeName());
        StateSettings::SetRestoreToken(fresh.first, fresh.second);
        pair = fresh;
        return 0;
    } catch (...) {
        return TranslateCurrentException("getRestoreToken");
    }
}

// Asks the auth server how the subdomain signs on. The consumer pair differs between backup and
// restore, so the flag must match the token that is requested afterwards.
int QVL::GetAuthType(const wxString& subdomain, Cobrin::SSO::AuthType& type, bool restore,
                     bool rethrow) {
    try {
        Cobrin::SSO::getAuthType(m_baseBroker, GetAuthServerURI(),
                                 restore ? RestoreConsumer() : BackupConsumer(), ToUtf8(subdomain),
                                 type);
        return 0;
    } catch (...) {
        if (rethrow)
            throw;
        return TranslateCurrentException("getAuthType");
    }
}

// The request shared by the backup and restore variants; it stores no token itself, that is left
// to the two callers. A grantKind of 1 marks the grant as an authorization code and adds
// m_codeVerifier; for other kinds the verifier is sent empty. The outputs are set after the call
// has returned, so an exception from the request leaves them untouched.
int QVL::NetworkCredTokenRequest(bool restore, const wxString& grantValue, wxString& tokenType,
                                 const wxString& subdomain, TokenPair& pair,
                                 std::int64_t& expiresIn, int grantKind,
                                 const wxString& redirectUri) {
    try {
        Cobrin::SSO::NetworkCredToken answer;
        Cobrin::SSO::getNetworkCredToken(m_baseBroker, GetAuthServerURI(), ToUtf8(subdomain),
                                         restore ? RestoreConsumer() : BackupConsumer(),
                                         ToUtf8(grantValue), grantKind == 1, ToUtf8(redirectUri),
                                         answer, grantKind == 1 ? m_codeVerifier : std::string());
        pair = TokenPair(answer.access_token, answer.token_secret);
        tokenType = FromUtf8(answer.token_type);
        expiresIn = answer.expires_in;
        m_networkCredUserName = FromUtf8(answer.username);
        return 0;
    } catch (...) {
        return TranslateCurrentException("getNetworkCredToken");
    }
}

// Gets the directory token for backups. For an account type that is not a directory it returns 0
// without touching pair, which GetAuthTypeAndToken has emptied beforehand and checks afterwards.
int QVL::GetNetworkCredToken(const wxString& grantValue, wxString& tokenType,
                             const wxString& subdomain, TokenPair& pair, std::int64_t& expiresIn,
                             int grantKind, const wxString& redirectUri) {
    if (!IsDirectoryAuthType())
        return 0;
    // This check is what spares a second sign-on that waited for the mutex its own request. When a
    // token is reused, tokenType and expiresIn keep the values the caller gave them.
    pair = CurrentNetworkCredToken();
    if (!pair.first.empty())
        return 0;
    TokenPair fresh;
    int code = NetworkCredTokenRequest(false, grantValue, tokenType, subdomain, fresh, expiresIn,
                                       grantKind, redirectUri);
    if (code != 0)
        return code;
    pair = fresh;
    // During a sign-on the new token is kept in m_signOnToken alone, and neither the current token
    // nor the stored settings change here. Otherwise both are replaced together, so that memory
    // and settings agree.
    if (m_signOnInProgress) {
        m_signOnToken = fresh;
    } else {
        m_networkCredAccessToken = fresh;
        UserInfoSettings::SetNetworkCredAccessToken(fresh.first, fresh.second);
    }
    return 0;
}

// The restore counterpart of GetNetworkCredToken: it looks for no existing token but requests a
// new one each time, and keeps it in the state settings. For an account type that is not a
// directory the stored restore token is wiped and 0 returned with an empty pair.
int QVL::GetNetworkCredRestoreToken(const wxString& grantValue, wxString& tokenType,
                                    const wxString& subdomain, TokenPair& pair,
                                    std::int64_t& expiresIn, int grantKind,
                                    const wxString& redirectUri) {
    pair = TokenPair();
    if (!IsDirectoryAuthType()) {
        StateSettings::SetNetworkCredRestoreToken(std::string(), std::string());
        return 0;
    }
    TokenPair fresh;
    int code = NetworkCredTokenRequest(true, grantValue, tokenType, subdomain, fresh, expiresIn,
                                       grantKind, redirectUri);
    if (code != 0)
        return code;
    pair = fresh;
    StateSettings::SetNetworkCredRestoreToken(fresh.first, fresh.second);
    return 0;
}

// Runs a whole directory sign-on and reports failure by throwing, not by a result code; on a
// normal return pair holds a non-empty token. The grant is either an authorization code already in
// the settings or a SAML answer fetched here for the client's user.
void QVL::GetAuthTypeAndToken(const wxString& subdomain, TokenPair& pair, bool restore) {
    pair = TokenPair();
    // Held over the server calls until the method is left, by return or by exception. It has to
    // cover the look for an existing token in GetNetworkCredToken as well as the storing of a new
    // one; otherwise two sign-ons could both find none and both request one.
    Veltan::FiberMutex::ScopedLock lock(SignOnMutex());
    wxString tokenType;
    std::int64_t expiresIn = 0;
    int result = 0;
    auto tokenCall = [&](const wxString& grant, int kind, const wxString& redirect) {
        return restore ? GetNetworkCredRestoreToken(grant, tokenType, subdomain, pair, expiresIn,
                                                    kind, redirect)
                       : GetNetworkCredToken(grant, tokenType, subdomain, pair, expiresIn, kind,
                                             redirect);
    };
    if (m_useAuthorizationCode) {
        wxString code = UserInfoSettings::GetNetworkCredAuthCode();
        if (code.empty()) {
            VELTAN_LOG_ERROR(AuthLog())
                << "Failed to do Web Auth, because the authorization code is empty. ";
            ThrowCode(EC_SSO_INVALID_CODE);
        }
        VELTAN_LOG_DEBUG(AuthLog()) << "Getting the token for subdomain " << ToUtf8(subdomain)
                                    << ", authorization code: <hidden>";
        // In OAuth the redirect URI sent with an authorization code has to equal the one the code
        // was issued for, hence the helper's own URI here.
        result = tokenCall(code, 1, FromUtf8(NetworkCredHelper::WebAuthRedirectUri()));
    } else {
        VELTAN_LOG_DEBUG(AuthLog())
            << "Getting authentication type from Auth Server for subdomain: " << ToUtf8(subdomain);
        Cobrin::SSO::AuthType type;
        // Called without rethrow, because the code is needed below: EC_NOT_FOUND from this server
        // becomes EC_SSO_UNEXPECTED_RESPONSE, so that it is not taken for some other missing
        // object. Other codes are thrown unchanged.
        int w = GetAuthType(subdomain, type, restore, false);
        if (w != 0) {
            VELTAN_LOG_DEBUG(AuthLog())
                << "Server didn't properly respond to get/config request: " << HexCode(w);
            ThrowCode(w == EC_NOT_FOUND ? EC_SSO_UNEXPECTED_RESPONSE : w);
        }
        VELTAN_LOG_DEBUG(AuthLog()) << "Retrieved authentication type: " << type.type;
        wxString kind = FromUtf8(type.type);
        bool solvane = kind.CmpNoCase("solvane") == 0;
        bool ldap = kind.CmpNoCase("ldap") == 0;
        if (!solvane && !ldap)
            ThrowCode(EC_AUTH_SERVER_CONFIG_INVALID);
        // Both values go into GetSaml below, so a configuration lacking either is refused before
        // any setting is changed.
        if (solvane && (type.client_endpoint.empty() || type.org_name.empty()))
            ThrowCode(EC_AUTH_SERVER_CONFIG_INVALID);
        // Compared without case, so an answer of "LDAP" over a stored "ldap" causes no write. For
        // the subdomain below, an empty argument also leaves the stored one alone.
        if (kind.CmpNoCase(StateSettings::GetAuthType()) != 0)
            StateSettings::SetAuthType(kind);
        if (!subdomain.empty() && subdomain.CmpNoCase(StateSettings::GetSubdomain()) != 0)
            StateSettings::SetSubdomain(subdomain);
        // The directory sign-on replaces the user name and password of an earlier login. They are
        // dropped before a token has been obtained, so they stay gone even if the steps below
        // fail.
        if (!StateSettings::GetUsername().empty()) {
            StateSettings::SetUsername(wxString());
            UserInfoSettings::SetPassword(wxString());
        }
        // 36 if the server lists "web", otherwise 19, also for an empty list. It is stored before
        // the throws below, so it is in the settings when the caller handles them, and it decides
        // which code a failed sign-on throws.
        long channel = Contains(type.channel, "web") ? 36 : 19;
        StateSettings::SetAuthChannel(channel);
        // LDAP ends here in either case: with channel 36 the caller is told to go through the web
        // page, with 19 there is no way left. The code after this block deals with "solvane"
        // alone.
        if (ldap) {
            if (channel == 36)
                ThrowCode(kSignOnThroughWebPage);
            VELTAN_LOG_ERROR(AuthLog()) << "Native Auth is not available for LDAP authentication";
            ThrowCode(EC_AUTH_SERVER_CONFIG_INVALID);
        }
        // The client token is tested first, so GetSaml is not tried without one. If no SAML can be
        // had, channel 36 still offers the web page, while 19 makes it a final error.
        if (!m_clientToken || !GetSaml(FromUtf8(type.client_endpoint), FromUtf8(type.org_name))) {
            ThrowCode(channel == 19 ? EC_SSO_INVALID_SAML : kSignOnThroughWebPage);
        }
        VELTAN_LOG_DEBUG(AuthLog()) << "Getting the token for subdomain: " << ToUtf8(subdomain);
        // Kind 0 marks the grant as SAML, not an authorization code; it travels in Base64 and
        // needs no redirect URI.
        result = tokenCall(FromUtf8(Base64(m_saml)), 0, wxString());
    }
    if (result != 0) {
        VELTAN_LOG_ERROR(AuthLog())
            << "Server didn't properly respond to POST " << GetAuthServerURI().toString()
            << "/token request: " << HexCode(result);
        ThrowCode(result == EC_NOT_FOUND ? EC_SSO_UNEXPECTED_RESPONSE : result);
    }
    // A result of 0 does not guarantee a token: both token methods return 0 with an empty pair for
    // an account type that is not a directory, and the server's answer may hold an empty token.
    if (pair.first.empty()) {
        VELTAN_LOG_ERROR(AuthLog()) << "Can't get token. It is empty. ";
        ThrowCode(EC_AUTHENTICATION_FAILED);
    }
    VELTAN_LOG_DEBUG(AuthLog()) << "Retrieved token: <hidden>. For restore: "
                                << (restore ? "true" : "false");
}

bool QVL::GetSaml(const wxString& endpoint, const wxString& organisation) {
    if (!m_clientToken) {
        wxLogError("There is no thread token for getting the Solvane SAML");
        return false;
    }
    QDXAPIInitialize();
    // Must come before GetSolvaneSAML, which is handed the m_samlProxies filled here. Finding none
    // is not an error, the call is made with an empty list.
    FindSamlProxies(endpoint);
    SignOnIdentity identity;
    // The SAML is asked for as the client's user, with the uid and gid of m_clientToken, not as
    // the account the service runs under.
    identity.impersonate = true;
    identity.uid = m_clientToken->uid;
    identity.gid = m_clientToken->gid;
    if (!GetSolvaneSAML(endpoint, organisation, m_samlProxies, m_saml, identity)) {
        wxLogError("Failed to get the user's Solvane SAML");
    }
    return !m_saml.empty();
}

// Fills m_samlProxies afresh from the proxy settings for the given endpoint. It does not throw on
// a failed detection but logs it, so a bad proxy setting alone does not stop the sign-on. Types
// outside 1 to 4 leave the list empty.
void QVL::FindSamlProxies(const wxString& endpoint) {
    m_samlProxies.clear();
    long type = OptionsSettings::GetProxyType();
    if (type < 1 || type > 4)
        return;
    try {
        URI target = ParseHostURI(endpoint);
        HTTP::ProxyCache cache("brelloc/" + ProgramVersionText());
        // The lambda keeps a bare this, which is fine because the cache is local and gone before
        // the method returns. Scripts are fetched through this wrapper's I/O manager.
        cache.setScriptFetcher([this](const std::string& url, std::string& body) {
            return FetchProxyScript(m_ioManager, url, body);
        });
        switch (type) {
            case 1:
                m_samlProxies = HTTP::proxyFromList(target, ToUtf8(OptionsSettings::GetProxy()));
                break;
            case 2:
                m_samlProxies = HTTP::proxyFromMachineDefault(target);
                break;
            case 3:
                cache.autoDetectProxy(target, std::string(), m_samlProxies);
                break;
            // Reached by type 4 alone, since the range check above has turned away the rest. It
            // differs from type 3 in passing a configured script address instead of an empty one.
            default:
                cache.autoDetectProxy(target, ToUtf8(OptionsSettings::GetProxyPacUrl()),
                                      m_samlProxies);
                break;
        }
    } catch (...) {
        wxLogError("Something went wrong while detecting the proxy.");
    }
    // Drops proxies with a scheme other than the three accepted; an entry without a scheme stays.
    // For example "socks" is kept and "socks5" removed. Since erase returns the next element, the
    // iterator is advanced by hand just when an entry is kept.
    for (auto it = m_samlProxies.begin(); it != m_samlProxies.end();) {
        std::string scheme = it->scheme();
        if (it->schemeDefined() && scheme != "http" && scheme != "https" && scheme != "socks") {
            wxLogWarning("Solvane doesn't support this proxy: %s", FromUtf8(it->toString()));
            it = m_samlProxies.erase(it);
        } else {
            ++it;
        }
    }
}

// Signs on in two steps: user name and password give a code, and the code gives the access token.
// If the service wants a partner chosen first, it returns kChoosePartner with the offers in
// partners, and accessToken stays unchanged.
int QVL::GetAuthorizationCode(std::map<std::int64_t, std::pair<wxString, wxString>>& partners,
                              const wxString& userName, const wxMemoryBuffer& password,
                              const wxString& partner, wxString& accessToken) {
    Cobrin::QVL::PartnerDefinitions offered;
    std::string code;
    try {
        if (!Cobrin::QVL::getAuthorizationCode(m_baseBroker, GetAuthServerURI(), ToUtf8(userName),
                                               BufferBytes(password), BackupConsumer().first,
                                               ToUtf8(partner), offered, code)) {
            // Offers are added to whatever the map already holds, and a repeated partner_id
            // overwrites the earlier entry.
            for (const auto& item : offered) {
                partners[item.partner_id] = {FromUtf8(item.partner_name), FromUtf8(item.name)};
            }
            return kChoosePartner;
        }
    } catch (...) {
        int failure = TranslateCurrentException("Cobrin::QVL::getAuthorizationCode");
        if (failure != 0)
            return failure;
    }
    try {
        TokenPair consumer = BackupConsumer();
        accessToken = FromUtf8(Cobrin::QVL::getAccessToken(m_baseBroker, GetAuthServerURI(),
                                                           consumer.first, consumer.second, code));
        return 0;
    } catch (...) {
        return TranslateCurrentException("Cobrin::QVL::getAccessToken");
    }
}

// Registers the device with the access token as bearer, through a broker made for this one call,
// so m_baseBroker itself stays without credentials. On success result is emptied; on failure it
// keeps the caller's value.
int QVL::ActivateDevice(const wxString& alias, const wxString& sidHash, const wxString& deviceHash,
                        const wxString& macHash, const wxString& region, const wxString& country,
                        const wxString& accessToken, wxString& result, const wxString& deviceKind) {
    try {
        Cobrin::QVL::activateDevice(BearerBroker(m_baseBroker, accessToken), GetQVLBaseURI(),
                                    ToUtf8(deviceHash), ToUtf8(alias), CodeName(), ToUtf8(sidHash),
                                    ToUtf8(macHash), ToUtf8(region), ToUtf8(country),
                                    ToUtf8(deviceKind));
        result = wxString();
        return 0;
    } catch (...) {
        return TranslateCurrentException("Cobrin::QVL::activateDevice");
    }
}

int QVL::GetUserResources(const wxString& accessToken, Cobrin::QVL::UserResources& resources) {
    try {
        // Assigned after the request has succeeded, so on failure the caller's resources keep
        // their former content.
        resources =
            Cobrin::QVL::getUserResources(BearerBroker(m_baseBroker, accessToken), GetQVLBaseURI());
        return 0;
    } catch (...) {
        return TranslateCurrentException("Cobrin::QVL::getUserResources");
    }
}

// Turns the result code of an operation into the stored flags that ask the user to sign on again
// or change the password. Other codes, 0 included, change nothing, so a later success does not
// clear a flag here.
void CheckCredentialsExpired(int code, const wxString& operationName) {
    if (code == EC_USER_NOT_FOUND || code == EC_AUTHENTICATION_FAILED ||
        code == EC_DIRECTORY_AUTHENTICATION_FAILED) {
        // Warns and sets the flag just once, however many operations fail after it. A pending
        // password change also keeps it quiet, as the user has to act on that anyway.
        if (!StateSettings::GetPasswordChangeRequired() && !StateSettings::GetCredExpired()) {
            wxLogWarning("%s: Current credentials expired. User must re-authenticate.",
                         operationName);
            StateSettings::SetCredExpiredShowForAllUsers();
            StateSettings::SetCredExpired(true);
        }
    } else if (code == EC_PASSWORD_CHANGE_REQUIRED) {
        if (!StateSettings::GetPasswordChangeRequired())
            StateSettings::SetPasswordChangeRequired(true);
    }
}
