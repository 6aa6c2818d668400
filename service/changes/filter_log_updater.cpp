/*
 * Records file changes in an SQLite file and removes them again once they are dealt with. An
 * operation row needs a file id, so a caller gets one from GetOrAddFileId and passes it to
 * AddOperation, which also folds the change into the per-name mirror unless that is off. The
 * clearing methods remove rows by name and time, or in bulk. All of this runs on prepared
 * statements inside the one transaction that the constructor begins and Commit or the destructor
 * ends, under a process-wide lock. The id cache is static and outlives each instance, so it must
 * not keep ids of deleted rows.
 */
#include "service/changes/filter_log_updater.h"

#include <wx/log.h>

#include <unordered_map>

#include "platform/admingroup.h"
#include "service/db/changed_files.h"
#include "service/db/database.h"
#include "service/settings/statesettings.h"

namespace {

constexpr int kMirrorLimit = 3000;

// Built on first use and shared by every instance. The map has no lock of its own, so its users
// rely on holding ChangeDatabaseLock.
std::unordered_map<wxString, std::int64_t>& IdCache() {
    static std::unordered_map<wxString, std::int64_t> cache;
    return cache;
}

// Reduces an SQLite extended error code to its primary code, which is the low byte: 517 (busy,
// stale snapshot) becomes 5 (busy).
int Code(const wxSQLite3Exception& e) {
    return e.GetErrorCode() & 0xFF;
}

const char* const kCreateFiles =
    "CREATE TABLE files (\nid INTEGER PRIMARY KEY,\ndevice TEXT NOT NULL,\nfilename TEXT NOT "
    "NULL\n)";
// The index is not UNIQUE: one row per (device, filename) holds only because GetOrAddFileId looks
// a name up before it inserts.
const char* const kCreateFilesIndex = "CREATE INDEX files_filename_idx ON files(device,filename)";
const char* const kCreateOps =
    "CREATE TABLE ops (\nfilename_id INTEGER NOT NULL,\ntimestamp INTEGER NOT NULL,\ntype "
    "INTEGER NOT NULL,\nstart INTEGER NOT NULL,\nend INTEGER NOT NULL\n)";
const char* const kCreateOpsIndex =
    "CREATE INDEX ops_filename_timestamp_idx ON ops(filename_id, timestamp)";
// Keyed by name and not by files.id, so mirror rows stay valid when the files and ops rows of the
// same name are deleted.
const char* const kCreateMirror =
    "CREATE TABLE opsMirror (\ndevice TEXT NOT NULL,\nfilename TEXT NOT NULL,\ntimestamp INTEGER "
    "NOT NULL,\nremovedOnce INTEGER NOT NULL\n)";
const char* const kCreateMirrorIndex =
    "CREATE INDEX opsMirror_device_filename_idx ON opsMirror(device,filename)";

}  // namespace

namespace FileIdCache {
// On a miss `id` is left untouched, so the caller must test the result before using it.
bool Find(const wxString& key, std::int64_t& id) {
    auto it = IdCache().find(key);
    if (it == IdCache().end())
        return false;
    id = it->second;
    return true;
}
void Store(const wxString& key, std::int64_t id) {
    auto& cache = IdCache();
    // Only a new key can empty a full cache; overwriting a known key never does. With 4096 ids
    // stored, the next new key clears them all and the cache then holds 1.
    if (cache.size() >= kLimit && cache.find(key) == cache.end())
        cache.clear();
    cache[key] = id;
}
void Erase(const wxString& key) {
    IdCache().erase(key);
}
void Clear() {
    IdCache().clear();
}
std::size_t Size() {
    return IdCache().size();
}
}  // namespace FileIdCache

// Either ends with the lock held and a transaction open, or throws with the file closed and the
// lock released.
FilterLogUpdater::FilterLogUpdater() {
    ChangeDatabaseLock().lock();
    m_locked = true;
    try {
        OpenStoreFile(*this, DataFilePath("changes.dat"), platform::kSharedStoreMode);
        try {
            PrepareSchema();
        } catch (const wxSQLite3Exception& e) {
            wxLogError("Failed to prepare filter log (%d: %s)", Code(e), e.GetMessage());
            throw FilterLogUpdaterException("Failed to prepare filter log");
        }
        ExecuteUpdate("begin transaction");
        // Preparing compiles the SQL against the schema, so the tables have to exist by now.
        m_insertFile = PrepareStatement("INSERT INTO files(device,filename) VALUES(?,?)");
        m_insertOp = PrepareStatement(
            "INSERT INTO ops(filename_id,timestamp,type,start,end) VALUES(?,?,?,?,?)");
        m_insertMirror = PrepareStatement(
            "INSERT INTO opsMirror(removedOnce,timestamp,device,filename) VALUES(?,?,?,?)");
        m_selectFile = PrepareStatement("SELECT id FROM files WHERE device=? AND filename=?");
        m_deleteOps = PrepareStatement("DELETE FROM ops WHERE filename_id=? AND timestamp<=?");
        // The inner `id` means files.id, as ops has no column of that name. The row goes only when
        // its last operation has gone.
        m_deleteFile = PrepareStatement(
            "DELETE FROM files WHERE files.id=? AND NOT EXISTS (SELECT * FROM ops WHERE "
            "filename_id=id)");
        m_selectMirror =
            PrepareStatement("SELECT removedOnce FROM opsMirror WHERE device=? AND filename=?");
        m_updateMirror = PrepareStatement(
            "Update opsMirror set removedOnce=?, timestamp=? WHERE device=? AND filename=?");
        m_countMirror = PrepareStatement("SELECT Count(*) from opsMirror");
        // Read once per instance: a flag that is reset while this one lives takes effect with the
        // next.
        m_mirrorOff = StateSettings::GetNeedScancache();
    } catch (const wxSQLite3Exception& e) {
        const wxString message =
            wxString::Format("Failed to open filter log (%d: %s)", Code(e), e.GetMessage());
        // The destructor does not run when a constructor throws, so the handler itself must roll
        // back, close and unlock. Otherwise the lock would stay held for good.
        RollbackQuietly(*this);
        CloseQuietly(*this);
        m_locked = false;
        ChangeDatabaseLock().unlock();
        throw FilterLogUpdaterException(message);
    } catch (const FilterLogUpdaterException&) {
        // A schema failure arrives here before the transaction was begun, so there is nothing to
        // roll back.
        CloseQuietly(*this);
        m_locked = false;
        ChangeDatabaseLock().unlock();
        throw;
    }
}

// Runs before the transaction ends and the file is closed, as SQLite can refuse to close a
// connection that still has open statements.
void FilterLogUpdater::FinalizeStatements() {
    for (wxSQLite3Statement* s :
         {&m_insertFile, &m_insertOp, &m_insertMirror, &m_selectFile, &m_deleteOps, &m_deleteFile,
          &m_selectMirror, &m_updateMirror, &m_countMirror}) {
        s->Finalize();
    }
}

bool FilterLogUpdater::Commit() {
    // Set before the attempt, so that after a failure the destructor does not try to commit a
    // second time.
    m_committed = true;
    try {
        FinalizeStatements();
        ExecuteUpdate("commit transaction");
        return true;
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Failed to commit filter log (%d: %s)", Code(e), e.GetMessage());
        RollbackQuietly(*this);
        return false;
    }
}

// Leaving the scope commits by default, also when an exception is what ends it. The lock is
// released last, after the file is closed.
FilterLogUpdater::~FilterLogUpdater() {
    if (!m_committed) {
        try {
            FinalizeStatements();
            if (IsOpen())
                ExecuteUpdate("commit transaction");
        } catch (const wxSQLite3Exception& e) {
            wxLogMessage("Failed to commit filter log (%d: %s)", Code(e), e.GetMessage());
            RollbackQuietly(*this);
        }
    }
    CloseQuietly(*this);
    if (m_locked)
        ChangeDatabaseLock().unlock();
}

void FilterLogUpdater::PrepareSchema() {
    // Only what is missing is created: a busy or failing file throws instead, so the caller
    // retries later and the recorded changes stay.
    const bool files = TableExists("files");
    const bool ops = TableExists("ops");
    if (files && ops) {
        wxSQLite3ResultSet old =
            ExecuteQuery("SELECT 1 FROM sqlite_master WHERE name = 'ops_filename_idx' LIMIT 1");
        const bool oldIndex = old.NextRow();
        // SQLite refuses to drop an index while a query is still open on the connection, so the
        // result has to be finalized first.
        old.Finalize();
        if (oldIndex) {
            // Drop and create share one transaction, so a failure in between does not leave ops
            // without an index.
            RunInTransaction(*this, [&] {
                ExecuteUpdate("DROP INDEX ops_filename_idx");
                ExecuteUpdate(kCreateOpsIndex);
            });
        }
        if (!TableExists("opsMirror")) {
            RunInTransaction(*this, [&] {
                ExecuteUpdate(kCreateMirror);
                ExecuteUpdate(kCreateMirrorIndex);
            });
        }
        return;
    }
    // Half a schema holds no usable record: ops without files (or files without ops) name
    // nothing that changed.
    RunInTransaction(*this, [&] {
        if (files)
            ExecuteUpdate("DROP TABLE files");
        if (ops)
            ExecuteUpdate("DROP TABLE ops");
        ExecuteUpdate(kCreateFiles);
        ExecuteUpdate(kCreateFilesIndex);
        ExecuteUpdate(kCreateOps);
        ExecuteUpdate(kCreateOpsIndex);
        if (!TableExists("opsMirror")) {
            ExecuteUpdate(kCreateMirror);
            ExecuteUpdate(kCreateMirrorIndex);
        }
    });
}

// The limit itself is still allowed: 3000 rows stay, 3001 give the mirror up. A failure here is
// only logged and leaves the check to a later call.
void FilterLogUpdater::CheckMirrorSize() {
    if (m_mirrorOff)
        return;
    try {
        m_countMirror.Reset();
        wxSQLite3ResultSet rs = m_countMirror.ExecuteQuery();
        const int count = rs.NextRow() ? rs.GetInt(0, 0) : 0;
        m_countMirror.Reset();
        if (count > kMirrorLimit) {
            // The flag is set before the rows go, so an emptied mirror is not mistaken for one
            // without changes.
            StateSettings::SetNeedScancache();
            m_mirrorOff = true;
            ClearOpsMirror();
        }
    } catch (const wxSQLite3Exception& e) {
        wxLogMessage("Failed to commit filter log (%d: %s)", Code(e), e.GetMessage());
    }
}

// Adds one ops row, then updates or inserts the single mirror row of the name. False can also mean
// that only the mirror step failed; the ops row is then still part of the transaction.
bool FilterLogUpdater::AddOperation(std::int64_t fileId, const DeviceFile& file, int type,
                                    std::int64_t time, std::int64_t start, std::int64_t end) {
    try {
        m_insertOp.Reset();
        m_insertOp.Bind(1, wxLongLong(fileId));
        m_insertOp.Bind(2, wxLongLong(time));
        m_insertOp.Bind(3, type);
        m_insertOp.Bind(4, wxLongLong(start));
        m_insertOp.Bind(5, wxLongLong(end));
        m_insertOp.ExecuteUpdate();
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Failed to add filter log entry (%d: %s)", Code(e), e.GetMessage());
        return false;
    }
    // Type 6 is kOpSectionSync, which is kept in ops but never reaches the mirror.
    if (type == 6 || m_mirrorOff)
        return true;
    try {
        // kOpRename and kOpDelete: the name stopped referring to the file it had.
        const bool removed = type == 2 || type == 3;
        m_selectMirror.Reset();
        m_selectMirror.Bind(1, file.first);
        m_selectMirror.Bind(2, file.second);
        wxSQLite3ResultSet rs = m_selectMirror.ExecuteQuery();
        if (rs.NextRow()) {
            // Once 1, the mark stays 1, while the timestamp is that of the latest call. A delete
            // at 12 followed by a write at 13 leaves (13, 1). The old value must be read before
            // the Reset below, which ends the result.
            const int removedOnce = removed || rs.GetInt(0, 0) != 0 ? 1 : 0;
            m_selectMirror.Reset();
            m_updateMirror.Reset();
            m_updateMirror.Bind(1, removedOnce);
            m_updateMirror.Bind(2, wxLongLong(time));
            m_updateMirror.Bind(3, file.first);
            m_updateMirror.Bind(4, file.second);
            m_updateMirror.ExecuteUpdate();
        } else {
            m_selectMirror.Reset();
            m_insertMirror.Reset();
            m_insertMirror.Bind(1, removed ? 1 : 0);
            m_insertMirror.Bind(2, wxLongLong(time));
            m_insertMirror.Bind(3, file.first);
            m_insertMirror.Bind(4, file.second);
            m_insertMirror.ExecuteUpdate();
        }
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Failed to add filter log entry to 'opsMirror' (%d: %s)", Code(e),
                   e.GetMessage());
        return false;
    }
    return true;
}

// Does not consult or fill FileIdCache; that is left to the caller.
std::int64_t FilterLogUpdater::GetOrAddFileId(const DeviceFile& file) {
    try {
        m_selectFile.Reset();
        m_selectFile.Bind(1, file.first);
        m_selectFile.Bind(2, file.second);
        wxSQLite3ResultSet rs = m_selectFile.ExecuteQuery();
        const bool found = rs.NextRow();
        // Copied out before the Reset, because the result set reads from the statement itself.
        const std::int64_t id = found ? rs.GetInt64(0, 0).GetValue() : 0;
        m_selectFile.Reset();
        if (found)
            return id;
        m_insertFile.Reset();
        m_insertFile.Bind(1, file.first);
        m_insertFile.Bind(2, file.second);
        m_insertFile.ExecuteUpdate();
        // The row id belongs to the last insert on this connection, so no other insert may come
        // between.
        return GetLastRowId().GetValue();
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Failed to add file to filter log (%d: %s)", Code(e), e.GetMessage());
        return -1;
    }
}

void FilterLogUpdater::ClearSynchronizedFileChanges() {
    try {
        // Inside the subquery `id` is files.id, since ops has no such column; in the next
        // statement `filename_id` is likewise the outer ops row's.
        ExecuteUpdate(
            "DELETE FROM files WHERE (NOT EXISTS (SELECT * FROM ops WHERE filename_id=id))");
        ExecuteUpdate(
            "DELETE FROM ops WHERE NOT EXISTS (SELECT * FROM files WHERE filename_id=id)");
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Failed to clear state on synchronized files (%d: %s)", Code(e), e.GetMessage());
    }
}

// Looks at files rows, not operations: after RotateOps it still answers true until
// ClearSynchronizedFileChanges has dropped the empty ones. A read error counts as true, so that
// callers clear needlessly rather than skip it.
bool FilterLogUpdater::HasFileChanges() {
    try {
        return ExecuteScalar("SELECT EXISTS (SELECT 1 FROM files)") != 0;
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Failed to read file changes (%d: %s)", Code(e), e.GetMessage());
        return true;
    }
}

// With operations at 5 and 10, a time of 7 removes the first and keeps the file row; a time of 10
// removes both and the row. An unknown name changes nothing. Exceptions pass to ClearFileChanges.
void FilterLogUpdater::ClearOne(const DeviceFile& file, std::int64_t time) {
    m_selectFile.Reset();
    m_selectFile.Bind(1, file.first);
    m_selectFile.Bind(2, file.second);
    wxSQLite3ResultSet rs = m_selectFile.ExecuteQuery();
    std::int64_t id = 0;
    const bool found = rs.NextRow();
    if (found)
        id = rs.GetInt64(0, 0).GetValue();
    m_selectFile.Reset();
    if (found) {
        m_deleteOps.Reset();
        m_deleteOps.Bind(1, wxLongLong(id));
        m_deleteOps.Bind(2, wxLongLong(time));
        m_deleteOps.ExecuteUpdate();
    }
    if (id != 0) {
        m_deleteFile.Reset();
        m_deleteFile.Bind(1, wxLongLong(id));
        m_deleteFile.ExecuteUpdate();
    }
}

bool FilterLogUpdater::ClearFileChangesUpTo(const std::vector<DeviceFile>& files,
                                            std::int64_t time) {
    // A name listed twice is handled once, as the map keeps its first entry.
    std::map<DeviceFile, std::int64_t> times;
    for (const DeviceFile& file : files)
        times.emplace(file, time);
    return ClearFileChanges(times);
}

// Stops at the first failure. What was cleared before it stays in the transaction and is kept if
// that commits.
bool FilterLogUpdater::ClearFileChanges(const std::map<DeviceFile, std::int64_t>& files) {
    // The cache's ids may name rows that go now.
    FileIdCache::Clear();
    try {
        for (const auto& [file, time] : files)
            ClearOne(file, time);
        return true;
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Failed to clear file changes (%d: %s)", Code(e), e.GetMessage());
        return false;
    }
}

void FilterLogUpdater::ClearFileChangesMirror() {
    ClearOps();
    if (!IsOpen())
        return;
    // Has its own handler, so the mirror is emptied even when ClearOps failed.
    try {
        ExecuteUpdate("DELETE FROM opsMirror");
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Failed to clear file changes database in FilterLogUpdater(%d: %s)", Code(e),
                   e.GetMessage());
    }
}

void FilterLogUpdater::ClearOps() {
    // Emptied before the rows go: an id cached earlier could otherwise be used for a file that no
    // longer has a row.
    FileIdCache::Clear();
    if (!IsOpen())
        return;
    try {
        ExecuteUpdate("DELETE FROM files");
        ExecuteUpdate("DELETE FROM ops");
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Failed to clear 'ops' (%d: %s)", Code(e), e.GetMessage());
    }
}

// Leaves the files rows alone, so cached ids stay valid and the cache need not be emptied.
void FilterLogUpdater::RotateOps(std::int64_t time) {
    if (!IsOpen())
        return;
    try {
        wxSQLite3Statement rotate = PrepareStatement("DELETE FROM ops WHERE timestamp<=?");
        rotate.Bind(1, wxLongLong(time));
        rotate.ExecuteUpdate();
        rotate.Finalize();
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Failed to rotate 'ops' (%d: %s)", Code(e), e.GetMessage());
    }
}

void FilterLogUpdater::ClearOpsMirror() {
    if (!IsOpen())
        return;
    // The constructor already holds this lock on the same thread, for instance when
    // CheckMirrorSize calls in, so it must be one its owner can take again.
    std::lock_guard lock(ChangeDatabaseLock());
    try {
        if (TableExists("opsMirror"))
            ExecuteUpdate("DELETE FROM opsMirror");
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Failed to clear file change events in FilterLogUpdater(%d: %s)", Code(e),
                   e.GetMessage());
    }
}

void FilterLogUpdater::VacuumChangesDatabase() {
    std::lock_guard lock(ChangeDatabaseLock());
    // A connection of its own, because VACUUM cannot run inside a transaction and an instance has
    // one open.
    wxSQLite3Database db;
    try {
        OpenStoreFile(db, DataFilePath("changes.dat"), platform::kSharedStoreMode);
        const long long free = GetFreePageCount(db);
        const long long total = GetPageCount(db);
        wxSQLite3ResultSet rs = db.ExecuteQuery("PRAGMA page_size");
        long long pageSize = 1024;
        if (rs.NextRow())
            pageSize = rs.GetInt64(0, 0).GetValue();
        // VACUUM also fails while another statement is active on the connection.
        rs.Finalize();
        // The division truncates, so the share must reach 26 %: 259 free of 1000 pages gives 25
        // and does not count, 260 does. By size, with 4096-byte pages, 1280 free pages are exactly
        // the limit and 1281 exceed it. The test of `total` prevents a division by zero.
        if (total > 0 && (free * 100 / total > 25 || free * pageSize > 5242880))
            db.ExecuteUpdate("VACUUM");
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Failed to vacuum changes database (%d: %s)", Code(e), e.GetMessage());
    }
    CloseQuietly(db);
}
