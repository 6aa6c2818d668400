#include "service/localbackup/local_backup_status.h"

#include <algorithm>

#include "service/pipe/pipe_message.h"
#include "service/pipe/pipe_thread.h"

using brelloc::pipe::PipeMessage;
using brelloc::pipe::PipeMessageId;

void LocalBackupStatus::SetMessageTarget(brelloc::pipe::ThreadSafePipeMessageQueue* target) {
    std::lock_guard lock(m_lock);
    m_target = target;
}

void LocalBackupStatus::ForgetMessageTarget(brelloc::pipe::ThreadSafePipeMessageQueue* target) {
    std::lock_guard lock(m_lock);
    if (m_target == target)
        m_target = nullptr;
}

void LocalBackupStatus::AddListener(LocalBackupStatusListener* listener) {
    std::lock_guard lock(m_lock);
    m_listeners.push_back(listener);
}

void LocalBackupStatus::RemoveListener(LocalBackupStatusListener* listener) {
    std::lock_guard lock(m_lock);
    auto found = std::find(m_listeners.begin(), m_listeners.end(), listener);
    if (found != m_listeners.end())
        m_listeners.erase(found);
}

void LocalBackupStatus::NotifyLocked() {
    const std::vector<LocalBackupStatusListener*> listeners = m_listeners;
    for (LocalBackupStatusListener* listener : listeners) {
        listener->OnStatusChanged(static_cast<int>(m_backupStatus), m_backupWritten,
                                  m_backupPending, static_cast<int>(m_restoreStatus),
                                  m_restoreWritten, m_restorePending, m_storeUsed,
                                  m_storeAvailable);
    }
}

void LocalBackupStatus::PostLocked(int id, std::uint64_t value) {
    if (m_target != nullptr)
        m_target->Push(PipeMessage(static_cast<PipeMessageId>(id), value));
}

void LocalBackupStatus::SetBackupStatus(std::uint32_t status) {
    std::lock_guard lock(m_lock);
    if (status == m_backupStatus)
        return;
    m_backupStatus = status;
    NotifyLocked();
    // A status goes out widened with its sign.
    PostLocked(103, static_cast<std::uint64_t>(
                        static_cast<std::int64_t>(static_cast<std::int32_t>(status))));
}

void LocalBackupStatus::SetRestoreStatus(std::uint32_t status) {
    std::lock_guard lock(m_lock);
    if (status == m_restoreStatus)
        return;
    m_restoreStatus = status;
    NotifyLocked();
    PostLocked(106, static_cast<std::uint64_t>(
                        static_cast<std::int64_t>(static_cast<std::int32_t>(status))));
}

void LocalBackupStatus::SetBackupBytes(std::uint64_t written, std::uint64_t pending) {
    std::lock_guard lock(m_lock);
    m_backupWritten = written;
    m_backupPending = pending;
    NotifyLocked();
    if (written == 0)
        PostLocked(104, pending);
    else
        PostLocked(105, written);
}

void LocalBackupStatus::SetRestoreBytes(std::uint64_t written, std::uint64_t pending) {
    std::lock_guard lock(m_lock);
    m_restoreWritten = written;
    m_restorePending = pending;
    NotifyLocked();
    if (written == 0)
        PostLocked(107, pending);
    else
        PostLocked(108, written);
}

void LocalBackupStatus::SetStoreSpace(std::uint64_t used, std::uint64_t available) {
    std::lock_guard lock(m_lock);
    if (used == m_storeUsed && available == m_storeAvailable)
        return;
    m_storeUsed = used;
    m_storeAvailable = available;
    NotifyLocked();
    PostLocked(109, used);
    PostLocked(110, available);
}

#define LOCAL_STATUS_GETTER(type, name, field) \
    type LocalBackupStatus::name() const {     \
        std::lock_guard lock(m_lock);          \
        return field;                          \
    }
LOCAL_STATUS_GETTER(std::uint32_t, GetBackupStatus, m_backupStatus)
LOCAL_STATUS_GETTER(std::uint32_t, GetRestoreStatus, m_restoreStatus)
LOCAL_STATUS_GETTER(std::uint64_t, GetBackupBytesWritten, m_backupWritten)
LOCAL_STATUS_GETTER(std::uint64_t, GetBackupBytesPending, m_backupPending)
LOCAL_STATUS_GETTER(std::uint64_t, GetRestoreBytesWritten, m_restoreWritten)
LOCAL_STATUS_GETTER(std::uint64_t, GetRestoreBytesPending, m_restorePending)
LOCAL_STATUS_GETTER(std::uint64_t, GetStoreBytesUsed, m_storeUsed)
LOCAL_STATUS_GETTER(std::uint64_t, GetStoreBytesAvailable, m_storeAvailable)
#undef LOCAL_STATUS_GETTER
