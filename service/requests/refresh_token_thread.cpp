/*
 * Obtains a new token pair for restores or for backups under the sign-in lock and answers with the
 * result code.
 */
#include "service/requests/refresh_token_thread.h"

#include "service/connect/qvl.h"
#include "service/settings/statesettings.h"

namespace brelloc::app {

void RefreshTokenThread::Work(Veltan::IOManager& iom) {
    std::lock_guard signIn(SignInLock());
    QVL qvl(&iom, false);
    wxMemoryBuffer password;
    password.AppendData(m_password.data(), m_password.size());
    TokenPair token;
    std::int32_t result;
    if (m_forRestore) {
        // Read before the call, so that a failure can put the pair back even if the call changed
        // the stored one.
        const auto previous = StateSettings::GetRestoreToken();
        result = qvl.GetRestoreToken(m_username, password, token);
        if (result != 0) {
            StateSettings::SetRestoreToken(previous.first, previous.second);
        }
    } else {
        result = RenewBackupToken(qvl, m_username, password, token);
    }
    Reply(
        std::make_unique<pipe::RefreshTokenResultPipeMessage>(static_cast<std::uint32_t>(result)));
}

}  // namespace brelloc::app
