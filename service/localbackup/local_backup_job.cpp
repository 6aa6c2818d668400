/*
 * Hooks the local backup into a backup job at two points and runs the archive purge as a job of
 * its own. SetUp builds, checks and starts a LocalBackup and points its status at the job's queue;
 * Finish ends that backup, posts its result and detaches the queue. Jobs reach both through the
 * service table, so InstallLocalBackup must have run before a job reads it.
 */
#include "service/localbackup/local_backup_job.h"

#include <wx/log.h>

#include "platform/errors.h"
#include "service/backup/backup_agent.h"
#include "service/localbackup/local_backup.h"
#include "service/localbackup/local_backup_log.h"
#include "service/log/servicelog.h"
#include "service/pipe/pipe_message.h"
#include "service/pipe/pipe_thread.h"

namespace localbackup {

namespace {

std::shared_ptr<LocalBackup> SetUp(const LocalBackupJobStart& start) {
    try {
        LocalBackup::JobInputs inputs;
        inputs.jobType = start.historyType;
        inputs.files = start.files;
        inputs.bytes = start.bytes;
        inputs.pendingBytes = start.pendingBytes;
        auto local = std::make_shared<LocalBackup>(inputs);
        if (!local->IsEnabled(false, false))
            return nullptr;
        // Set before the drive check and the start, so that status reported by either already has
        // a queue to go to.
        local->Status().SetMessageTarget(start.queue);
        local->DriveCheck();
        local->Start(start.snapshotPaths, start.walkRoots, start.rootOwners);
        return local;
    } catch (...) {
        // A failure gives the same null as a disabled local backup, so the caller has one case to
        // test and no exception to catch.
        wxLogError("Unknown Exception: Could not setup local backup, local backup will not run");
        return nullptr;
    }
}

void Finish(LocalBackup& local, brelloc::pipe::ThreadSafePipeMessageQueue* queue,
            const JobStop& stop) {
    int result = 0;
    if (local.FinishForJob([&stop] { return stop.Requested(); }, result) && queue != nullptr) {
        // The message carries unsigned numbers, so a result of -1 travels as 0xFFFFFFFF.
        queue->Push(brelloc::pipe::PipeMessage(brelloc::pipe::PipeMessageId::QM_FINISH_LOCAL_BACKUP,
                                               static_cast<std::uint32_t>(result)));
    }
    // Runs whether or not a message was pushed: the LocalBackup is shared and may outlive the
    // queue, whose raw pointer must not stay behind.
    local.Status().ForgetMessageTarget(queue);
}

}  // namespace

void InstallLocalBackup() {
    BackupJobServices services = GetBackupJobServices();
    services.setUpLocalBackup = SetUp;
    services.finishLocalBackup = Finish;
    SetBackupJobServices(std::move(services));
}

void PurgeArchiveThread::Body() {
    AttachThreadToServiceLog();
    SetThreadName("PurgeArchiveThread");
    try {
        HistoryEntry history;
        history.type = 16;
        HistoryDetailsMap details;
        std::uint64_t files = 0;
        std::uint64_t bytes = 0;
        LocalBackupConfig config;
        const StoreLocation location = config.GetStoreLocation();
        std::unique_ptr<Destination> destination;
        if (!location.storeFolder.empty())
            destination = OpenDestination(location.root.utf8_string(), false);
        const wxString volume = config.GetStoreVolume();
        // An unset store folder leaves the destination null and ends here too. A configured volume
        // must match before anything is deleted, so another disk mounted at the same path keeps
        // its archive; with no volume configured the comparison is skipped.
        if (!destination ||
            (!volume.empty() && destination->VolumeIdentity() != volume.utf8_string())) {
            wxLogError("PurgeArchiveThread: the local backup drive is not available");
            history.result = static_cast<int>(0xFF000006u);
        } else if (!PurgeLocalBackupArchive(*destination, location.archiveFolder, details, files,
                                            bytes, [this] { return StopRequested(); })) {
            history.result = StopRequested() ? StopCode() : -1;
        }
        // Reached after a refused or stopped purge as well, so those runs also get a history row,
        // with the counts gathered until then.
        history.endDate = std::time(nullptr);
        history.files = static_cast<std::int64_t>(files);
        history.size = static_cast<std::int64_t>(bytes);
        history.ComputeTotals(details);
        SaveHistory(history, details, {});
        wxLogMessage("Purged the local backup archive: %llu files, %llu bytes",
                     static_cast<unsigned long long>(files),
                     static_cast<unsigned long long>(bytes));
    } catch (const std::exception& e) {
        wxLogError("PurgeArchiveThread: %s", e.what());
    } catch (...) {
        wxLogError("PurgeArchiveThread: Unknown exception caught.");
    }
    // Stands after the catch blocks so that a purge ended by an exception is still announced.
    if (m_broadcast != nullptr)
        m_broadcast->Push(
            brelloc::pipe::PipeMessage(brelloc::pipe::PipeMessageId::QM_FINISH_PURGE_ARCHIVE));
}

}  // namespace localbackup
