/*
 * Trades a user name, password and partner id for an access token under the sign-in lock, which
 * keeps the call and the three writes after it together against other holders. Only a result of 0
 * stores anything here.
 */
#include "service/requests/refresh_access_token_thread.h"

#include "service/connect/qvl.h"
#include "service/settings/statesettings.h"
#include "service/settings/userinfosettings.h"

namespace brelloc::app {

void RefreshAccessTokenThread::Work(Veltan::IOManager& iom) {
    std::lock_guard signIn(SignInLock());
    QVL qvl(&iom, false);
    wxMemoryBuffer password;
    password.AppendData(m_password.data(), m_password.size());
    std::map<std::int64_t, std::pair<wxString, wxString>> found;
    wxString token;
    const auto result = static_cast<std::uint32_t>(
        qvl.GetAuthorizationCode(found, m_username, password, m_partnerId, token));
    if (result == 0) {
        UserInfoSettings::SetAccessToken(token.utf8_string());
        StateSettings::SetUsername(m_username);
        UserInfoSettings::SetPasswordBinary(password);
        Reply(std::make_unique<pipe::RefreshAccessTokenResultPipeMessage>(0u));
        return;
    }
    pipe::PartnerMap partners;
    // Only this result turns the partners found into a choice, keyed by their id; with other
    // failures the map goes out empty.
    if (result == pipe::kChoosePartnerResult) {
        for (const auto& [id, names] : found) {
            partners[id] = {id, names.first, names.second};
        }
    }
    Reply(std::make_unique<pipe::RefreshAccessTokenResultPipeMessage>(result, std::move(partners)));
}

}  // namespace brelloc::app
