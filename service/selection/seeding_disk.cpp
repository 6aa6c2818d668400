/*
 * Marks, finds and cleans disks that carry the seeding label, keeping one folder per machine on
 * them. The stamp functions open the drive and then step into the machine folder afresh on each
 * call, so no open folder outlives a call. WriteSeedDeviceId makes the folder when needed; the
 * version and site writers expect it to be there already. Detection runs from the mount table
 * through device, file system and label filters to a SeedDevice list, which FindSeedDeviceById
 * narrows by reading the id stamps. The label is the one piece of state shared between threads,
 * and it has its own lock.
 */
#include "service/selection/seeding_disk.h"

#include <wx/log.h>

#include <mutex>
#include <optional>
#include <set>

#include "platform/anchoredfolder.h"
#include "platform/errors.h"
#include "platform/volumes.h"
#include "service/selection/volume_location.h"
#include "service/settings/statesettings.h"

namespace {

// Read limit for the id file, in bytes. A result that fills it may have been cut short and is
// refused, so the longest accepted file is 4095 bytes: 4094 of id and the line feed.
constexpr std::size_t kIdBuffer = 4096;

std::mutex g_labelLock;
wxString g_label;

// Call this straight after the failing step: the error is taken from the last-error value, and it
// is read before logging can overwrite it.
void logSystemError(const wxString& message) {
    const platform::DWORD error = platform::GetLastError();
    wxLogError("%s (error %u)", message, static_cast<unsigned>(error));
}

// The id is signed, so container -7 gives "-7.seed".
wxString machineFolderName() {
    return wxString::Format("%lld.seed", static_cast<long long>(StateSettings::GetContainer()));
}

// The machine folder of `drive`, made (with its "dat") when `create` is set.
platform::AnchoredFolder openMachineDir(const wxString& drive, bool create) {
    const platform::AnchoredFolder root =
        platform::AnchoredFolder::open(WithTrailingSlash(drive).utf8_string());
    // With `create` unset, an absent folder yields an invalid result for the caller to check. The
    // "dat" folder comes from a separate child call in CreateSeedMachineDirs.
    return root.child(machineFolderName().utf8_string(), create);
}

// Adds the line feed itself, so `text` comes without one. `failure` is the log line used both when
// the machine folder can't be opened and when the write fails; the || stops at the first failing
// step, so the logged error belongs to that step.
bool writeLine(const wxString& drive, const char* name, const wxString& text, const char* failure) {
    const platform::AnchoredFolder dir = openMachineDir(drive, false);
    if (!dir.valid() || !dir.replaceFile(name, text.utf8_string() + "\n")) {
        logSystemError(failure);
        return false;
    }
    return true;
}

// The mount entry is kept beside the drive text because the later filters need its device numbers
// and file system type.
struct Candidate {
    platform::MountEntry mount;
    wxString drive;
};

std::vector<Candidate> candidateDrives(bool& failed) {
    std::vector<Candidate> drives;
    std::vector<platform::MountEntry> mounts = platform::readMountTable();
    // A running system has at least its root mounted, so an empty table means it could not be
    // read. The flag lets the caller tell that apart from a table without suitable disks.
    failed = mounts.empty();
    // Device numbers already taken. The root test comes before the insert, so a mount of a
    // subfolder doesn't use up its volume: if 8:17 appears first with root "/photos" and then with
    // root "/", the first is skipped without being recorded and the second is kept.
    std::set<std::pair<unsigned, unsigned>> seen;
    for (platform::MountEntry& mount : mounts) {
        // A volume counts once, by the mount that shows all of it.
        if (mount.root != "/" || !seen.insert({mount.major, mount.minor}).second)
            continue;
        const unsigned type = platform::driveTypeOf(mount);
        // Block major 2 is the Linux floppy driver.
        const bool floppy = mount.major == 2;
        if (type == platform::DRIVE_FIXED || (type == platform::DRIVE_REMOVABLE && !floppy)) {
            // Built before the push below, which moves `mount` and its mountPoint away.
            wxString drive = WithTrailingSlash(wxString::FromUTF8(mount.mountPoint));
            drives.push_back({std::move(mount), drive});
        }
    }
    return drives;
}

}  // namespace

wxString SeedingLabel() {
    // The caller gets a copy made under the lock, so a later SetSeedingLabel can't change it.
    // Setting an empty label brings the default back.
    std::lock_guard<std::mutex> guard(g_labelLock);
    return g_label.empty() ? wxString("PelkCorvane") : g_label;
}

void SetSeedingLabel(const wxString& label) {
    std::lock_guard<std::mutex> guard(g_labelLock);
    g_label = label;
}

// Only builds text, here used for log messages; the disk itself is reached through openMachineDir.
wxString GetSeedMachineDir(const wxString& drive) {
    return WithTrailingSlash(drive) + machineFolderName();
}

bool CreateSeedMachineDirs(const wxString& drive) {
    const platform::AnchoredFolder machine = openMachineDir(drive, true);
    if (!machine.valid()) {
        logSystemError(
            wxString::Format("Failed to create machine directory '%s'", GetSeedMachineDir(drive)));
        return false;
    }
    // Made relative to the folder opened above, not through its path, so it lands in that same
    // folder even if the path has since come to name another.
    if (!machine.child("dat", true).valid()) {
        logSystemError(wxString::Format("Failed to create machine dat directory '%s'",
                                        GetSeedMachineDir(drive)));
        return false;
    }
    return true;
}

bool WriteSeedDeviceId(const wxString& drive, const wxString& id) {
    if (!CreateSeedMachineDirs(drive))
        return false;
    // Opened again because CreateSeedMachineDirs returns only success and keeps no folder open.
    const platform::AnchoredFolder dir = openMachineDir(drive, false);
    if (!dir.valid()) {
        logSystemError("Failed to create seed device id");
        return false;
    }
    if (!dir.replaceFile("seed-dev.id", id.utf8_string() + "\n")) {
        logSystemError("Failed to write data seed device id");
        return false;
    }
    return true;
}

wxString ReadSeedDeviceId(const wxString& drive) {
    const platform::AnchoredFolder dir = openMachineDir(drive, false);
    const std::optional<std::string> bytes = dir.readFile("seed-dev.id", kIdBuffer);
    // The size test also guards back(), which needs a non-empty string. "abc\n" passes and gives
    // "abc"; an empty file, a lone line feed, a line without its end and a full buffer all read as
    // no id, the same answer as for a missing file, and nothing is logged.
    if (!bytes || bytes->size() <= 1 || bytes->size() >= kIdBuffer || bytes->back() != '\n')
        return wxString();
    return wxString::FromUTF8(bytes->data(), bytes->size() - 1);
}

bool WriteSeedClientVersion(const wxString& drive, const wxString& version) {
    return writeLine(drive, "client.ver", version,
                     "Failed to write data seed client version stamp");
}

bool WriteSeedSite(const wxString& drive) {
    return writeLine(drive, "site", StateSettings::GetSite(), "Failed to write client site");
}

wxString FindSeedDeviceById(const wxString& id) {
    std::vector<SeedDevice> devices;
    // System disks are included and free space is not measured, since only the drive path matters
    // here. If two disks carry the same id, the first in detection order wins.
    DetectSeedDevices(devices, false, false);
    for (const SeedDevice& device : devices)
        if (ReadSeedDeviceId(device.drive) == id)
            return device.drive;
    return wxString();
}

bool DeleteSeedMachineFiles(const wxString& drive) {
    const platform::AnchoredFolder root =
        platform::AnchoredFolder::open(WithTrailingSlash(drive).utf8_string());
    if (!root.valid()) {
        logSystemError(
            wxString::Format("Unable to remove directory '%s'", GetSeedMachineDir(drive)));
        return false;
    }
    std::string failed;
    bool failedIsFolder = true;
    // A missing machine folder counts as removed. On failure `failed` is a path relative to the
    // drive, and the flag picks the wording of the log line.
    if (root.removeTree(machineFolderName().utf8_string(), &failed, &failedIsFolder))
        return true;
    const wxString path = WithTrailingSlash(drive) + wxString::FromUTF8(failed);
    if (failedIsFolder) {
        logSystemError(wxString::Format("Unable to remove directory '%s'", path));
    } else {
        // Splits at the last slash: "/m/12345.seed/dat/f" becomes "/m/12345.seed/dat" and "f". A
        // slash is always found because the drive part ends in one.
        const int slash = path.Find('/', true);
        logSystemError(wxString::Format("Unable to delete file '%s/%s'", path.Left(slash),
                                        path.Mid(slash + 1)));
    }
    return false;
}

bool IsSystemOrPagingDisk(const wxString& drive) {
    unsigned major = 0, minor = 0, systemMajor = 0, systemMinor = 0;
    // The comparison is by device number, so any folder lying on the root volume counts as the
    // system disk. A path whose device can't be determined gives false.
    if (!platform::deviceOfPath(WithTrailingSlash(drive).utf8_string(), &major, &minor))
        return false;
    if (platform::deviceOfPath("/", &systemMajor, &systemMinor) && major == systemMajor &&
        minor == systemMinor)
        return true;
    for (const auto& [swapMajor, swapMinor] : platform::swapDevices())
        if (swapMajor == major && swapMinor == minor)
            return true;
    return false;
}

void DetectSeedDevices(std::vector<SeedDevice>& devices, bool skipSystemDisks, bool withFreeSpace) {
    // Cleared before anything can fail, so a caller never sees entries of an earlier call.
    devices.clear();
    bool failed = false;
    const std::vector<Candidate> drives = candidateDrives(failed);
    if (failed) {
        logSystemError("DetectSeedDevices: failed to enumerate logical drives");
        return;
    }
    const wxString seedingLabel = SeedingLabel();
    for (const Candidate& candidate : drives) {
        if (skipSystemDisks && IsSystemOrPagingDisk(candidate.drive))
            continue;
        // Decided from the mount entry alone, so a RAM disk is dropped before any attempt to read
        // a volume label.
        if (!platform::isLocalDiskFileSystem(candidate.mount.fsType))
            continue;
        const wxString label = wxString::FromUTF8(
            platform::readVolumeLabel(candidate.mount.major, candidate.mount.minor).label);
        if (label != seedingLabel)
            continue;
        SeedDevice device{candidate.drive, label};
        // A disk whose space can't be measured is still listed. Both figures are reset together,
        // so the caller never gets one without the other.
        if (withFreeSpace && !platform::fileSystemSpace(candidate.drive.utf8_string(),
                                                        &device.totalBytes, &device.freeBytes))
            device.totalBytes = device.freeBytes = 0;
        devices.push_back(device);
    }
    // Folders standing in for disks in tests: never a system disk, whatever they lie on.
    for (const platform::TestVolume& volume : platform::testVolumes()) {
        const wxString label = wxString::FromUTF8(volume.label);
        if (label != seedingLabel)
            continue;
        SeedDevice device{WithTrailingSlash(wxString::FromUTF8(volume.folder)), label};
        if (withFreeSpace &&
            !platform::fileSystemSpace(volume.folder, &device.totalBytes, &device.freeBytes))
            device.totalBytes = device.freeBytes = 0;
        devices.push_back(device);
    }
}
