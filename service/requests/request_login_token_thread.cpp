/*
 * Fetches a login token from the account service on a request thread and sends one reply whether
 * the call returned or threw, with an exception turned into the reply's result code.
 */
#include "service/requests/request_login_token_thread.h"

#include "service/branding/branding.h"
#include "service/connect/qvl.h"
#include "service/results/translate.h"
#include "service/settings/userinfosettings.h"

namespace brelloc::app {

void RequestLoginTokenThread::Work(Veltan::IOManager& iom) {
    QVL qvl(&iom, false);
    std::uint32_t result = 0;
    // Stays empty when the call throws, so a failure reply carries no token.
    wxString token;
    try {
        token = wxString::FromUTF8(
            Cobrin::QVL::requestLoginToken(qvl.GetRequestBroker(), GetQVLBaseURI(),
                                           Branding::GetText(1004).utf8_string(), BRELLOC_VERSION));
    } catch (...) {
        result =
            static_cast<std::uint32_t>(TranslateCurrentException("Cobrin::QVL::requestLoginToken"));
        if (result == 4) {
            UserInfoSettings::SetPassword(wxString());
        }
    }
    Reply(std::make_unique<pipe::LoginTokenResultPipeMessage>(result, token));
}

}  // namespace brelloc::app
