// Helpers of the directory (network-credential) sign-on: the SAML assertion of the requesting
// user from the single-sign-on library, the account name inside an assertion and the web
// sign-in address. The machine administrator user check is service/helpers/mau_check.h.
//
// The single-sign-on library is loaded on first use from BRELLOC_SSO_LIBRARY or, without it,
// "libbrellocsso.so" beside the program; without a library every sign-on answers "not
// available". Assertions, codes and verifiers are never logged in the clear.
//
// Threads: any thread. GetSolvaneSAML runs the library with the rights of `client` (in a child
// process, since Linux credentials are per process); nothing here throws.
#pragma once

#include <wx/string.h>

#include <string>
#include <vector>

#include "platform/userids.h"
#include "veltan/uri.h"

// Who the library signs on as; uid 0 gid 0 with `impersonate` false runs it as the service.
struct SignOnIdentity {
    bool impersonate = false;
    uid_t uid = 0;
    gid_t gid = 0;
};

// A server named by a setting: "host[:port][/path]" or a full URI. A bare host is https unless
// its port is 80 (plain http, which signs nothing in). Empty for an empty or unusable text.
Veltan::URI ParseHostURI(const wxString& text);

// "<branding 1003>-<branding 1002>(Win)-a.b.c.d": the client description of a sign-on.
wxString BuildSignOnClientName();

// One-time initialisation of the single-sign-on library; true when it is loaded and ready.
// Safe to call from several threads: the library's own initialiser runs at most once.
bool QDXAPIInitialize();

// The SAML assertion for `endpoint` and `organisation`, trying each proxy in turn (none: a
// direct sign-on). False when the library is missing or any of its steps failed.
bool GetSolvaneSAML(const wxString& endpoint, const wxString& organisation,
                    const std::vector<Veltan::URI>& proxies, wxString& saml,
                    const SignOnIdentity& identity = SignOnIdentity());

// The text of "saml:NameID" in an assertion; false when the assertion does not parse.
bool GetUserAccountFromSAML(const wxString& saml, wxString& account);

namespace NetworkCredHelper {

// A web sign-in in progress: the address to open and what proves the answer belongs to it.
struct WebAuthRequest {
    std::string address;
    std::string state;
    std::string codeVerifier;
};

// The web sign-in address for the stored subdomain, with a fresh state and PKCE (S256)
// challenge; empty address when the sign-on server setting does not parse.
WebAuthRequest BuildWebAuthRequest();

// Opens `request.address` in the desktop user's browser; false when it could not.
bool OpenWebAuthPage(const WebAuthRequest& request);

// The redirect address of the web sign-in (what the code exchange must repeat).
std::string WebAuthRedirectUri();

}  // namespace NetworkCredHelper
