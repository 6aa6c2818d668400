#include "conf/options/local_backup_disks.h"

#include <set>
#include <string_view>
#include <utility>

namespace brelloc::conf {

namespace {

bool AtOrBelow(std::string_view path, std::string_view folder) {
    return path.substr(0, folder.size()) == folder &&
           (path.size() == folder.size() || path[folder.size()] == '/');
}

// Where the system mounts what is not a disk of the user's, or what boots it. Desktops mount
// removable disks in /media, or in /run/media on some systems.
bool IsSystemMountPoint(std::string_view point) {
    if (AtOrBelow(point, "/run/media")) {
        return false;
    }
    for (std::string_view folder : {"/boot", "/proc", "/sys", "/dev", "/run", "/snap"}) {
        if (AtOrBelow(point, folder)) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::vector<wxString> LocalBackupDisks(const std::vector<platform::MountEntry>& mounts,
                                       const std::string& sysRoot) {
    std::set<std::pair<unsigned, unsigned>> seen;
    // The system's file system: no copy of a backup belongs on the disk it is a copy of.
    for (const platform::MountEntry& mount : mounts) {
        if (mount.mountPoint == "/") {
            seen.emplace(mount.major, mount.minor);
        }
    }
    std::vector<wxString> disks;
    for (const platform::MountEntry& mount : mounts) {
        if (mount.major == 0 || mount.fsType == "squashfs" ||
            IsSystemMountPoint(mount.mountPoint)) {
            continue;
        }
        const unsigned type = platform::driveTypeOf(mount, sysRoot);
        if (type != platform::DRIVE_FIXED && type != platform::DRIVE_REMOVABLE) {
            continue;
        }
        // A volume mounted again (a bind mount) is offered once, where it was mounted first.
        if (!seen.emplace(mount.major, mount.minor).second) {
            continue;
        }
        disks.push_back(wxString::FromUTF8(mount.mountPoint + "/"));
    }
    return disks;
}

}  // namespace brelloc::conf
