// QM_DO_LOGIN: proves the user's credentials to the account service, takes over the machine it
// replaces, reads what the server knows of this machine, stores the credentials and, on the
// first sign-in of an installation, fetches and applies the server configuration, a key from a
// key address, the initial manifest and the seeding mode. It then settles the local encryption
// type against the server's and answers QM_LOGIN_INFO once.
//
// Sign-ins hold SignInLock for their whole run. A token pair emptied so that the sign-in
// obtains a new one is put back when the sign-in fails. The stored personal key is deleted only
// when both the local and the server's type say the default key is used: an unset or unknown
// type never costs the key.
//
// Directory sign-on uses the user of the session (set by the handler: for non-administrators
// always the asking user).
#pragma once

#include <memory>

#include "service/requests/account_request.h"

class QVL;
struct ClientToken;

namespace brelloc::app {

class LoginThread : public RequestThread {
public:
    LoginThread(const pipe::LoginPipeMessage& message, const pipe::PipeRequestContext& context,
                std::shared_ptr<const ClientToken> user);

protected:
    void Work(Veltan::IOManager& iom) override;

private:
    // False after an error reply was posted.
    bool SignIn(QVL& qvl);
    bool ReplaceMachine(QVL& qvl);
    bool ReadMachineInfo(QVL& qvl);
    void StoreCredentials();
    bool SetUpInstallation(QVL& qvl, Veltan::IOManager& iom);
    void Fail(std::uint32_t code);

    wxString m_username;
    wxString m_previousMachineId;
    std::string m_password;
    bool m_firstTime;
    bool m_webAuth;
    std::shared_ptr<const ClientToken> m_user;

    bool m_directory = false;
    std::pair<std::string, std::string> m_token;
    std::uint32_t m_initialType = 0;
    std::uint32_t m_serverType = 0;
    std::unique_ptr<pipe::LoginResultPipeMessage> m_reply;
};

}  // namespace brelloc::app
