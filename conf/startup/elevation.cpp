/*
 * Tells whether the calling user counts as an administrator and builds the text shown to one who
 * does not. Both functions read a null group as the platform's default, so a caller that passes
 * one pointer to both gets a matching check and explanation.
 */
#include "conf/startup/elevation.h"

#include "platform/admingroup.h"
#include "platform/console.h"

namespace brelloc::conf {

bool IsProcessUnelevated(const char* adminGroup) {
    return adminGroup == nullptr ? !platform::callerIsAdministrator()
                                 : !platform::callerIsAdministrator(adminGroup);
}

wxString AdministratorHowTo(const wxString& product, const wxString& user, const char* adminGroup) {
    if (adminGroup == nullptr)
        adminGroup = platform::adminGroupName().c_str();
    // The group fills two places, the quoted name and the end of the command.
    return wxString::Format(
        "What every user of this computer shares (the backup sets, the schedule and the other "
        "settings of the computer) can only be changed by an administrator. You can see it "
        "here, but not change it.\n\n"
        "An administrator can give you these rights by adding you to the group \"%s\":\n\n"
        "    sudo adduser %s %s\n\n"
        "Then sign out, sign in again and open %s once more. Or ask an administrator to make "
        "the change in their own session.",
        adminGroup, user, adminGroup, product);
}

}  // namespace brelloc::conf
