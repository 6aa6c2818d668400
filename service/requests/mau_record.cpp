/*
 * Settles the account name first and the SID second, independently of each other: a missing name
 * does not stop the SID from being recorded. The user name of the token answer wins, and the SAML
 * assertion is read only without one.
 */
#include "service/requests/mau_record.h"

#include <wx/log.h>

#include "service/helpers/privileges.h"
#include "service/settings/optionssettings.h"
#include "service/settings/statesettings.h"

namespace brelloc::app {

void UpdateMauInfo(const MauSignOn& signOn, const SamlAccountReader& readSaml) {
    wxString name = signOn.signedInUser;
    // An empty std::function tests false, so a caller may pass no reader.
    if (name.empty() && !signOn.webAuth && IsSolvaneAuthType() && readSaml) {
        wxString account;
        if (readSaml(signOn.saml, account)) {
            name = account;
        }
    }
    if (name.empty()) {
        StateSettings::SetMauName(wxString());
        wxLogWarning("Failed to retrieve the MAU name");
    } else if (name != StateSettings::GetMauName()) {
        StateSettings::SetMauName(name);
    }

    // After a web sign-in the stored SID stays as it was.
    if (signOn.webAuth) {
        return;
    }
    if (!signOn.user) {
        StateSettings::SetMauId(wxString());
        wxLogSysError("There is no thread token to get the MAU info");
        return;
    }
    const wxString sid = SharedSid::FromUser(*signOn.user).ToString();
    if (sid.empty()) {
        StateSettings::SetMauId(wxString());
        wxLogWarning("Failed to retrieve the MAU SID");
    } else if (sid != StateSettings::GetMauId()) {
        StateSettings::SetMauId(sid);
    }
}

}  // namespace brelloc::app
