/*
 * Holds the current backup, restore and store-space figures and tells two kinds of audience about
 * a change: listeners in the process and, when a target is set, a pipe message queue. A setter
 * takes the lock, stores the new values, calls the listeners and then pushes its message, so both
 * audiences see changes in the same order. Status codes and store space are announced when they
 * differ from the stored value, while byte counters go out on each call.
 */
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
    // Comparing first keeps a queue that was set later in place when the owner of an earlier one
    // goes away.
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
    // Removes one entry; a listener added twice stays registered once, and an unknown one is
    // ignored.
    if (found != m_listeners.end())
        m_listeners.erase(found);
}

void LocalBackupStatus::NotifyLocked() {
    // Iterates over a copy because the lock is recursive: a listener may add or remove listeners
    // from its callback, which would invalidate iterators into m_listeners. One removed during the
    // round can still be called in that round, so it must outlive it.
    const std::vector<LocalBackupStatusListener*> listeners = m_listeners;
    for (LocalBackupStatusListener* listener : listeners) {
        listener->OnStatusChanged(static_cast<int>(m_figures.backupStatus), m_figures.backupWritten,
                                  m_figures.backupPending,
                                  static_cast<int>(m_figures.restoreStatus),
                                  m_figures.restoreWritten, m_figures.restorePending,
                                  m_figures.storeUsed, m_figures.storeAvailable);
    }
}

void LocalBackupStatus::PostLocked(int id, std::uint64_t value) {
    if (m_target != nullptr)
        m_target->Push(PipeMessage(static_cast<PipeMessageId>(id), value));
}

void LocalBackupStatus::SetBackupStatus(std::uint32_t status) {
    std::lock_guard lock(m_lock);
    if (status == m_figures.backupStatus)
        return;
    m_figures.backupStatus = status;
    NotifyLocked();
    // A status goes out widened with its sign.
    PostLocked(103, static_cast<std::uint64_t>(
                        static_cast<std::int64_t>(static_cast<std::int32_t>(status))));
}

void LocalBackupStatus::SetRestoreStatus(std::uint32_t status) {
    std::lock_guard lock(m_lock);
    if (status == m_figures.restoreStatus)
        return;
    m_figures.restoreStatus = status;
    NotifyLocked();
    PostLocked(106, static_cast<std::uint64_t>(
                        static_cast<std::int64_t>(static_cast<std::int32_t>(status))));
}

void LocalBackupStatus::SetBackupBytes(std::uint64_t written, std::uint64_t pending) {
    std::lock_guard lock(m_lock);
    m_figures.backupWritten = written;
    m_figures.backupPending = pending;
    NotifyLocked();
    // The value of written picks the message: (0, 5000) posts 104 with 5000 pending, (100, 4900)
    // posts 105 with 100 written. With 105 the pending figure reaches listeners and Figures() but
    // not the pipe.
    if (written == 0)
        PostLocked(104, pending);
    else
        PostLocked(105, written);
}

void LocalBackupStatus::SetRestoreBytes(std::uint64_t written, std::uint64_t pending) {
    std::lock_guard lock(m_lock);
    m_figures.restoreWritten = written;
    m_figures.restorePending = pending;
    NotifyLocked();
    if (written == 0)
        PostLocked(107, pending);
    else
        PostLocked(108, written);
}

void LocalBackupStatus::SetStoreSpace(std::uint64_t used, std::uint64_t available) {
    std::lock_guard lock(m_lock);
    if (used == m_figures.storeUsed && available == m_figures.storeAvailable)
        return;
    m_figures.storeUsed = used;
    m_figures.storeAvailable = available;
    NotifyLocked();
    // Both figures are posted even when one of them changed, used before available.
    PostLocked(109, used);
    PostLocked(110, available);
}

brelloc::pipe::LocalBackupFigures LocalBackupStatus::Figures() const {
    std::lock_guard lock(m_lock);
    return m_figures;
}
