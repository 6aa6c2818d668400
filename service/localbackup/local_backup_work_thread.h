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
// Copies are held and made durable in one pass of the disk for many (a batch of the queue, or
// fewer when their bytes reach a bound), on a thread of its own while the next batch copies;
// they take their places once it succeeded (new ones on the pass's thread, those replacing a
// stored copy back on this one), and their rows then leave the queue (on the pass's thread
// when it placed them all). At most one
// pass is under way; a path's copy is in place before the path is copied again or anything is
// deleted, and every way out of a run waits for the passes of the copies made.
//
// Threads: its own and its passes'; the queue, store and status it borrows serialise
// themselves. The details map is written by this thread alone while it runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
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
namespace Veltan {
class Thread;
}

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

    // Tests only, before Start: the items a batch takes (2048), and a call on each pass's
    // thread before the pass (with its number, from 1).
    void SetBatchItemsForTesting(int items) { m_batchItems = items; }
    void SetBeforePassForTesting(std::function<void(int)> hook) { m_beforePass = std::move(hook); }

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
    // Hands the copies held and the items `done` to a pass of their own, once the pass under
    // way has ended (EndPass's answer, false ending the run). Without copies held the items
    // leave the queue at once.
    bool StartPass(std::vector<std::unique_ptr<LocalBackupFileInfo>>& done);
    // Waits for the pass under way, ends the items of its copies and takes its items off the
    // queue. False ends the run.
    bool EndPass();
    // Every copy made in place (or failed), and the items `done` off the queue.
    bool PlaceAll(std::vector<std::unique_ptr<LocalBackupFileInfo>>& done);
    // Takes items off the queue, with the bytes of their deletions.
    void RemoveDone(std::vector<std::unique_ptr<LocalBackupFileInfo>>& done);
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
    // Bytes of the deletions done whose rows are still queued.
    std::uint64_t m_deletedQueued = 0;
    int m_batchItems;
    std::function<void(int)> m_beforePass;
    // Items whose copies wait to be put in place together, and their paths.
    struct HeldItem {
        std::unique_ptr<LocalBackupFileInfo> item;
        wxString readPath;
        std::uint64_t size = 0;
    };
    std::vector<HeldItem> m_held;
    std::set<wxString> m_heldPaths;
    std::uint64_t m_heldBytes = 0;
    // Copies handed to a pass, with the items that leave the queue once they are placed.
    struct Pass {
        ~Pass();  // waits for the thread
        LocalBackupStore::HeldCopies copies;
        std::vector<HeldItem> held;
        std::set<wxString> paths;
        std::set<std::int64_t> rows;  // of `held` and `done`
        std::vector<std::unique_ptr<LocalBackupFileInfo>> done;
        bool rowsGone = false;                   // taken off the queue by the pass's thread
        std::unique_ptr<Veltan::Thread> thread;  // makes `copies` durable
    };
    std::unique_ptr<Pass> m_pass;
    int m_passes = 0;
    bool m_started = false;
    std::atomic<bool> m_finished{false};
    std::uint32_t m_filesWritten = 0;
    std::uint32_t m_filesPending = 0;
    std::uint64_t m_bytesPending;
    std::uint64_t m_bytesWritten = 0;
    bool m_filesFailed = false;
};
