/*
 * Lists the share paths kept as registry value names and brings paths into one comparable form.
 */
#include "service/settings/storedshares.h"

#include "service/settings/settingssection.h"

std::set<wxString> StoredShareNames(SettingsSection& users) {
    std::set<wxString> shares;
    wxRegKey& key = users.MachineKey();
    wxString name;
    long index = 0;
    for (bool more = key.GetFirstValue(name, index); more; more = key.GetNextValue(name, index)) {
        shares.insert(name);
    }
    return shares;
}

std::set<wxString> StoredBackupSetShares() {
    SettingsSection users(kBackupSetShareUsers, true);
    return StoredShareNames(users);
}

wxString NormalizedSharePath(const wxString& path) {
    wxString text = path;
    text.Replace("\\", "/");
    // The size limit keeps a bare "//" whole, while "//server/share/" loses its last slash.
    while (text.size() > 2 && text.EndsWith("/")) {
        text.RemoveLast();
    }
    return text;
}
