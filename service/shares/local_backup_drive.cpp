/*
 * Judges a destination by its spelling and, for a local folder, by what the disk holds, and hands
 * a chosen one to the local backup's configuration. The two problem checks answer 0 for an
 * acceptable destination and an error code otherwise. The setter calls neither of them, so a
 * caller that wants their answer has to ask before it sets the drive.
 */
#include "service/shares/local_backup_drive.h"

#include <wx/arrstr.h>

#include "platform/errors.h"
#include "platform/filesystem.h"
#include "platform/targetfolder.h"
#include "platform/volumes.h"
#include "service/localbackup/local_backup.h"

namespace shares {

bool SetLocalBackupDrive(const wxString& destination) {
    LocalBackupConfig config;
    return localbackup::SetStoreDrive(config, destination);
}

std::uint32_t LocalFolderDestinationProblem(const wxString& folder) {
    const std::string path = folder.utf8_string();
    if (path.empty() || path[0] != '/') {
        return platform::ERROR_INVALID_PARAMETER;
    }
    // `at` stays on a slash and each pass takes the text up to the next one: "/mnt/../x" gives
    // "mnt", then "..", which is refused. Empty parts, as from "/" or a trailing slash, pass.
    for (std::size_t at = 0; at != std::string::npos;) {
        const std::size_t next = path.find('/', at + 1);
        const std::string part =
            path.substr(at + 1, next == std::string::npos ? next : next - at - 1);
        if (part == "." || part == "..") {
            return platform::ERROR_INVALID_PARAMETER;
        }
        at = next;
    }
    // Opened one component at a time without following a link: a missing folder, a file or a
    // link on the way is refused.
    if (!platform::TargetFolder::open(path, false).valid()) {
        const platform::DWORD error = platform::GetLastError();
        // A failure that left no error code must not come back as 0, which would mean that the
        // folder is acceptable.
        return error != 0 ? error : platform::ERROR_PATH_NOT_FOUND;
    }
    std::string mountPoint;
    std::string device;
    if (!platform::volumeOfPath(path, &mountPoint, &device)) {
        return platform::ERROR_PATH_NOT_FOUND;
    }
    // The last mount at that point is the one the path reaches.
    std::uint32_t problem = platform::ERROR_PATH_NOT_FOUND;
    // There is no break, so a later entry for the same mount point overrides an earlier one.
    // Without a matching entry the not-found code stays.
    for (const platform::MountEntry& mount : platform::readMountTable()) {
        if (mount.mountPoint == mountPoint) {
            const unsigned type = platform::driveTypeOf(mount);
            problem = type == platform::DRIVE_FIXED || type == platform::DRIVE_REMOVABLE
                          ? 0
                          : platform::ERROR_NOT_SUPPORTED;
        }
    }
    return problem;
}

bool IsShareDestination(const wxString& destination) {
    return destination.StartsWith("//") || destination.StartsWith("\\\\");
}

std::uint32_t ShareDestinationProblem(const wxString& destination) {
    if (!IsShareDestination(destination)) {
        return platform::ERROR_INVALID_PARAMETER;
    }
    wxString rest = destination.Mid(2);
    rest.Replace("\\", "/");
    std::size_t parts = 0;
    // The null character turns off wxSplit's escape character. "\\srv\share\a" has become
    // "srv/share/a" and gives three parts; "//srv" gives one and is refused, and so is
    // "//srv/share/", whose last part is empty.
    for (const wxString& part : wxSplit(rest, '/', '\0')) {
        if (part.empty() || part == "." || part == "..") {
            return platform::ERROR_INVALID_PARAMETER;
        }
        ++parts;
    }
    return parts >= 2 ? 0 : platform::ERROR_INVALID_PARAMETER;
}

}  // namespace shares
