/*
 * Builds the list of top folders from the mount table and the stored shares, and tells which paths
 * belong to the operating system. Mounts are sorted by drive type into disks, external drives and
 * network shares, which are joined after the home and computer nodes at the end. Shares are
 * matched by normalised name, so a stored share meets its mount whatever its spelling. The
 * functions keep no state between calls.
 */
#include "conf/files/tree_roots.h"

#include <map>

#include "conf/scancache/folder_scan.h"
#include "service/selection/backup_filesystem.h"
#include "service/settings/optionssettings.h"
#include "service/settings/storedshares.h"

namespace brelloc::conf {

std::vector<TreeRoot> TreeRoots(const std::vector<platform::MountEntry>& mounts,
                                const wxString& home, const std::set<wxString>& shares,
                                const std::string& sysRoot) {
    std::vector<TreeRoot> roots;
    // A home of "/" would only repeat the computer node below, so it gets none.
    if (!home.empty() && home != "/") {
        roots.push_back({TreeRoot::kHome, home, "Home folder", wxString()});
    }
    roots.push_back({TreeRoot::kComputer, "/", "Whole computer", wxString()});
    std::vector<TreeRoot> disks;
    std::vector<TreeRoot> drives;
    std::vector<TreeRoot> network;
    std::map<wxString, wxString> stored;  // normalised: as stored
    for (const wxString& share : shares) {
        // Two stored spellings with one normalised name share an entry, and emplace keeps the
        // first.
        stored.emplace(NormalizedSharePath(share), share);
    }
    std::set<wxString> mountedShares;
    for (const platform::MountEntry& mount : mounts) {
        const wxString point = wxString::FromUTF8(mount.mountPoint);
        // "/" and the home folder already have their nodes. A network mount skipped here never
        // reaches mountedShares, so its stored share is still listed as not connected.
        if (point == "/" || point == home || IsSkippedSystemFolder(point)) {
            continue;
        }
        const unsigned type = platform::driveTypeOf(mount, sysRoot);
        // Linux gives major number 0 to mounts without a block device of their own, such as tmpfs.
        // A squashfs image on a loop device has a real number, so it is left out by its type.
        if (type == platform::DRIVE_FIXED && mount.major != 0 && mount.fsType != "squashfs") {
            // A scan never leaves the file system it starts on: a disk mounted anywhere is a
            // root of its own, or nothing reaches it.
            disks.push_back(
                {TreeRoot::kFixedDrive, point, wxString::Format("%s (disk)", point), wxString()});
        } else if (type == platform::DRIVE_REMOVABLE || type == platform::DRIVE_CDROM) {
            drives.push_back({TreeRoot::kExternalDrive, point,
                              wxString::Format("%s (external drive)", point.AfterLast('/')),
                              wxString()});
        } else if (type == platform::DRIVE_REMOTE) {
            const wxString source = NormalizedSharePath(wxString::FromUTF8(mount.source));
            mountedShares.insert(source);
            // The node shows the normalised source but carries the share's name as stored; a
            // mounted share with no stored logon carries an empty one.
            const auto known = stored.find(source);
            network.push_back({TreeRoot::kNetworkShare, point,
                               wxString::Format("%s on %s", source, point),
                               known == stored.end() ? wxString() : known->second});
        }
    }
    // This must wait until the whole mount table is read, as only then is it known which shares
    // are mounted. The empty path marks the node as one that cannot be scanned.
    for (const auto& [normal, share] : stored) {
        if (mountedShares.count(normal) == 0) {
            network.push_back(
                {TreeRoot::kNetworkShare, wxString(), normal + " (not connected)", share});
        }
    }
    roots.insert(roots.end(), disks.begin(), disks.end());
    roots.insert(roots.end(), drives.begin(), drives.end());
    roots.insert(roots.end(), network.begin(), network.end());
    return roots;
}

bool IsProtectedSystemPath(const wxString& path) {
    static const char* const kSystemFolders[] = {
        "/boot",         "/usr",         "/bin",           "/sbin",          "/lib",
        "/lib32",        "/lib64",       "/libx32",        "/opt",           "/snap",
        "/var/lib/dpkg", "/var/lib/apt", "/var/cache/apt", "/var/lib/snapd", "/var/lib/flatpak",
    };
    if (IsSkippedSystemFolder(path)) {
        return true;
    }
    const std::wstring wide = path.ToStdWstring();
    for (const char* folder : kSystemFolders) {
        // Whole path components count: "/usr/share/doc" lies below "/usr", but "/usrdata" does
        // not. A parent such as "/var/lib" is not protected, although "/var/lib/dpkg" is.
        if (IsPathAtOrBelow(wide, wxString(folder).ToStdWstring())) {
            return true;
        }
    }
    return false;
}

std::set<wxString> StoredShares() {
    std::set<wxString> shares;
    // The section is tested first, so the share option is asked for only when there are settings
    // to read it from.
    if (!OptionsSettings::Section() || !OptionsSettings::GetNetworkShareSupport()) {
        return shares;
    }
    return StoredBackupSetShares();
}

}  // namespace brelloc::conf
