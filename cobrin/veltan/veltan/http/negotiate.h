// NegotiateAuth: one exchange of the integrated schemes "Negotiate" and "NTLM" over the
// security support provider layer (platform/sspi.h). It acquires outbound credentials for the
// challenge's package, feeds each server token to the security context and gives the next
// client token, base64-encoded, for an Authorization or Proxy-Authorization record.
//
// The authentication broker creates one object per exchange (when a credentials callback picks
// one of the two schemes), keeps it across the requests of that exchange and destroys it when
// the exchange ends; destruction releases the credentials and the context. One fiber at a time;
// no locking. An empty user name means the credentials the process already holds.
//
// authorize throws the mapped exception (exception.h) of a failing provider status, with the
// API name ("AcquireCredentialsHandleW", "InitializeSecurityContextW", "CompleteAuthToken")
// attached; InvalidUnicodeException from the constructor for user names or passwords that are
// not UTF-8.
#pragma once

#include <string>

#include "platform/sspi.h"
#include "veltan/http/http.h"
#include "veltan/uri.h"

namespace Veltan {
namespace HTTP {

class NegotiateAuth {
public:
    // UTF-16, as the provider takes its texts.
    using Text = std::u16string;

    // "DOMAIN\user" splits at the first backslash; otherwise the domain is empty.
    NegotiateAuth(const std::string& username, const std::string& password);
    ~NegotiateAuth();
    NegotiateAuth(const NegotiateAuth&) = delete;
    NegotiateAuth& operator=(const NegotiateAuth&) = delete;

    // True with `authorization` filled (scheme of the challenge, base64 token as `param`);
    // false when a bare challenge arrives after credentials were acquired: the server restarted
    // the exchange, so the credentials were refused.
    bool authorize(const AuthParams& challenge, AuthParams& authorization, const URI& uri);

    const Text& username() const { return m_username; }
    const Text& domain() const { return m_domain; }

private:
    Text m_username;
    Text m_password;
    Text m_domain;
    platform::CredHandle m_credentials;
    platform::CtxtHandle m_context;
};

}  // namespace HTTP
}  // namespace Veltan
