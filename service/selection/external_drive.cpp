/*
 * Finds the volume mounted at a path, describes the disk behind it and ejects that disk.
 * GetVolumeDetails looks up the mount and hands it to DescribeVolume, which fills the device
 * numbers that QueryStorageDevice then reads. QueryStorageDevice sets the bus type and the first
 * part of the unique id, and DescribeVolume appends serial and label for external buses.
 * GetExternalDriveId and EjectVolume build on these details, while IsExternalDrive works from the
 * mount and the disk directly.
 */
#include "service/selection/external_drive.h"

#include <cctype>
#include <optional>

#include <wx/log.h>
#include "platform/errors.h"
#include "platform/thread.h"

#include "veltan/log.h"

namespace {

using Veltan::Logger;

constexpr std::uint32_t kIeee1394 = 4;
constexpr std::uint32_t kUsb = 7;
constexpr std::uint32_t kSata = 11;

bool isExternalBus(std::uint32_t type) {
    return type == kIeee1394 || type == kUsb;
}

std::optional<platform::MountEntry> mountAt(const wxString& drive) {
    // Trailing slashes go, as in "/media/x/", but "/" stays. The match is exact, so a folder below
    // a mount point finds nothing.
    wxString path = drive;
    while (path.length() > 1 && path.EndsWith("/"))
        path.RemoveLast();
    std::optional<platform::MountEntry> found;
    for (const platform::MountEntry& mount : platform::readMountTable())
        if (wxString::FromUTF8(mount.mountPoint) == path)
            found = mount;  // the last mount on a path is the visible one
    return found;
}

// The volume serial: the UUID in upper case without dashes; empty when there is none.
wxString volumeSerial(const std::string& uuid) {
    wxString serial;
    for (char c : uuid)
        if (c != '-')
            serial += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return serial;
}

}  // namespace

// Expects major, minor and deviceNumber to be set. False means there is no disk number to ask
// about; a disk without attachment facts still gives true, with bus type 0 and the bare id "_:/".
bool VolumeLocationHelper::QueryStorageDevice(VolumeDetails& details, const std::string& sysRoot) {
    details.interfaceType = 0;
    details.devInst = 0;
    details.uniqueId = "_:/";
    details.removableMedia = 0;
    if (details.deviceNumber == -1)
        return false;
    const std::optional<platform::DiskAttachment> disk =
        platform::diskAttachment(details.major, details.minor, sysRoot);
    if (!disk)
        return true;
    details.interfaceType = disk->busType;
    details.removableMedia = disk->removable ? 1 : 0;
    // An external disk is known by its bus device, a SATA disk by its own serial, and other buses
    // keep "_:/". A bus device id of 0123ABCD gives "_:/__0123ABCD__/".
    if (isExternalBus(details.interfaceType))
        details.uniqueId += disk->parentId.empty()
                                ? wxString("__NoDevId__/")
                                : wxString::Format("__%s__/", wxString::FromUTF8(disk->parentId));
    else if (details.interfaceType == kSata)
        details.uniqueId += disk->serial.empty()
                                ? wxString("__NoDevId__/")
                                : wxString::Format("__%s__/", wxString::FromUTF8(disk->serial));
    return true;
}

bool DescribeVolume(const platform::MountEntry& mount, unsigned driveType,
                    const platform::VolumeLabel& volume, const std::string& sysRoot,
                    VolumeLocationHelper::VolumeDetails& details) {
    details.driveType = driveType;
    details.major = mount.major;
    details.minor = mount.minor;
    // -1 stays for volumes without a known disk, such as those with major 0, and makes
    // QueryStorageDevice stop. Otherwise this becomes the whole disk's number, not the
    // partition's, and the mask keeps it from turning negative and passing for -1.
    details.deviceNumber = -1;
    if (mount.major != 0)
        if (std::optional<platform::DiskAttachment> disk =
                platform::diskAttachment(mount.major, mount.minor, sysRoot);
            disk && disk->disk != 0)
            details.deviceNumber = static_cast<std::int32_t>(disk->disk & 0x7fffffff);
    if (!VolumeLocationHelper::QueryStorageDevice(details, sysRoot) ||
        !isExternalBus(details.interfaceType) || details.uniqueId.empty())
        return true;
    const wxString serial = volumeSerial(volume.uuid);
    const wxString label = wxString::FromUTF8(volume.label);
    // With a serial the label is optional: serial 1A2B3C4D and no label append
    // "__1A2B3C4D__/__NoVol__", with no slash at the end.
    if (!serial.empty()) {
        details.uniqueId += wxString::Format("__%s__/", serial);
        details.uniqueId += label.empty() ? wxString("__NoVol__") : "__" + label + "__/";
    } else if (details.uniqueId.Contains("__NoDevId__") || label.empty()) {
        // Without a serial both the bus device and the label must be known, or different volumes
        // could share one id; the empty id says that this volume cannot be told apart.
        details.uniqueId.clear();
    } else {
        details.uniqueId += "__NoSN__/" + wxString::Format("__%s__/", label);
    }
    static const Logger::ptr log = Veltan::lookupLogger("libbrelloc:external_drive");
    VELTAN_LOG_DEBUG(log) << "External Drive Mapping: Drive=" << mount.mountPoint
                          << "  UniqueId=" << std::string(details.uniqueId.utf8_str());
    return true;
}

bool VolumeLocationHelper::GetVolumeDetails(const wxString& drive, VolumeDetails& details) {
    const std::optional<platform::MountEntry> mount = mountAt(drive);
    // Fails before details is touched, so the caller's values stay as they were.
    if (!mount) {
        static const Logger::ptr log = Veltan::lookupLogger("libbrelloc:volume_info");
        VELTAN_LOG_ERROR(log) << "GetVolumeDetails - unable to CreateFile "
                              << std::string(drive.utf8_str())
                              << ", error = " << platform::ERROR_FILE_NOT_FOUND;
        return false;
    }
    const unsigned type = platform::driveTypeOf(*mount);
    // Network file systems are never probed: a dead server must not stall the caller.
    const platform::VolumeLabel volume =
        type == platform::DRIVE_REMOTE ? platform::VolumeLabel{}
                                       : platform::readVolumeLabel(mount->major, mount->minor);
    return DescribeVolume(*mount, type, volume, "/sys", details);
}

bool VolumeLocationHelper::IsExternalDrive(const wxString& drive) {
    const std::optional<platform::MountEntry> mount = mountAt(drive);
    if (!mount)
        return false;
    // A mount that is not a fixed drive counts as external whatever its bus, so this can be true
    // where GetExternalDriveId returns an empty text.
    if (platform::driveTypeOf(*mount) != platform::DRIVE_FIXED)
        return true;
    const std::optional<platform::DiskAttachment> disk =
        mount->major == 0 ? std::nullopt : platform::diskAttachment(mount->major, mount->minor);
    return disk && isExternalBus(disk->busType);
}

wxString VolumeLocationHelper::GetExternalDriveId(const wxString& drive) {
    VolumeDetails details;
    if (GetVolumeDetails(drive, details) && isExternalBus(details.interfaceType))
        return details.uniqueId;
    return wxString();
}

bool EjectDisk(const VolumeLocationHelper::VolumeDetails& details, const std::string& sysRoot) {
    // The attachment is read afresh from major and minor; a disk without a bus device path, such
    // as an internal one, fails without a try.
    const std::optional<platform::DiskAttachment> disk =
        details.major == 0 ? std::nullopt
                           : platform::diskAttachment(details.major, details.minor, sysRoot);
    if (!disk || disk->busDevicePath.empty())
        return false;
    std::string veto;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (platform::ejectDisk(*disk, &veto, sysRoot))
            return true;
        // No wait follows the last try, so a lasting refusal costs two pauses, one second in all.
        if (attempt < 2)
            platform::Sleep(500);
    }
    // When no veto name came back the failure shows only in the result.
    if (!veto.empty())
        wxLogWarning("Unable to eject volume %s", wxString::FromUTF8(veto));
    return false;
}

bool VolumeLocationHelper::EjectVolume(const wxString& drive) {
    VolumeDetails details;
    if (!GetVolumeDetails(drive, details))
        return false;
    return EjectDisk(details, "/sys");
}
