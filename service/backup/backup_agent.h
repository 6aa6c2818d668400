// BackupAgent: one backup job on a thread of its own, from its preconditions through the server
// configuration, the configuration and network rules, the change-log flush, the snapshot, the
// scan, the file-state synchronisation and the choice of files to prepare, to the upload
// (handed to the upload pipeline through BackupJobServices::runUpload) and the cleanup, which
// always runs and yields the job's result, its history row and its closing pipe messages.
//
// One job at a time: the job controls hold the backup token while it runs. A stop stores its
// code (-9 a client's request, -30 the service's stop, -28 the system's shutdown) and cancels
// the thread; every step notices within 100 ms and the cleanup reports the stored code.
//
// What later subsystems provide (the change monitor, the manifest check through the job's
// connector, the upload) comes through BackupJobServices, installed once at start-up; a service
// that is not installed is skipped as its comment says.
//
// Threads: the agent's work runs on its thread on a fiber of its own I/O manager. SetStopCode
// and the accessors of a finished job may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <wx/string.h>

#include "service/backup/job_steps.h"
#include "service/backup/server_sync.h"
#include "service/db/history.h"
#include "service/db/unchanged_pass.h"
#include "service/job/job_stop.h"
#include "service/job/scan_data.h"
#include "service/job/upload_loan.h"
#include "service/selection/backup_filesystem.h"
#include "service/settings/cancellablethread.h"

class ConfigurationStore;
class LocalBackup;
class SetContents;
class SqliteManifest;
class VSSHelper;
class QVL;
struct TransferStatistics;
namespace Veltan {
class IOManager;
}
namespace brelloc::pipe {
class ThreadSafePipeMessageQueue;
}
namespace seeding {
class DataSeedManager;
}

// What a job's local backup is made with (BackupJobServices::setUpLocalBackup).
struct LocalBackupJobStart {
    int historyType = 1;     // the job's own history type
    std::int64_t files = 0;  // the job's file and byte counts
    std::uint64_t bytes = 0;
    std::uint64_t pendingBytes = 0;  // bytes of the files chosen for this job
    brelloc::pipe::ThreadSafePipeMessageQueue* queue = nullptr;
    const SnapshotPathMap* snapshotPaths = nullptr;  // the snapshot's read paths; may be null
    // The folders the job's walks start from (WalkRoots); sources are opened through them.
    const std::set<wxString>* walkRoots = nullptr;
    // The rows users added, by their uids: sources below one are opened as that user.
    const std::map<wxString, std::uint32_t>* rootOwners = nullptr;
};

struct BackupJobServices {
    // The change monitor's driver: 0, -9, or -36 (too old); `present` false when no monitor
    // answers, and the job then walks the sets and base folders in full. None: no monitor.
    std::function<int(const JobStop&, bool& present)> checkFilterDriver;
    // Brings changes.dat up to date from the change log (the filter handler's flush): 0, -9 or
    // the change database's error. None: nothing to flush.
    std::function<int(SqliteManifest*, const JobStop&)> flushChangeLog;
    // Takes the lock that keeps the filter handler's timed updates out from the snapshot to the
    // cleanup (false when stopped first), and gives it back; one update right after a snapshot.
    std::function<bool(const JobStop&)> takeFilterUpdateLock;
    std::function<void()> releaseFilterUpdateLock;
    std::function<void(SqliteManifest*)> updateAfterSnapshot;
    // Derives the monitor's rule files from the configuration and the watched paths.
    std::function<void(ConfigurationStore&, const std::set<wxString>&)> updateFilterRules;
    // The change database's writer: empties the mirror; drops the operations of files up to a
    // time; drops every operation up to a time after the upload.
    std::function<void()> clearFileChangesMirror;
    std::function<void(const std::vector<std::pair<wxString, wxString>>&, std::int64_t)>
        clearFileChangesUpTo;
    std::function<void(std::int64_t)> rotateOps;
    // The manifest check through a connector of the job: 0 or a code; `changed` when the local
    // copy was replaced. It may replace `manifest` (one reference, the job's). The connector
    // asks `networkCheck` before each new connection (the job's network rules). None: the
    // local manifest is used as it is.
    std::function<int(Veltan::IOManager&, QVL&, SqliteManifest*& manifest, const JobStop&,
                      bool& changed, const std::function<int()>& networkCheck)>
        syncManifest;
    // The upload pipeline: 0, -9 or a worker's code. None: the job ends once the files to
    // prepare are chosen.
    std::function<int(JobUploadLoan&)> runUpload;
    // The share step: connects the network shares that hold the folders the job walks (`roots`:
    // its selected roots and base folders; the shares' paths go to `rescan`); a share that
    // cannot be connected goes to `unreachable` with a job message (20003, the error, the
    // share). None: no shares.
    std::function<void(const SetRootList& roots, FolderSet& unreachable, RescanPathSet& rescan,
                       std::vector<HistoryMessage>& messages)>
        connectNetworkShares;
    // Whether start-up obtained the backup and restore privileges. None: true.
    std::function<bool()> hasBackupPrivileges;
    // The service's client update table: records a version the account service offered (kind 0
    // or 1 with a backup's answer, 1 when required; 2 optional) and starts its download.
    // Versions are "a.b.c.d" as (a << 48 | b << 32 | c << 16 | d). None: offers are only logged.
    std::function<bool(std::uint64_t version, const wxString& digest, const wxString& address,
                       const wxString& command, int kind)>
        registerClientUpdate;
    std::function<void(std::uint64_t version)> startClientUpdate;
    // The running client's version in the same form. None: the program's own.
    std::function<std::uint64_t()> clientVersion;
    // The job's local backup (none, or a null answer: the job has none). Made and started once
    // the files to prepare are chosen; the upload is lent it (JobUploadLoan::localBackup) and
    // hands it every prepared and deleted file; when the job ends (also when nothing was
    // uploaded) `finishLocalBackup` lets it work through its queue, posts its result and
    // stops it.
    std::function<std::shared_ptr<LocalBackup>(const LocalBackupJobStart&)> setUpLocalBackup;
    std::function<void(LocalBackup&, brelloc::pipe::ThreadSafePipeMessageQueue*, const JobStop&)>
        finishLocalBackup;
    // Tests: called with each folder just before the scan lists it (ScanEnvironment's hook).
    std::function<void(const wxString& folder)> beforeListing;
    // Makes the job's seeding (0 and none when seeding is off); empty: the machine's devices.
    std::function<int(QVL&, std::unique_ptr<seeding::DataSeedManager>&)> createSeedManager;
    // The mobile link the network rules are checked against, asked again for every new
    // connection of the job, from any of its threads. None: the machine's.
    std::function<MobileConnection()> readMobileConnection;
};

// Completes a job's history entry from its transfer statistics: end date, result, the rates
// (0 without a sample), the byte counts (send and receive sleep times are not measured here).
void FillFromTransferStatistics(HistoryEntry& entry, const TransferStatistics& statistics,
                                int result);

// "a.b.c.d" as (a << 48 | b << 32 | c << 16 | d); 0 when it is not four numbers below 65536.
std::uint64_t ParseClientVersion(const std::string& text);

void SetBackupJobServices(BackupJobServices services);
BackupJobServices GetBackupJobServices();

// Whether every file a job chose was sent and recorded, with no other mark on any of them.
bool EverythingChosenWasSent(const JobFiles& chosen);

class BackupAgent : public CancellableThread {
public:
    // `trigger`: 1 a pipe request, 2 or 3 the scheduler; `startArgument`: the request's int1.
    BackupAgent(brelloc::pipe::ThreadSafePipeMessageQueue* queue, int trigger, int startArgument);
    ~BackupAgent() override;

    // The code to report when the job is stopped (default -9); any thread.
    void SetStopCode(int code);
    int StopCode() const;

    // After the thread ended: the job's result and what it chose.
    int Result() const { return m_result; }
    // Null when the job ended before it chose files.
    const JobFiles* Chosen() const { return m_chosen.get(); }
    // From the snapshot step to the cleanup, on the job's thread (a step observer): the job's
    // snapshot set; null without one.
    const VSSHelper* Snapshot() const { return m_snapshot.get(); }
    const HistoryEntry& History() const { return m_history; }
    std::uint64_t EstimatedUploadSize() const { return m_estimatedUploadSize; }
    // Whether the files' pass and the choice of files were answered by the last unchanged
    // pass instead of reading every file's rows (unchanged_pass.h).
    bool TookUnchangedPass() const { return m_unchanged; }
    // The steps the job reached, in order (tests follow cancellation with it).
    std::vector<std::string> StepsReached() const;
    // Tests: called with each step's name as the job reaches it, on the job's thread.
    void SetStepObserver(std::function<void(const std::string&)> observer) {
        m_stepObserver = std::move(observer);
    }
    // Called on the job's thread just before the finish is told to clients (before Run).
    void SetFinishingObserver(std::function<void()> observer) {
        m_finishingObserver = std::move(observer);
    }

protected:
    ExitCode Body() override;

private:
    int Entry(Veltan::IOManager& ioManager);
    int RunSteps(QVL& qvl);
    // The network rules against the mobile link as it is now, with the bytes chosen so far;
    // records the link's class in the statistics of `qvl` (may be null). Any of the job's
    // threads: the job's connectors ask it before each new connection.
    int CheckMobileRules(QVL* qvl);
    // The end of every job, in order; each step that may change the result returns it.
    void Cleanup(QVL* qvl, int result);
    int FinishSeeding(int result, wxString& seedErrorAlert);
    void FinishLocalBackup();
    int SettleResult(int result);
    bool SaveJobHistory(QVL* qvl, int result);
    void ReleaseFilterAndSnapshot(int result);
    void RecordInterruptedSize(int result);
    void PostFinish(int result, bool saved, const wxString& seedErrorAlert);
    // Sends the history and restore rows not reported yet and marks those the service took.
    void ReportHistory(QVL& qvl);
    // The first job on a machine tells the account service once that backups began.
    void SendFirstBackupNotice(QVL& qvl);
    // Records the update the server configuration offered, starting a required one.
    void OfferClientUpdate(int result);
    void Step(const std::string& name);
    // Whether this job may take the last unchanged pass's outcome (unchanged_pass.h) at all,
    // and whether that record still holds with the scan cache as the scan left it.
    bool MayTakeUnchangedPass(bool monitor) const;
    // Whether a pass this job ends with may be recorded for the next job to take.
    bool MayRecordUnchangedPass(bool monitor) const;
    bool UnchangedPassHolds(const UnchangedPass& pass, SetContents& cache);
    std::string PassDigest() const;
    // A pass of `files` and `size` over the stores and selection as they are now.
    UnchangedPass PassAsNow(SetContents& cache, std::int64_t files, std::int64_t size) const;
    // The generations of the stores a pass reads, as they are now, into `pass`.
    void ReadGenerations(UnchangedPass& pass, SetContents& cache) const;
    bool Stopping();
    JobStop Stop();
    void Post(int id, std::uint32_t int1 = 0, std::uint64_t value = 0, std::uint32_t int2 = 0,
              const wxString& text = wxString());

    brelloc::pipe::ThreadSafePipeMessageQueue* m_queue;
    int m_trigger;
    int m_startArgument;
    mutable std::mutex m_lock;
    int m_stopCode = -9;
    BackupJobServices m_services;

    std::unique_ptr<ConfigurationStore> m_store;
    SqliteManifest* m_manifest = nullptr;  // one reference, released by the cleanup
    Veltan::IOManager* m_ioManager = nullptr;
    JobKeys m_keys;
    ServerConfigurationResults m_server;
    std::uint64_t m_estimatedUploadSize = 0;
    std::int64_t m_interruptedSize = 0;
    bool m_holdsFilterLock = false;

    HistoryEntry m_history;
    std::vector<HistoryMessage> m_messages;
    // The files to prepare and the chosen files' details, from the selection step on.
    std::unique_ptr<JobFiles> m_chosen;
    BackupFileMap m_files;
    // The scan's set membership, kept for simple.map: written only when the job uploads.
    SetMembershipMap m_membership;
    SetRootList m_setRoots;
    FolderSet m_unreachable;
    // Folders the scan could not list: their files are not taken for deleted.
    FolderSet m_unlisted;
    // The folders files are opened below for the upload (WalkRoots).
    FolderSet m_walkRoots;
    RescanPathSet m_rescan;
    std::unique_ptr<VSSHelper> m_snapshot;
    std::shared_ptr<LocalBackup> m_localBackup;
    VssComponentFileMap m_componentFiles;
    SnapshotPathMap m_snapshotPaths;
    int m_snapshotResult = 0;
    int m_scanResult = 0;
    int m_selectionResult = 0;
    int m_result = 0;
    bool m_rebase = false;
    // Set when the files' pass and the choice of files were answered by the last unchanged
    // pass; `m_passToSave` is this job's own such pass, recorded when the job succeeds.
    bool m_unchanged = false;
    std::unique_ptr<UnchangedPass> m_passToSave;
    // Set when the upload sent and recorded every file the pass chose, and nothing else was
    // left to do: what the stores hold at the job's end is what a pass would find with
    // nothing to do, so the job's end records that pass.
    bool m_passAfterUpload = false;

    std::unique_ptr<seeding::DataSeedManager> m_seed;
    bool m_seedPrepared = false;  // devices chosen and marked: the end tells their states
    bool m_seedAllLoaded = false;
    std::shared_ptr<void> m_seedProgress;  // the periodic progress report while it lives

    mutable std::mutex m_stepsLock;
    std::vector<std::string> m_steps;
    std::function<void(const std::string&)> m_stepObserver;
    std::function<void()> m_finishingObserver;
};
