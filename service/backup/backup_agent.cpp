/*
 * Runs one backup job from start to finish on a thread of its own and leaves its outcome in a
 * single result code. Body starts an I/O manager and schedules Entry on it; Entry makes the
 * account connection, lets RunSteps work through the job in a fixed order, and then calls Cleanup
 * whatever came of it. RunSteps leaves at the first stop or failing step without undoing anything,
 * so what it took (filter lock, snapshot, seed devices, manifest reference) is held in members
 * that Cleanup gives back. Softer problems from the snapshot, selection and scan are kept in
 * members while the job goes on, and are merged into the result at the end. Hooks to the rest of
 * the service come in a BackupJobServices copied when the agent is made, and a hook that is not
 * set is skipped or replaced by a default. A job that finds nothing changed can record the state
 * of its stores, so that a later job may skip the listing altogether.
 */
#include "service/backup/backup_agent.h"

#include <wx/filefn.h>
#include <wx/log.h>
#include <wx/wxsqlite3.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>

#include "platform/processmemory.h"
#include "platform/systemstate.h"
#include "platform/thread.h"
#include "service/backup/files_to_prepare.h"
#include "service/backup/job_steps.h"
#include "service/backup/scan.h"
#include "service/backup/simple_map.h"
#include "service/connect/account_text.h"
#include "service/connect/qvl.h"
#include "service/db/changed_files.h"
#include "service/db/file_states.h"
#include "service/db/history.h"
#include "service/db/history_store.h"
#include "service/db/job_files.h"
#include "service/db/resume_database.h"
#include "service/db/server_configuration.h"
#include "service/db/set_contents.h"
#include "service/db/sqlite_manifest.h"
#include "service/db/state_database.h"
#include "service/helpers/filetime.h"
#include "service/job/stopwatch.h"
#include "service/log/logbridge.h"
#include "service/log/servicelog.h"
#include "service/pipe/pipe_message.h"
#include "service/pipe/pipe_thread.h"
#include "service/results/errorcodes.h"
#include "service/seeding/data_seed_manager.h"
#include "service/selection/backup_set.h"
#include "service/selection/configuration_store.h"
#include "service/selection/default_exclusions.h"
#include "service/settings/cachesettings.h"
#include "service/settings/machineidentity.h"
#include "service/settings/optionssettings.h"
#include "service/settings/rootsettings.h"
#include "service/settings/statesettings.h"
#include "service/settings/userinfosettings.h"
#include "service/snapshot/vss_helper.h"
#include "veltan/iomanager_iocp.h"
#include "veltan/thread.h"

using brelloc::pipe::PipeMessageId;

namespace {

// Guards g_services, which is replaced and copied as a whole.
std::mutex g_servicesMutex;
BackupJobServices g_services;

// Nothing selected and an uncovered external drive count as success too: such a job still updates
// the last successful backup, clears the resume data and completes its snapshot as successful.
bool IsSuccess(int result) {
    return result == 0 || result == kScanNothingSelected || result == kExternalDriveNotCovered;
}

// Tells the account service the seeded counts every quarter of an hour while it lives, on an I/O
// manager and connection of its own.
class SeedProgressThread {
public:
    explicit SeedProgressThread(seeding::DataSeedManager& manager)
        : m_reporter(manager), m_thread([this] { Run(); }, "seed progress") {}
    // The flag is set under the lock so that the thread cannot test it, miss the change and then
    // sleep through the notification. The join waits for a report that is already under way, so
    // destruction can take as long as that report does.
    ~SeedProgressThread() {
        {
            std::lock_guard lock(m_lock);
            m_stop = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }

private:
    void Run() {
        AttachThreadToServiceLog();
        std::unique_lock lock(m_lock);
        // The wait returns false only when the quarter of an hour ran out with no stop asked for,
        // so the first report comes fifteen minutes in and a short job sends none.
        while (!m_wake.wait_for(lock, std::chrono::minutes(15), [this] { return m_stop; })) {
            // The lock is free during the report, so the destructor can set m_stop meanwhile. The
            // next wait tests the flag before it sleeps and ends the loop at once.
            lock.unlock();
            Report();
            lock.lock();
        }
    }
    void Report() {
        Veltan::IOManager ioManager;
        ioManager.schedule([&] {
            // Caught inside the scheduled work: a failed report is logged and the next one is
            // tried after the usual wait.
            try {
                QVL qvl(&ioManager, true);
                m_reporter.ReportProgress(qvl);
            } catch (const std::exception& e) {
                wxLogError("Seed progress report failed: %s", e.what());
            }
        });
        ioManager.stop();
    }

    seeding::CorvaneProgressReporter m_reporter;
    std::mutex m_lock;
    std::condition_variable m_wake;
    // Read and written under m_lock.
    bool m_stop = false;
    Veltan::Thread m_thread;  // last: it starts once the rest is made
};

// Whether simple.map went up recently enough that a job with nothing to send skips it.
bool SimpleMapIsRecent() {
    const wxDateTime lastMap = StateSettings::GetLastSimpleMap();
    return lastMap.IsValid() &&
           wxDateTime::Now() <
               lastMap + wxTimeSpan::Hours(OptionsSettings::GetWarningDays() * 24 - 24);
}

bool IsNotice(int result) {
    return result == -7 || result == kUnreachable || result == -34 ||
           result == kExternalDriveNotCovered || result == kScanNothingSelected;
}

}  // namespace

void SetBackupJobServices(BackupJobServices services) {
    std::lock_guard lock(g_servicesMutex);
    g_services = std::move(services);
}

// Returns a copy, so the caller can use the hooks without holding the lock.
BackupJobServices GetBackupJobServices() {
    std::lock_guard lock(g_servicesMutex);
    return g_services;
}

// The hooks are copied here: a later SetBackupJobServices affects the next agent, not this one.
// The thread is joinable, so its owner has to wait for it and delete it.
BackupAgent::BackupAgent(brelloc::pipe::ThreadSafePipeMessageQueue* queue, int trigger,
                         int startArgument)
    : CancellableThread(wxTHREAD_JOINABLE),
      m_queue(queue),
      m_trigger(trigger),
      m_startArgument(startArgument),
      m_services(GetBackupJobServices()) {
    m_keys.encryptionType = UserInfoSettings::GetEncryptionType();
}

// Cleanup releases the manifest and nulls the pointer, so this releases only a reference that
// Cleanup did not get to.
BackupAgent::~BackupAgent() {
    if (m_manifest) {
        m_manifest->Release();
    }
}

// Sets the code that SettleResult reports in place of EC_CANCELLED, so that whoever stops the job
// can say why.
void BackupAgent::SetStopCode(int code) {
    std::lock_guard lock(m_lock);
    m_stopCode = code;
}

int BackupAgent::StopCode() const {
    std::lock_guard lock(m_lock);
    return m_stopCode;
}

std::vector<std::string> BackupAgent::StepsReached() const {
    std::lock_guard lock(m_stepsLock);
    return m_steps;
}

// The observer is called after the lock is released, so it may call StepsReached itself without a
// deadlock.
void BackupAgent::Step(const std::string& name) {
    {
        std::lock_guard lock(m_stepsLock);
        m_steps.push_back(name);
    }
    if (m_stepObserver) {
        m_stepObserver(name);
    }
}

bool BackupAgent::Stopping() {
    return TestDestroy();
}

// Gives a step both ways to notice a stop: a test to poll and an event to wait on. The test holds
// a pointer to this agent, so the returned object must not outlive it.
JobStop BackupAgent::Stop() {
    JobStop stop;
    stop.requested = [this] { return TestDestroy(); };
    stop.cancel = GetCancelEvent();
    return stop;
}

// Progress messages never decide the job's fate: without a queue they are dropped, and a push that
// throws is only logged.
void BackupAgent::Post(int id, std::uint32_t int1, std::uint64_t value, std::uint32_t int2,
                       const wxString& text) {
    if (!m_queue) {
        return;
    }
    try {
        m_queue->Push(
            brelloc::pipe::PipeMessage(static_cast<PipeMessageId>(id), int1, value, int2, text));
    } catch (const std::exception& e) {
        wxLogWarning("Backup message %d not sent: %s", id, e.what());
    }
}

wxThread::ExitCode BackupAgent::Body() {
    AttachThreadToServiceLog();
    platform::setThreadName(platform::GetCurrentThreadId(), "BackupAgent");
    {
        Veltan::IOManager ioManager;
        // Entry runs as work of the I/O manager, and m_result is read only after the manager has
        // stopped and gone.
        ioManager.schedule([&] { m_result = Entry(ioManager); });
        ioManager.stop();
    }
    // The result travels in the pointer-sized exit code; going through intptr_t keeps the sign of
    // negative codes.
    return reinterpret_cast<ExitCode>(static_cast<std::intptr_t>(m_result));
}

// Cleanup is reached on each path, also when making the connection throws, and then gets a null
// pointer. It may change the code, so m_result is returned and not the local result.
int BackupAgent::Entry(Veltan::IOManager& ioManager) {
    m_ioManager = &ioManager;
    LogMemoryLine("BackupAgent::Entry: Starting");
    std::unique_ptr<QVL> qvl;
    int result = 0;
    try {
        qvl = std::make_unique<QVL>(&ioManager, true);
        // A stop ends the account calls' waits, above all the long sleeps between retries.
        qvl->StopOn(GetCancelEvent());
        result = RunSteps(*qvl);
    } catch (const std::exception& e) {
        wxLogError("Backup: %s", e.what());
        // An exception from a step has no code of its own, so it ends the job with this general
        // one after its text is logged.
        result = -252;
    }
    // A stop often shows up as some other failure of the call it broke off. Testing once more here
    // reports it as a cancel, whatever the steps returned.
    if (Stopping()) {
        result = EC_CANCELLED;
    }
    // The connection is reset only after Cleanup, which still reads its statistics and reports
    // history over it.
    Cleanup(qvl.get(), result);
    qvl.reset();
    return m_result;
}

// Every step below: a stop makes the result EC_CANCELLED and leaves; a failing step's code leaves.
#define CHECK_STOP()             \
    do {                         \
        if (Stopping()) {        \
            return EC_CANCELLED; \
        }                        \
    } while (false)
// The expression is evaluated once. The local is named code_ and not code because callers write
// ON_ERROR(code), which would otherwise initialise the variable from itself.
#define ON_ERROR(expr)            \
    do {                          \
        const int code_ = (expr); \
        if (code_ != 0) {         \
            return code_;         \
        }                         \
    } while (false)

// Returns 0 when the steps ran through, EC_CANCELLED on a stop, or the code of the step that
// failed. Problems that need not end the job are not returned but kept in m_snapshotResult,
// m_selectionResult and m_scanResult for SettleResult.
int BackupAgent::RunSteps(QVL& qvl) {
    Stopwatch stage, scanWatch;
    const JobStop stop = Stop();

    Step("start");
    m_interruptedSize = StateSettings::GetInterruptedSize();
    if (m_interruptedSize > 0) {
        wxLogInfo("Interrupted backup of size = %lld", static_cast<long long>(m_interruptedSize));
    } else {
        auto log = BackupLog();
        VELTAN_LOG_DEBUG(log) << "No pending interrupted backups. size = " << m_interruptedSize;
    }
    // -1 is what RecordInterruptedSize stores after a job that left nothing to resume. It becomes
    // 0 here, because the size is added to the progress total below, and the retry count starts
    // again with it.
    if (m_interruptedSize == -1) {
        StateSettings::SetInterruptedSize(0);
        StateSettings::SetInterruptedRetries(0);
        m_interruptedSize = 0;
    }
    // A job that resumes an interrupted upload keeps the counts gathered so far.
    if (m_interruptedSize == 0) {
        qvl.Statistics() = TransferStatistics();
    }
    ApplyServiceLogLevel();
    // Keeps Windows from going to sleep on idle while the job runs. The request belongs to the
    // calling thread and lasts until Cleanup sets ES_CONTINUOUS alone.
    platform::SetThreadExecutionState(platform::ES_CONTINUOUS | platform::ES_SYSTEM_REQUIRED);
    wxLogMessage("Starting backup: %d %d", m_trigger,
                 static_cast<int>(OptionsSettings::GetProxyType()));
    wxLogMessage("user=%s, machine=%lld (%s)", StateSettings::GetUsername(),
                 static_cast<long long>(StateSettings::GetContainer()), GetComputerNameCached());
    if (OptionsSettings::GetSuspend()) {
        wxLogWarning(
            "Automatic and scheduled backups are suspended; please re-enable to continue normal "
            "operation");
    }
    Post(static_cast<int>(PipeMessageId::QM_START_BACKUP),
         static_cast<std::uint32_t>(m_startArgument), 0, static_cast<std::uint32_t>(m_trigger));
    // Entries of earlier jobs that the service has not acknowledged go out first; this job's own
    // entry does not exist yet.
    ReportHistory(qvl);
    // Set before any step can fail, so the history entry that Cleanup saves has a start date and
    // type even for a job that ends at the privileges check.
    m_history.startDate = std::time(nullptr);
    m_history.type = m_trigger;

    Step("privileges");
    if (m_services.hasBackupPrivileges && !m_services.hasBackupPrivileges()) {
        return EC_BACKUP_PRIVILEGE_MISSING;
    }
    CHECK_STOP();
    Step("filter driver");
    // Stays false when no hook reports a monitor. That forces the full scans, skips the change log
    // and rules out the unchanged pass.
    bool monitor = false;
    if (m_services.checkFilterDriver) {
        ON_ERROR(m_services.checkFilterDriver(stop, monitor));
    }
    CHECK_STOP();
    Step("state database");
    if (!CheckStateDb()) {
        wxLogError("Failed to prepare the state database");
        return Stopping() ? EC_CANCELLED : EC_CLIENT_3;
    }
    CHECK_STOP();

    Step("server configuration");
    qvl.MeasureNetworkLatency();
    m_history.qvlNetworkLatency = qvl.Statistics().accountNetworkLatency;
    ON_ERROR(SyncServerConfiguration(qvl, stop, m_server, m_keys));
    CHECK_STOP();
    qvl.ApplyResellerBranding(m_server.resellerBranding);
    // With OAuth or directory sign-in the password setting is emptied.
    if (OptionsSettings::GetOAuth() || IsDirectoryAuthType()) {
        UserInfoSettings::SetPassword(wxString());
    }
    m_history.qvlServiceLatency = qvl.Statistics().accountLatency;

    Step("seeding");
    {
        const int code = m_services.createSeedManager
                             ? m_services.createSeedManager(qvl, m_seed)
                             : seeding::DataSeedManager::Create(qvl, m_seed);
        CHECK_STOP();
        ON_ERROR(code);
    }

    Step("configuration");
    // A locked set that a program changed in conf.dat is put back before the job reads the sets.
    RestoreLockedSets();
    ON_ERROR(LoadConfiguration(m_store));
    CHECK_STOP();
    // The roots gathered here feed the network shares, the snapshot, the scan and the digest of
    // the unchanged pass, so they must be complete before any of these run.
    CollectSetRoots(*m_store, m_setRoots, nullptr, stop);
    if (m_services.connectNetworkShares) {
        // Base folders on a share are read through it as much as selected roots are.
        const FolderSet walked = WalkRoots(*m_store, m_setRoots);
        m_services.connectNetworkShares(SetRootList(walked.begin(), walked.end()), m_unreachable,
                                        m_rescan, m_messages);
    }
    // The upload size is not known yet; the same rules are tested again after the selection, when
    // the estimate is there.
    ON_ERROR(CheckMobileRules(&qvl));
    CHECK_STOP();
    LogStageTime("BackupAgent::Entry: LoadConfiguration =", stage.ElapsedSeconds());
    stage.Start();
    LogMemoryLine("BackupAgent::Entry: LoadConfiguration");

    Step("rescans");
    if (StateSettings::IsFullScanDue() || !monitor) {
        // Without a change monitor only a full walk sees what changed.
        StateSettings::SetSetScan(true);
        StateSettings::SetVssScan(true);
        StateSettings::SetFsScan(true);
    }
    if (OptionsSettings::GetRebase()) {
        // The option is cleared a few lines below, so this member carries the request through the
        // rest of the job: to the selection, and to MayTakeUnchangedPass, which must refuse a
        // rebase.
        m_rebase = true;
        FileStates states;
        states.ResetStates();
        StateSettings::SetSetScan(true);
        StateSettings::SetVssScan(true);
        StateSettings::SetFsScan(true);
        OptionsSettings::SetRebase(false);
        if (m_services.clearFileChangesMirror) {
            // A mirror that cannot be cleared is logged and does not end the job.
            try {
                m_services.clearFileChangesMirror();
            } catch (const std::exception& e) {
                auto log = BackupLog();
                VELTAN_LOG_ERROR(log) << e.what();
            }
        }
    }

    Step("manifest");
    Post(static_cast<int>(PipeMessageId::QM_CONNECT_SERVER));
    bool created = false;
    m_manifest = SqliteManifest::Open(&created, wxString(), false, true);
    if (!m_manifest || !m_manifest->IsOpen()) {
        wxLogError("Failed to open the manifest");
        return EC_CLIENT_3;
    }
    Post(static_cast<int>(PipeMessageId::QM_GET_MANIFEST));
    if (m_services.syncManifest) {
        bool changed = false;
        // The hook may replace m_manifest or leave it null, so the pointer is tested before
        // anything else. A null manifest ends the job even if the code is 0, with -3 in that case.
        const int code = m_services.syncManifest(*m_ioManager, qvl, m_manifest, stop, changed,
                                                 [this, &qvl] { return CheckMobileRules(&qvl); });
        if (!m_manifest) {
            return code != 0 ? code : -3;
        }
        // A manifest the check replaced leaves its predecessors' files behind.
        DeleteOldManifests();
        CHECK_STOP();
        ON_ERROR(code);
    }
    qvl.DropIdleConnections();
    // Done once for each date the server sends: the date is remembered, so the next job with the
    // same date skips this, and a different one triggers it again. It is stored after the states
    // are set, so an exception on the way leaves the work to be repeated.
    if (m_server.rebaseFilesPatchedBefore.IsValid() &&
        (!StateSettings::GetLastRebase().IsValid() ||
         StateSettings::GetLastRebase() != m_server.rebaseFilesPatchedBefore)) {
        std::vector<PathString> files;
        m_manifest->GetFilesToRebase(files, m_server.rebaseFilesPatchedBefore.GetTicks());
        FileStates states;
        states.SetStates(files, 1, true);
        StateSettings::SetLastRebase(m_server.rebaseFilesPatchedBefore);
    }

    Step("change log");
    // Without a change monitor there is no log to flush (its rotation fails): the job walks
    // the selection in full instead.
    if (m_services.flushChangeLog && monitor) {
        const int code = m_services.flushChangeLog(m_manifest, stop);
        CHECK_STOP();
        ON_ERROR(code);
    }
    CHECK_STOP();

    Step("snapshot");
    // A failed snapshot does not end the job here. Its code is kept, and SettleResult puts it
    // above any other result.
    m_snapshotResult =
        TakeSnapshot(*m_store, m_setRoots, m_snapshot, m_componentFiles, m_queue, stop);
    CHECK_STOP();
    if (m_services.takeFilterUpdateLock) {
        // False is treated as a stop while waiting for the lock. The flag is set only once the
        // lock is held, so Cleanup does not release a lock this job never took.
        if (!m_services.takeFilterUpdateLock(stop)) {
            return EC_CANCELLED;
        }
        m_holdsFilterLock = true;
        if (m_snapshot && m_services.updateAfterSnapshot) {
            m_services.updateAfterSnapshot(m_manifest);
        }
    }
    LogStageTime("BackupAgent::Entry: prepare time =", stage.ElapsedSeconds());
    stage.Start();
    scanWatch.Start();
    LogMemoryLine("BackupAgent::Entry: prepare");

    Step("scan");
    UnchangedPass lastPass;
    const bool mayTakePass = MayTakeUnchangedPass(monitor);
    // The stored pass is loaded only when this job may use one, and an incomplete one is treated
    // as none.
    const bool haveLastPass = mayTakePass && LoadUnchangedPass(lastPass) && lastPass.Complete();
    ScanEnvironment env;
    env.store = m_store.get();
    env.queue = m_queue;
    env.snapshot = m_snapshot.get();
    env.stop = stop;
    env.updateFilterRules = m_services.updateFilterRules;
    env.beforeListing = m_services.beforeListing;
    // The memberships are moved out of the scan because simple.map is written from them much
    // later, just before the upload.
    env.keepMembership = [this](SetMembershipMap& membership) {
        m_membership = std::move(membership);
    };
    if (haveLastPass) {
        // Asked by the scan with its open cache; a yes lets it skip the listing, which comes back
        // as listingSkipped. The lambdas hold references to locals, so env must not be used beyond
        // this function.
        env.listingKnown = [&](SetContents& cache) { return UnchangedPassHolds(lastPass, cache); };
    }
    WriteGeneration cacheGeneration;
    if (mayTakePass) {
        // Takes the cache's generation once the listing is done, so that a later write to the
        // cache shows as a difference when the pass is about to be saved.
        env.afterListing = [&](SetContents& cache) { cacheGeneration = cache.Generation(); };
    }
    const int scan =
        DoScan(env, m_setRoots, m_files, m_rescan, m_snapshotPaths, m_componentFiles, m_history);
    // An empty selection is not a failure: the job goes on, so that files in the deleted state are
    // still handled, and the code surfaces in SettleResult if nothing else went wrong.
    if (scan == kScanNothingSelected) {
        m_scanResult = scan;
    } else {
        CHECK_STOP();
        ON_ERROR(scan);
    }
    CHECK_STOP();
    m_unchanged = env.listingSkipped;
    if (m_unchanged) {
        auto log = BackupLog();
        VELTAN_LOG_DEBUG(log) << "Nothing changed since the last pass over the files";
    }
    LogMemoryLine("BackupAgent::Entry: DoScan");
    // What the walk freed (its batches, listings and the cache's reads) goes back before the
    // file states' pass adds its own memory beside the job's file map: the job's peak.
    platform::releaseFreeHeapMemory();
    // Added to the roots already found unreachable before the selection gets that set, and before
    // MayRecordUnchangedPass looks at it again.
    for (const wxString& root : env.unreachableRoots) {
        wxLogWarning("The volume of '%s' is not mounted: its files are left as they are", root);
        m_unreachable.insert(root);
    }
    for (const wxString& folder : env.unlistedFolders) {
        wxLogWarning("'%s' could not be listed: its backed-up files are kept as they are", folder);
    }
    m_unlisted = env.unlistedFolders;
    m_walkRoots = WalkRoots(*m_store, m_setRoots);

    Step("file states");
    Post(static_cast<int>(PipeMessageId::QM_SYNC_STATES));
    FileStates states;
    stage.Start();
    // Marks the states as being rewritten; an unchanged pass rewrites none.
    if (!m_unchanged) {
        StateSettings::SetFileStatesDirty(true);
    }
    ExternalDriveFlags drives;
    // Entries without a drive object are passed over; the others are keyed by drive letter for the
    // synchronization.
    for (const auto& [point, drive] : m_store->drives) {
        if (drive) {
            drives[drive->GetDriveLetter()] = drive->flags;
        }
    }
    CandidateMap skipped;
    // The stores' generations before the pass: a pass that found nothing is recorded only if
    // nothing wrote them while it read them.
    WriteGeneration statesBefore, manifestBefore;
    if (mayTakePass && !m_unchanged) {
        statesBefore = states.Generation();
        manifestBefore = m_manifest->Generation();
    }
    if (!m_unchanged) {
        if (!states.Synchronize(*m_manifest, m_files, drives, skipped, m_unlisted)) {
            StateSettings::SetFileStatesDirty(false);
            return Stopping() ? EC_CANCELLED : EC_CLIENT_3;
        }
        SetContents cache;
        SaveSkippedExternalDriveFiles(cache, skipped);
    }
    LogMemoryLine("BackupAgent::Entry: Synchronize");
    Post(static_cast<int>(PipeMessageId::QM_CALCULATE_SIZE), 0, m_estimatedUploadSize);
    stage.Start();

    Step("selection");
    // Without a snapshot, or when it has no time to give, changes count up to the present moment.
    std::int64_t referenceTime = m_snapshot ? m_snapshot->GetSnapshotTime(wxString()) : -1;
    if (referenceTime < 0) {
        referenceTime = GetSystemFileTime();
    }
    // Caught here so that a database failure gets its own code and not the general one Entry gives
    // to exceptions.
    try {
        m_chosen = std::make_unique<JobFiles>();
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Cannot make the job's file table (%d: %s)", e.GetErrorCode(), e.GetMessage());
        return EC_DATABASE_ERROR;
    }
    SelectionInputs in;
    in.files = &m_files;
    in.fileStates = &states;
    in.manifest = m_manifest;
    in.store = m_store.get();
    in.history = &m_history;
    in.chosen = m_chosen.get();
    in.estimatedUploadSize = &m_estimatedUploadSize;
    in.rebase = m_rebase;
    in.unreachable = &m_unreachable;
    in.referenceTime = referenceTime;
    if (m_snapshot) {
        // Each file's changes up to its own volume's snapshot: a set's volumes are taken one
        // after the other.
        const VSSHelper* snapshot = m_snapshot.get();
        in.referenceTimeOf = [snapshot](const wxString& path) {
            return snapshot->SnapshotTimeOf(path);
        };
        // The earliest of the volumes' times is the only one that holds for all of them. With
        // volumes taken at 100 and 130, clearing up to 130 would drop a change made on the first
        // at 110, which its snapshot does not contain. A negative time becomes 0.
        in.clearUpTo = std::max<std::int64_t>(m_snapshot->EarliestSnapshotTime(), 0);
    }
    in.blockSize = m_keys.BlockSize();
    in.queue = m_queue;
    in.messages = &m_messages;
    in.stop = stop;
    in.clearUnselectedChanges = m_services.clearFileChangesUpTo;
    // Non-null tells the selection that no file has to be looked at and hands it the figures of
    // the last pass.
    in.unchanged = m_unchanged ? &lastPass : nullptr;
    if (m_services.setUpLocalBackup) {
        // Called from within the selection, once the local total is known. The counts are copied
        // as they stand at that moment, while the path and root pointers lead to members of the
        // agent and its store.
        in.setUpLocalBackup = [this](std::uint64_t localTotal) {
            LocalBackupJobStart start;
            start.historyType = m_history.type;
            start.files = m_history.files;
            start.bytes = static_cast<std::uint64_t>(m_history.size);
            start.pendingBytes = localTotal;
            start.queue = m_queue;
            start.snapshotPaths = m_snapshot ? &m_snapshotPaths : nullptr;
            start.walkRoots = &m_walkRoots;
            start.rootOwners = m_store ? &m_store->selectionOwners : nullptr;
            m_localBackup = m_services.setUpLocalBackup(start);
        };
    }
    // A non-zero result does not stop the job: what could be chosen is still uploaded, and
    // SettleResult reports the code afterwards.
    m_selectionResult = GetFilesToPrepare(in);
    // Chosen: the upload works from the files to prepare and the details alone.
    BackupFileMap().swap(m_files);
    // Each root that is not mounted gets a line of its own in the job's details, and its code
    // replaces whatever the selection returned.
    for (const wxString& root : env.unreachableRoots) {
        HistoryDetailsEntry entry;
        entry.path = InternedPath(root);
        entry.flags = details_flags::kUnreachableShare;
        m_chosen->Put(entry);
        m_selectionResult = kUnreachable;
    }
    LogStageTime("BackupAgent::Entry: GetFilesToPrepare =", stage.ElapsedSeconds());
    stage.Start();
    LogMemoryLine("BackupAgent::Entry: GetFilesToPrepare");
    LogStageTime("BackupAgent::Entry: Scan total time =", scanWatch.ElapsedSeconds());
    // Sent after the selection, because the notice copies m_history with the figures found so far.
    SendFirstBackupNotice(qvl);
    CHECK_STOP();

    // The estimate is now filled in, so rules that depend on the upload's size get their real
    // answer before anything is sent.
    ON_ERROR(CheckMobileRules(&qvl));
    CHECK_STOP();
    // The total includes the part sent by the interrupted job, which the messages below report as
    // already done. With 300 bytes sent earlier and 700 estimated now, progress starts at 300 of
    // 1000.
    Post(static_cast<int>(PipeMessageId::QM_BEGIN_PROCESSING), 0,
         m_estimatedUploadSize + static_cast<std::uint64_t>(m_interruptedSize),
         static_cast<std::uint32_t>(m_chosen->QueuedCount()));
    Post(static_cast<int>(PipeMessageId::QM_BACKUP_TARGET_INFO), 0, 0,
         static_cast<std::uint32_t>(m_history.files));
    if (m_interruptedSize > 0) {
        Post(static_cast<int>(PipeMessageId::QM_PREPARE_DATA_PROCESSED), 0,
             static_cast<std::uint64_t>(m_interruptedSize));
        Post(static_cast<int>(PipeMessageId::QM_SEND_DATA_PROCESSED), 0,
             static_cast<std::uint64_t>(m_interruptedSize));
    }
    LogStageTime("BackupAgent::Entry: Now Begin to backup things up", stage.ElapsedSeconds());
    stage.Start();

    Step("deleted files");
    m_history.filesDeleted = 0;
    std::unordered_set<PathString> deleted;
    // After an unchanged pass the set stays empty: the states were not synchronized, so there is
    // nothing new to read from them.
    if (!m_unchanged) {
        states.GetFilesInState(2, deleted);
    }
    for (const PathString& path : deleted) {
        const wxString full = path.GetFullPath();
        // The service's own files are neither counted nor listed. They do stay in the set, so
        // deleted.empty() below is false and the job goes on to the upload step.
        if (IsJobServiceFileName(full)) {
            continue;
        }
        m_history.filesDeleted += 1;
        HistoryDetailsEntry entry;
        entry.path = path;
        entry.flags = details_flags::kDeleted;
        m_chosen->Put(entry);
    }
    // Only a pass that found nothing at all may stand in for a later one: one queued, deleted,
    // skipped or unlisted file is enough to rule it out. It is only held here; SaveJobHistory
    // writes it if the job ends with 0.
    if (mayTakePass && !m_unchanged && m_selectionResult == 0 && m_scanResult == 0 &&
        m_chosen->QueuedCount() == 0 && m_chosen->DetailCount() == 0 && deleted.empty() &&
        skipped.empty() && env.unreachableRoots.empty() && m_unlisted.empty() &&
        m_history.files > 0) {
        auto pass = std::make_unique<UnchangedPass>();
        pass->cache = cacheGeneration;
        pass->states = states.Generation();
        pass->manifest = m_manifest->Generation();
        pass->selection = PassDigest();
        pass->files = m_history.files;
        pass->size = m_history.size;
        // A generation that moved between the start of the pass and now means that a store was
        // written while it was being read, so the finding cannot be relied on.
        if (pass->Complete() && pass->states == statesBefore && pass->manifest == manifestBefore) {
            m_passToSave = std::move(pass);
        }
    }
    // The other way to record a pass: the job had files to send, and if every one of them goes
    // through, the next job starts with nothing to do. It asks MayRecordUnchangedPass, so a
    // rebase, which may not take a pass, can still leave one behind.
    const bool mayPassAfterUpload =
        MayRecordUnchangedPass(monitor) && !m_unchanged && m_selectionResult == 0 &&
        m_scanResult == 0 && m_chosen->QueuedCount() > 0 && deleted.empty() && skipped.empty() &&
        env.unreachableRoots.empty() && m_unlisted.empty() && m_history.files > 0 &&
        !m_localBackup && !m_seed;
    // The unchanged pass was taken only when the map was recent enough (MayTakeUnchangedPass).
    if (m_chosen->QueuedCount() == 0 && deleted.empty() && (m_unchanged || SimpleMapIsRecent())) {
        Step("nothing to do");
        SetMembershipMap().swap(m_membership);
        return 0;
    }
    states.Close();
    CHECK_STOP();

    if (m_seed) {
        Step("seed devices");
        bool online = false;
        const int code = m_seed->PrepareForBackup(m_estimatedUploadSize, m_seedAllLoaded, online);
        // Set before the code is looked at, so that FinishSeeding closes the devices even when
        // preparing them failed halfway.
        m_seedPrepared = true;
        CHECK_STOP();
        ON_ERROR(code);
        // The upload goes online after all. Without the manager the loan below carries no seed
        // devices, and FinishSeeding has nothing to do.
        if (online) {
            m_seed.reset();
        } else {
            const int update = m_seed->UpdateSizeAndStateForDevices(1, false);
            CHECK_STOP();
            ON_ERROR(update);
            // The reporter is made from *m_seed, so this thread has to end before the manager
            // goes; Cleanup resets it first.
            m_seedProgress = std::make_shared<SeedProgressThread>(*m_seed);
        }
    }

    // Only an upload sends simple.map: a job with nothing to send never writes it.
    WriteSimpleMap(*m_store, m_membership, m_snapshot.get());
    SetMembershipMap().swap(m_membership);
    std::unordered_set<PathString>().swap(deleted);
    CandidateMap().swap(skipped);
    // The walk's maps are gone; their pages go back now, not when the job ends: what of them
    // the upload does not reuse would otherwise stay resident under the upload's own peak.
    platform::releaseFreeHeapMemory();

    Step("upload");
    if (m_services.runUpload) {
        // Everything in the loan is borrowed: the agent keeps ownership, and the pointers hold
        // only for the length of the call.
        JobUploadLoan loan;
        loan.files = m_chosen.get();
        loan.snapshotPaths = &m_snapshotPaths;
        loan.walkRoots = &m_walkRoots;
        loan.rootOwners = m_store ? &m_store->selectionOwners : nullptr;
        loan.snapshot = m_snapshot.get();
        loan.blowfishKey = m_keys.blowfish.get();
        loan.aesKey = m_keys.aes.get();
        loan.encryptionType = m_keys.encryptionType;
        loan.manifest = m_manifest;
        loan.qvl = &qvl;
        loan.pipeQueue = m_queue;
        loan.history = &m_history;
        loan.localBackup = m_localBackup.get();
        loan.seedManager = m_seed.get();
        loan.interruptedSize = m_interruptedSize;
        loan.stopRequested = [this] { return TestDestroy(); };
        loan.networkCheck = [this, &qvl] { return CheckMobileRules(&qvl); };
        // The account calls of the upload open connections under the same rules.
        qvl.SetAbortCheck(loan.networkCheck);
        const int code = m_services.runUpload(loan);
        CHECK_STOP();
        ON_ERROR(code);
        // Tested after the upload: no messages, nothing left in the queue, and each detail marked
        // as sent and nothing else.
        m_passAfterUpload = mayPassAfterUpload && m_messages.empty() &&
                            m_chosen->QueuedCount() == 0 && EverythingChosenWasSent(*m_chosen);
        m_history.bandwidth = static_cast<int>(CacheSettings::GetBandwidth());
        LogStageTime("BackupAgent::Entry: files are uploaded", stage.ElapsedSeconds());
        stage.Start();

        Step("maintenance");
        Post(static_cast<int>(PipeMessageId::QM_UPDATING_DATABASE));
        FileStates maintenance;
        maintenance.Vacuum();
        if (m_services.rotateOps) {
            m_services.rotateOps(DateTimeToFileTime(wxDateTime(m_history.startDate)));
        }
        Post(static_cast<int>(PipeMessageId::QM_FINISH_UPDATING_DATABASE));
        LogStageTime("BackupAgent::Entry: database is updated ", stage.ElapsedSeconds());
    }
    return 0;
}

// Runs for each outcome, with a null qvl if no connection was made. Seeding and local backup
// finish first because the devices can change the result; then the code is settled, and history,
// snapshot, messages and settings all use that settled code.
void BackupAgent::Cleanup(QVL* qvl, int result) {
    Step("cleanup");
    Stopwatch stage;
    {
        auto log = ScanPerformanceLog();
        VELTAN_LOG_DEBUG(log) << "BackupAgent::Entry: begin to clean up (err = " << result << ").";
    }
    // Joined before anything else, since its reports read from the seed manager that is being
    // finished below.
    m_seedProgress.reset();
    if (qvl) {
        qvl->DropIdleConnections();
        // The check holds references to this agent and to the connection itself, and the calls
        // made during cleanup must not be refused by the mobile rules.
        qvl->SetAbortCheck(nullptr);
    }
    wxString seedErrorAlert;
    // Comes before SettleResult because it recognises a stop by EC_CANCELLED, which SettleResult
    // replaces with the stop code.
    result = FinishSeeding(result, seedErrorAlert);
    FinishLocalBackup();
    result = SettleResult(result);
    const bool saved = SaveJobHistory(qvl, result);
    ReleaseFilterAndSnapshot(result);
    // After a failure the resume data is left in place for the next job.
    if (IsSuccess(result)) {
        ResumeDatabase resume;
        resume.Cleanup();
    }
    Post(static_cast<int>(PipeMessageId::QM_FINISH_UPDATING_DATABASE));
    CheckCredentialsExpired(result, "Finished Backup");
    PostFinish(result, saved, seedErrorAlert);
    RecordInterruptedSize(result);
    wxLogMessage("Finished backup with code: 0x%08x %d", static_cast<unsigned>(result),
                 static_cast<int>(OptionsSettings::GetProxyType()));
    // This job's entry was saved above, so it goes out right away with any others. A cancelled job
    // leaves it to the report at the start of the next one.
    if (qvl && result != EC_CANCELLED) {
        ReportHistory(*qvl);
    }
    OfferClientUpdate(result);
    // ES_CONTINUOUS alone withdraws the request made at the start, and the machine may sleep
    // again.
    platform::SetThreadExecutionState(platform::ES_CONTINUOUS);
    LogMemoryLine("BackupAgent::Entry: before PathString::ClearPools");
    // Nulled after the release so that the destructor does not release the same reference twice.
    if (m_manifest) {
        m_manifest->Release();
        m_manifest = nullptr;
    }
    m_store.reset();
    LogStageTime("BackupAgent::Entry: cleanup is done, ", stage.ElapsedSeconds());
    (void)IsNotice;
    // Set last: this is the value Entry returns and the thread exits with.
    m_result = result;
}

int BackupAgent::FinishSeeding(int result, wxString& seedErrorAlert) {
    if (!m_seed) {
        return result;
    }
    // A job that ended before its devices were chosen wrote nothing to them: they are neither
    // finished nor ejected.
    m_seed->DisconnectShares();
    Post(static_cast<int>(PipeMessageId::QM_UPLOADING_DATASEED_STATUS));
    const int code = m_seedPrepared ? m_seed->FinishBackup(result) : 0;
    // The seed counts as full only if its devices were also finished without error.
    if (result == EC_SEED_DEVICE_FULL && code == 0) {
        StateSettings::SetSeedFull(true);
    }
    Post(static_cast<int>(PipeMessageId::QM_FINISH_UPLOADING_DATASEED_STATUS));
    // An error in finishing the devices outranks the job's own result, success included.
    if (code != 0) {
        result = code;
    }
    if (m_seed->Mode() == seeding::DataSeedManager::kDisk && result != 0 &&
        result != EC_CANCELLED) {
        // Holds the code as decimal text, such as "-252". PostFinish stores it once the finish
        // message is posted.
        seedErrorAlert = wxString::Format("%lld", static_cast<long long>(result));
    }
    return result;
}

void BackupAgent::FinishLocalBackup() {
    if (!m_localBackup) {
        return;
    }
    // Gets a fresh stop, so a cancel also reaches the work of finishing.
    if (m_services.finishLocalBackup) {
        m_services.finishLocalBackup(*m_localBackup, m_queue, Stop());
    }
    m_localBackup.reset();
}

// Brings the codes into one, in order of rank: a snapshot failure replaces anything, a cancel
// included; the selection's code and then the scan's count only if the job itself ended with 0.
// With all others 0 and a scan that found nothing selected, the job ends with
// kScanNothingSelected, which IsSuccess accepts. A remaining EC_CANCELLED becomes the code given
// to SetStopCode.
int BackupAgent::SettleResult(int result) {
    if (m_snapshotResult != 0) {
        result = m_snapshotResult;
    }
    if (result == 0) {
        result = m_selectionResult != 0 ? m_selectionResult : m_scanResult;
    }
    Post(static_cast<int>(PipeMessageId::QM_UPDATING_DATABASE));
    const wxString simpleMap = GetDataFilePath(5);
    // The file is of use only during the upload, so it is removed however the job ended.
    if (wxFileExists(simpleMap)) {
        wxRemoveFile(simpleMap);
    }
    return result == EC_CANCELLED ? StopCode() : result;
}

// Works without a connection, with all transfer figures at zero, and without chosen files, with no
// details. The totals are computed before saving because they are part of the saved entry. Returns
// whether the entry was written.
bool BackupAgent::SaveJobHistory(QVL* qvl, int result) {
    FillFromTransferStatistics(m_history, qvl ? qvl->StatisticsSnapshot() : TransferStatistics(),
                               result);
    const HistoryDetailsSource details =
        m_chosen ? HistoryDetailsSource(*m_chosen) : HistoryDetailsSource();
    m_history.ComputeTotals(details);
    const bool saved = SaveHistory(m_history, details, m_messages);
    if (m_passToSave && result == 0) {
        // Recorded only if nothing wrote the stores since the pass: what it found still holds.
        UnchangedPass now = *m_passToSave;
        {
            SetContents cache;
            ReadGenerations(now, cache);
        }
        if (now == *m_passToSave) {
            SaveUnchangedPass(now);
        }
    }
    m_passToSave.reset();
    if (m_passAfterUpload && result == 0) {
        SetContents cache;
        // The upload itself writes the stores, so there is no earlier state to compare with: the
        // pass is taken from the stores as they are now.
        const UnchangedPass now = PassAsNow(cache, m_history.files, m_history.size);
        if (now.Complete()) {
            SaveUnchangedPass(now);
        }
    }
    m_passAfterUpload = false;
    if (IsSuccess(result)) {
        // The end date was filled in above by FillFromTransferStatistics.
        StateSettings::SetLastSuccessfulBackupTime(wxDateTime(m_history.endDate));
        StateSettings::SetLastSuccessfulBackupFiles(m_history.files);
        StateSettings::SetLastSuccessfulBackupSize(m_history.size);
        // The seed manager is still there at this point only because PostFinish, which drops it,
        // comes later.
        if (m_seed) {
            StateSettings::SetLastSuccessfulSeedTime(wxDateTime(m_history.endDate));
        }
    }
    if (qvl) {
        std::lock_guard lock(qvl->StatisticsLock());
        // Zeroed only now that the figures are in the history entry, so the next job does not
        // count them again.
        qvl->Statistics() = TransferStatistics();
    }
    return saved;
}

void BackupAgent::ReleaseFilterAndSnapshot(int result) {
    RotateServiceLog();
    if (m_holdsFilterLock && m_services.releaseFilterUpdateLock) {
        m_services.releaseFilterUpdateLock();
        m_holdsFilterLock = false;
    }
    if (m_snapshot) {
        // Takes the wider meaning of success, so a job that had nothing selected does not report
        // its snapshot as failed.
        m_snapshot->BackupComplete(IsSuccess(result));
        m_snapshot->ReportWriterFailures("Final");
        m_snapshot.reset();
    }
}

void BackupAgent::PostFinish(int result, bool saved, const wxString& seedErrorAlert) {
    const wxString finishing = m_seedAllLoaded ? "s" : "";
    // Dropped before the finish message goes out, so whoever reacts to that message no longer
    // finds the job holding the devices.
    m_seed.reset();
    if (m_finishingObserver) {
        m_finishingObserver();
    }
    // The code travels unsigned: -252 arrives as 0xFFFFFF04 and has to be turned back into a
    // signed number.
    Post(static_cast<int>(PipeMessageId::QM_FINISH_BACKUP), static_cast<std::uint32_t>(result),
         static_cast<std::uint64_t>(m_history.shownSize),
         static_cast<std::uint32_t>(m_history.shownFiles), finishing);
    if (!seedErrorAlert.empty()) {
        StateSettings::SetSeedErrorAlert(seedErrorAlert);
    }
    // Without a saved entry there is nothing new for a history view to load.
    if (saved) {
        Post(static_cast<int>(PipeMessageId::QM_HISTORY_UPDATED));
    }
}

void BackupAgent::RecordInterruptedSize(int result) {
    // A dropped connection leaves what was sent for the next job's progress to start from; the
    // count includes the earlier interrupted part this job's progress began with.
    if (result == EC_SEND_FAILED || result == EC_RECEIVE_FAILED || result == EC_CLIENT_29) {
        // With 300 bytes carried over and 200 sent by this job, 500 is stored. Without a queue
        // nothing was counted, and the size this job started from is kept.
        const std::uint64_t sent =
            m_queue ? m_queue->BackupBytesSent() : static_cast<std::uint64_t>(m_interruptedSize);
        StateSettings::SetInterruptedSize(static_cast<std::int64_t>(sent));
    } else {
        // Any other ending leaves nothing to resume; the next job turns this mark into 0.
        StateSettings::SetInterruptedSize(-1);
    }
}

// Asked before the manifest, after the selection and again during the upload, because the
// connection can change while the job runs. The class goes into the statistics even when the rules
// refuse the connection, and under their lock.
int BackupAgent::CheckMobileRules(QVL* qvl) {
    const MobileConnection link = m_services.readMobileConnection
                                      ? m_services.readMobileConnection()
                                      : ReadMobileConnection();
    int mobileClass = 0;
    const int code =
        CheckNetworkRules(m_store.get(), m_trigger, m_estimatedUploadSize, mobileClass, link);
    if (qvl) {
        std::lock_guard lock(qvl->StatisticsLock());
        qvl->Statistics().mobileClass = mobileClass;
    }
    return code;
}

// True when every detail is marked sent and carries no mark outside kSentOnly: sent and whole
// passes, prepared alone fails, sent and deleted fails. An empty list gives true, so the caller
// has to make sure that something was chosen.
bool EverythingChosenWasSent(const JobFiles& chosen) {
    // Any other mark (not sent, to be sent whole next, interrupted, locked or failed to open,
    // refused names, a failed writer, a seeded copy) leaves work for the next pass.
    constexpr std::uint32_t kSentOnly = details_flags::kPrepared | details_flags::kSent |
                                        details_flags::kWhole | details_flags::kPatch;
    bool all = true;
    chosen.ForEachDetail([&](const HistoryDetailsEntry& entry) {
        // Once false, the value stays false for the rest of the walk.
        all = all && (entry.flags & details_flags::kSent) != 0 && (entry.flags & ~kSentOnly) == 0;
    });
    return all;
}

bool BackupAgent::MayTakeUnchangedPass(bool monitor) const {
    // A rebase sends every file again: it never skips the pass.
    return !m_rebase && MayRecordUnchangedPass(monitor);
}

// Asked before the scan and again after the selection, since the set of unreachable roots can grow
// in between.
bool BackupAgent::MayRecordUnchangedPass(bool monitor) const {
    // Only what the pass over the files would find with no file to look at: no walk forced
    // for lack of a monitor, no interrupted upload to resume, nothing of external drives or
    // writer components, no unreachable root, and no trace a pass would write.
    return monitor && m_interruptedSize == 0 && m_store && m_store->drives.empty() &&
           m_componentFiles.empty() && m_unreachable.empty() && !IsScanLogPathOfInterestSet();
}

// Tells the scan whether the listing can be skipped. File count and size are copied from the
// stored pass and match by themselves, so the decision rests on the generations of the three
// stores and the selection digest.
bool BackupAgent::UnchangedPassHolds(const UnchangedPass& pass, SetContents& cache) {
    // A job that would upload simple.map needs every file's set membership: it lists.
    if (!SimpleMapIsRecent()) {
        return false;
    }
    {
        ChangedFilesDatabase changes;
        // Any change logged up to this moment means there is a file to look at.
        if (changes.AnyChangedFile(GetSystemFileTime())) {
            return false;
        }
    }
    const UnchangedPass now = PassAsNow(cache, pass.files, pass.size);
    return now.Complete() && now == pass;
}

UnchangedPass BackupAgent::PassAsNow(SetContents& cache, std::int64_t files,
                                     std::int64_t size) const {
    UnchangedPass now;
    ReadGenerations(now, cache);
    now.selection = PassDigest();
    now.files = files;
    now.size = size;
    return now;
}

// The cache comes from the caller, who has it open already; the file states are opened just for
// this reading.
void BackupAgent::ReadGenerations(UnchangedPass& pass, SetContents& cache) const {
    pass.cache = cache.Generation();
    FileStates states;
    pass.states = states.Generation();
    pass.manifest = m_manifest ? m_manifest->Generation() : WriteGeneration();
}

// Requires a loaded store. Type 1 with blocks of 16 bytes adds "/1/16", so another cipher gives
// another digest and an earlier pass no longer holds.
std::string BackupAgent::PassDigest() const {
    // The cipher decides the stored sizes a file's version is compared with.
    return ComputeSelectionDigest(*m_store, m_setRoots) +
           wxString::Format("/%ld/%u", m_keys.encryptionType, m_keys.BlockSize()).utf8_string();
}

void FillFromTransferStatistics(HistoryEntry& entry, const TransferStatistics& statistics,
                                int result) {
    entry.endDate = std::time(nullptr);
    entry.result = result;
    // Guards the division: without samples all three rates are 0. The average drops its fraction,
    // so a sum of 1000 over 3 samples gives 333.
    if (statistics.rateSamples > 0) {
        entry.rateOverTimeMin = static_cast<std::int64_t>(statistics.lowestRate);
        entry.rateOverTimeMax = static_cast<std::int64_t>(statistics.highestRate);
        entry.rateOverTimeAvg = static_cast<std::int64_t>(statistics.rateSum) /
                                static_cast<std::int64_t>(statistics.rateSamples);
    } else {
        entry.rateOverTimeMin = entry.rateOverTimeMax = entry.rateOverTimeAvg = 0;
    }
    entry.totalBytesTransfered = static_cast<std::int64_t>(statistics.bytesSent);
    entry.fastmobileBytesTransfered = static_cast<std::int64_t>(statistics.fastMobileBytesSent);
    entry.slowmobileBytesTransfered = static_cast<std::int64_t>(statistics.slowMobileBytesSent);
    entry.SetScheduleInfo();
}

std::uint64_t ParseClientVersion(const std::string& text) {
    std::uint64_t version = 0;
    std::size_t at = 0;
    for (int part = 0; part < 4; ++part) {
        std::size_t end = at;
        std::uint64_t value = 0;
        // Stops reading digits as soon as the value passes 65535, so a long run of digits cannot
        // overflow it.
        while (end < text.size() && text[end] >= '0' && text[end] <= '9' && value < 65536) {
            value = value * 10 + static_cast<std::uint64_t>(text[end] - '0');
            ++end;
        }
        // Refuses an empty part, one that does not fit in 16 bits, and a wrong separator: the
        // first three parts need a dot after them, and the fourth must end the text. So "1.2.3"
        // and "1.2.3.4.5" both give 0.
        if (end == at || value > 65535 ||
            (part < 3 ? end >= text.size() || text[end] != '.' : end != text.size())) {
            return 0;
        }
        version = (version << 16) | value;
        // Skips the dot.
        at = end + 1;
    }
    return version;
}

// Only entries the service acknowledged are marked; the others stay unreported and go with the
// next call. A failure is logged and does not touch the job's result.
void BackupAgent::ReportHistory(QVL& qvl) {
    try {
        HistoryStore store;
        store.Open();
        std::vector<std::shared_ptr<HistoryEntry>> entries;
        store.GetUnreportedEntries({{"start_date", true}}, entries);
        if (entries.empty()) {
            return;
        }
        ReportedTransfers reported;
        qvl.LogTransfers({entries.begin(), entries.end()}, RootSettings::GetMachineId(), reported);
        qvl.DropIdleConnections();
        if (!reported.empty()) {
            store.MarkReported(reported);
        }
    } catch (const std::exception& e) {
        wxLogError("History report failed: %s", e.what());
    }
}

// Sends a notice for the very first backup, before its upload begins. The flag is set at the end
// even if sending failed or an earlier backup was found, so the question is asked only once.
void BackupAgent::SendFirstBackupNotice(QVL& qvl) {
    if (StateSettings::GetFirstBackupSlaSent()) {
        return;
    }
    try {
        HistoryStore store;
        store.Open();
        // Time zero stands for no successful backup so far. Both the history and the setting must
        // agree that this is the first.
        if (!store.GetLastBackup() &&
            StateSettings::GetLastSuccessfulBackupTime() == wxDateTime(std::time_t{0})) {
            // A copy, so the job's own entry keeps its type and gets its real end date later.
            auto notice = std::make_shared<HistoryEntry>(m_history);
            notice->endDate = notice->startDate;
            notice->type = 8;
            // Saved first, so the service's acknowledgement marks this very row; a notice the
            // service did not take goes with the next report.
            if (SaveHistory(*notice, {}, {})) {
                ReportedTransfers reported;
                qvl.LogTransfers({notice}, RootSettings::GetMachineId(), reported);
                qvl.DropIdleConnections();
                if (!reported.empty()) {
                    store.MarkReported(reported);
                }
            }
        }
    } catch (const std::exception& e) {
        wxLogError("First backup notice failed: %s", e.what());
    }
    StateSettings::SetFirstBackupSlaSent();
}

// An update the server names with an address goes first and is both registered and started. A
// manual one counts only if it is newer than the running version; it is registered with 2 and
// announced, but not started here.
void BackupAgent::OfferClientUpdate(int result) {
    if (result == -48 || result == -49) {
        return;
    }
    const std::uint64_t running = m_services.clientVersion
                                      ? m_services.clientVersion()
                                      : ParseClientVersion(ProgramVersionText());
    bool required = m_server.updateRequired;
    // This result makes the update a required one even if the server's configuration did not say
    // so. The version remembered is the server's if it was marked required, and otherwise the
    // running one.
    if (result == 15) {
        OptionsSettings::SetLastRequiredVersion(
            static_cast<std::int64_t>(m_server.updateRequired ? m_server.update.version : running));
        required = true;
    }
    if (!m_server.update.url.empty()) {
        if (m_services.registerClientUpdate) {
            m_services.registerClientUpdate(m_server.update.version, m_server.update.hash,
                                            m_server.update.url, m_server.update.command,
                                            required ? 1 : 0);
        }
        if (m_services.startClientUpdate) {
            m_services.startClientUpdate(m_server.update.version);
        }
    } else if (m_server.manual.version > running && !m_server.manual.url.empty()) {
        if (m_services.registerClientUpdate) {
            m_services.registerClientUpdate(m_server.manual.version, m_server.manual.hash,
                                            m_server.manual.url, m_server.manual.command, 2);
        }
        Post(static_cast<int>(PipeMessageId::QM_MANUAL_UPDATE_AVAILABLE), 0,
             m_server.manual.version);
    }
}
