/*
 * Decides whether a user is the recorded one, whether a program may start for someone else, and
 * what that person is told. The decisions read the settings afresh at each call and keep no state.
 * The notice takes its wording from the branding and falls back to built-in English where a text
 * is empty.
 */
#include "service/helpers/mau_check.h"

#include <wx/log.h>

#include "platform/privileges.h"
#include "service/branding/branding.h"
#include "service/helpers/privileges.h"
#include "service/settings/optionssettings.h"
#include "service/settings/statesettings.h"

bool UserIsMau(uid_t uid) {
    if (!IsDirectoryAuthType()) {
        return true;
    }
    const wxString mau = StateSettings::GetMauId();
    if (mau.empty()) {
        return true;
    }
    const SharedSid stored = SharedSid::FromString(mau);
    // A record that does not parse matches nobody, so it refuses, unlike an empty record, which
    // lets everyone through.
    return !stored.IsNull() && stored.Equals(SharedSid::FromUser(uid));
}

bool CheckCurrentUserIsMau() {
    // Read once, so that the log names the same user the check was made for.
    const uid_t user = platform::threadUser();
    if (UserIsMau(user)) {
        return true;
    }
    wxLogError("Current user is not the MAU %s != %s", StateSettings::GetMauId(),
               SharedSid::FromUser(user).ToString());
    return false;
}

wxString MauNameToTell() {
    return OptionsSettings::GetDisplayUser() ? StateSettings::GetMauName() : wxString();
}

bool MauRefusesStart(bool isMau, bool reauthenticated) {
    return !isMau && IsDirectoryAuthType() && !reauthenticated && !OptionsSettings::GetAutoLogin();
}

MauNotice OtherUserNotice(const wxString& mauName) {
    MauNotice notice;
    notice.caption = Branding::GetText(21311);
    if (notice.caption.empty()) {
        notice.caption = "Different user";
    }
    // The option is tested again because the name comes from the caller; an empty name, as
    // MauNameToTell gives with the option off, leads to the text without a name.
    if (OptionsSettings::GetDisplayUser() && !mauName.empty()) {
        notice.text = Branding::FormatString(21312, {mauName});
        if (notice.text.empty()) {
            notice.text = wxString::Format(
                "%s set up the backup on this computer: only that user may restore or change it.",
                mauName);
        }
        return notice;
    }
    wxString product = Branding::GetText(1002);
    if (product.empty()) {
        product = "Backup";
    }
    notice.text = Branding::FormatString(21310, {product});
    if (notice.text.empty()) {
        notice.text = wxString::Format(
            "%s was set up on this computer by another user: only that user may restore or "
            "change it.",
            product);
    }
    return notice;
}
