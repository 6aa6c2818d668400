/*
 * Puts finished seed files into a device's data tree, keeps per-device totals, and decides what
 * happens when a volume is plugged in. Linking turns a hash and size into a name under the machine
 * folder, hard links the temporary file there and then raises the totals, which are written
 * through to the state settings on each addition. The plug-in handler takes the seeding mode and
 * the pending and target lists from the state settings as well.
 */
#include "service/seeding/seed_devices.h"

#include <wx/log.h>

#include <cctype>

#include "platform/anchoredfolder.h"
#include "platform/errors.h"
#include "service/selection/seeding_disk.h"
#include "service/settings/statesettings.h"

namespace seeding {

namespace {

constexpr int kSeedingOff = 0;
constexpr int kSeedingToShares = 2;

bool IsHash(const std::string& hash) {
    if (hash.size() != 40) {
        return false;
    }
    for (char c : hash) {
        // The cast keeps bytes above 127 from reaching isxdigit as negative values, which would be
        // undefined.
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

wxString ErrorText(platform::DWORD error) {
    return wxString::FromUTF8(platform::errorMessageText(error));
}

}  // namespace

// Reads entries of the form id:files:bytes, such as "disk-a:1:10", and skips those that do not
// split into three parts with two numbers. Parsing runs without the lock; only replacing the
// counts takes it.
void SeedFileStatistics::Load() {
    std::map<wxString, Counts> counts;
    for (const wxString& entry : StateSettings::GetSeedFileStats()) {
        // A null escape character makes wxSplit take backslashes literally.
        const wxArrayString parts = wxSplit(entry, ':', '\0');
        long long files = 0;
        long long bytes = 0;
        if (parts.size() != 3 || !parts[1].ToLongLong(&files) || !parts[2].ToLongLong(&bytes)) {
            continue;
        }
        counts[parts[0]] = {files, bytes};
    }
    std::lock_guard lock(m_lock);
    m_counts = std::move(counts);
}

// The lock is held through the save, so additions from several threads are stored in the order
// they were counted. False means the store failed; the count in memory stays raised.
bool SeedFileStatistics::Add(const wxString& id, std::int64_t bytes) {
    std::lock_guard lock(m_lock);
    Counts& counts = m_counts[id];
    ++counts.files;
    counts.bytes += bytes;
    return Save();
}

std::map<wxString, SeedFileStatistics::Counts> SeedFileStatistics::Snapshot() const {
    std::lock_guard lock(m_lock);
    return m_counts;
}

// Takes no lock itself, because Add calls it while holding m_lock.
bool SeedFileStatistics::Save() {
    wxArrayString entries;
    for (const auto& [id, counts] : m_counts) {
        entries.push_back(wxString::Format("%s:%lld:%lld", id, static_cast<long long>(counts.files),
                                           static_cast<long long>(counts.bytes)));
    }
    return StateSettings::SetSeedFileStats(entries);
}

bool LinkSeedFile(const wxString& deviceRoot, const wxString& deviceId,
                  const wxString& temporaryName, const std::string& hash, std::uint64_t size,
                  SeedFileStatistics& statistics) {
    if (!IsHash(hash)) {
        wxLogError("Not a seed file hash: '%s'", wxString::FromUTF8(hash));
        return false;
    }
    const wxString machineDir = GetSeedMachineDir(deviceRoot);
    const std::string prefix = hash.substr(0, 2);
    const wxString directory = machineDir + "/dat/" + wxString::FromUTF8(prefix);
    const std::string name = hash + "." + std::to_string(size) + ".dat";
    const wxString temporary = machineDir + "/Temp/" + temporaryName;
    const wxString target = directory + "/" + wxString::FromUTF8(name);

    // From the disk's root, so that the machine directory is on the disk's own device too.
    wxString root = deviceRoot;
    // Mid below cuts off root.size() characters, so the slash must be counted: "/mnt/a/5.seed"
    // without "/mnt/a/" leaves the relative "5.seed".
    if (!root.EndsWith("/")) {
        root += "/";
    }
    const platform::AnchoredFolder machine =
        platform::AnchoredFolder::open(root.utf8_string())
            .child(machineDir.Mid(root.size()).utf8_string(), false);
    const platform::AnchoredFolder temp = machine.child("Temp", false);
    const platform::AnchoredFolder data = machine.child("dat", true).child(prefix, true);
    if (!data.valid()) {
        // Read before logging, which may change the last error.
        const platform::DWORD error = platform::GetLastError();
        wxLogError("Could not create seed directory '%s' Error: %s", directory, ErrorText(error));
        return false;
    }
    wxLogMessage("Linking %s => %s", temporary, target);
    if (!data.linkFile(temp, temporaryName.utf8_string(), name)) {
        const platform::DWORD error = platform::GetLastError();
        if (error == platform::ERROR_ALREADY_EXISTS || error == platform::ERROR_FILE_EXISTS) {
            return true;  // the same content under the same name: nothing to count
        }
        wxLogError("Failed to create hard link Error: %s", ErrorText(error));
        return false;
    }
    // The file is already linked, so a failed save of the totals is logged without failing the
    // call.
    if (!statistics.Add(deviceId, static_cast<std::int64_t>(size))) {
        wxLogError("Unable to store the seed file statistics of '%s'", deviceId);
    }
    return true;
}

void OnSeedVolumeAdded(const wxString& volumeRoot, const SeedVolumeActions& actions) {
    // Has to come before the stored mode is read below; on failure nothing is posted and no backup
    // is stopped.
    if (actions.loadConfiguration && !actions.loadConfiguration())
        return;
    const wxString id = ReadSeedDeviceId(volumeRoot);
    const int mode = StateSettings::GetDataSeedMode();
    // The two lists are consulted before the mode, so a disk this machine already knows is
    // announced even with seeding off or set to shares.
    if (!id.empty() && StateSettings::GetDataSeedPending().Index(id) != wxNOT_FOUND) {
        wxLogMessage(
            "A \"Pending\" data seed was plugged in. Sending a QM_CORVANE_VOLUME_ADDED message");
    } else if (!id.empty() && StateSettings::GetDataSeedTarget().Index(id) != wxNOT_FOUND) {
        // One of this machine's seeding disks came back.
    } else if (mode == kSeedingOff) {
        wxLogWarning(
            "Seeding is NOT enabled in config. Sending a "
            "QM_CORVANE_VOLUME_ADDED_SEEDING_DISABLED message");
        if (actions.post) {
            actions.post(brelloc::pipe::PipeMessageId::QM_CORVANE_VOLUME_ADDED_SEEDING_DISABLED);
        }
        return;
    } else if (mode == kSeedingToShares) {
        wxLogWarning("Neglect DAS device because it's NAS seed mode");
        return;
    } else {
        wxLogMessage("Seeding is enabled in config. Sending a QM_CORVANE_VOLUME_ADDED message");
    }
    if (actions.stopBackup) {
        actions.stopBackup(-9);
    }
    if (actions.post) {
        actions.post(brelloc::pipe::PipeMessageId::QM_CORVANE_VOLUME_ADDED);
    }
}

}  // namespace seeding
