// QM_REFRESH_NETWORK_CRED_TOKEN: a network-credential token for the stored subdomain, through
// directory sign-on as the session's user or through the web sign-in code; answers
// QM_REFRESH_TOKEN_RESULT. The subdomain is always the stored one, never the request's. Its
// retries follow the scheduler's pacing, so it gives way to a sign-in (YieldingSignInLock).
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "service/requests/account_request.h"

struct ClientToken;

namespace brelloc::app {

class RefreshNetworkCredTokenThread : public RequestThread {
public:
    RefreshNetworkCredTokenThread(const pipe::RefreshNetworkCredTokenPipeMessage& message,
                                  const pipe::PipeRequestContext& context,
                                  std::shared_ptr<const ClientToken> user,
                                  std::string codeVerifier = std::string())
        : RequestThread(context),
          m_forRestore(message.forRestore),
          m_webAuth(message.webAuth),
          m_user(user),
          m_codeVerifier(std::move(codeVerifier)) {}

protected:
    void Work(Veltan::IOManager& iom) override;

private:
    bool m_forRestore;
    bool m_webAuth;
    std::shared_ptr<const ClientToken> m_user;
    std::string m_codeVerifier;  // of the web sign-in whose code is exchanged
};

}  // namespace brelloc::app
