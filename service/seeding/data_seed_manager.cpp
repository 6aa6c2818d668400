/*
 * Drives the seeding of a backup onto local disks or shares, keeping the server's device states
 * and the stored target and pending lists in step. Create loads the server's configuration and
 * hands out a manager only when there is something to seed. PrepareForBackup must come next: it
 * fills the active devices, their keys and their temporary folders, which GetTempFilename, getKey
 * and LinkSeedFile then read. FinishBackup reports the result and, for disks, moves the devices
 * used to the pending list. Device ids tie together the active devices, server states and file
 * counts, while keys are looked up by root path.
 */
#include "service/seeding/data_seed_manager.h"

#include <wx/log.h>

#include <algorithm>
#include <cstdlib>

#include "platform/errors.h"
#include "platform/filesystem.h"
#include "platform/volumes.h"
#include "service/connect/account_text.h"
#include "service/helpers/privileges.h"
#include "service/results/errorcodes.h"
#include "service/selection/seeding_disk.h"
#include "service/selection/volume_location.h"
#include "service/settings/cachesettings.h"
#include "service/settings/rootsettings.h"
#include "service/settings/statesettings.h"
#include "veltan/iomanager_iocp.h"

namespace seeding {

namespace {

// A key returned by the server must have exactly this length, and a new key is generated with the
// same length.
constexpr std::size_t kKeyBytes = 32;

bool Contains(const wxArrayString& list, const wxString& id) {
    return list.Index(id) != wxNOT_FOUND;
}

// Takes out the first match only and tells whether there was one, which addPending uses to learn
// if the device was still a target.
bool Remove(wxArrayString& list, const wxString& id) {
    const int at = list.Index(id);
    if (at == wxNOT_FOUND)
        return false;
    list.RemoveAt(static_cast<std::size_t>(at));
    return true;
}

// Roots are compared with their trailing slash, so that "/mnt/a" and "/mnt/a/" count as equal
// while "/mnt/ab" stays distinct.
wxString WithSlash(const wxString& path) {
    return path.EndsWith("/") ? path : path + "/";
}

// Gives an empty string when the generator fails, so callers that need the bytes have to check the
// length.
std::string RandomBytes(std::uint32_t count) {
    wxMemoryBuffer bytes;
    if (GenerateRandomBytes(0, count, bytes) != EC_SUCCESS)
        return std::string();
    return std::string(static_cast<const char*>(bytes.GetData()), bytes.GetDataLen());
}

wxString HexText(const std::string& bytes) {
    wxString text;
    // The unsigned type keeps bytes from 0x80 up from turning negative: 0xff gives "ff", and each
    // byte gives exactly two digits.
    for (unsigned char c : bytes)
        text += wxString::Format("%02x", c);
    return text;
}

wxString CodeHex(int code) {
    return wxString::Format("%x", static_cast<unsigned>(code));
}

// Looks for a mount point equal to the whole path, so a folder below a mount point gives false.
// The trailing slash is dropped before comparing, except for "/" itself, which would otherwise
// become empty.
bool DriveLinksFiles(const wxString& drive) {
    wxString mountPoint = drive;
    if (mountPoint.size() > 1 && mountPoint.EndsWith("/"))
        mountPoint.RemoveLast();
    for (const platform::MountEntry& mount : platform::readMountTable()) {
        if (wxString::FromUTF8(mount.mountPoint) == mountPoint)
            return platform::isLocalDiskFileSystem(mount.fsType);
    }
    return false;
}

// Fails for each share and leaves the root unset. With this hook SelectNextShare runs through its
// candidates without activating one, and PrepareForBackup then sets switchToOnline.
std::uint32_t SharesCannotHoldLinks(const Cobrin::QVL::SeedNASAttr&, wxString&) {
    return platform::ERROR_NOT_SUPPORTED;
}

}  // namespace

// Bundles the device operations the manager calls through m_access, so a caller of Create can pass
// in others. The disconnect hook has nothing to do here because its connect counterpart never
// succeeds.
SeedDeviceAccess SeedDeviceAccess::System() {
    SeedDeviceAccess access;
    access.find = FindSeedDeviceById;
    access.linksFiles = DriveLinksFiles;
    access.eject = VolumeLocationHelper::EjectVolume;
    access.connect = SharesCannotHoldLinks;
    access.disconnect = [](const wxString&) {};
    return access;
}

DataSeedManager::DataSeedManager(QVL& qvl, SeedDeviceAccess access)
    : m_qvl(qvl), m_access(std::move(access)) {
    m_targets = StateSettings::GetDataSeedTarget();
    // Temporary names of this job never meet those a crashed job left behind.
    m_temporaryPrefix = HexText(RandomBytes(8));
}

DataSeedManager::~DataSeedManager() {
    // Only a manager that got past the mode check in Create writes the targets back. Disk mode
    // stores m_targets, from which FinishBackup has removed the devices used; any other mode
    // stores an empty list, so the id of a share does not remain as a target.
    if (m_made)
        StateSettings::SetDataSeedTarget(m_mode == kDisk ? m_targets : wxArrayString());
}

// Resets the output first, so on failure the caller sees the default mode with no states or
// shares. The mode is written to the settings on both paths, and the return value is 0 or the
// server's error.
int LoadSeedingConfiguration(QVL& qvl, SeedingConfiguration& out) {
    out = SeedingConfiguration();
    const ConfigAnswer answer =
        qvl.GetConfig(StateSettings::GetUsername(), RootSettings::GetMachineId(),
                      RootSettings::GetRegion(), CacheSettings::GetCountry(), nullptr);
    if (answer.result != 0) {
        const auto code = static_cast<BrellocErrorCode>(answer.result);
        wxLogError("GetConfig() failed: %s: %s,%s", GetErrorMessage(code), GetErrorDetail(code),
                   CodeHex(answer.result));
        StateSettings::SetDataSeedMode(out.mode);
        return answer.result;
    }
    out.deviceStates = answer.seedStatuses;
    // The shares decide between the two modes: seeding enabled with an empty share list means
    // disks, with at least one share it means shares. When seeding is not enabled the default mode
    // stays.
    if (answer.dataSeed) {
        out.shares = qvl.GetDataSeedConfig();
        out.mode = out.shares.empty() ? DataSeedManager::kDisk : DataSeedManager::kShare;
    }
    StateSettings::SetDataSeedMode(out.mode);
    return 0;
}

// The loaded configuration is dropped; what remains is the mode that LoadSeedingConfiguration
// stores in the settings. The result starts at -1 so that a task that never ran counts as a
// failure. The task refers to locals of this function and must not outlive it.
bool RefreshSeedingMode() {
    int result = -1;
    Veltan::IOManager ioManager;
    ioManager.schedule([&] {
        QVL qvl(&ioManager, true);
        SeedingConfiguration configuration;
        result = LoadSeedingConfiguration(qvl, configuration);
    });
    ioManager.stop();
    return result == 0;
}

// Replaces mode, states and shares even when loading fails, so after an error they hold the
// defaults and not the previous values.
int DataSeedManager::LoadServerConfig() {
    SeedingConfiguration configuration;
    const int result = LoadSeedingConfiguration(m_qvl, configuration);
    m_mode = configuration.mode;
    m_serverStates = std::move(configuration.deviceStates);
    m_shares = std::move(configuration.shares);
    return result;
}

// A return of 0 with an empty out means there is nothing to seed, so callers must test the pointer
// as well as the code.
int DataSeedManager::Create(QVL& qvl, std::unique_ptr<DataSeedManager>& out,
                            SeedDeviceAccess access) {
    out.reset();
    std::unique_ptr<DataSeedManager> manager(new DataSeedManager(qvl, std::move(access)));
    int result = manager->LoadServerConfig();
    if (result != 0)
        return result;
    if (manager->m_mode == kOff || (manager->m_mode == kShare && manager->m_shares.empty())) {
        wxLogMessage("data seeding is %s",
                     manager->m_mode == kOff ? "disabled" : "NAS but no NAS is given.");
        return 0;  // no manager: the lists stay as they are
    }
    // Set before the devices are examined, because that step can move ids out of m_targets and the
    // destructor has to store the outcome even if no manager is handed out.
    manager->m_made = true;
    manager->m_statistics.Load();
    if (manager->m_mode == kDisk) {
        bool allLoaded = false;
        // Marking is skipped at this stage: the disks are checked, but keys and temporary folders
        // come only with PrepareForBackup.
        result = manager->PrepareSeedDevices(allLoaded, true);
        // The result can be 0 here, for instance when no target was chosen at all.
        if (manager->m_active.empty()) {
            out.reset();
            return result;
        }
    } else {
        result = manager->PruneDeviceStates();
    }
    out = std::move(manager);
    return result;
}

// Drops devices that are loaded or cancelled, leaving those the server still expects something
// from. CheckPendingDevices relies on this: a pending device missing from the map may have been
// loaded.
int DataSeedManager::PruneDeviceStates() {
    const bool listsInUse = !StateSettings::GetDataSeedTarget().empty() ||
                            !StateSettings::GetDataSeedPending().empty() ||
                            !StateSettings::GetDataSeedNasUsed().empty();
    for (auto it = m_serverStates.begin(); it != m_serverStates.end();) {
        const int state = it->second;
        if (state == Cobrin::QVL::SEED_LOAD_COMPLETE || state == Cobrin::QVL::SEED_CANCELLED) {
            // erase returns the following entry, so the iterator is advanced by hand only in the
            // branch that keeps the entry.
            it = m_serverStates.erase(it);
        } else if (state < static_cast<int>(Cobrin::QVL::SEED_SEEDING) ||
                   state > static_cast<int>(Cobrin::QVL::SEED_CANCELLED)) {
            wxLogWarning("Seed device %s is in invalid state: %d", it->first, state);
            // An unknown state is tolerated only while the target, pending and used-share lists
            // are all empty. Otherwise the run stops, since those lists could not be matched
            // against it.
            if (listsInUse)
                return EC_INVALID_SEED_DEVICE_STATUS;
            it = m_serverStates.erase(it);
        } else {
            ++it;
        }
    }
    return 0;
}

int DataSeedManager::SetSeeding(const wxString& id, const std::string& key) {
    Cobrin::QVL::SeedInfo info(Cobrin::QVL::SEED_SEEDING);
    info.encryptionKey = key;
    const int code = m_qvl.SetSeedStatus(StateSettings::GetContainer(), id, info);
    if (code != 0) {
        const auto error = static_cast<BrellocErrorCode>(code);
        wxLogError("SetSeedStatus(%s, SEEDING) failed: %s: %s,%s", id, GetErrorDetail(error),
                   GetErrorMessage(error), CodeHex(code));
    }
    return code;
}

// The directories come first because the two files are written below the same root, and the first
// step that fails ends the chain.
bool DataSeedManager::PrepareDevice(const wxString& id, const wxString& root) {
    if (CreateSeedMachineDirs(root) &&
        WriteSeedClientVersion(root, wxString::FromUTF8(ProgramVersionText())) &&
        WriteSeedSite(root))
        return true;
    wxLogError("Failed to prepare seed device '%s' at '%s'; removing from this backup", id, root);
    return false;
}

// Reconciles the stored lists with the server's states, then checks each remaining target and puts
// the usable ones in m_active. A bad target does not stop the others: with one disk missing and
// one good, the good one is active and EC_SEED_TARGET_NOT_FOUND is returned.
int DataSeedManager::PrepareSeedDevices(bool& allLoaded, bool skipMarking) {
    m_active.clear();
    int result = PruneDeviceStates();
    if (result != 0)
        return result;

    // Edits gather in this copy and are stored together after the loop, so an early return leaves
    // the stored pending list as it was.
    wxArrayString pending = StateSettings::GetDataSeedPending();
    bool changed = false;
    bool reseeded = false;
    auto usableDisk = [&](const wxString& id) {
        const wxString drive = m_access.find(id);
        return !drive.empty() && m_access.linksFiles(drive);
    };
    // A device the server already holds cannot be written any more, so it leaves the targets as it
    // joins the pending list. Whether it was a target only selects the message; unknownIsError
    // picks error or warning for the rest.
    auto addPending = [&](const wxString& id, bool unknownIsError) {
        pending.push_back(id);
        changed = true;
        if (Remove(m_targets, id)) {
            wxLogMessage(
                "Server received seed device '%s' before client finished with it; adding to "
                "pending list...",
                id);
        } else if (unknownIsError) {
            wxLogError(
                "Server is waiting on seed device '%s' that the client doesn't know about; "
                "adding to pending list...",
                id);
        } else {
            wxLogWarning(
                "Server is waiting on seed device '%s' that the client doesn't know about; "
                "adding to pending list...",
                id);
        }
    };
    // Reopens a finished or failed device. The server is asked first, and the lists change only if
    // it agrees. The key is empty here; MarkDeviceAsSeeding later reuses a full-length key from
    // the server or makes a new one.
    auto seedAgain = [&](const wxString& id) {
        wxLogMessage("Seed more data to device(%s), move to target list...", id);
        if (SetSeeding(id, std::string()) != 0)
            return false;
        StateSettings::SetSeedFull(false);
        Remove(pending, id);
        changed = true;
        reseeded = true;
        return true;
    };
    for (const auto& [id, state] : m_serverStates) {
        switch (state) {
            case Cobrin::QVL::SEED_SEEDING:
                // The server expects more data for a device that is not selected on this client,
                // so only the user can resolve it by choosing the device again.
                if (!Contains(m_targets, id)) {
                    wxLogError(
                        "Server claims client is still seeding device '%s'. Please connect the "
                        "device if it's still avaiable and select it in seed selection dialog",
                        id);
                    return EC_INVALID_SEED_DEVICE_STATUS;
                }
                break;
            case Cobrin::QVL::SEED_LOADING:
            case Cobrin::QVL::SEED_LOAD_ERROR:
                if (!Contains(pending, id))
                    addPending(id, true);
                break;
            case Cobrin::QVL::SEED_SEED_COMPLETE:
                // A completed device normally waits in the pending list. If it is in both lists
                // and its disk is connected and usable, the user wants more on it: it goes back to
                // SEEDING and leaves pending. If the disk is absent it simply keeps waiting.
                if (!Contains(pending, id)) {
                    addPending(id, false);
                } else if (Contains(m_targets, id) && usableDisk(id) && !seedAgain(id)) {
                    return EC_INVALID_SEED_DEVICE_STATUS;
                }
                break;
            case Cobrin::QVL::SEED_SEED_ERROR:
                Remove(pending, id);
                // After a failed seeding the device is tried again only if it is still a target
                // and its disk is usable; otherwise nothing is sent.
                if (Contains(m_targets, id) && usableDisk(id) && !seedAgain(id))
                    return EC_INVALID_SEED_DEVICE_STATUS;
                break;
            default:
                break;
        }
    }
    if (changed) {
        StateSettings::SetDataSeedTarget(m_targets);
        StateSettings::SetDataSeedPending(pending);
    }
    // seedAgain changed states on the server, so the local map is out of date and must be reloaded
    // before pending devices are checked against it.
    if (reseeded) {
        result = LoadServerConfig();
        // If seeding was switched off meanwhile this returns 0 with m_active empty, which
        // PrepareForBackup turns into switchToOnline.
        if (result != 0 || m_mode == kOff)
            return result;
        if (m_mode == kShare) {
            wxLogError(
                "Change to NAS seed mode during preparation, abort. Please trigger backup "
                "again");
            return EC_INVALID_SEED_DEVICE_STATUS;
        }
    }

    // Has to follow the storing of the lists above, because it reads the pending list from the
    // settings again.
    result = CheckPendingDevices(allLoaded);
    if (result != 0)
        return result;

    for (const wxString& id : m_targets) {
        const wxString drive = m_access.find(id);
        if (drive.empty()) {
            wxLogWarning("Could not find seed target '%s'; removing from this backup", id);
            result = EC_SEED_TARGET_NOT_FOUND;
        } else if (!m_access.linksFiles(drive)) {
            wxLogError(
                "Data seed device '%s' at '%s' is not formatted NTFS; removing from this "
                "backup",
                id, drive);
            result = EC_SEED_DEVICE_UNUSABLE;
        } else if (!PrepareDevice(id, drive)) {
            result = EC_SEED_DEVICE_UNUSABLE;
        } else {
            m_active[id] = drive;
        }
    }
    if (m_active.empty())
        wxLogWarning("No valid seed device is selected");
    if (result == 0 && !skipMarking)
        result = MarkDeviceAsSeeding();
    return result;
}

// Asks about each pending device that is no longer in the server's map and drops those that are
// loaded. A failed query returns at once and leaves the stored list untouched.
int DataSeedManager::CheckPendingDevices(bool& allLoaded) {
    wxArrayString pending = StateSettings::GetDataSeedPending();
    if (pending.empty())
        return 0;
    int failure = 0;
    wxArrayString kept;
    for (const wxString& id : pending) {
        const auto listed = m_serverStates.find(id);
        if (listed != m_serverStates.end()) {
            wxLogMessage("Still waiting on seed device '%s' (server state %d)", id, listed->second);
            kept.push_back(id);
            continue;
        }
        Cobrin::QVL::SeedInfo info;
        const int code = m_qvl.GetSeedStatus(StateSettings::GetContainer(), id, info);
        if (code != 0) {
            wxLogError("get_seed_status for pending seed '%s' failed: %d", id, code);
            return code;
        }
        if (info.status == Cobrin::QVL::SEED_LOAD_COMPLETE) {
            wxLogMessage(
                "Server reports seed device '%s' has been loaded! removing from pending "
                "list...",
                id);
            continue;
        }
        // An unexpected state keeps the device pending, and the error is returned only after the
        // loop, so the remaining devices are still examined and the shortened list is stored.
        wxLogError("Pending seed device '%s' in unexpected state %d", id,
                   static_cast<int>(info.status));
        kept.push_back(id);
        failure = EC_INVALID_SEED_DEVICE_STATUS;
    }
    // Targets still to be seeded mean the work is not over even with nothing pending. The flag is
    // only ever set to true here, so the caller has to start it at false.
    if (kept.empty() && m_targets.empty()) {
        wxLogMessage("All seed devices have been loaded!");
        StateSettings::SetShipSeedAlert(false);
        allLoaded = true;
    }
    StateSettings::SetDataSeedPending(kept);
    return failure;
}

// Gives each active device a key and makes sure the server has it as SEEDING. A key goes into
// m_keys only once the server knows it, so no file is written with a key that the server lacks.
int DataSeedManager::MarkDeviceAsSeeding() {
    m_tempDirectories.clear();
    wxLogMessage("Now notify QVL to set SEEDING state for chosen devices");
    for (const auto& [id, root] : m_active) {
        std::string key;
        bool seedingAlready = false;
        const auto listed = m_serverStates.find(id);
        if (listed != m_serverStates.end()) {
            Cobrin::QVL::SeedInfo info;
            const int code = m_qvl.GetSeedStatus(StateSettings::GetContainer(), id, info);
            if (code != 0)
                return code;
            // A full-length key from the server is kept, so a device seeded over several backups
            // stays with one key. If the server also has it as SEEDING already, no new status is
            // sent. A key of another length is refused and not replaced.
            if (info.encryptionKey.size() == kKeyBytes) {
                key = info.encryptionKey;
                seedingAlready = info.status == Cobrin::QVL::SEED_SEEDING;
            } else if (!info.encryptionKey.empty()) {
                wxLogError("incorrect dataseed key length returned from qvl: %d",
                           static_cast<int>(info.encryptionKey.size()));
                return EC_SEED_KEY_UNAVAILABLE;
            }
        }
        if (key.empty()) {
            key = RandomBytes(kKeyBytes);
            // RandomBytes returns an empty string on failure; without this test an empty key would
            // go to the server.
            if (key.size() != kKeyBytes)
                return EC_CRYPTO_FAILURE;
        }
        if (!seedingAlready) {
            const int code = SetSeeding(id, key);
            if (code != 0)
                return code;
        }
        // The trailing slash makes the root usable as a prefix in getKey.
        m_keys[WithSlash(root)] = key;
    }
    // Reached only when each device has its key. After an early return the folder list is empty,
    // so GetTempFilename finds no place to write.
    RebuildTempDirectories();
    return 0;
}

// A device whose folder cannot be created stays active but is never offered by GetTempFilename.
// Mode 0700 limits the folder to its owner.
void DataSeedManager::RebuildTempDirectories() {
    m_tempDirectories.clear();
    for (const auto& [id, root] : m_active) {
        if (CreateSeedMachineDirs(root) &&
            platform::ensureOwnedFolder((GetSeedMachineDir(root) + "/Temp").utf8_string(), 0700))
            m_tempDirectories.emplace_back(GetSeedMachineDir(root) + "/Temp", id);
        else
            wxLogError("Could not create the seed temporary folder of '%s' at '%s'", id, root);
    }
}

// Must run before files are written, as it rebuilds the active devices and keys from scratch.
// PrepareShares clears the keys itself; for disks it is done here.
int DataSeedManager::PrepareForBackup(std::uint64_t dataSize, bool& allLoaded,
                                      bool& switchToOnline) {
    int result = 0;
    if (m_mode == kShare) {
        result = PrepareShares(dataSize, allLoaded);
    } else {
        m_keys.clear();
        result = PrepareSeedDevices(allLoaded, false);
    }
    // Depends only on whether a device is active, not on the result: an error with one good disk
    // left does not ask for the switch, and success with no device does.
    switchToOnline = m_active.empty();
    wxLogMessage("backupDataSize=%llu, switchToOnline%d, err=%d",
                 static_cast<unsigned long long>(dataSize), switchToOnline ? 1 : 0, result);
    return result;
}

// Reloads the configuration for each backup, filters the shares by size and picks one. Having no
// suitable share is not an error: it returns 0 with no active device.
int DataSeedManager::PrepareShares(std::uint64_t dataSize, bool& allLoaded) {
    m_active.clear();
    m_keys.clear();
    m_tempDirectories.clear();
    int result = LoadServerConfig();
    if (result != 0)
        return result;
    if (m_shares.empty()) {
        wxLogError("Data seeding: No valid NAS is configured");
        return EC_SEED_DEVICE_UNUSABLE;
    }
    const bool seededBefore = StateSettings::GetLastSuccessfulSeedTime().GetTicks() != 0;
    m_candidates.clear();
    for (const auto& [path, share] : m_shares) {
        // The threshold counts units of 1048576 bytes. With a threshold of 10, a backup below
        // 10485760 bytes skips this share, but only once an earlier seeding has succeeded; the
        // first one takes any share. The widening cast comes before the multiplication so that it
        // cannot overflow a narrower type.
        if (seededBefore && share.threshold > 0 &&
            static_cast<std::uint64_t>(share.threshold) * 1048576u > dataSize)
            continue;
        m_candidates.push_back(share);
    }
    if (m_candidates.empty())
        return 0;
    result = PruneDeviceStates();
    if (result != 0)
        return result;
    m_usedShares.clear();
    // Shares used earlier that are not candidates now are left out, and the order is kept because
    // SelectNextShare reads it as oldest to newest.
    for (const wxString& used : StateSettings::GetDataSeedNasUsed()) {
        if (std::any_of(m_candidates.begin(), m_candidates.end(),
                        [&](const auto& c) { return wxString::FromUTF8(c.path) == used; }))
            m_usedShares.push_back(used);
    }
    m_statistics.Load();
    SelectNextShare();
    if (!m_active.empty())
        allLoaded = false;
    return 0;
}

// Makes at most one share active, and when one already is, closes it first. Each candidate is
// removed as it is tried, so the loop ends and no share is tried twice; when all fail, m_active is
// left empty.
void DataSeedManager::SelectNextShare() {
    if (!m_active.empty()) {
        // The share in use is full: it is done with, and the next one carries on.
        UpdateSizeAndStateForDevices(Cobrin::QVL::SEED_SEED_COMPLETE, true);
        for (const auto& [id, root] : m_active)
            m_access.disconnect(root);
        m_active.clear();
    }
    m_tempDirectories.clear();
    wxLogMessage("Now try to autoselect a seed device");
    while (!m_candidates.empty()) {
        auto chosen = m_candidates.end();
        // Goes from the most recently used share backwards and stops at the first that is still a
        // candidate. With a, b, c used in that order and only a and b left, b is chosen. If none
        // matches, one is picked at random.
        for (std::size_t i = m_usedShares.size(); i-- > 0 && chosen == m_candidates.end();) {
            chosen = std::find_if(m_candidates.begin(), m_candidates.end(), [&](const auto& c) {
                return wxString::FromUTF8(c.path) == m_usedShares[i];
            });
        }
        if (chosen == m_candidates.end())
            chosen = m_candidates.begin() + std::rand() % m_candidates.size();
        // A copy is needed, since erasing the element invalidates the iterator and anything it
        // refers to.
        const Cobrin::QVL::SeedNASAttr share = *chosen;
        m_candidates.erase(chosen);
        const wxString path = wxString::FromUTF8(share.path);
        wxLogMessage("Test connection to share %s", path);
        wxString root;
        const std::uint32_t error = m_access.connect(share, root);
        if (error != 0) {
            wxLogWarning("Fail to connect '%s', lastErrCode:%u", path, error);
            continue;
        }
        wxString id = ReadSeedDeviceId(root);
        if (id.empty()) {
            id = HexText(RandomBytes(16));
            // The id is written last, so a share whose preparation failed does not look like a
            // known device next time. The sixteen random bytes make an id of 32 hex digits.
            if (id.empty() || !PrepareDevice(id, root) || !WriteSeedDeviceId(root, id)) {
                wxLogWarning(
                    "Failed to prepare seed device '%s' at '%s'; removing from this backup", id,
                    path);
                m_access.disconnect(root);
                continue;
            }
            wxLogMessage("Selected %s for seeding; generated ID = %s", path, id);
        } else {
            wxLogMessage("Selected %s for seeding; device ID = %s", path, id);
        }
        m_active[id] = root;
        // Marking works on m_active, so the share has to be entered first and taken out again if
        // no key could be agreed.
        if (MarkDeviceAsSeeding() != 0) {
            wxLogWarning("Fail to connect '%s', lastErrCode:0", path);
            m_active.clear();
            m_access.disconnect(root);
            continue;
        }
        // Removing before appending moves the path to the end without a duplicate, which makes it
        // the first choice next time.
        Remove(m_usedShares, path);
        m_usedShares.push_back(path);
        StateSettings::SetDataSeedNasUsed(m_usedShares);
        m_targets = wxArrayString(1, id);
        return;
    }
}

// Returns a new file name and the root of its device, the pair LinkSeedFile expects. The first
// folder with enough room wins, and exactly enough is accepted. A device whose free space cannot
// be read is passed over, and if none fits, or there are no folders, it throws
// EC_SEED_DEVICE_FULL.
std::pair<wxString, wxString> DataSeedManager::GetTempFilename(std::uint64_t size) {
    for (const auto& [directory, id] : m_tempDirectories) {
        std::uint64_t available = 0;
        if (!platform::GetDiskFreeSpaceExA(directory.utf8_string(), &available)) {
            wxLogError("Could not determine volume for '%s'", directory);
            continue;
        }
        if (available < size)
            continue;
        const auto root = m_active.find(id);
        if (root == m_active.end())
            continue;
        // The counter tells apart the names of one manager: the first ends in "-1.tmp", the next
        // in "-2.tmp".
        const std::uint64_t n = ++m_nextTemporary;
        return {wxString::Format("%s/%s-%llu.tmp", directory, m_temporaryPrefix,
                                 static_cast<unsigned long long>(n)),
                root->second};
    }
    throw BrellocException(EC_SEED_DEVICE_FULL);
}

std::string DataSeedManager::getKey(const wxString& path) const {
    // The device whose root holds the path, compared by whole components.
    for (const auto& [root, key] : m_keys) {
        // For the root "/mnt/a/" this accepts "/mnt/a/x" through the prefix and "/mnt/a" through
        // the second test, but not "/mnt/ab/x".
        if (path.StartsWith(root) || WithSlash(path) == root)
            return key;
    }
    wxLogError("Could not determine volume for '%s'", path);
    throw BrellocException(EC_SEED_KEY_UNAVAILABLE);
}

// Finds the device id from the root that came with the temporary name, then links the file under
// its hash and lets the counts go to m_statistics. It returns false if that root is no longer
// active.
bool DataSeedManager::LinkSeedFile(const std::pair<wxString, wxString>& temporary,
                                   const std::string& hash, std::uint64_t storedSize) {
    const wxString root = WithSlash(temporary.second);
    for (const auto& [id, activeRoot] : m_active) {
        if (WithSlash(activeRoot) != root)
            continue;
        const wxString folder = GetSeedMachineDir(root) + "/Temp/";
        // Must name the same folder that RebuildTempDirectories creates, because the rest of the
        // path is passed on relative to it: a name ending in "/Temp/ab-1.tmp" becomes "ab-1.tmp".
        if (!temporary.first.StartsWith(folder)) {
            wxLogError("Not a seed temporary file of '%s': '%s'", root, temporary.first);
            return false;
        }
        // The namespace is spelled out because the member function of the same name would hide the
        // free one.
        return seeding::LinkSeedFile(root, id, temporary.first.Mid(folder.size()), hash, storedSize,
                                     m_statistics);
    }
    wxLogError("Could not determine volume for '%s'", temporary.first);
    return false;
}

// Sends each device its own counts along with the sum over all of them. With 3 files on one device
// and 5 on another, both get totalFiles 8, with 3 and 5 as seeded. A failure does not stop the
// rest; the last error code is returned.
int DataSeedManager::UpdateSizeAndStateForDevices(int state, bool complete) {
    const std::map<wxString, SeedFileStatistics::Counts> statistics = m_statistics.Snapshot();
    wxLogMessage("UpdateSizeAndStateForDevices: curStats.size(): %u",
                 static_cast<unsigned>(statistics.size()));
    SeedFileStatistics::Counts total;
    for (const auto& [id, counts] : statistics) {
        total.files += counts.files;
        total.bytes += counts.bytes;
    }
    wxLogMessage("\ttotal_files: %lld, total_bytes: %lld, state: %d.",
                 static_cast<long long>(total.files), static_cast<long long>(total.bytes), state);
    const std::int64_t container = StateSettings::GetContainer();
    int result = 0;
    auto send = [&](const wxString& id, const SeedFileStatistics::Counts& seeded) {
        Cobrin::QVL::SeedInfo info(static_cast<Cobrin::QVL::SeedStatus>(state));
        info.totalFiles = total.files;
        info.totalBytes = total.bytes;
        // The condition covers both tests before the "?": the flag is 1 only if the caller asked
        // for completion and the state is not SEEDING.
        info.seedComplete = state == Cobrin::QVL::SEED_SEEDING || !complete ? 0 : 1;
        info.totalFilesSeeded = seeded.files;
        info.totalBytesSeeded = seeded.bytes;
        const int code = m_qvl.SetSeedStatus(container, id, info);
        if (code != 0) {
            wxLogError("SetSeedStatus() fails with %d", code);
            result = code;
        }
    };
    for (const auto& [id, counts] : statistics) {
        wxLogMessage("\t\tseedId: %s, total_files_seeded: %lld, total_bytes_seeded: %lld", id,
                     static_cast<long long>(counts.files), static_cast<long long>(counts.bytes));
        send(id, counts);
    }
    // An active device on which nothing was counted would be missed by the loop above, so it gets
    // the state with zero seeded counts.
    for (const auto& [id, root] : m_active) {
        if (statistics.count(id) == 0)
            send(id, SeedFileStatistics::Counts{});
    }
    return result;
}

// Reports to the server first and changes the stored lists only when both the job and the report
// succeeded. After a failure the targets stay selected for another try.
int DataSeedManager::FinishBackup(int jobResult) {
    if (m_mode == kOff)
        return 0;
    const int state =
        jobResult != 0 ? Cobrin::QVL::SEED_SEED_ERROR : Cobrin::QVL::SEED_SEED_COMPLETE;
    const int update = UpdateSizeAndStateForDevices(state, true);
    if (jobResult != 0)
        return jobResult;
    if (update != 0)
        return update;
    if (m_mode == kDisk) {
        // Read again so that a selection stored while the backup ran is not lost.
        m_targets = StateSettings::GetDataSeedTarget();
        wxArrayString pending = StateSettings::GetDataSeedPending();
        // Iterates over a copy because Remove shrinks m_targets inside the loop. Each connected
        // target is ejected, but only those used in this backup leave the list; the destructor
        // stores the remainder. A failed eject is only logged.
        for (const wxString& id : wxArrayString(m_targets)) {
            const wxString drive = m_access.find(id);
            if (!drive.empty() && !m_access.eject(drive))
                wxLogMessage("Unable to eject drive %s", drive);
            if (m_active.count(id) != 0)
                Remove(m_targets, id);
        }
        for (const auto& [id, root] : m_active) {
            if (!Contains(pending, id))
                pending.push_back(id);
        }
        StateSettings::SetDataSeedPending(pending);
        StateSettings::SetShipSeedAlert(true);
    }
    StateSettings::SetEdsCredentials(wxString(), wxString(), wxString());
    return 0;
}

void DataSeedManager::DisconnectShares() {
    if (m_mode != kShare)
        return;
    for (const auto& [id, root] : m_active)
        m_access.disconnect(root);
}

// Sends counts for active devices that changed since the last accepted report. A count goes into
// m_reported only when the server took it, so a failed report is repeated on the next call even if
// nothing new was written.
void CorvaneProgressReporter::ReportProgress(QVL& qvl) {
    const std::map<wxString, SeedFileStatistics::Counts> statistics =
        m_manager.Statistics().Snapshot();
    wxLogDebug("ReportProgress: curStats.size(): %u", static_cast<unsigned>(statistics.size()));
    for (const auto& [id, root] : m_manager.ActiveDevices()) {
        const auto counts = statistics.find(id);
        if (counts == statistics.end())
            continue;
        const auto last = m_reported.find(id);
        if (last != m_reported.end() && last->second == counts->second) {
            wxLogDebug(
                "ReportProgress: stats for seed id %s have not changed: total_files_seeded: "
                "%lld, total_bytes_seeded: %lld",
                id, static_cast<long long>(counts->second.files),
                static_cast<long long>(counts->second.bytes));
            continue;
        }
        wxLogMessage(
            "ReportProgress: Reporting seed backup status. seedId: %s, "
            "total_files_seeded: %lld, total_bytes_seeded: %lld",
            id, static_cast<long long>(counts->second.files),
            static_cast<long long>(counts->second.bytes));
        Cobrin::QVL::SeedInfo info(Cobrin::QVL::SEED_SEEDING);
        info.totalFilesSeeded = counts->second.files;
        info.totalBytesSeeded = counts->second.bytes;
        if (qvl.SetSeedStatus(StateSettings::GetContainer(), id, info) == 0)
            m_reported[id] = counts->second;
    }
}

}  // namespace seeding
