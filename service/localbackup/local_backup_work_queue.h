// LocalBackupWorkQueue: the persistent list of files still to copy into, or remove from, the
// local backup store ("local_backup.dat", table "pending", one row per path), so that pending
// work survives a stop of the service or a disk that went away.
//
// Results: 0 done, -96 a failed database action or a broken queue, -9 given up because the
// calling thread is asked to stop. Lock conflicts (busy or locked) are waited out twice for 8 s;
// a corrupt file is deleted with its journal files and made again, and the action runs once more
// on it; a missing file is made again; ten failures in a row, or a failed re-creation, break the
// queue for the life of the object (every action then does nothing and answers -96).
//
// Threads: any; every action holds the queue's recursive lock and its one connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include <wx/string.h>

class wxSQLite3Database;

struct LocalBackupFileInfo {
    std::int64_t row = 0;  // the queue's row (GetNextBatch), 0 when unknown
    wxString path;
    bool isDelete = false;
    std::int64_t fileSize = 0;
};

class LocalBackupWorkQueue {
public:
    LocalBackupWorkQueue();
    ~LocalBackupWorkQueue();

    // The database file; the same path again does nothing.
    void SetDiskPath(const wxString& path);
    wxString GetDiskPath();

    // Queues one file; `size` < 0 measures a changed file (deletions: 0).
    int AddToQueue(bool isDelete, const wxString& file, std::int64_t size = -1);
    // Queues many in one action.
    int AddToQueue(const std::vector<wxString>& changed, const std::vector<wxString>& deleted);
    // An item not skipped in this run; null when none (or on failure).
    std::unique_ptr<LocalBackupFileInfo> GetNext();
    // Up to `limit` items not skipped in this run, nor among the rows `taken` (a batch still
    // at work); none on failure.
    std::vector<std::unique_ptr<LocalBackupFileInfo>> GetNextBatch(
        int limit, const std::set<std::int64_t>& taken = {});
    // Takes the items off the queue in one action, each by its row when known (a path queued
    // again meanwhile stays queued); frees them either way.
    void RemoveBatch(std::vector<std::unique_ptr<LocalBackupFileInfo>>& items);
    // The same for items their owner keeps.
    void RemoveBatch(const std::vector<const LocalBackupFileInfo*>& items);
    // Marks the item failed for this run; frees it either way.
    void Skip(std::unique_ptr<LocalBackupFileInfo>& item);
    // Takes the item off the queue; frees it either way.
    void Remove(std::unique_ptr<LocalBackupFileInfo>& item);
    // Takes every item for which `drop` answers true off the queue, and makes the skipped ones
    // pending again, in one action.
    int RemoveWhere(const std::function<bool(const LocalBackupFileInfo&)>& drop);
    // Makes the skipped items pending again (for the next run) and compacts the file.
    void ClearSkips();
    std::uint64_t GetDeletedFilesSize();
    std::uint64_t PendingCount();

    // No more files come for the running job; the work ends once the queue is empty.
    void SetComplete(bool complete);
    bool IsDone();
    bool IsBroken();

private:
    int PerformDBAction(const std::function<void(wxSQLite3Database&)>& action);
    void Open();
    void Close();
    void Recreate();

    std::recursive_mutex m_lock;
    wxString m_path;
    std::unique_ptr<wxSQLite3Database> m_db;
    bool m_complete = false;
    bool m_broken = false;
    unsigned m_failures = 0;
};
