/*
 * Queues the files a job backs up or deletes, lets a work thread copy them to a store on a local
 * volume and turns the outcome into a history row. Paths go through AddFile and AddDeletedFile
 * into m_queue; Start checks the destination, prepares the validation and hands queue, store and
 * status to the worker; FinishForJob marks the queue complete, waits, stops the worker and calls
 * GetResult. Start, Stop and OnConfigChanged change m_worker under m_lock, since a configuration
 * change can replace the store during a job. GetResult reads a failure from m_status.
 */
#include "service/localbackup/local_backup.h"

#include <chrono>
#include <ctime>
#include <thread>

#include <wx/log.h>

#include "service/db/history_store.h"
#include "service/helpers/filesystem.h"
#include "service/localbackup/local_backup_log.h"
#include "service/localbackup/local_backup_work_thread.h"
#include "service/settings/statesettings.h"

namespace {

// Result that Start records when an exception ends it; GetResult passes it on unless the status or
// the queue supplies another code.
constexpr int kQueueFailed = -96;

// GetResult refuses a type outside 5 to 7, so storing this value in Start is also what lets a
// result be given.
int historyTypeFor(int jobType) {
    return jobType == 2 ? 6 : jobType == 3 ? 7 : 5;
}

}  // namespace

LocalBackup::LocalBackup(bool scanStore) : m_scanStore(scanStore) {
    Construct();
}

LocalBackup::LocalBackup(const JobInputs& job)
    : m_jobType(job.jobType), m_pendingBytes(job.pendingBytes) {
    Construct();
    if (IsEnabled(false, false)) {
        m_jobFiles = job.files;
        m_jobBytes = job.bytes;
    }
}

// The configuration comes first because the store and the queue take their paths from it. It gets
// its listener before either exists, which is why OnConfigChanged tests both pointers.
void LocalBackup::Construct() {
    try {
        m_config = std::make_unique<LocalBackupConfig>();
    } catch (...) {
        VELTAN_LOG_ERROR(LocalBackupLog()) << "caught exception creating LocalBackupConfig";
        throw;
    }
    m_config->AddListener(this);
    m_status = std::make_unique<LocalBackupStatus>();
    m_store = MakeStore();
    m_queue = std::make_unique<LocalBackupWorkQueue>();
    m_queue->SetDiskPath(m_config->GetWorkQueueFile());
}

std::unique_ptr<LocalBackupStore> LocalBackup::MakeStore() {
    return std::make_unique<LocalBackupStore>(m_config->GetStoreLocation(),
                                              m_config->GetStoreVolume(), m_details, m_scanStore);
}

LocalBackup::~LocalBackup() {
    // Unregistered before Stop: a configuration change arriving later could otherwise start a new
    // run through OnConfigChanged while the object goes away.
    if (m_config)
        m_config->RemoveListener(this);
    Stop();
}

void LocalBackup::AddFile(const wxString& path) {
    if (!IsEnabled(false, false))
        return;
    try {
        m_lastQueueResult = m_queue->AddToQueue(false, path);
    } catch (...) {
        VELTAN_LOG_ERROR(LocalBackupLog()) << "caught exception LocalBackup::AddFile() " << path;
    }
}

void LocalBackup::AddDeletedFile(const wxString& path) {
    if (!IsEnabled(false, false))
        return;
    try {
        // Queued with the stored copy's size, so the quota sees what the deletion frees.
        std::int64_t size = 0;
        {
            // OnConfigChanged may replace m_store, so the size is read under the lock. The lock is
            // released before the queue is called.
            std::lock_guard lock(m_lock);
            size = static_cast<std::int64_t>(m_store->GetStoredFileSize(path));
        }
        m_lastQueueResult = m_queue->AddToQueue(true, path, size);
    } catch (...) {
        VELTAN_LOG_ERROR(LocalBackupLog())
            << "caught exception LocalBackup::AddDeletedFile " << path;
    }
}

void LocalBackup::SetQueueComplete() {
    m_queue->SetComplete(true);
}

bool LocalBackup::StoreMatchesLastGoodBackup() {
    HistoryStore history;
    // Three counts must agree: the last good backup's, the store's and the saved one. With 120,
    // 120 and 118 the answer is false, as it is without any good backup, and Start then asks for a
    // validation.
    const std::shared_ptr<HistoryEntry> last = history.GetLastSuccessfulBackup({});
    return last && last->files == static_cast<std::int64_t>(m_store->FileCount()) &&
           last->files == StateSettings::GetNumFilesInLocalBackupStore();
}

bool LocalBackup::IsRunning() {
    std::lock_guard lock(m_lock);
    return m_worker && !m_worker->IsFinished();
}

bool LocalBackup::IsEnabled(bool setBackupStatus, bool setRestoreStatus) {
    const bool enabled = m_config->GetUserEnabled();
    const bool hidden = m_config->GetHidden();
    if (enabled && !hidden)
        return true;
    // When both apply, DISABLED wins over HIDDEN.
    const int status = !enabled ? LOCAL_BACKUP_DISABLED : LOCAL_BACKUP_HIDDEN;
    if (setRestoreStatus)
        m_status->SetRestoreStatus(status);
    if (setBackupStatus)
        m_status->SetBackupStatus(status);
    return false;
}

void LocalBackup::Start(const SnapshotPathMap* snapshot, const std::set<wxString>* walkRoots,
                        const std::map<wxString, std::uint32_t>* rootOwners) {
    // A null argument leaves the earlier value, so the plain Start() in OnConfigChanged goes on
    // with the same snapshot and roots.
    if (snapshot != nullptr)
        m_snapshot = snapshot;
    if (walkRoots != nullptr || rootOwners != nullptr) {
        auto roots = std::make_shared<LocalBackupRootSet>();
        if (walkRoots != nullptr) {
            for (const wxString& root : *walkRoots)
                roots->folders.insert(PathBytes(root));
        }
        if (rootOwners != nullptr) {
            for (const auto& [root, owner] : *rootOwners)
                roots->owners[PathBytes(root)] = static_cast<uid_t>(owner);
        }
        m_walkRoots = std::move(roots);
    }
    // Filled in before any check, so a run refused for a missing drive can still be given a result
    // by GetResult.
    m_history.type = historyTypeFor(m_jobType);
    m_history.startDate = std::time(nullptr);
    {
        std::unique_lock lock(m_lock);
        // A finished worker is moved out and joined with the lock released. OnConfigChanged calls
        // in with the lock held, but StopLocked has already emptied m_worker there.
        if (m_worker && m_worker->IsFinished()) {
            std::unique_ptr<LocalBackupWorkThread> ended = std::move(m_worker);
            lock.unlock();
            DeleteWorker(std::move(ended));
        }
    }
    std::lock_guard lock(m_lock);
    try {
        // Tested again because another thread may have started a run between the two locks.
        // m_worker comes first, so IsEnabled does not overwrite the status of a running backup.
        if (m_worker || !IsEnabled(true, false))
            return;
        if (!LocateStoreDrive() || !IsStoreOnConfiguredVolume() || !m_store->Attach()) {
            VELTAN_LOG_ERROR(LocalBackupLog()) << "Local backup not started: DRIVE_MISSING";
            m_status->SetBackupStatus(LOCAL_BACKUP_DRIVE_MISSING);
            return;
        }
        if (m_jobType != 0 && !StoreMatchesLastGoodBackup())
            m_config->SetValidate(true);
        // Here a tool's controller, job type 0, is checked too. The store's files are counted when
        // it is attached, so this comparison has to follow Attach.
        if (!m_forceValidation)
            m_forceValidation = static_cast<std::int64_t>(m_store->FileCount()) !=
                                StateSettings::GetNumFilesInLocalBackupStore();
        PrepareValidation();
        // The validation may have moved the store (a renamed computer, another mount point).
        if (!m_store->Attach()) {
            VELTAN_LOG_ERROR(LocalBackupLog()) << "Local backup not started: DRIVE_MISSING";
            m_status->SetBackupStatus(LOCAL_BACKUP_DRIVE_MISSING);
            return;
        }
        m_worker = std::make_unique<LocalBackupWorkThread>(*m_queue, *m_store, *m_status, *m_config,
                                                           m_details, m_snapshot, m_pendingBytes,
                                                           m_walkRoots);
        VELTAN_LOG_INFO(LocalBackupLog()) << "Local backup started";
        if (!m_worker->Start())
            m_worker.reset();
    } catch (const std::exception& e) {
        VELTAN_LOG_ERROR(LocalBackupLog()) << "Stopping local backup :" << e.what();
        // With the worker gone FinishForJob does not wait, and this code can reach the job through
        // GetResult.
        m_history.result = kQueueFailed;
        StopLocked();
    }
}

void LocalBackup::DeleteWorker(std::unique_ptr<LocalBackupWorkThread> worker) {
    try {
        if (worker)
            worker->Delete();
    } catch (...) {
        VELTAN_LOG_ERROR(LocalBackupLog()) << "caught exception in LocalBackup::Stop";
    }
}

void LocalBackup::StopLocked() {
    DeleteWorker(std::move(m_worker));
}

void LocalBackup::Stop() {
    std::unique_ptr<LocalBackupWorkThread> worker;
    {
        std::lock_guard lock(m_lock);
        worker = std::move(m_worker);
    }
    // Joined outside the lock: a join on the program's main thread lets go of the toolkit's
    // main-thread lock and takes it again, which must never wait behind this lock. A
    // configuration change meanwhile finds no run to restart.
    DeleteWorker(std::move(worker));
}

bool LocalBackup::GetResult(int& result) {
    if (!m_config->GetUserEnabled() || m_config->GetHidden())
        return false;
    if (m_history.type < 5 || m_history.type > 7)
        return false;
    m_history.endDate = std::time(nullptr);
    // The status outranks the queue: a missing drive gives 0xFF000006, which is -16777210 as an
    // int, even when m_lastQueueResult holds an error.
    switch (m_status->GetBackupStatus()) {
        case LOCAL_BACKUP_ACCOUNT_LIMIT_EXCEEDED:
            m_history.result = 10;
            break;
        case LOCAL_BACKUP_DRIVE_MISSING:
            m_history.result = static_cast<int>(0xFF000006u);
            break;
        case LOCAL_BACKUP_FILES_FAILED:
            m_history.result = static_cast<int>(0xFF000008u);
            break;
        case LOCAL_BACKUP_DRIVE_FULL:
            m_history.result = -37;
            break;
        case LOCAL_BACKUP_ENCRYPTED_SKIPPED:
            m_history.result = -31;
            break;
        default:
            if (m_lastQueueResult != 0)
                m_history.result = m_lastQueueResult;
            break;
    }
    result = m_history.result;
    m_history.files = m_jobFiles;
    m_history.size = static_cast<std::int64_t>(m_jobBytes);
    m_history.ComputeTotals(m_details);
    m_historySaved = SaveHistory(m_history, m_details, m_messages);
    wxLogMessage("Local Backup History saved off %llu bytes",
                 static_cast<unsigned long long>(m_status->GetBackupBytesWritten()));
    wxLogMessage("Finished local backup with code: 0x%08x %d", static_cast<unsigned>(result),
                 m_history.type);
    return true;
}

bool LocalBackup::FinishForJob(const std::function<bool()>& stopping, int& result) {
    SetQueueComplete();
    // An empty `stopping` means waiting until the worker ends. If it answers true, Stop ends the
    // run early and GetResult is still called.
    while (IsRunning() && !(stopping && stopping())) {
        // Polled: the worker ends by itself once the queue is empty.
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    // The worker goes first: the history reads the details it records.
    Stop();
    return GetResult(result);
}

void LocalBackup::OnConfigChanged(const wxString&, const wxString& storePath,
                                  const wxString& workQueueFile, bool, bool, std::int64_t) {
    std::lock_guard lock(m_lock);
    if (m_store && storePath != m_store->GetPath()) {
        // Read first, since StopLocked empties m_worker. The worker was built on the old store, so
        // it has to end before MakeStore replaces that store.
        const bool wasRunning = m_worker != nullptr;
        StopLocked();
        m_store = MakeStore();
        m_config->SetValidate(true);
        // Start locks m_lock again on this thread, which the recursive mutex allows.
        if (wasRunning)
            Start();
    }
    if (m_queue)
        m_queue->SetDiskPath(workQueueFile);
}

void LocalBackup::OnProgress(std::uint64_t bytesDone, std::uint64_t bytesLeft) {
    m_status->SetRestoreBytes(bytesDone, bytesLeft);
}
