// QM_REFRESH_ACCESS_TOKEN: an OAuth 2.0 access token from a user name, password and partner id,
// or the partners to choose from (0xff000011); answers QM_REFRESH_ACCESS_TOKEN_RESULT. On
// success the token, the user name and the password are stored; a failure keeps the stored
// token.
#pragma once

#include "service/requests/account_request.h"

namespace brelloc::app {

class RefreshAccessTokenThread : public RequestThread {
public:
    RefreshAccessTokenThread(const pipe::RefreshAccessTokenPipeMessage& message,
                             const pipe::PipeRequestContext& context)
        : RequestThread(context),
          m_username(message.username),
          m_password(message.password),
          m_partnerId(message.partner_id) {}

protected:
    void Work(Veltan::IOManager& iom) override;

private:
    wxString m_username;
    std::string m_password;
    wxString m_partnerId;
};

}  // namespace brelloc::app
