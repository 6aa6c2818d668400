// LocalBackupStatus: the state of the local backup and of restores from its store (two status
// codes, byte counters, the store's space), announced to listeners and, once the owner gives it
// the service's broadcast queue, as pipe messages 103 to 110 to every client.
//
// Thread safety: every call takes the object's lock; listeners run on the setter's thread with
// the lock held and must not block on other local-backup locks.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "service/pipe/service_state.h"

namespace brelloc::pipe {
class ThreadSafePipeMessageQueue;
}

enum LocalBackupState : int {
    LOCAL_BACKUP_IDLE = 0,
    LOCAL_BACKUP_RUNNING = 1,
    LOCAL_BACKUP_ACCOUNT_LIMIT_EXCEEDED = 2,
    LOCAL_BACKUP_DISABLED = 3,
    LOCAL_BACKUP_HIDDEN = 4,
    LOCAL_BACKUP_DRIVE_MISSING = 5,
    LOCAL_BACKUP_FILES_FAILED = 6,
    LOCAL_BACKUP_DRIVE_FULL = 7,
    LOCAL_BACKUP_NO_COPY_NAME = 8,
    LOCAL_BACKUP_ENCRYPTED_SKIPPED = 9,
    LOCAL_BACKUP_RESTORE_ERROR = 10,
};

class LocalBackupStatusListener {
public:
    virtual ~LocalBackupStatusListener() = default;
    virtual void OnStatusChanged(int backupStatus, std::uint64_t backupWritten,
                                 std::uint64_t backupPending, int restoreStatus,
                                 std::uint64_t restoreWritten, std::uint64_t restorePending,
                                 std::uint64_t storeUsed, std::uint64_t storeAvailable) = 0;
};

class LocalBackupStatus : public brelloc::pipe::LocalBackupStatus {
public:
    // Posts to `target` from now on (none: nothing is posted); not owned.
    void SetMessageTarget(brelloc::pipe::ThreadSafePipeMessageQueue* target);
    // Clears the target when it is `target` (its owner goes away).
    void ForgetMessageTarget(brelloc::pipe::ThreadSafePipeMessageQueue* target);
    void AddListener(LocalBackupStatusListener* listener);
    void RemoveListener(LocalBackupStatusListener* listener);

    void SetBackupStatus(std::uint32_t status) override;
    void SetRestoreStatus(std::uint32_t status) override;
    void SetBackupBytes(std::uint64_t written, std::uint64_t pending) override;
    void SetRestoreBytes(std::uint64_t written, std::uint64_t pending) override;
    void SetStoreSpace(std::uint64_t used, std::uint64_t available) override;
    brelloc::pipe::LocalBackupFigures Figures() const override;

private:
    void NotifyLocked();
    void PostLocked(int id, std::uint64_t value);

    mutable std::recursive_mutex m_lock;
    brelloc::pipe::ThreadSafePipeMessageQueue* m_target = nullptr;
    std::vector<LocalBackupStatusListener*> m_listeners;
    brelloc::pipe::LocalBackupFigures m_figures;
};
