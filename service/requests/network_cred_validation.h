// Network-credential validation: signs this machine in with the user's network credentials
// (single sign-on through the authentication server of the account's subdomain), stores the
// new token, reads the machine's record and, unless only a token refresh is asked, sets the
// machine up as a first sign-in does: server configuration, initial manifest, seeding mode,
// then either the encryption of an automatic activation or the key check of a sign-in. It
// records the MAU and answers one QM_LOGIN_INFO to the asking connection.
//
// The requesting user is the pipe peer the kernel reported; the stored token pair is replaced
// only when the sign-on succeeded.
//
// Threads: ValidateNetworkCredThread, a request thread (request_threads.h). Nothing throws but
// std::bad_alloc.
#pragma once

#include <wx/string.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/userids.h"
#include "service/pipe/pipe_server.h"
#include "service/requests/request_threads.h"
#include "service/setup/account_setup.h"

namespace Veltan {
class IOManager;
}

namespace brelloc::app {

class NetworkSignOnCalls : public AccountSetupCalls {
public:
    // The connection's languages, the requesting user (none with the web sign-in page) and
    // whether the web sign-in page's code is used. Makes the wrapper ignore the stored
    // network-credential token pair unless the web sign-in page is used.
    // `codeVerifier` is the web sign-in's PKCE verifier, shown with its code.
    virtual void Prepare(const std::vector<std::string>& languages, std::optional<uid_t> user,
                         bool webAuth, const std::string& codeVerifier) = 0;
    // The network-credential token pair for `subdomain`; throws when the sign-on fails.
    virtual std::pair<std::string, std::string> GetAuthTypeAndToken(const wxString& subdomain) = 0;
    // Later calls authenticate with the token just obtained.
    virtual void UseOAuth2Broker() = 0;
    // The number of seeding destinations; 0 or a result code.
    virtual int GetDataSeedDestinations(std::size_t& count) = 0;
    virtual wxString GetSignedInUser() = 0;
    virtual wxString GetSaml() = 0;
    // The account named in a SAML assertion; false when it cannot be read.
    virtual bool ReadSamlAccount(const wxString& saml, wxString& account) = 0;
};

using NetworkSignOnFactory = std::function<std::unique_ptr<NetworkSignOnCalls>(Veltan::IOManager&)>;
std::unique_ptr<NetworkSignOnCalls> MakeServiceNetworkSignOnCalls(Veltan::IOManager& ioManager);

struct NetworkCredRequest {
    wxString subdomain;
    bool refreshToken = false;
    bool webAuth = false;
    bool autoActivate = false;
    std::vector<std::string> languages;
    std::optional<uid_t> user;  // the requesting peer; none with webAuth
    std::string codeVerifier;   // with webAuth: that of the requesting peer's web sign-in
};

// The body of the request thread; the one reply goes to `context`. `startVssList` builds the
// VSS file list, `stopping` ends the wait for it.
void ValidateNetworkCred(const NetworkCredRequest& request, const pipe::PipeRequestContext& context,
                         Veltan::IOManager& ioManager, const NetworkSignOnFactory& calls,
                         const std::function<void()>& startVssList,
                         const std::function<bool()>& stopping);

// QM_VALIDATE_NETWORK_CRED. It replaces the stored network token, so it runs under SignInLock,
// one at a time with the sign-ins; the wait for the VSS file list ends when the service stops.
class ValidateNetworkCredThread : public RequestThread {
public:
    ValidateNetworkCredThread(const pipe::PipeRequestContext& context,
                              const NetworkCredRequest& request, const NetworkSignOnFactory& calls,
                              const std::function<void()>& startVssList)
        : RequestThread(context),
          m_request(request),
          m_calls(calls),
          m_startVssList(startVssList) {}

protected:
    void Work(Veltan::IOManager& iom) override;

private:
    NetworkCredRequest m_request;
    NetworkSignOnFactory m_calls;
    std::function<void()> m_startVssList;
};

}  // namespace brelloc::app
