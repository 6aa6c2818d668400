/*
 * Reads the log of file operations in "changes.dat" and answers which files changed up to a given
 * time and which parts of them. The `files` table gives a device and file name an id, and `ops`
 * holds the operations under that id; GetFileChanges replays them in time order into one
 * FileChange. Queries run under a process-wide lock and share prepared statements. `m_failed`
 * separates a database that could not be read from one that has nothing to report, and nothing
 * here sets it back. A second table, `opsMirror`, is read and emptied separately for changes since
 * a full scan.
 */
#include "service/db/changed_files.h"

#include <algorithm>
#include <iterator>
#include <mutex>

#include <wx/log.h>

#include "platform/admingroup.h"
#include "service/db/database.h"

namespace {

// Holds the change database's lock for a scope.
struct ChangeLock {
    ChangeLock() { LockChangeDatabase(true); }
    ~ChangeLock() { LockChangeDatabase(false); }
};

// Divides the start and end of an operation into block numbers: 4095 falls in block 0 and 4096 in
// block 1.
constexpr std::int64_t kBlock = 4096;

}  // namespace

// Recursive, so a thread that already holds the lock through LockChangeDatabase can call the
// methods below, which take it again.
std::recursive_mutex& ChangeDatabaseLock() {
    static std::recursive_mutex mutex;
    return mutex;
}

// Calls must pair up on the same thread: a mutex may be unlocked only by the thread that locked
// it, and a recursive one is free only after as many unlocks as locks.
void LockChangeDatabase(bool lock) {
    if (lock) {
        ChangeDatabaseLock().lock();
    } else {
        ChangeDatabaseLock().unlock();
    }
}

ChangedFilesDatabase::ChangedFilesDatabase() {
    try {
        // The configuration program reads it too: group-readable.
        OpenStoreFile(*this, DataFilePath("changes.dat"), platform::kSharedStoreMode);
        if (!TableExists("files")) {
            // No table means that no change was logged, which is not a failure: the database is
            // closed without setting `m_failed`, and GetFileChanges then reports an empty change
            // instead of a whole file.
            Close();
            return;
        }
        // EXISTS lists a file once however many operations it has. The id bound, the order and the
        // limit together give the pages of VisitChangedFiles.
        m_changed = PrepareStatement(
            "SELECT id,device,filename FROM files WHERE id>? AND EXISTS (SELECT filename_id "
            "FROM ops WHERE timestamp<=? AND filename_id=id) ORDER BY id LIMIT ?");
        m_changedOfType = PrepareStatement(
            "SELECT device,filename FROM files WHERE EXISTS (SELECT filename_id FROM ops WHERE "
            "timestamp<=? AND filename_id=id AND type=?)");
        m_fileId = PrepareStatement("SELECT id FROM files WHERE device=? AND filename=?");
        m_lastTime = PrepareStatement("SELECT MAX(timestamp) FROM ops WHERE filename_id=?");
        m_ops = PrepareStatement(
            "SELECT type,start,end FROM ops WHERE filename_id=? AND timestamp<=? ORDER BY "
            "timestamp ASC");
        m_lastType = PrepareStatement(
            "SELECT type FROM files, ops WHERE device=? AND filename=? AND "
            "ops.filename_id=files.id ORDER BY ops.timestamp DESC LIMIT 1");
        // Unlike `files`, this table is created here when missing, because the two statements
        // after it cannot be prepared without it.
        if (!TableExists("opsMirror")) {
            RunInTransaction(*this, [&] {
                ExecuteUpdate(
                    "CREATE TABLE opsMirror (\ndevice TEXT NOT NULL,\nfilename TEXT NOT "
                    "NULL,\ntimestamp INTEGER NOT NULL,\nremovedOnce INTEGER NOT NULL\n)");
                ExecuteUpdate(
                    "CREATE INDEX opsMirror_device_filename_idx ON opsMirror(device,filename)");
            });
        }
        m_deleteMirror = PrepareStatement("DELETE FROM opsMirror WHERE timestamp<=?");
        m_selectMirror = PrepareStatement(
            "SELECT device,filename,removedOnce FROM opsMirror WHERE timestamp<=?");
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Unable to open changed db: %s", e.GetMessage());
        CloseQuietly(*this);
        m_failed = true;
    }
}

ChangedFilesDatabase::~ChangedFilesDatabase() {
    try {
        for (wxSQLite3Statement* s : {&m_changed, &m_changedOfType, &m_fileId, &m_lastTime, &m_ops,
                                      &m_lastType, &m_deleteMirror, &m_selectMirror}) {
            s->Finalize();
        }
        if (IsOpen())
            Close();
    } catch (const wxSQLite3Exception& e) {
        wxLogMessage("Failed to commit filter log (%d: %s)", e.GetErrorCode(), e.GetMessage());
    }
}

// `stmt` must select device and file name in that order and take the time as its first parameter.
// `failure` is a format string that receives an integer code and a text message.
void ChangedFilesDatabase::ListFiles(wxSQLite3Statement& stmt, std::int64_t time, int type,
                                     std::vector<DeviceFile>& files, const char* failure) {
    files.clear();
    if (!IsOpen())
        return;
    ChangeLock lock;
    try {
        stmt.Reset();
        stmt.Bind(1, wxLongLong(time));
        // A negative type means that the statement has no second parameter to bind.
        if (type >= 0)
            stmt.Bind(2, type);
        wxSQLite3ResultSet rs = stmt.ExecuteQuery();
        while (rs.NextRow())
            files.emplace_back(rs.GetString(0), rs.GetString(1));
    } catch (const wxSQLite3Exception& e) {
        wxLogWarning(failure, e.GetErrorCode(), e.GetMessage());
        m_failed = true;
    }
}

// Takes no lock and catches nothing: callers hold ChangeLock and call it inside their own try
// block. `id` is left untouched when the file is not found.
bool ChangedFilesDatabase::FindFileId(const DeviceFile& file, wxLongLong& id) {
    m_fileId.Reset();
    m_fileId.Bind(1, file.first);
    m_fileId.Bind(2, file.second);
    wxSQLite3ResultSet rs = m_fileId.ExecuteQuery();
    const bool found = rs.NextRow();
    if (found)
        id = rs.GetInt64(0);
    // A statement left on its row keeps the file's read lock, and the writer's commit
    // (clearing changes in the same job) would wait on it.
    m_fileId.Reset();
    return found;
}

void ChangedFilesDatabase::GetChangedFiles(std::int64_t time, std::vector<DeviceFile>& files) {
    files.clear();
    // The visitor's result is dropped, so after an error the list may be incomplete and only
    // `m_failed` tells.
    VisitChangedFiles(time, kPageRows, [&](std::vector<DeviceFile>& page) {
        std::move(page.begin(), page.end(), std::back_inserter(files));
    });
}

// Hands over the changed files page by page. The lock covers only the reading of a page and is
// released before `visit` runs, so a slow visit does not hold up other users of the database.
// `pageRows` must be above zero, since the loop ends on a page shorter than that. False is also
// returned for a failure that happened before this call.
bool ChangedFilesDatabase::VisitChangedFiles(
    std::int64_t time, std::size_t pageRows,
    const std::function<void(std::vector<DeviceFile>& page)>& visit) {
    if (!IsOpen())
        return !m_failed;
    std::vector<DeviceFile> page;
    // Pages follow the row id, so rows a visit deletes never shift the next page.
    wxLongLong after = -1;
    for (bool last = false; !last;) {
        page.clear();
        {
            ChangeLock lock;
            try {
                m_changed.Reset();
                m_changed.Bind(1, after);
                m_changed.Bind(2, wxLongLong(time));
                m_changed.Bind(3, wxLongLong(static_cast<long long>(pageRows)));
                wxSQLite3ResultSet rs = m_changed.ExecuteQuery();
                while (rs.NextRow()) {
                    after = rs.GetInt64(0);
                    page.emplace_back(rs.GetString(1), rs.GetString(2));
                }
                m_changed.Reset();
                // A short page is the last one. With pages of 2 and ids 3, 7 and 9, the first page
                // ends at 7, the next asks for ids above 7, gets one row and stops. A full last
                // page costs one more query, whose empty page is not visited.
                last = page.size() < pageRows;
            } catch (const wxSQLite3Exception& e) {
                // What was read so far still goes to the caller.
                wxLogWarning("Failed to get changed files (%d: %s)", e.GetErrorCode(),
                             e.GetMessage());
                m_failed = true;
                last = true;
            }
        }
        if (!page.empty())
            visit(page);
    }
    return !m_failed;
}

// Doubt counts as a change: a closed database and an SQL error both answer true. False needs a
// missing `ops` table or a query that finds no operation up to `time`.
bool ChangedFilesDatabase::AnyChangedFile(std::int64_t time) {
    if (!IsOpen())
        return true;
    ChangeLock lock;
    try {
        // The writer makes the tables with the first change it logs.
        if (!TableExists("ops"))
            return false;
        wxSQLite3Statement any =
            PrepareStatement("SELECT EXISTS (SELECT 1 FROM ops WHERE timestamp<=?)");
        any.Bind(1, wxLongLong(time));
        const bool found = any.ExecuteScalar() != 0;
        any.Finalize();
        return found;
    } catch (const wxSQLite3Exception& e) {
        wxLogWarning("Failed to look for changed files (%d: %s)", e.GetErrorCode(), e.GetMessage());
        return true;
    }
}

void ChangedFilesDatabase::GetRenamedDirectories(std::int64_t time,
                                                 std::vector<DeviceFile>& files) {
    ListFiles(m_changedOfType, time, 5, files, "Failed to get files (%d: %s)");
}

// Returns -1 for a closed database, an unknown file or an error, and 0 for a known file without
// operations.
std::int64_t ChangedFilesDatabase::GetLastChangeTime(const DeviceFile& file) {
    if (!IsOpen())
        return -1;
    ChangeLock lock;
    std::int64_t result = -1;
    try {
        wxLongLong id;
        if (!FindFileId(file, id))
            return -1;
        m_lastTime.Reset();
        m_lastTime.Bind(1, id);
        wxSQLite3ResultSet rs = m_lastTime.ExecuteQuery();
        // MAX yields one row even when nothing matches; its value is then null, which the default
        // turns into 0.
        result = rs.NextRow() ? rs.GetInt64(0, 0).GetValue() : 0;
        // Only one row was fetched and the end was not reached, so the reset is needed to release
        // the read lock, as in FindFileId.
        m_lastTime.Reset();
    } catch (const wxSQLite3Exception& e) {
        wxLogWarning("Failed to get mtime from filter (%d: %s)", e.GetErrorCode(), e.GetMessage());
        m_failed = true;
        result = -1;
    }
    return result;
}

void ChangedFilesDatabase::GetFileChanges(const DeviceFile& file, FileChange& change,
                                          std::int64_t time) {
    change = FileChange();
    if (!IsOpen()) {
        // A failed database cannot rule out any change, so the whole file is reported.
        if (m_failed)
            change.kind = FileChange::whole;
        return;
    }
    ChangeLock lock;
    try {
        wxLongLong id;
        if (!FindFileId(file, id))
            return;
        m_ops.Reset();
        m_ops.Bind(1, id);
        m_ops.Bind(2, wxLongLong(time));
        wxSQLite3ResultSet rs = m_ops.ExecuteQuery();
        // Forgets the size and blocks collected so far, because they describe content that the new
        // kind replaces.
        auto restart = [&](int kind) {
            change.kind = kind;
            change.size = -1;
            change.blocks.clear();
        };
        while (rs.NextRow()) {
            int type = rs.GetInt(0, 0);
            std::int64_t start = rs.GetInt64(1, 0).GetValue();
            std::int64_t end = rs.GetInt64(2, 0).GetValue();
            // The order of these tests matters. Nothing below sets the kind back to blocksOnly, so
            // after whole, gone or unknownRanges, later writes and size changes add nothing; types
            // 1, 2, 3, 5, 6 and those above 7 can still change the kind.
            if (type > 7) {
                restart(FileChange::whole);
            } else if (type == 1 || type == 5) {
                // Type 2 followed by type 1 gives gone and then unknownRanges, while type 1 on a
                // file not gone before gives whole.
                if (change.kind == FileChange::gone || change.kind == FileChange::unknownRanges) {
                    change.kind = FileChange::unknownRanges;
                } else {
                    restart(FileChange::whole);
                }
            } else if (type == 2 || type == 3) {
                restart(FileChange::gone);
            } else if (type == 6) {
                // Keeps the blocks and size gathered so far, unlike the restarts above.
                change.kind = FileChange::unknownRanges;
            } else if (change.kind == FileChange::blocksOnly) {
                if (type == 4) {
                    change.size = end;
                    // Shrinking drops the blocks past the new end: with an end of 5000, 5000 /
                    // 4096 is 1, so blocks 0 and 1 stay and 2 onwards go. Growing from 5000 to
                    // 10000 marks blocks 1 and 2.
                    if (end <= start) {
                        change.blocks.erase(change.blocks.upper_bound(end / kBlock),
                                            change.blocks.end());
                    } else {
                        for (std::int64_t b = start / kBlock; b <= end / kBlock; ++b) {
                            change.blocks.insert(b);
                        }
                    }
                } else {  // a write, or valid data set up to `end`
                    // `end` is exclusive here: a write from 4096 to 8192 marks block 1 only, and
                    // one to 8193 marks block 2 as well.
                    for (std::int64_t b = start / kBlock; b <= (end - 1) / kBlock; ++b) {
                        change.blocks.insert(b);
                    }
                    // -1 means that no size change was seen, so the size stays unknown; a known
                    // size only grows with a write past it.
                    if (change.size != -1 && end > change.size)
                        change.size = end;
                }
            }
        }
    } catch (const wxSQLite3Exception& e) {
        wxLogWarning("Failed to get changed files (%d: %s)", e.GetErrorCode(), e.GetMessage());
        m_failed = true;
        // A half-replayed list could miss blocks, so it is thrown away and the whole file is
        // reported.
        change = FileChange();
        change.kind = FileChange::whole;
    }
}

// Hands out the mirrored changes up to `time` once: the rows are read and then deleted by the same
// bound, and later rows stay for another call. Found files are appended, so the caller supplies
// empty lists if it wants only these. The lock spans both steps; otherwise a row added between
// them by another holder of the lock could be deleted unread.
bool ChangedFilesDatabase::GetChangesSinceFullScan(std::int64_t time,
                                                   std::vector<DeviceFile>& removed,
                                                   std::vector<DeviceFile>& changed) {
    if (!IsOpen())
        return false;
    ChangeLock lock;
    try {
        m_selectMirror.Reset();
        m_selectMirror.Bind(1, wxLongLong(time));
        {
            wxSQLite3ResultSet rs = m_selectMirror.ExecuteQuery();
            while (rs.NextRow()) {
                DeviceFile f(rs.GetString(0), rs.GetString(1));
                (rs.GetInt(2, 0) == 1 ? removed : changed).push_back(f);
            }
        }
        RunInTransaction(*this, [&] {
            m_deleteMirror.Reset();
            m_deleteMirror.Bind(1, wxLongLong(time));
            m_deleteMirror.ExecuteUpdate();
        });
        // Reached only after the deletion is committed. On false the lists may already be filled
        // while the rows are still stored, so a later call can return them again.
        return true;
    } catch (const wxSQLite3Exception& e) {
        wxLogWarning("Failed to retrieve changed operations since full scan (%d: %s)",
                     e.GetErrorCode(), e.GetMessage());
        return false;
    }
}

// Deletes the mirrored rows whatever their time. A failed deletion is only logged; the caller gets
// no result.
void ChangedFilesDatabase::ClearMirror() {
    if (!IsOpen() || !TableExists("opsMirror"))
        return;
    ChangeLock lock;
    try {
        RunInTransaction(*this, [&] { ExecuteUpdate("DELETE FROM opsMirror"); });
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Failed to clear file change events in FilterLogReader(%d: %s)",
                   e.GetErrorCode(), e.GetMessage());
    }
}
