/*
 * Forwards to StateSettings and UserInfoSettings and keeps no state of its own; only the full-scan
 * request spans two flags.
 */
#include "service/changes/change_settings.h"

#include "service/settings/statesettings.h"
#include "service/settings/userinfosettings.h"

namespace ChangeSettings {

bool RecoverFileStates() {
    return StateSettings::GetRecoverFileStates();
}

void SetRecoverFileStates(bool due) {
    StateSettings::SetRecoverFileStates(due);
}

// One flag alone does not make a full scan due, so SetFullScanDue has to set both.
bool FullScanDue() {
    return StateSettings::GetSetScan() && StateSettings::GetFsScan();
}

void SetFullScanDue() {
    StateSettings::SetSetScan(true);
    StateSettings::SetFsScan(true);
}

bool FixFilterCase() {
    return StateSettings::GetFixFilterCase();
}

void ClearFixFilterCase() {
    StateSettings::ClearFixFilterCase();
}

int EncryptionType() {
    return UserInfoSettings::GetEncryptionType();
}

}  // namespace ChangeSettings
