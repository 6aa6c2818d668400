// QM_REFRESH_TOKEN: a new token pair for backups, or for restores, from a user name and
// password; answers QM_REFRESH_TOKEN_RESULT. The chosen pair is replaced only when the new one
// was obtained: a failed request leaves the stored pair as it was. The stored user name and
// password are not changed.
#pragma once

#include "service/requests/account_request.h"

namespace brelloc::app {

class RefreshTokenThread : public RequestThread {
public:
    RefreshTokenThread(const pipe::RefreshTokenPipeMessage& message,
                       const pipe::PipeRequestContext& context)
        : RequestThread(context),
          m_username(message.username),
          m_password(message.password),
          m_forRestore(message.tokenForRestore) {}

protected:
    void Work(Veltan::IOManager& iom) override;

private:
    wxString m_username;
    std::string m_password;
    bool m_forRestore;
};

}  // namespace brelloc::app
