#include "service/shares/local_backup_drive.h"

#include <wx/log.h>

#include "platform/errors.h"
#include "service/localbackup/destination.h"
#include "service/localbackup/local_backup_config.h"
#include "service/localbackup/local_backup_paths.h"
#include "service/settings/optionssettings.h"

namespace shares {

bool SetLocalBackupDrive(const wxString& destination) {
    if (OptionsSettings::IsLocalBackupPathForced()) {
        wxLogError("The local backup destination is set by the administrator's policy");
        return false;
    }
    wxString root = destination;
    if (root.StartsWith("\\\\")) {
        root.Replace("\\", "/");
    }
    while (root.size() > 1 && root.EndsWith("/")) {
        root.RemoveLast();
    }
    if (!root.StartsWith("/")) {
        wxLogError("The local backup destination must be an absolute path or a share: %s",
                   destination);
        return false;
    }
    std::unique_ptr<localbackup::Destination> target =
        localbackup::OpenDestination(root.utf8_string(), false);
    if (!target) {
        wxLogError("Unable to open the local backup destination %s: %d", root,
                   platform::GetLastError());
        return false;
    }
    const wxString volume = wxString::FromUTF8(target->VolumeIdentity());
    LocalBackupConfig config;
    config.Update(volume, root, localbackup::GetDnsHostName(), wxString());
    const localbackup::StoreLocation location = config.GetStoreLocation();
    if (location.storeFolder.empty() || !target->MakeFolders(location.storeFolder, 0700)) {
        wxLogError("Unable to create the local backup store %s: %d", config.GetStorePath(),
                   platform::GetLastError());
        return false;
    }
    return true;
}

}  // namespace shares
