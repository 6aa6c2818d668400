#include "service/requests/account_request.h"

#include <wx/log.h>

#include "service/connect/qvl.h"
#include "service/helpers/privileges.h"
#include "service/settings/refusallog.h"
#include "service/settings/userinfosettings.h"

namespace brelloc::app {

bool MayUseAccount(const pipe::PipeRequestContext& context, const char* request) {
    if (context.admin || IsRegisteredUser(context.uid)) {
        return true;
    }
    ServiceRefusals().Warn(
        context.uid, request,
        wxString::Format(
            "Ignoring %s from uid %u, who is neither an administrator nor the registered user",
            request, static_cast<unsigned>(context.uid)));
    return false;
}

std::mutex& SignInLock() {
    static std::mutex lock;
    return lock;
}

int RenewBackupToken(QVL& qvl, const wxString& user, const wxMemoryBuffer& password,
                     std::pair<std::string, std::string>& token) {
    const auto previous = UserInfoSettings::GetBackupToken();
    UserInfoSettings::SetBackupToken(std::string(), std::string());
    const int code = qvl.GetAuthToken(user, password, token, false);
    if (code != 0) {
        UserInfoSettings::SetBackupToken(previous.first, previous.second);
    }
    return code;
}

}  // namespace brelloc::app
