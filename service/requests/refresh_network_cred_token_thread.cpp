#include "service/requests/refresh_network_cred_token_thread.h"

#include "service/connect/qvl.h"
#include "service/results/translate.h"
#include "service/settings/statesettings.h"

namespace brelloc::app {

void RefreshNetworkCredTokenThread::Work(Veltan::IOManager& iom) {
    std::lock_guard signIn(SignInLock());
    // The only request thread that retries as the scheduler does.
    QVL qvl(&iom, true);
    qvl.SetClientToken(m_user);
    qvl.SetUseAuthorizationCode(m_webAuth);
    qvl.SetCodeVerifier(m_codeVerifier);
    std::uint32_t result = 0;
    try {
        TokenPair token;
        qvl.GetAuthTypeAndToken(StateSettings::GetSubdomain(), token, m_forRestore);
    } catch (...) {
        result = static_cast<std::uint32_t>(TranslateCurrentException("QVL::GetAuthTypeAndToken"));
    }
    Reply(std::make_unique<pipe::RefreshTokenResultPipeMessage>(result));
}

}  // namespace brelloc::app
