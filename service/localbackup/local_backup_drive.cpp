// LocalBackup's destination drives: on this system a drive is a mounted volume, known by its
// file system's identity (local_destination.h), or the configured share.
#include <algorithm>
#include <set>

#include <wx/log.h>

#include "platform/errors.h"
#include "platform/volumes.h"
#include "service/localbackup/destination.h"
#include "service/localbackup/local_backup.h"
#include "service/localbackup/local_backup_log.h"
#include "service/settings/optionssettings.h"

namespace {

// The root a path names for destinations: "\\server\share" as "//server/share", no trailing "/".
wxString destinationRoot(wxString path) {
    if (path.StartsWith("\\\\"))
        path.Replace("\\", "/");
    while (path.size() > 1 && path.EndsWith("/"))
        path.RemoveLast();
    return path;
}

// The volume identity of what holds `root`; empty when it cannot be opened.
wxString volumeOf(const wxString& root) {
    std::unique_ptr<localbackup::Destination> destination =
        localbackup::OpenDestination(destinationRoot(root).utf8_string(), false);
    return destination ? wxString::FromUTF8(destination->VolumeIdentity()) : wxString();
}

// The share of a store path "//server/share/<directory>/<machine>", or empty.
wxString shareOfStorePath(const wxString& storePath) {
    if (!storePath.StartsWith("//"))
        return {};
    wxString share = storePath;
    for (int i = 0; i < 2; ++i) {
        const int slash = share.Find('/', true);
        if (slash <= 2)
            return {};
        share.Truncate(static_cast<std::size_t>(slash));
    }
    return share;
}

}  // namespace

namespace localbackup {

bool SetStoreDrive(LocalBackupConfig& config, const wxString& drive) {
    if (OptionsSettings::IsLocalBackupPathForced()) {
        wxLogError("The local backup destination is set by the administrator's policy");
        return false;
    }
    const wxString root = destinationRoot(drive);
    if (!root.StartsWith("/")) {
        wxLogError("The local backup destination must be an absolute path or a share: %s", drive);
        return false;
    }
    std::unique_ptr<Destination> target = OpenDestination(root.utf8_string(), false);
    if (!target) {
        wxLogError("Unable to open the local backup destination %s: %d", root,
                   platform::GetLastError());
        return false;
    }
    config.Update(wxString::FromUTF8(target->VolumeIdentity()), root, GetDnsHostName(), wxString());
    const StoreLocation location = config.GetStoreLocation();
    if (location.storeFolder.empty() || !target->MakeStoreFolders(location.storeFolder, true)) {
        wxLogError("Unable to create the local backup store %s: %d", config.GetStorePath(),
                   platform::GetLastError());
        return false;
    }
    return true;
}

}  // namespace localbackup

std::vector<wxString> LocalBackup::GetPotentialDrives() {
    std::vector<wxString> drives;
    try {
        std::set<std::string> seen;
        for (const platform::MountEntry& mount : platform::readMountTable()) {
            const unsigned type = platform::driveTypeOf(mount);
            // Network, optical and memory file systems never hold a store; nor do pseudo ones.
            if (type != platform::DRIVE_FIXED && type != platform::DRIVE_REMOVABLE)
                continue;
            const std::string identity = platform::volumeIdentity(mount.major, mount.minor);
            if (!seen.insert(identity).second)
                continue;  // the same volume mounted again (a bind mount)
            platform::TargetFolder root = platform::TargetFolder::open(mount.mountPoint, false);
            if (!root.valid() || !root.writable()) {
                VELTAN_LOG_DEBUG(LocalBackupLog())
                    << "Local Backup: Failed to get valid attributes on " << mount.mountPoint
                    << " - " << platform::GetLastError() << " , " << type;
                continue;
            }
            drives.push_back(wxString::FromUTF8(mount.mountPoint == "/" ? mount.mountPoint
                                                                        : mount.mountPoint + "/"));
        }
    } catch (const std::exception&) {
        VELTAN_LOG_ERROR(LocalBackupLog()) << "Exception in LocalBackup::GetPotentialDrives()";
    }
    return drives;
}

bool LocalBackup::SetDrive(const wxString& drive) {
    try {
        return localbackup::SetStoreDrive(*m_config, drive);
    } catch (const std::exception&) {
        VELTAN_LOG_ERROR(LocalBackupLog()) << "Unknown Exception: LocalBackup::SetDrive()";
        return false;
    }
}

wxString LocalBackup::FindStoreDrive() {
    // The configured folder first: a disk still mounted where it was keeps the folder chosen
    // on it, which need not be its mount point.
    const wxString configured = destinationRoot(m_config->GetLocalBackupPath());
    std::vector<wxString> candidates{m_config->GetLocalBackupPath()};
    for (wxString& drive : GetPotentialDrives()) {
        // The disk back at another mount point: the folder chosen below its old mount root is
        // the same path below the new one, known by the store it holds. The configured path's
        // tails are tried longest first, the mount point itself last.
        const wxString mountRoot =
            destinationRoot(drive) == "/" ? wxString() : destinationRoot(drive);
        for (std::size_t slash = configured.find('/', 1); slash != wxString::npos;
             slash = configured.find('/', slash + 1)) {
            const wxString candidate = mountRoot + configured.Mid(slash);
            const localbackup::StoreLocation location = localbackup::StoreLocationFor(
                candidate, m_config->GetDirectoryName(), m_config->GetMachineName());
            std::unique_ptr<localbackup::Destination> destination =
                localbackup::OpenDestination(candidate.utf8_string(), false);
            localbackup::EntryFacts facts;
            if (destination && !location.storeFolder.empty() &&
                destination->Stat(location.storeFolder, &facts) &&
                facts.kind == localbackup::EntryKind::folder)
                candidates.push_back(candidate);
        }
        candidates.push_back(std::move(drive));
    }
    const wxString share = shareOfStorePath(m_config->GetStorePath());
    // A share is offered only when its stored logon opens it (the share opener signs on).
    if (OptionsSettings::GetLocalNetworkBackup() && !share.empty() && !volumeOf(share).empty())
        candidates.push_back(share);
    const wxString volume = m_config->GetStoreVolume();
    for (const wxString& candidate : candidates) {
        if (!volume.empty() && !candidate.empty() && volumeOf(candidate) == volume)
            return candidate;
    }
    return {};
}

bool LocalBackup::LocateStoreDrive() {
    std::lock_guard lock(m_lock);
    const wxString volume = m_config->GetStoreVolume();
    if (volume.empty()) {
        // No volume recorded (a destination set before volumes were kept): the path decides.
        return !volumeOf(m_config->GetLocalBackupPath()).empty();
    }
    const wxString drive = FindStoreDrive();
    if (drive.empty())
        return false;
    const wxString host = localbackup::GetDnsHostName();
    if (m_config->GetMachineName() == host)
        return true;
    // The computer was renamed since the store was made: the store follows the new name.
    m_forceValidation = true;
    const localbackup::StoreLocation location = m_config->GetStoreLocation();
    const localbackup::StoreLocation renamed =
        localbackup::StoreLocationFor(location.root, m_config->GetDirectoryName(), host);
    std::unique_ptr<localbackup::Destination> destination =
        localbackup::OpenDestination(destinationRoot(location.root).utf8_string(), false);
    localbackup::EntryFacts facts;
    if (destination && !location.storeFolder.empty() && !renamed.storeFolder.empty() &&
        destination->Stat(location.storeFolder, &facts) &&
        facts.kind == localbackup::EntryKind::folder) {
        destination->Rename(location.storeFolder, renamed.storeFolder, false);
    } else {
        SetDrive(drive);
    }
    return true;
}

bool LocalBackup::IsStoreOnConfiguredVolume() {
    const localbackup::StoreLocation location = m_config->GetStoreLocation();
    if (location.storeFolder.empty())
        return false;
    std::unique_ptr<localbackup::Destination> destination =
        localbackup::OpenDestination(destinationRoot(location.root).utf8_string(), false);
    localbackup::EntryFacts facts;
    if (!destination || !destination->Stat(location.storeFolder, &facts) ||
        facts.kind != localbackup::EntryKind::folder)
        return false;
    const wxString volume = m_config->GetStoreVolume();
    return volume.empty() || wxString::FromUTF8(destination->VolumeIdentity()) == volume;
}

void LocalBackup::DriveCheck() {
    std::lock_guard lock(m_lock);
    try {
        if (!LocateStoreDrive())
            return;
        if (OptionsSettings::IsLocalBackupPathForced()) {
            const wxString path = m_config->GetLocalBackupPath();
            const wxString volume = volumeOf(path);
            if (volume.empty()) {
                VELTAN_LOG_ERROR(LocalBackupLog())
                    << "Admin forced local backup drive is unavailable.";
                return;
            }
            if (volume != m_config->GetStoreVolume()) {
                m_config->SetStoreVolume(volume);
                StopLocked();
                m_store = MakeStore();
            }
            return;
        }
        if (IsStoreOnConfiguredVolume())
            return;
        const wxString drive = FindStoreDrive();
        if (!drive.empty()) {
            m_forceValidation = true;
            SetDrive(drive);
        }
    } catch (const std::exception&) {
        VELTAN_LOG_ERROR(LocalBackupLog()) << "Unknown Exception: LocalBackupStatus::DriveCheck()";
    }
}
