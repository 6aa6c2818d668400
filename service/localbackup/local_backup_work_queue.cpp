/*
 * Keeps a list of pending file copies and deletions in an SQLite table and hands them out one by
 * one or in batches. Public calls build a small lambda of SQL and pass it to PerformDBAction,
 * which takes the lock, opens the connection when needed, and turns wxSQLite3 exceptions into
 * result codes. Handing out an item does not change its row: it comes up again until the caller
 * removes or skips it. Skipped rows stay in the table, hidden from the getters, until ClearSkips,
 * RemoveWhere or a new entry for the path brings them back. SetDiskPath must come first, since
 * without a path every action fails.
 */
#include "service/localbackup/local_backup_work_queue.h"

#include <wx/log.h>
#include <wx/wxsqlite3.h>

#include "platform/directory.h"
#include "platform/filesystem.h"
#include "service/db/database.h"
#include "service/localbackup/local_backup_log.h"
#include "service/localbackup/local_backup_paths.h"

namespace {

constexpr int kDatabaseError = -96;
constexpr int kCancelled = -9;
// The path is the primary key, so queuing it again replaces the old row: the new one gets its own
// rowid and skip = 0, which makes a skipped path pending again.
const char* const kInsert =
    "insert or replace into pending(path, isDelete, fileSize, skip) values(?, ?, ?, 0)";

// A file whose size cannot be read counts as 0 bytes, so it is still queued.
std::int64_t sizeOf(const wxString& file) {
    std::int64_t size = 0;
    return platform::getFileSizeA(file.utf8_string(), &size, false) ? size : 0;
}

}  // namespace

LocalBackupWorkQueue::LocalBackupWorkQueue() = default;

LocalBackupWorkQueue::~LocalBackupWorkQueue() {
    Close();
}

void LocalBackupWorkQueue::SetDiskPath(const wxString& path) {
    std::lock_guard lock(m_lock);
    if (path == m_path)
        return;
    // Open returns at once while a connection exists, so the old one must go before the path
    // changes, or work would continue on the old file.
    Close();
    m_path = path;
    wxLogMessage("Local backup work queue set to disk path: %s", path);
    try {
        // If this fails the path stays set with no connection, and the next action tries to open
        // the file again.
        Open();
    } catch (const wxSQLite3Exception& e) {
        wxLogError("SQL Error in LocalBackupWorkQueue::SetDiskPath(%s): %s", path, e.GetMessage());
        Close();
    }
}

wxString LocalBackupWorkQueue::GetDiskPath() {
    std::lock_guard lock(m_lock);
    return m_path;
}

void LocalBackupWorkQueue::Open() {
    if (m_db)
        return;
    auto db = std::make_unique<wxSQLite3Database>();
    OpenStoreFile(*db, std::filesystem::path(m_path.utf8_string()), 0600);
    // One small transaction per item: a journal kept between them (emptied, not deleted) saves
    // making and deleting a file each time, and what is queued survives the service's end. A
    // rollback journal, unlike a write-ahead log, lets every controller's connection open the
    // file while another holds it open.
    db->ExecuteQuery("PRAGMA journal_mode=PERSIST");
    // SQLite does not wait for the disk here. Committed rows outlive a crash of the process, but a
    // power cut can damage the file; PerformDBAction then starts it over empty.
    db->ExecuteUpdate("PRAGMA synchronous=OFF");
    // 2 keeps SQLite's temporary tables and indexes in memory.
    db->ExecuteUpdate("PRAGMA temp_store=2");
    if (!db->TableExists("pending")) {
        wxLogMessage("Local Backup Work Queue initializing database");
        // "path" has text affinity: a name of digits stays the name it was.
        db->ExecuteUpdate(
            "create table pending (path text primary key not null, modified datetime, "
            "isDelete boolean, fileSize int, skip boolean)");
        db->ExecuteUpdate("create index idxIsDelete on pending(isDelete)");
        db->ExecuteUpdate("create index idxModified on pending(modified)");
        db->ExecuteUpdate("create index idxSkip on pending(skip)");
    }
    // The member is set only once the settings and the table are in place. An exception above
    // leaves it null, so the next Open starts from the beginning instead of using a half-prepared
    // connection.
    m_db = std::move(db);
}

void LocalBackupWorkQueue::Close() {
    if (m_db) {
        CloseQuietly(*m_db);
        m_db.reset();
    }
}

// Everything queued so far is lost: Open finds no file and makes an empty table. Its exceptions
// pass to the caller.
void LocalBackupWorkQueue::Recreate() {
    Close();
    // The journal files go too: a hot journal would be played back into the new file.
    for (const char* suffix : {"", "-journal", "-wal", "-shm"})
        platform::DeleteFileA(m_path.utf8_string() + suffix);
    Open();
}

// Runs `action` under the lock, which is also held during the waits between tries, so other
// threads' calls wait as well. The action may run up to three times, or once more after a
// re-creation, so it must give the same result when started over and must clear whatever it
// collected in an earlier try.
int LocalBackupWorkQueue::PerformDBAction(const std::function<void(wxSQLite3Database&)>& action) {
    std::lock_guard lock(m_lock);
    if (m_broken)
        return kDatabaseError;
    if (m_path.empty())
        return kDatabaseError;
    int retries = 0;
    // A file deleted under the open connection would take the rows with it: make it again.
    if (m_db &&
        platform::GetFileAttributesA(m_path.utf8_string()) == platform::INVALID_FILE_ATTRIBUTES)
        Close();
    while (true) {
        try {
            // Opening inside the try gives its errors the same handling as the action's, and
            // reconnects after the Close below.
            Open();
            action(*m_db);
            m_failures = 0;
            return 0;
        } catch (const wxSQLite3Exception& e) {
            m_failures += 1;
            Close();
            const int code = e.GetErrorCode();
            // 5 is SQLITE_BUSY and 6 is SQLITE_LOCKED. Three tries are made in all, with at most
            // two waits.
            if ((code == 5 || code == 6) && retries < 2) {
                retries += 1;
                if (localbackup::TestDestroyCurrentThread() ||
                    !localbackup::InterruptibleSleep(8000))
                    return kCancelled;
                continue;
            }
            // 11 is SQLITE_CORRUPT and 26 is SQLITE_NOTADB, which a file overwritten with other
            // content gives.
            if (code == 11 || code == 26) {
                wxLogError("The local backup queue database is corrupt, recreating it.");
                try {
                    Recreate();
                    // The table is empty now: an insert takes effect, while a select or delete
                    // finds nothing. Any SQLite error in this second attempt breaks the queue at
                    // once, whatever the failure count.
                    action(*m_db);
                    m_failures = 0;
                    return 0;
                } catch (const wxSQLite3Exception&) {
                    Close();
                    m_broken = true;
                    wxLogError("Unable to recreate the local backup queue database.");
                    return kDatabaseError;
                }
            }
            // Each failed try counts, not each action. An action that stays locked out adds 3, so
            // from zero the counts run 3, 6, 9, 12 and the fourth such action in a row breaks the
            // queue.
            if (m_failures >= 10)
                m_broken = true;
            wxLogError("SQL Error in LocalBackupWorkQueue::PerformDBAction (%i): %s", code,
                       e.GetMessage());
            return kDatabaseError;
        }
    }
}

int LocalBackupWorkQueue::AddToQueue(bool isDelete, const wxString& file, std::int64_t size) {
    if (size < 0)
        size = isDelete ? 0 : sizeOf(file);
    const int result = PerformDBAction([&](wxSQLite3Database& db) {
        wxSQLite3Statement insert = db.PrepareStatement(kInsert);
        insert.Bind(1, file);
        insert.Bind(2, isDelete ? 1 : 0);
        // The cast picks the 64-bit Bind, so a size above 2^31 - 1 is kept whole.
        insert.Bind(3, static_cast<wxLongLong>(size));
        insert.ExecuteUpdate();
    });
    if (result != 0)
        wxLogError("SQL Error in LocalBackupWorkQueue::AddToQueue(%s): %i", file, result);
    return result;
}

int LocalBackupWorkQueue::AddToQueue(const std::vector<wxString>& changed,
                                     const std::vector<wxString>& deleted) {
    if (changed.empty() && deleted.empty())
        return 0;
    const int result = PerformDBAction([&](wxSQLite3Database& db) {
        RunInTransaction(db, [&] {
            wxSQLite3Statement insert = db.PrepareStatement(kInsert);
            for (const wxString& path : changed) {
                insert.Bind(1, path);
                insert.Bind(2, 0);
                insert.Bind(3, static_cast<wxLongLong>(sizeOf(path)));
                insert.ExecuteUpdate();
                // SQLite refuses new bindings on a statement that has been stepped until it is
                // reset.
                insert.Reset();
            }
            // Deletions come second, so a path in both lists ends up as a deletion. They are
            // stored with size 0 and add nothing to GetDeletedFilesSize.
            for (const wxString& path : deleted) {
                insert.Bind(1, path);
                insert.Bind(2, 1);
                insert.Bind(3, static_cast<wxLongLong>(0));
                insert.ExecuteUpdate();
                insert.Reset();
            }
        });
    });
    if (result != 0)
        wxLogError("SQL Error in LocalBackupWorkQueue::AddToQueue: %i", result);
    return result;
}

// The item's row field stays 0, so it can later be removed only by its path. The query sets no
// order, so callers must not count on one.
std::unique_ptr<LocalBackupFileInfo> LocalBackupWorkQueue::GetNext() {
    std::unique_ptr<LocalBackupFileInfo> item;
    const int result = PerformDBAction([&](wxSQLite3Database& db) {
        wxSQLite3ResultSet row =
            db.ExecuteQuery("select path, isDelete, fileSize from pending where skip = 0 limit 1");
        if (row.NextRow()) {
            item = std::make_unique<LocalBackupFileInfo>();
            item->path = row.GetString(0);
            item->isDelete = row.GetInt(1) != 0;
            item->fileSize = row.GetInt64(2).GetValue();
        }
    });
    if (result != 0) {
        wxLogError("SQL Error in LocalBackupWorkQueue::GetNext: %i", result);
        // A read that failed midway may have left an item partly filled.
        item.reset();
    }
    return item;
}

std::vector<std::unique_ptr<LocalBackupFileInfo>> LocalBackupWorkQueue::GetNextBatch(
    int limit, const std::set<std::int64_t>& taken) {
    std::vector<std::unique_ptr<LocalBackupFileInfo>> items;
    const int result = PerformDBAction([&](wxSQLite3Database& db) {
        // A retry runs this lambda again, and items from the failed try would otherwise appear
        // twice.
        items.clear();
        wxSQLite3Statement select = db.PrepareStatement(
            "select rowid, path, isDelete, fileSize from pending where skip = 0 limit ?");
        // At most taken.size() rows are passed over, so this many are enough to fill the batch.
        // With /a, /b and /c queued, limit 2 and the first two taken, up to 4 rows are asked for,
        // 3 come, 2 are passed over and 1 is returned.
        select.Bind(1, limit + static_cast<int>(taken.size()));
        wxSQLite3ResultSet row = select.ExecuteQuery();
        while (static_cast<int>(items.size()) < limit && row.NextRow()) {
            const std::int64_t rowId = row.GetInt64(0).GetValue();
            if (taken.count(rowId) != 0)
                continue;
            auto item = std::make_unique<LocalBackupFileInfo>();
            item->row = rowId;
            item->path = row.GetString(1);
            item->isDelete = row.GetInt(2) != 0;
            item->fileSize = row.GetInt64(3).GetValue();
            items.push_back(std::move(item));
        }
    });
    if (result != 0) {
        wxLogError("SQL Error in LocalBackupWorkQueue::GetNext: %i", result);
        items.clear();
    }
    return items;
}

void LocalBackupWorkQueue::RemoveBatch(std::vector<std::unique_ptr<LocalBackupFileInfo>>& items) {
    std::vector<const LocalBackupFileInfo*> kept;
    kept.reserve(items.size());
    for (const auto& item : items)
        kept.push_back(item.get());
    // The pointers refer to objects still owned by `items`, so the vector may be cleared only
    // after this call.
    RemoveBatch(kept);
    items.clear();
}

void LocalBackupWorkQueue::RemoveBatch(const std::vector<const LocalBackupFileInfo*>& items) {
    if (items.empty())
        return;
    const int result = PerformDBAction([&](wxSQLite3Database& db) {
        RunInTransaction(db, [&] {
            wxSQLite3Statement byPath = db.PrepareStatement("delete from pending where path = ?");
            // The path too: a queue file made again since has rows of other paths by that id.
            wxSQLite3Statement byRow =
                db.PrepareStatement("delete from pending where rowid = ? and path = ?");
            for (const auto& item : items) {
                // Say /a has row 1 and row 3 is the highest: queued again, /a moves to row 4.
                // Deleting row 1 with path /a then matches nothing and the newer entry stays,
                // while a delete by path alone would take it too.
                wxSQLite3Statement& remove = item->row != 0 ? byRow : byPath;
                if (item->row != 0)
                    remove.Bind(1, static_cast<wxLongLong>(item->row));
                // The path is the second parameter of the delete by row, but the first of the
                // delete by path.
                remove.Bind(item->row != 0 ? 2 : 1, item->path);
                remove.ExecuteUpdate();
                remove.Reset();
            }
        });
    });
    if (result != 0)
        wxLogError("SQL Error in LocalBackupWorkQueue::Remove: %i", result);
}

// A skipped row no longer comes from GetNext or GetNextBatch, but PendingCount still includes it.
void LocalBackupWorkQueue::Skip(std::unique_ptr<LocalBackupFileInfo>& item) {
    if (!item)
        return;
    const int result = PerformDBAction([&](wxSQLite3Database& db) {
        // A row that went meanwhile (removed, or replaced by a newer entry for the path and
        // taken by then) has nothing left to skip: never a fault of the queue's file.
        wxSQLite3Statement update = db.PrepareStatement("update pending set skip=1 where path = ?");
        update.Bind(1, item->path);
        update.ExecuteUpdate();
    });
    if (result != 0)
        wxLogError("SQL Error in LocalBackupWorkQueue::Skip: %i", result);
    item.reset();
}

void LocalBackupWorkQueue::Remove(std::unique_ptr<LocalBackupFileInfo>& item) {
    if (!item)
        return;
    const int result = PerformDBAction([&](wxSQLite3Database& db) {
        wxSQLite3Statement remove = db.PrepareStatement("delete from pending where path = ?");
        remove.Bind(1, item->path);
        remove.ExecuteUpdate();
    });
    if (result != 0)
        wxLogError("SQL Error in LocalBackupWorkQueue::Remove: %i", result);
    item.reset();
}

// `drop` runs under the queue's lock and may see the same rows again after a retry, so it should
// not add up state of its own. The item it gets is reused for the next row and has no row id.
int LocalBackupWorkQueue::RemoveWhere(const std::function<bool(const LocalBackupFileInfo&)>& drop) {
    const int result = PerformDBAction([&](wxSQLite3Database& db) {
        RunInTransaction(db, [&] {
            // Paths are collected first and deleted after the result set is closed, because SQLite
            // leaves it undefined what a running select returns once its table changes.
            std::vector<wxString> dropped;
            {
                wxSQLite3ResultSet row =
                    db.ExecuteQuery("select path, isDelete, fileSize from pending");
                LocalBackupFileInfo item;
                while (row.NextRow()) {
                    item.path = row.GetString(0);
                    item.isDelete = row.GetInt(1) != 0;
                    item.fileSize = row.GetInt64(2).GetValue();
                    if (drop(item))
                        dropped.push_back(item.path);
                }
            }
            wxSQLite3Statement remove = db.PrepareStatement("delete from pending where path = ?");
            for (const wxString& path : dropped) {
                remove.Bind(1, path);
                remove.ExecuteUpdate();
                remove.Reset();
            }
            // Runs after the deletions, so only the rows that stay are updated.
            db.ExecuteUpdate("update pending set skip=0 where skip != 0");
        });
    });
    if (result != 0)
        wxLogError("SQL Error in LocalBackupWorkQueue::RemoveWhere: %i", result);
    return result;
}

void LocalBackupWorkQueue::ClearSkips() {
    const int result = PerformDBAction([](wxSQLite3Database& db) {
        db.ExecuteUpdate("update pending set skip=0");
        // VACUUM cannot run inside a transaction, so the update above commits by itself. It may
        // also renumber the rows, as the table has no integer primary key: finish with batches
        // from GetNextBatch before calling this.
        db.ExecuteUpdate("VACUUM");
    });
    if (result != 0)
        wxLogError("SQL Error in LocalBackupWorkQueue::ClearSkips: %i", result);
}

std::uint64_t LocalBackupWorkQueue::GetDeletedFilesSize() {
    std::int64_t total = 0;
    const int result = PerformDBAction([&](wxSQLite3Database& db) {
        wxSQLite3ResultSet row =
            db.ExecuteQuery("select sum(fileSize) from pending where isDelete = 1");
        // The sum over no rows is NULL, not 0. Skipped deletions are included.
        if (row.NextRow() && !row.IsNull(0))
            total = row.GetInt64(0).GetValue();
    });
    if (result != 0) {
        wxLogError("SQL Error in LocalBackupWorkQueue::GetDeletedFilesSize: %i", result);
        return 0;
    }
    return total > 0 ? static_cast<std::uint64_t>(total) : 0;
}

std::uint64_t LocalBackupWorkQueue::PendingCount() {
    std::int64_t count = 0;
    // A failed action leaves the count at 0, so 0 alone does not prove that the queue is empty.
    PerformDBAction(
        [&](wxSQLite3Database& db) { count = db.ExecuteScalar("select count(*) from pending"); });
    return static_cast<std::uint64_t>(count);
}

void LocalBackupWorkQueue::SetComplete(bool complete) {
    std::lock_guard lock(m_lock);
    m_complete = complete;
}

bool LocalBackupWorkQueue::IsDone() {
    std::lock_guard lock(m_lock);
    if (!m_complete)
        return false;
    // A broken queue yields no more items, so a caller waiting for the end must be told to stop.
    if (m_broken)
        return true;
    // Only looks, as the row stays queued. GetNext takes the lock again on this thread, which is
    // why the mutex must be recursive. Skipped rows do not keep the work going.
    return GetNext() == nullptr;
}

bool LocalBackupWorkQueue::IsBroken() {
    std::lock_guard lock(m_lock);
    return m_broken;
}
