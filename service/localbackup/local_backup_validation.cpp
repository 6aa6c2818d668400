// LocalBackup's validation: before a run the work queue is cleaned against the backup's file
// states and, when a full check is due, the store is compared with them: what is missing is
// queued for copying, what the backup no longer holds for deletion.
#include <unordered_set>

#include "platform/volumes.h"
#include "service/db/file_states.h"
#include "service/helpers/filesystem.h"
#include "service/job/stopwatch.h"
#include "service/localbackup/local_backup.h"
#include "service/localbackup/local_backup_log.h"
#include "service/log/servicelog.h"

namespace {

constexpr std::uint32_t kDetailRemovedByValidation = 0x40000;

}  // namespace

void LocalBackup::PrepareValidation() {
    std::unordered_set<PathString> present;
    std::unordered_set<PathString> removed;
    {
        FileStates states;
        states.GetFullAndPatchFiles(present);
        states.GetFilesInState(2, removed);
    }
    ReconcileQueue(present);
    if (m_config->GetValidate() || m_forceValidation) {
        VELTAN_LOG_INFO(LocalBackupLog())
            << "Local backup validating local backup set with full scan";
        DoValidation(present, removed);
    }
}

void LocalBackup::ReconcileQueue(const std::unordered_set<PathString>& present) {
    // A queued copy of a file that left the selection, or a queued deletion of one that is
    // back in it, would undo what the backup holds now.
    m_queue->RemoveWhere([&](const LocalBackupFileInfo& item) {
        return present.count(PathString(item.path)) != 0 ? item.isDelete : !item.isDelete;
    });
}

void LocalBackup::DoValidation(const std::unordered_set<PathString>& present,
                               const std::unordered_set<PathString>& removed) {
    if (!IsEnabled(false, false))
        return;
    VELTAN_LOG_TRACE(LocalBackupLog()) << "Local backup validation started";
    Stopwatch watch;
    std::lock_guard lock(m_lock);
    if (!LocateStoreDrive() || !IsStoreOnConfiguredVolume() || !m_store->Attach()) {
        VELTAN_LOG_ERROR(LocalBackupLog()) << "Validation failed: DRIVE_MISSING";
        m_status->SetRestoreStatus(LOCAL_BACKUP_DRIVE_MISSING);
        return;
    }
    std::vector<wxString> toStore;
    std::vector<wxString> toDelete;
    for (const PathString& file : present) {
        const wxString path = file.GetFullPath();
        if (platform::pathExists(PathBytes(path)) && !m_store->IsStored(path))
            toStore.push_back(path);
    }
    LogStageTime("LocalBackup::DoValidation FileExists loop =", watch.ElapsedSeconds());
    watch.Start();
    std::unordered_set<PathString> deleted(removed);
    for (const PathString& stored : m_store->GetFiles()) {
        if (present.count(stored) == 0)
            deleted.insert(stored);
    }
    for (const PathString& file : deleted)
        toDelete.push_back(file.GetFullPath());
    if (!toStore.empty() || !toDelete.empty())
        m_lastQueueResult = m_queue->AddToQueue(toStore, toDelete);
    LogStageTime("LocalBackup::DoValidation AddToQueue =", watch.ElapsedSeconds());
    watch.Start();
    m_history.filesDeleted = static_cast<std::int64_t>(toDelete.size());
    for (const PathString& file : deleted) {
        HistoryDetailsEntry entry;
        entry.path = file;
        entry.flags = kDetailRemovedByValidation;
        m_details.emplace(file, entry);
    }
    LogStageTime("LocalBackup::DoValidation HistoryDetailsEntry loop =", watch.ElapsedSeconds());
    m_config->SetValidate(false);
    VELTAN_LOG_TRACE(LocalBackupLog()) << "Local backup validation completed";
}
