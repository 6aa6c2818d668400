#include "service/localbackup/local_backup_work_thread.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <vector>

#include "platform/errors.h"
#include "service/helpers/filesystem.h"
#include "service/localbackup/local_backup_config.h"
#include "service/localbackup/local_backup_log.h"
#include "service/localbackup/local_backup_paths.h"
#include "service/localbackup/local_backup_read_ahead.h"
#include "service/localbackup/local_backup_status.h"
#include "service/localbackup/local_backup_work_queue.h"
#include "service/log/servicelog.h"
#include "service/settings/rootsettings.h"
#include "service/settings/statesettings.h"
#include "veltan/thread.h"

namespace {

// What the reader may hold ahead of the copies: the memory stays bounded whatever the files.
constexpr std::size_t kReadAheadSources = 256;
constexpr std::size_t kReadAheadBytes = 32u << 20;
constexpr std::size_t kReadAheadFileLimit = 1u << 20;
// Copies made durable by one pass of the disk, which costs about as much for one file as for
// thousands (each pass also commits the file system's journal and flushes the disk): a batch
// of the queue, or fewer when their bytes reach the bound. Measured on a copy of /usr/share
// (63,244 files, a loaded machine): batches of 256 took 248 passes and made the local backup
// 1.4-1.8x `rsync -a` and one `syncfs`; 2,048 took 31 and 0.8-1.5x.
constexpr int kBatchItems = 2048;
constexpr std::uint64_t kPassBytes = 256u << 20;

}  // namespace

LocalBackupWorkThread::LocalBackupWorkThread(LocalBackupWorkQueue& queue, LocalBackupStore& store,
                                             LocalBackupStatus& status, LocalBackupConfig& config,
                                             HistoryDetailsMap& details,
                                             const SnapshotPathMap* snapshotPaths,
                                             std::uint64_t bytesPending, LocalBackupRoots roots)
    : m_queue(queue),
      m_store(store),
      m_status(status),
      m_config(config),
      m_details(details),
      m_snapshotPaths(snapshotPaths),
      m_roots(std::move(roots)),
      m_opener(LocalBackupOpener(m_roots)),
      m_batchItems(kBatchItems),
      m_bytesPending(bytesPending) {}

LocalBackupWorkThread::Pass::~Pass() {
    if (thread)
        thread->join();
}

bool LocalBackupWorkThread::Start() {
    if (m_started)
        return true;
    if (Create() != wxTHREAD_NO_ERROR || Run() != wxTHREAD_NO_ERROR)
        return false;
    VELTAN_LOG_INFO(LocalBackupLog()) << "Local backup work thread started";
    m_started = true;
    return true;
}

void LocalBackupWorkThread::OnProgress(std::uint64_t bytesDone, std::uint64_t) {
    m_status.SetBackupBytes(m_bytesWritten + bytesDone, m_bytesPending >= bytesDone
                                                            ? m_bytesPending - bytesDone
                                                            : m_bytesPending);
}

void LocalBackupWorkThread::Record(const wxString& path, std::uint32_t flags, std::uint64_t size) {
    HistoryDetailsEntry& entry = m_details[PathString(path)];
    entry.path = PathString(path);
    entry.flags |= flags;
    entry.fileSize = static_cast<std::int64_t>(size);
}

wxThread::ExitCode LocalBackupWorkThread::Body() {
    AttachThreadToServiceLog();
    localbackup::SetThreadName("LocalBackupWorkThread");
    VELTAN_LOG_DEBUG(LocalBackupLog()) << "Local backup work thread started";
    try {
        Work();
    } catch (const std::exception& e) {
        VELTAN_LOG_ERROR(LocalBackupLog()) << "Local backup work thread is exiting: " << e.what();
        m_status.SetBackupStatus(LOCAL_BACKUP_FILES_FAILED);
    } catch (...) {
        VELTAN_LOG_ERROR(LocalBackupLog()) << "Unknown Exception: LocalBackupWorkThread failed";
        m_status.SetBackupStatus(LOCAL_BACKUP_FILES_FAILED);
    }
    m_pass.reset();
    m_finished.store(true);
    return nullptr;
}

void LocalBackupWorkThread::Work() {
    if (!m_store.CompressFolders()) {
        static std::atomic<bool> said{false};
        if (platform::GetLastError() == platform::ERROR_NOT_SUPPORTED && !said.exchange(true)) {
            VELTAN_LOG_INFO(LocalBackupLog())
                << "Local backup: the store's file system offers no compression; files are "
                   "stored as they are";
        }
    }
    const bool enabled = m_config.GetUserEnabled();
    const bool hidden = m_config.GetHidden();
    if (!enabled || hidden) {
        m_status.SetBackupStatus(!enabled ? LOCAL_BACKUP_DISABLED : LOCAL_BACKUP_HIDDEN);
    } else if (!TestDestroy()) {
        m_status.SetBackupStatus(LOCAL_BACKUP_IDLE);
        ReportStoreSpace();
        m_status.SetBackupBytes(0, m_bytesPending);
        LocalBackupReadAhead reader(kReadAheadSources, kReadAheadBytes, kReadAheadFileLimit,
                                    m_roots);
        if (!reader.Start()) {
            VELTAN_LOG_DEBUG(LocalBackupLog()) << "Local backup reads without read-ahead";
        }
        m_reader = &reader;
        bool going = true;
        std::vector<std::unique_ptr<LocalBackupFileInfo>> done;
        while (going && !TestDestroy()) {
            // Items are taken in batches and the copied ones leave the queue together: a
            // crash in between only copies them again, and they are found unchanged. Those of
            // the pass under way are still queued.
            std::vector<std::unique_ptr<LocalBackupFileInfo>> batch = m_queue.GetNextBatch(
                m_batchItems, m_pass ? m_pass->rows : std::set<std::int64_t>());
            if (batch.empty()) {
                if (m_pass) {
                    going = EndPass();
                    continue;
                }
                if (m_queue.IsDone())
                    break;
                // Waiting for the job to queue more: the only pause of the loop.
                localbackup::InterruptibleSleep(10);
                continue;
            }
            std::vector<std::string> toRead;
            for (const auto& item : batch) {
                if (WillCopy(*item))
                    toRead.push_back(PathBytes(ReadPath(item->path)));
            }
            reader.Post(toRead);
            for (auto& item : batch) {
                if (!going || TestDestroy())
                    break;
                // A path's copy goes in place before the path is deleted or copied again.
                if (item->isDelete || m_heldPaths.count(item->path) != 0)
                    going = PlaceAll(done);
                else if (m_pass && m_pass->paths.count(item->path) != 0)
                    going = EndPass();
                if (!going)
                    break;
                going = ProcessWorkItem(item);
                if (item)
                    done.push_back(std::move(item));
                if (going && m_heldBytes >= kPassBytes)
                    going = StartPass(done);
            }
            // The batch's copies are made durable in one pass of the disk instead of a flush
            // for each, while the next batch copies.
            going = StartPass(done) && going;
            reader.Drop();
        }
        // Also when the run ends here: no copy made is left out of its place.
        going = PlaceAll(done) && going;
        m_reader = nullptr;
        ReportStoreSpace();
        m_queue.ClearSkips();
        if (m_queue.IsBroken()) {
            m_status.SetBackupStatus(LOCAL_BACKUP_FILES_FAILED);
        } else if (m_status.GetBackupStatus() == LOCAL_BACKUP_RUNNING) {
            m_status.SetBackupStatus(m_filesFailed ? LOCAL_BACKUP_FILES_FAILED : LOCAL_BACKUP_IDLE);
        }
    }
    StateSettings::SetNumFilesInLocalBackupStore(static_cast<std::int32_t>(m_store.FileCount()));
    VELTAN_LOG_INFO(LocalBackupLog())
        << "Local backup summary:  Files written = " << m_filesWritten
        << ", Files pending = " << m_filesPending << ", Bytes written = " << m_bytesWritten
        << ", Bytes pending = " << m_bytesPending;
}

bool LocalBackupWorkThread::WillCopy(const LocalBackupFileInfo& item) const {
    return !item.isDelete && !IsReservedDataFileName(item.path);
}

wxString LocalBackupWorkThread::ReadPath(const wxString& path) const {
    // A user's row is read live, through its row with the user's identity: a snapshot's copy
    // lies below no row and would be opened with the service's rights.
    if (m_snapshotPaths != nullptr && !(m_roots && m_roots->OwnerBelow(PathBytes(path)))) {
        auto mapped = m_snapshotPaths->find(path);
        if (mapped != m_snapshotPaths->end() && !mapped->second.empty())
            return mapped->second;
    }
    return path;
}

bool LocalBackupWorkThread::ProcessWorkItem(std::unique_ptr<LocalBackupFileInfo>& item) {
    if (IsReservedDataFileName(item->path))
        return true;
    if (!m_store.StillThere()) {
        m_status.SetBackupStatus(LOCAL_BACKUP_DRIVE_MISSING);
        VELTAN_LOG_ERROR(LocalBackupLog()) << "Local backup ProcessWorkItem exited: DRIVE_MISSING";
        item.reset();
        return false;
    }
    m_status.SetBackupStatus(LOCAL_BACKUP_RUNNING);
    if (item->isDelete) {
        m_store.DeleteFile(item->path);
        // Its row stays queued until its pass ends, while the store already counts the bytes
        // as freed.
        m_deletedQueued += static_cast<std::uint64_t>(std::max<std::int64_t>(0, item->fileSize));
        return true;
    }
    if (IsQuotaExceeded(*item)) {
        m_status.SetBackupStatus(LOCAL_BACKUP_ACCOUNT_LIMIT_EXCEEDED);
        VELTAN_LOG_ERROR(LocalBackupLog())
            << "Local backup ProcessWorkItem exited: ACCOUNT_LIMIT_EXCEEDED";
        item.reset();
        return false;
    }
    const wxString readPath = ReadPath(item->path);
    std::uint64_t size = 0;
    bool unchanged = false;
    // The reader opened this item's source among those posted for the batch, in order.
    std::unique_ptr<LocalBackupSource> source = m_reader ? m_reader->Take() : nullptr;
    bool held = false;
    bool stored =
        source && source->path() == PathBytes(readPath)
            ? m_store.StoreFile(item->path, *source, size, unchanged, this, &held)
            : m_store.StoreFile(item->path, readPath, size, unchanged, this, &m_opener, &held);
    source.reset();
    if (!stored && readPath != item->path &&
        platform::GetLastError() != platform::ERROR_DISK_FULL) {
        // What cannot be read from the snapshot is read from the live file.
        stored = m_store.StoreFile(item->path, item->path, size, unchanged, this, &m_opener, &held);
    }
    if (held) {
        m_heldBytes += size;
        m_heldPaths.insert(item->path);
        m_held.push_back({std::move(item), readPath, size});
        return true;
    }
    return EndCopy(item, stored, size, unchanged, readPath);
}

bool LocalBackupWorkThread::StartPass(std::vector<std::unique_ptr<LocalBackupFileInfo>>& done) {
    // One pass at a time: what waits for the disk stays bounded.
    const bool going = EndPass();
    if (m_held.empty()) {
        RemoveDone(done);
        return going;
    }
    auto pass = std::make_unique<Pass>();
    pass->copies = m_store.TakeHeld();
    pass->held.swap(m_held);
    pass->paths.swap(m_heldPaths);
    m_heldBytes = 0;
    pass->done.swap(done);
    for (const HeldItem& held : pass->held)
        pass->rows.insert(held.item->row);
    for (const auto& item : pass->done)
        pass->rows.insert(item->row);
    const int number = ++m_passes;
    // A deletion's row leaves on this thread, which counts its bytes until then.
    const bool deletes = std::any_of(pass->done.begin(), pass->done.end(),
                                     [](const auto& item) { return item->isDelete; });
    Pass* const running = pass.get();
    const auto makeDurable = [this, running, number, deletes] {
        if (m_beforePass)
            m_beforePass(number);
        LocalBackupStore::PlaceApart(running->copies);
        // Rows leave once their copies are in place: at once when the pass placed them all.
        if (deletes || !LocalBackupStore::PlacedApart(running->copies))
            return;
        std::vector<const LocalBackupFileInfo*> leaving;
        leaving.reserve(running->held.size() + running->done.size());
        for (const HeldItem& held : running->held)
            leaving.push_back(held.item.get());
        for (const auto& item : running->done)
            leaving.push_back(item.get());
        m_queue.RemoveBatch(leaving);
        running->rowsGone = true;
    };
    try {
        pass->thread = std::make_unique<Veltan::Thread>(
            [makeDurable] {
                AttachThreadToServiceLog();
                makeDurable();
            },
            "LocalBackupPass");
    } catch (const std::exception& e) {
        VELTAN_LOG_DEBUG(LocalBackupLog())
            << "Local backup makes copies durable on its own thread: " << e.what();
        makeDurable();
    }
    m_pass = std::move(pass);
    return going;
}

bool LocalBackupWorkThread::EndPass() {
    if (!m_pass)
        return true;
    const std::unique_ptr<Pass> pass = std::move(m_pass);
    if (pass->thread) {
        pass->thread->join();
        pass->thread.reset();
    }
    // Copies replacing stored ones are placed here, not on the pass's thread: the archive
    // records in the details this thread writes.
    const std::vector<platform::DWORD> errors = m_store.PlaceHeld(std::move(pass->copies));
    bool going = true;
    for (std::size_t i = 0; i < pass->held.size(); ++i) {
        HeldItem& held = pass->held[i];
        const platform::DWORD error = i < errors.size() ? errors[i] : platform::ERROR_NOT_READY;
        platform::SetLastError(error);
        going =
            EndCopy(held.item, error == platform::ERROR_SUCCESS, held.size, false, held.readPath) &&
            going;
        if (held.item)
            pass->done.push_back(std::move(held.item));
    }
    if (!pass->rowsGone)
        RemoveDone(pass->done);
    return going;
}

bool LocalBackupWorkThread::PlaceAll(std::vector<std::unique_ptr<LocalBackupFileInfo>>& done) {
    bool going = StartPass(done);
    going = EndPass() && going;
    return going;
}

void LocalBackupWorkThread::RemoveDone(std::vector<std::unique_ptr<LocalBackupFileInfo>>& done) {
    std::uint64_t deleted = 0;
    for (const auto& item : done) {
        if (item->isDelete)
            deleted += static_cast<std::uint64_t>(std::max<std::int64_t>(0, item->fileSize));
    }
    m_queue.RemoveBatch(done);
    m_deletedQueued -= std::min(m_deletedQueued, deleted);
}

bool LocalBackupWorkThread::EndCopy(std::unique_ptr<LocalBackupFileInfo>& item, bool stored,
                                    std::uint64_t size, bool unchanged, const wxString& readPath) {
    if (stored) {
        m_bytesPending -= std::min(m_bytesPending, size);
        m_bytesWritten += size;
        m_filesWritten += 1;
        m_status.SetBackupBytes(m_bytesWritten, m_bytesPending);
        if (!unchanged)
            Record(item->path, kDetailCopied, size);
        return true;
    }
    const platform::DWORD error = platform::GetLastError();
    if (error == platform::ERROR_DISK_FULL) {
        m_status.SetBackupStatus(LOCAL_BACKUP_DRIVE_FULL);
        VELTAN_LOG_ERROR(LocalBackupLog()) << "Local backup ProcessWorkItem exited: DRIVE_FULL";
        item.reset();
        return false;
    }
    if (error == platform::ERROR_NOT_READY || !m_store.StillThere()) {
        m_status.SetBackupStatus(LOCAL_BACKUP_DRIVE_MISSING);
        VELTAN_LOG_ERROR(LocalBackupLog()) << "Local backup ProcessWorkItem exited: DRIVE_MISSING";
        item.reset();
        return false;
    }
    if (error == platform::ERROR_OPERATION_ABORTED && TestDestroy()) {
        item.reset();
        return false;
    }
    m_filesPending += 1;
    m_filesFailed = true;
    const bool unreadable = error == platform::ERROR_FILE_NOT_FOUND ||
                            error == platform::ERROR_PATH_NOT_FOUND ||
                            error == platform::ERROR_ACCESS_DENIED;
    Record(item->path, unreadable ? kDetailUnreadable : kDetailCopyFailed, unreadable ? 0 : size);
    VELTAN_LOG_ERROR(LocalBackupLog())
        << "Local backup skipped a file '" << readPath << "' (" << error << ")";
    m_queue.Skip(item);
    return true;
}

bool LocalBackupWorkThread::IsQuotaExceeded(const LocalBackupFileInfo& item) {
    const std::uint64_t quota = m_config.GetQuota();
    if (quota == 0xFFFFFFFFull || quota == ~std::uint64_t{0})
        return false;
    std::uint64_t used = UsedBytesAfterDeletions();
    if (m_store.IsStored(item.path))
        used -= std::min(used, m_store.GetStoredFileSize(item.path));
    return used + static_cast<std::uint64_t>(std::max<std::int64_t>(0, item.fileSize)) > quota;
}

std::uint64_t LocalBackupWorkThread::UsedBytesAfterDeletions() {
    const std::uint64_t used = m_store.UsedBytes();
    // Deletions still queued free their bytes later; those done already have.
    std::uint64_t deleted = m_queue.GetDeletedFilesSize();
    deleted -= std::min(deleted, m_deletedQueued);
    return used - std::min(used, deleted);
}

void LocalBackupWorkThread::ReportStoreSpace() {
    const std::uint64_t free = m_store.GetFreeSpace();
    m_status.SetStoreSpace(UsedBytesAfterDeletions(), free);
}
