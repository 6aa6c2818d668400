// One backup job's seeding: which seeding devices the job writes to, their keys, where seed files
// go first, the links of finished ones, and what the account service is told about each device.
//
// The account service keeps a state per device; the state lists "dataseedtarget" (devices this
// machine is writing), "dataseedpending" (written and shipped, waiting to be loaded) and
// "dataseednasused" (shares, most recently used last) keep this machine's side between jobs. A
// device moves from target to pending when a job finishes it, and leaves pending when the server
// reports it loaded.
//
// Threads: made, prepared and finished on the job's thread (account calls on fibers of the
// wrapper's I/O manager); the temporary names, keys and links are asked for by the prepare
// thread and the counts by the progress reporter once preparation is over. The devices and keys
// are only read after preparation; the counts carry their own lock.
#pragma once

#include <wx/string.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cobrin/account/qvl.h"
#include "service/connect/qvl.h"
#include "service/seeding/seed_devices.h"

namespace seeding {

// What the manager asks of the machine about devices; tests replace single members.
struct SeedDeviceAccess {
    // The mount path (ending in "/") of the attached disk with this device id, or empty.
    std::function<wxString(const wxString& id)> find;
    // Whether the disk at the mount path holds a file system seed files can be linked on.
    std::function<bool(const wxString& drive)> linksFiles;
    // Unmounts and detaches a finished disk.
    std::function<bool(const wxString& drive)> eject;
    // Connects a seeding share with its logon and gives the folder it is written through; 0 or
    // the Windows error. Seed files are hard links, which no share client here can make, so by
    // default every share answers ERROR_NOT_SUPPORTED and the job goes online.
    std::function<std::uint32_t(const Cobrin::QVL::SeedNASAttr& share, wxString& root)> connect;
    std::function<void(const wxString& root)> disconnect;

    static SeedDeviceAccess System();
};

class DataSeedManager {
public:
    static constexpr int kOff = 0;
    static constexpr int kDisk = 1;
    static constexpr int kShare = 2;

    // At the start of a job: no manager (and 0) when seeding is off, or when disk seeding finds
    // no usable disk; otherwise the code of the step that failed, or 0 with the manager.
    static int Create(QVL& qvl, std::unique_ptr<DataSeedManager>& out,
                      SeedDeviceAccess access = SeedDeviceAccess::System());
    // Writes the target list back (empty unless seeding to disks).
    ~DataSeedManager();
    DataSeedManager(const DataSeedManager&) = delete;
    DataSeedManager& operator=(const DataSeedManager&) = delete;

    // After the scan, with the job's data size: chooses and marks the devices. `switchToOnline`
    // comes back true when no device is active (the job then runs without seeding).
    int PrepareForBackup(std::uint64_t dataSize, bool& allLoaded, bool& switchToOnline);
    // Tells the server the totals (state 1 = seeding) and each device's own counts.
    int UpdateSizeAndStateForDevices(int state, bool complete);
    // (temporary file path, device root) for a seed file of `size` bytes: a new name in the
    // "Temp" folder of an active device with room for it. Throws BrellocException
    // EC_SEED_DEVICE_FULL when no device has a temporary folder with room.
    std::pair<wxString, wxString> GetTempFilename(std::uint64_t size);
    // The 32-byte key of the active device holding `path`; BrellocException
    // EC_SEED_KEY_UNAVAILABLE for a path on none.
    std::string getKey(const wxString& path) const;
    // Links the finished temporary file into its device's data tree and counts it.
    bool LinkSeedFile(const std::pair<wxString, wxString>& temporary, const std::string& hash,
                      std::uint64_t storedSize);
    // At the end of the job with its result: the server is told the devices' final states; after
    // a successful disk seeding the disks are ejected and wait as pending.
    int FinishBackup(int jobResult);
    void DisconnectShares();

    int Mode() const { return m_mode; }
    // Device id -> root (mount path or share folder) of the devices this job writes to.
    const std::map<wxString, wxString>& ActiveDevices() const { return m_active; }
    SeedFileStatistics& Statistics() { return m_statistics; }

private:
    DataSeedManager(QVL& qvl, SeedDeviceAccess access);
    int LoadServerConfig();
    int PruneDeviceStates();
    int PrepareSeedDevices(bool& allLoaded, bool skipMarking);
    int CheckPendingDevices(bool& allLoaded);
    int MarkDeviceAsSeeding();
    int SetSeeding(const wxString& id, const std::string& key);
    int PrepareShares(std::uint64_t dataSize, bool& allLoaded);
    void SelectNextShare();
    bool PrepareDevice(const wxString& id, const wxString& root);
    void RebuildTempDirectories();

    QVL& m_qvl;
    SeedDeviceAccess m_access;
    int m_mode = kOff;
    DataSeedConfig m_shares;                 // from the server
    std::map<wxString, int> m_serverStates;  // device id -> server state
    std::vector<Cobrin::QVL::SeedNASAttr> m_candidates;
    wxArrayString m_usedShares;
    std::map<wxString, wxString> m_active;                         // device id -> root
    std::map<wxString, std::string> m_keys;                        // device root -> key
    std::vector<std::pair<wxString, wxString>> m_tempDirectories;  // (Temp folder, device id)
    wxArrayString m_targets;
    SeedFileStatistics m_statistics;
    std::atomic<std::uint64_t> m_nextTemporary{0};
    wxString m_temporaryPrefix;
    bool m_made = false;  // a manager that was only looked at writes no list back
};

// What the account's configuration says of seeding.
struct SeedingConfiguration {
    int mode = DataSeedManager::kOff;
    std::map<wxString, int> deviceStates;  // device id -> server state
    DataSeedConfig shares;                 // seeding shares, when seeding to shares
};
// Asks the account service for its configuration and stores the seeding mode ("dataseedmode");
// 0, or the failing code with mode 0.
int LoadSeedingConfiguration(QVL& qvl, SeedingConfiguration& out);
// The same from any thread, on an I/O manager of its own with a non-interactive wrapper (a
// plugged-in disk is judged by the account's current mode); false when the call failed.
bool RefreshSeedingMode();

// Reports the seeded counts of the active devices every so often during a job, each change once.
class CorvaneProgressReporter {
public:
    explicit CorvaneProgressReporter(DataSeedManager& manager) : m_manager(manager) {}
    void ReportProgress(QVL& qvl);

private:
    DataSeedManager& m_manager;
    std::map<wxString, SeedFileStatistics::Counts> m_reported;
};

}  // namespace seeding
