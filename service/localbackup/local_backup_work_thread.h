// LocalBackupWorkThread: drains the work queue into the store during one run of the local
// backup, reporting progress, the store's space and the final state through the status, and
// recording one history detail per file copied (0x2) or failed (0x200 attributes unreadable,
// 0x10000 copy failed; unchanged files get none).
//
// A run ends when the queue is complete and empty, on a stop request, or when an item asks
// for it: the quota would be exceeded (ACCOUNT_LIMIT_EXCEEDED), the disk is full (DRIVE_FULL)
// or the disk went away (DRIVE_MISSING); that item stays queued. Failed items are skipped for
// this run and tried again in the next. The finished mark is set on every way out, so the
// controller never waits for a thread that ended.
//
// Threads: its own; the queue, store and status it borrows serialise themselves. The details
// map is written by this thread alone while it runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "service/db/history.h"
#include "service/job/scan_data.h"
#include "service/localbackup/local_backup_store.h"
#include "service/settings/cancellablethread.h"

class LocalBackupConfig;
class LocalBackupReadAhead;
class LocalBackupStatus;
class LocalBackupWorkQueue;
struct LocalBackupFileInfo;

inline constexpr std::uint32_t kDetailCopied = 0x2;
inline constexpr std::uint32_t kDetailUnreadable = 0x200;
inline constexpr std::uint32_t kDetailCopyFailed = 0x10000;

class LocalBackupWorkThread : public CancellableThread, public LocalBackupStoreCallback {
public:
    // `snapshotPaths` (may be null) gives the snapshot's read path of a file; sources below one
    // of `roots` are opened through it.
    LocalBackupWorkThread(LocalBackupWorkQueue& queue, LocalBackupStore& store,
                          LocalBackupStatus& status, LocalBackupConfig& config,
                          HistoryDetailsMap& details, const SnapshotPathMap* snapshotPaths,
                          std::uint64_t bytesPending, LocalBackupRoots roots = nullptr);

    // Starts the thread once; false when it could not be started.
    bool Start();
    bool IsFinished() const { return m_finished.load(); }

    void OnProgress(std::uint64_t bytesDone, std::uint64_t bytesRemaining) override;

    std::uint32_t FilesWritten() const { return m_filesWritten; }
    std::uint32_t FilesPending() const { return m_filesPending; }

protected:
    ExitCode Body() override;

private:
    void Work();
    // Stores or deletes one queued item. The item is left for the caller to take off the queue
    // when it is done; it is freed when it stays queued (skipped, or the run ends). False ends
    // the run.
    // A copy may be held (LocalBackupStore::StoreFile): its item then waits in `m_held`.
    bool ProcessWorkItem(std::unique_ptr<LocalBackupFileInfo>& item);
    // Ends an item whose copy was tried, as ProcessWorkItem does (the last error says why a
    // copy failed).
    bool EndCopy(std::unique_ptr<LocalBackupFileInfo>& item, bool stored, std::uint64_t size,
                 bool unchanged, const wxString& readPath);
    // Puts the held copies in place and ends their items; those done join `done`. False ends
    // the run.
    bool PlaceHeld(std::vector<std::unique_ptr<LocalBackupFileInfo>>& done);
    bool IsQuotaExceeded(const LocalBackupFileInfo& item);
    // Whether the item is a copy, whose source the reader opens ahead.
    bool WillCopy(const LocalBackupFileInfo& item) const;
    // The snapshot's read path of a file, or the file's own.
    wxString ReadPath(const wxString& path) const;
    // The store's bytes once every queued deletion is done.
    std::uint64_t UsedBytesAfterDeletions();
    void ReportStoreSpace();
    void Record(const wxString& path, std::uint32_t flags, std::uint64_t size);

    LocalBackupWorkQueue& m_queue;
    LocalBackupStore& m_store;
    LocalBackupStatus& m_status;
    LocalBackupConfig& m_config;
    HistoryDetailsMap& m_details;
    const SnapshotPathMap* m_snapshotPaths;
    const LocalBackupRoots m_roots;
    // The work thread's own opens (those the reader did not make).
    platform::UserFileOpener m_opener;
    LocalBackupReadAhead* m_reader = nullptr;
    // Bytes of the deletions done in the batch under way, whose rows are still queued.
    std::uint64_t m_deletedInBatch = 0;
    // Items whose copies wait to be put in place together, and their paths.
    struct HeldItem {
        std::unique_ptr<LocalBackupFileInfo> item;
        wxString readPath;
        std::uint64_t size = 0;
    };
    std::vector<HeldItem> m_held;
    std::set<wxString> m_heldPaths;
    std::uint64_t m_heldBytes = 0;
    bool m_started = false;
    std::atomic<bool> m_finished{false};
    std::uint32_t m_filesWritten = 0;
    std::uint32_t m_filesPending = 0;
    std::uint64_t m_bytesPending;
    std::uint64_t m_bytesWritten = 0;
    bool m_filesFailed = false;
};
