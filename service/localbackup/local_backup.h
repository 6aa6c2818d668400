// LocalBackup: the controller through which the service drives the second copy of the backed-up
// files on a local disk or share. A backup job makes one when it has chosen its files and
// starts it; the upload hands it every prepared file (AddFile) and every deleted one
// (AddDeletedFile); at the job's end FinishForJob lets the work thread empty the queue, saves
// the local backup's own history row (type 5, 6 or 7) and stops it. Tools make one to learn
// about the store, restores to read from it.
//
// It owns the configuration (and listens to it), the status, the store, the work queue and,
// while a run goes on, the work thread. A destination that is missing or another volume than
// the configured one is DRIVE_MISSING: nothing is written, the queue keeps what is pending and
// the next run resumes it.
//
// Threads: AddFile/AddDeletedFile from the upload threads (the queue serialises them); Start,
// Stop, IsRunning and the configuration callback under the controller's recursive lock (taken
// before the configuration's).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "service/db/history.h"
#include "service/job/scan_data.h"
#include "service/localbackup/local_backup_config.h"
#include "service/localbackup/local_backup_status.h"
#include "service/localbackup/local_backup_store.h"
#include "service/localbackup/local_backup_work_queue.h"

class LocalBackupWorkThread;

namespace localbackup {
// Makes `drive` (a mounted folder or a share) the destination of `config`, recorded with its
// volume's identity and the host name, and creates the store folder (kStoreFolderMode, the
// administrators' group's). False, with a log line, when the destination is forced by policy,
// cannot be opened or the folder not made.
bool SetStoreDrive(LocalBackupConfig& config, const wxString& drive);
}  // namespace localbackup

class LocalBackup : public LocalBackupConfigListener, public LocalBackupStoreCallback {
public:
    struct JobInputs {
        int jobType = 1;         // the job's history type: 2 and 3 give 6 and 7, else 5
        std::int64_t files = 0;  // the job's file and byte counts
        std::uint64_t bytes = 0;
        std::uint64_t pendingBytes = 0;  // bytes chosen for copying
    };

    // A tool's controller (job type 0); `scanStore` counts the store's files when attached.
    explicit LocalBackup(bool scanStore);
    explicit LocalBackup(const JobInputs& job);
    ~LocalBackup() override;

    void AddFile(const wxString& path);
    void AddDeletedFile(const wxString& path);
    void SetQueueComplete();
    bool IsRunning();
    // Enabled by the user and not hidden; otherwise the status is set to DISABLED or HIDDEN as
    // asked and false returned.
    bool IsEnabled(bool setBackupStatus, bool setRestoreStatus);
    // Starts a run (the job's snapshot read paths, when there are any, not owned; the folders
    // the job's walks start from, through which sources are opened, when known; the rows users
    // added, whose sources are opened with that user's rights).
    void Start(const SnapshotPathMap* snapshot = nullptr,
               const std::set<wxString>* walkRoots = nullptr,
               const std::map<wxString, std::uint32_t>* rootOwners = nullptr);
    void Stop();
    // The result once a run was started: saves the history row. False before any Start.
    bool GetResult(int& result);
    // A job's end: marks the queue complete, waits in 250 ms steps while the run goes on and
    // `stopping` answers false, gives the result (false: none) and stops the run.
    bool FinishForJob(const std::function<bool()>& stopping, int& result);

    // Drives (on this system the mounted local volumes a store may live on, as "<mount>/"),
    // the choice of one and the search for the configured volume wherever it is mounted now.
    std::vector<wxString> GetPotentialDrives();
    bool SetDrive(const wxString& drive);
    wxString FindStoreDrive();
    // Whether the configured volume is mounted (or the share reachable); follows a renamed
    // computer by renaming the store folder.
    bool LocateStoreDrive();
    bool IsStoreOnConfiguredVolume();
    // Before a job or a restore: the recorded destination follows its volume.
    void DriveCheck();

    // Before a run: the queue is cleaned against the file states, and when a full check is
    // due the store is compared with them.
    void PrepareValidation();
    void ReconcileQueue(const std::unordered_set<PathString>& present);
    void DoValidation(const std::unordered_set<PathString>& present,
                      const std::unordered_set<PathString>& removed);

    void OnConfigChanged(const wxString& storeVolume, const wxString& storePath,
                         const wxString& workQueueFile, bool userEnabled, bool hidden,
                         std::int64_t quota) override;
    void OnProgress(std::uint64_t bytesDone, std::uint64_t bytesLeft) override;

    LocalBackupConfig& Config() { return *m_config; }
    LocalBackupStatus& Status() { return *m_status; }
    LocalBackupStore& Store() { return *m_store; }
    LocalBackupWorkQueue& Queue() { return *m_queue; }
    const HistoryEntry& History() const { return m_history; }
    const HistoryDetailsMap& Details() const { return m_details; }

private:
    // A job's controller validates a store that holds another number of files than the last
    // good backup had, or than the store was last known to hold.
    bool StoreMatchesLastGoodBackup();
    void Construct();
    std::unique_ptr<LocalBackupStore> MakeStore();
    void StopLocked();
    // Stops and joins `worker` (null: nothing); never under m_lock but where a restart needs it.
    static void DeleteWorker(std::unique_ptr<LocalBackupWorkThread> worker);

    std::recursive_mutex m_lock;
    std::unique_ptr<LocalBackupConfig> m_config;
    std::unique_ptr<LocalBackupStatus> m_status;
    std::unique_ptr<LocalBackupStore> m_store;
    std::unique_ptr<LocalBackupWorkQueue> m_queue;
    std::unique_ptr<LocalBackupWorkThread> m_worker;
    int m_lastQueueResult = 0;
    HistoryEntry m_history;
    HistoryDetailsMap m_details;
    std::vector<HistoryMessage> m_messages;
    int m_jobType = 0;
    const SnapshotPathMap* m_snapshot = nullptr;
    LocalBackupRoots m_walkRoots;
    std::int64_t m_jobFiles = 0;
    std::uint64_t m_jobBytes = 0;
    std::uint64_t m_pendingBytes = 0;
    bool m_historySaved = false;
    bool m_scanStore = true;
    bool m_forceValidation = false;
};
