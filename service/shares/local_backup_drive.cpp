#include "service/shares/local_backup_drive.h"

#include "service/localbackup/local_backup.h"

namespace shares {

bool SetLocalBackupDrive(const wxString& destination) {
    LocalBackupConfig config;
    return localbackup::SetStoreDrive(config, destination);
}

}  // namespace shares
