#include "service/requests/refresh_network_cred_token_thread.h"

#include <wx/log.h>

#include "service/connect/qvl.h"
#include "service/results/translate.h"
#include "service/settings/statesettings.h"

namespace brelloc::app {

void RefreshNetworkCredTokenThread::Work(Veltan::IOManager& iom) {
    // The only request thread that retries as the scheduler does: a sign-in that wants the lock
    // meanwhile cancels it, which ends its calls and its sleeps between tries at once.
    YieldingSignInLock signIn(*this);
    QVL qvl(&iom, true);
    qvl.StopOn(GetCancelEvent());
    qvl.SetAbortCheck([this] { return Stopping() ? EC_CANCELLED : 0; });
    qvl.SetClientToken(m_user);
    qvl.SetUseAuthorizationCode(m_webAuth);
    qvl.SetCodeVerifier(m_codeVerifier);
    // Asked to give way before it began: nothing is tried.
    auto result = static_cast<std::uint32_t>(Stopping() ? EC_CANCELLED : 0);
    try {
        if (result == 0) {
            TokenPair token;
            qvl.GetAuthTypeAndToken(StateSettings::GetSubdomain(), token, m_forRestore);
        }
    } catch (...) {
        result = static_cast<std::uint32_t>(TranslateCurrentException("QVL::GetAuthTypeAndToken"));
    }
    if (signIn.GaveWay()) {
        wxLogMessage("The directory token refresh gave way to a later sign-in or refresh");
        if (result != 0) {
            result = static_cast<std::uint32_t>(EC_CANCELLED);
        }
    }
    Reply(std::make_unique<pipe::RefreshTokenResultPipeMessage>(result));
}

}  // namespace brelloc::app
