/*
 * Keeps one row per file in the table file_states and lets callers merge scan results, record
 * uploads, and look up, list or count files by state. An operation first calls Open, which
 * connects, creates a missing table and prepares the statements. It then hands its work as a
 * lambda to InTransaction for grouped writes, or to Query for reads and single statements. Both
 * hold one process-wide mutex and turn a wrapper exception into a log entry and false. That mutex
 * is not recursive, so an operation may call another one before it takes the lock but not from
 * inside its lambda.
 */
#include "service/db/file_states.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>

#include <wx/log.h>
#include <wx/strconv.h>

#include "platform/admingroup.h"
#include "service/db/database.h"
#include "service/db/settings_access.h"
#include "service/db/sql_functions.h"
#include "service/db/sqlite_manifest.h"
#include "service/db/unchanged_pass.h"
#include "service/db/write_generation.h"

namespace {

// Serialises every operation of every FileStates object of the process.
std::mutex& StatesMutex() {
    // A function-local static is created on first use and shared by all threads. Locking it twice
    // in one thread is not allowed, so a body run under it must not start another locking
    // operation.
    static std::mutex mutex;
    return mutex;
}

// Files of the data folder that are backed up with the files and listed apart.
bool IsDataFolderFile(const wxString& name) {
    // Matches the whole stored name, so a file called conf.dat inside some backed-up folder,
    // stored with its path, is not affected.
    return name == "simple.map" || name == "client.log" || name == "conf.dat";
}

// Limits how much work one transaction of UpdateFromScan gathers before an intermediate commit.
constexpr int kScanCommitEvery = 5000;

// Open derives further statements by replacing the texts "pending=?" and "state != 2", so their
// spelling and spacing must stay as they are: a replace that finds nothing changes nothing. The
// conditions must also match those in GetEntries, or page positions and totals drift apart.
const char* const kCountBase =
    "SELECT count(*) FROM file_states where pending=? and state != 2 and filename!='conf.dat' "
    "and filename!='simple.map' and filename != 'client.log' and mtime > 0";

}  // namespace

// These nested classes complete the types the header merely declares, which keeps the SQL function
// classes out of the header.
class FileStates::FindLastSlashFunction : public LastCharFunction<'/'> {};
class FileStates::FindLastDotFunction : public LastCharFunction<'.'> {};
// The leading "::" is needed: inside FileStates the plain name finds this nested class itself, not
// the global one it derives from.
class FileStates::LocaleCollation : public ::LocaleCollation {};

// Statements prepared once by Open and reused until Close. They belong to one connection and must
// be finalised before it is closed.
struct FileStates::Statements {
    wxSQLite3Statement insertState, updateState, updateStateAndPatchTime, insertFromScan,
        updateFromScan, clearPending, countBoth, countByPending, countByPattern;
    // Not among the operations' own statements, but asked once per file by the jobs.
    wxSQLite3Statement selectState;
    // The uploads' record, a row per sent file: bound to the name's UTF-8 in place, where the
    // wrapper's binding made the whole path, its UTF-8 and SQLite's own copy of that per row.
    sqlite3_stmt* uploaded = nullptr;

    // Also runs when Open failed half way, so it has to cope with statements that were never
    // prepared. A failing Finalize is swallowed so that the remaining ones are still released.
    void FinalizeAll() {
        for (wxSQLite3Statement* s : {&insertState, &updateState, &updateStateAndPatchTime,
                                      &insertFromScan, &updateFromScan, &clearPending, &countBoth,
                                      &countByPending, &countByPattern, &selectState}) {
            try {
                s->Finalize();
            } catch (const wxSQLite3Exception&) {
            }
        }
        // Finalising a null pointer does nothing, and clearing the pointer afterwards keeps a
        // second call from freeing the statement twice.
        sqlite3_finalize(uploaded);
        uploaded = nullptr;
    }
};

std::mutex& FileStates::Mutex() {
    return StatesMutex();
}

// Touches no file; the connection is made by Open. The function and collation objects live here
// because SQLite keeps using them for as long as the connection is open.
FileStates::FileStates()
    : m_statements(std::make_unique<Statements>()),
      m_findLastSlash(std::make_unique<FindLastSlashFunction>()),
      m_findLastDot(std::make_unique<FindLastDotFunction>()),
      m_locale(std::make_unique<LocaleCollation>()) {}

// Members are destroyed in reverse order of declaration, so the functions and the collation would
// go before m_db. Closing here first ends the connection while they still exist.
FileStates::~FileStates() {
    Close();
}

// Statements go first, since SQLite cannot fully close a connection that still has some. The
// object stays usable: the next operation finds m_db empty and opens again.
void FileStates::Close() {
    if (!m_db) {
        return;
    }
    m_statements->FinalizeAll();
    try {
        m_db->Close();
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Failed to close the state db: %s", e.GetMessage());
    }
    // Dropped even when closing failed, because Open takes a non-null m_db to mean that the
    // connection and its statements are ready.
    m_db.reset();
}

// Works on a local connection and moves it into m_db as the last step, so a non-null m_db implies
// that each statement below was prepared. On a failure the statements made so far are finalised,
// the connection is closed, and a later call starts afresh. It does not take the mutex itself.
bool FileStates::Open() {
    if (m_db) {
        return true;
    }
    auto db = std::make_unique<wxSQLite3Database>();
    try {
        // Shared with the history, the restore queue and the programs: a rollback journal and
        // synchronous writes, so that a crash cannot damage what else the file holds.
        OpenStoreFile(*db, DataFilePath("state.dat"), platform::kSharedStoreMode);
        // Has to come before the table is created: the page size is settled once the file has
        // content. An existing file may have another size, which is why Vacuum asks for it.
        db->ExecuteUpdate("PRAGMA page_size=4096");
        // The SQL in GetEntries uses these two functions and the collation by name, so the names
        // must agree. The 1 is the number of arguments, and true declares the result to depend on
        // the argument alone.
        db->CreateFunction("FindLastSlash", 1, *m_findLastSlash, true);
        db->CreateFunction("FindLastDot", 1, *m_findLastDot, true);
        db->SetCollation("LOCALE", m_locale.get());
        // Table and index are created in one transaction because the test looks at the table
        // alone: a table committed without its index would never get it later.
        if (!db->TableExists("file_states")) {
            db->Begin();
            db->ExecuteUpdate(
                "CREATE TABLE file_states (\nstate INTEGER NOT NULL,\nfilename TEXT NOT NULL "
                "PRIMARY KEY,\nrdiff BLOB,\npatchtime INTEGER, \nmtime INTEGER NOT NULL DEFAULT "
                "0, \nfilesize INTEGER NOT NULL DEFAULT 0, \npending INTEGER NOT NULL DEFAULT 0 "
                "\n)");
            db->ExecuteUpdate("CREATE INDEX file_states_pending_idx ON file_states(pending)");
            db->Commit();
        }
        // The list is the same one Generation reads, so that the tables counted and the tables
        // asked about agree.
        CountWritesTo(*db, CountedTables());
        PrepareUnchangedPassTable(*db);
        Statements& s = *m_statements;
        // REPLACE removes an old row with all its columns, so this is for names an UPDATE did not
        // find. The new row gets mtime, filesize and pending 0; the counts and listings pass over
        // it until FillMissingSizes or a scan supplies an mtime.
        s.insertState = db->PrepareStatement(
            "INSERT OR REPLACE INTO file_states(state,filename,patchtime) VALUES(?,?,?)");
        s.updateState = db->PrepareStatement("UPDATE file_states SET state = ? WHERE filename = ?");
        s.updateStateAndPatchTime = db->PrepareStatement(
            "UPDATE file_states SET state = ?, patchtime = ? WHERE filename = ?");
        // Prepared through the C interface because SetFileStatesAndPatchTimes binds its text
        // without a copy. The -1 means the SQL runs up to its terminating NUL, and the flag tells
        // SQLite that the statement will be kept for long.
        const int rc = sqlite3_prepare_v3(
            SqliteHandle(*db),
            "UPDATE file_states SET state = ?, patchtime = ?, pending = 0 WHERE filename = ?", -1,
            SQLITE_PREPARE_PERSISTENT, &s.uploaded, nullptr);
        // The C interface reports by return code; throwing the wrapper's exception sends this
        // failure through the same clean-up as the others.
        if (rc != SQLITE_OK) {
            throw wxSQLite3Exception(rc, wxString::FromUTF8(sqlite3_errmsg(SqliteHandle(*db))));
        }
        s.insertFromScan = db->PrepareStatement(
            "INSERT OR REPLACE INTO file_states(state, filename, mtime, filesize, pending) "
            "VALUES(?,?,?,?,1)");
        // Leaves state, patchtime and rdiff alone, so a changed file keeps its delta base while it
        // waits with pending 1.
        s.updateFromScan = db->PrepareStatement(
            "UPDATE file_states SET mtime = ?, filesize = ?, pending = 1 where filename = ?");
        s.clearPending = db->PrepareStatement("UPDATE file_states SET pending=0");
        wxString both = kCountBase;
        both.Replace("pending=?", "pending=1");
        wxString done = kCountBase;
        done.Replace("pending=?", "pending=0");
        // UNION ALL keeps both rows even when the two counts are equal; a plain UNION would merge
        // them into one.
        s.countBoth = db->PrepareStatement(both + " UNION ALL " + done + ";");
        s.countByPending = db->PrepareStatement(kCountBase);
        // The pattern's placeholder lands behind "pending=?", so pending is parameter 1 and the
        // pattern parameter 2, as CountEntries binds them.
        wxString byPattern = kCountBase;
        byPattern.Replace("state != 2", "state!= 2 and filename LIKE ? ESCAPE '\\'");
        s.countByPattern = db->PrepareStatement(byPattern);
        s.selectState = db->PrepareStatement("SELECT state FROM file_states WHERE filename=?");
        m_db = std::move(db);
        return true;
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Failed to open file-state db (%d: %s)", e.GetErrorCode(), e.GetMessage());
        m_statements->FinalizeAll();
        CloseQuietly(*db);
        return false;
    }
}

// Tries the update first, which keeps the other columns of a known file, and inserts when no row
// was changed. It neither opens nor locks: the caller must have called Open and be inside a
// transaction.
void FileStates::WriteState(int state, const wxString& name) {
    Statements& s = *m_statements;
    // SQLite refuses new bindings on a statement that has run and was not reset.
    s.updateState.Reset();
    s.updateState.Bind(1, state);
    s.updateState.Bind(2, name);
    if (s.updateState.ExecuteUpdate() == 0) {
        s.insertState.Reset();
        s.insertState.Bind(1, state);
        s.insertState.Bind(2, name);
        // Bindings survive a Reset, and WriteStateAndPatchTime shares this statement: without the
        // explicit NULL the row would get the patchtime of an earlier file.
        s.insertState.BindNull(3);
        s.insertState.ExecuteUpdate();
    }
}

// Same update-then-insert scheme and same preconditions as WriteState, but it overwrites the
// patchtime of a known file too.
void FileStates::WriteStateAndPatchTime(int state, const wxString& name, std::int64_t patchtime) {
    Statements& s = *m_statements;
    s.updateStateAndPatchTime.Reset();
    s.updateStateAndPatchTime.Bind(1, state);
    // Bound as 64 bits: kRebaseMarker is 4008636142, more than a signed 32-bit integer holds.
    s.updateStateAndPatchTime.Bind(2, wxLongLong(patchtime));
    s.updateStateAndPatchTime.Bind(3, name);
    if (s.updateStateAndPatchTime.ExecuteUpdate() == 0) {
        s.insertState.Reset();
        s.insertState.Bind(1, state);
        s.insertState.Bind(2, name);
        s.insertState.Bind(3, wxLongLong(patchtime));
        s.insertState.ExecuteUpdate();
    }
}

namespace {

// Runs `body` in a transaction under the process-wide lock; a wrapper failure rolls back and
// is logged with `failure` ("... (%d: %s)").
template <class Body>
bool InTransaction(wxSQLite3Database& db, const char* failure, Body body) {
    // Taken before the transaction starts and released after it has been committed or rolled back,
    // so transactions of two objects cannot overlap.
    std::lock_guard lock(StatesMutex());
    try {
        RunInTransaction(db, body);
        return true;
    } catch (const wxSQLite3Exception& e) {
        wxLogError(failure, e.GetErrorCode(), e.GetMessage());
        return false;
    }
}

}  // namespace

// Updates known files and inserts new ones in a single pass over the sorted records. The
// transaction is committed in stages, so a failure undoes the rows since the last stage but not
// the earlier ones.
bool FileStates::UpdateFromScan(const std::vector<ScanRecord>& records) {
    if (!Open()) {
        return false;
    }
    // Must run before the lock is taken, as it locks the same mutex itself. Its result is not
    // used: if it fails, that is logged and the merge goes on.
    FillMissingSizes();
    Statements& s = *m_statements;
    bool ok = InTransaction(*m_db, "Failed to change file states (%d: %s)", [&] {
        // A small table gets new files inserted without a failing update first. Insert-first
        // replaces a row, so it is only for names that have none: a known file keeps its
        // state, patchtime and signature.
        bool small = m_db->ExecuteScalar("select Count(*) from file_states LIMIT 1000") < 1000;
        // Stays empty for a table of 1000 rows or more, where the insert-first path below is not
        // taken and the names would be read for nothing.
        std::set<wxString> known;
        if (small) {
            wxSQLite3ResultSet rs = m_db->ExecuteQuery("SELECT filename FROM file_states");
            while (rs.NextRow())
                known.insert(rs.GetString(0));
        }
        // Both helpers return the number of rows changed; 0 tells the loop to try the other one.
        auto insert = [&](const ScanRecord& r, const wxString& name) {
            s.insertFromScan.Reset();
            s.insertFromScan.Bind(1, r.state);
            s.insertFromScan.Bind(2, name);
            s.insertFromScan.Bind(3, wxLongLong(r.mtime));
            s.insertFromScan.Bind(4, wxLongLong(r.size));
            return s.insertFromScan.ExecuteUpdate();
        };
        auto update = [&](const ScanRecord& r, const wxString& name) {
            s.updateFromScan.Reset();
            s.updateFromScan.Bind(1, wxLongLong(r.mtime));
            s.updateFromScan.Bind(2, wxLongLong(r.size));
            s.updateFromScan.Bind(3, name);
            return s.updateFromScan.ExecuteUpdate();
        };
        // Rows go in in name order, which a table read in its own order then keeps: the next
        // synchronisation finds them sorted.
        std::vector<const ScanRecord*> order;
        // Sorts pointers into `records`, so the caller's vector stays as it is and no record is
        // copied.
        order.reserve(records.size());
        for (const ScanRecord& r : records)
            order.push_back(&r);
        std::sort(order.begin(), order.end(), [](const ScanRecord* a, const ScanRecord* b) {
            return PathString::Compare(a->path, b->path) < 0;
        });
        int count = 0;
        for (const ScanRecord* record : order) {
            const ScanRecord& r = *record;
            wxString name = r.path.GetFullPath();
            // In a table of 200 rows, a new file with state 0 is inserted at once. A file already
            // in `known`, or one with another state, is updated first and inserted only if that
            // changed no row. If a new name occurs twice in the batch, the second insert replaces
            // the first row.
            if (small && r.state == 0 && known.count(name) == 0) {
                if (insert(r, name) == 0)
                    update(r, name);
            } else if (update(r, name) == 0) {
                insert(r, name);
            }
            // The old value is compared: the first row tests 0 and the 5002nd tests 5001, which is
            // the first above 5000 and commits. Begin must follow, because the code around this
            // body ends the transaction that is open when it returns. The mutex stays held across
            // these commits.
            if (count++ > kScanCommitEvery) {
                m_db->Commit();
                count = 0;
                m_db->Begin();
            }
        }
    });
    // The flag is cleared after the last commit; after a failure it is left untouched, although
    // some stages may have been stored.
    if (ok) {
        GetDatabaseSettings().SetFileStatesDirty(false);
    }
    return ok;
}

// Collects the names lacking values, then looks each one up in the manifest. Names the manifest
// does not know stay as they are and are found again by the next call.
bool FileStates::FillMissingSizes() {
    if (!Open()) {
        return false;
    }
    SqliteManifest* manifest = SqliteManifest::Open(nullptr, "", false, false);
    bool ok = InTransaction(*m_db, "Failed to clear pending files (%d: %s)", [&] {
        wxArrayString names;
        wxSQLite3ResultSet rs = m_db->ExecuteQuery(
            "SELECT filename FROM file_states where state != 2 and (mtime = 0 or mtime is NULL "
            "or filesize is NULL)");
        while (rs.NextRow())
            names.Add(rs.GetString(0));
        // The read is finished before the updates start: they change the columns the query selects
        // by, and SQLite does not define what a running query sees of such changes.
        rs.Finalize();
        wxSQLite3Statement fill = m_db->PrepareStatement(
            "UPDATE file_states SET mtime = ?, filesize = ? where filename = ?");
        for (const wxString& name : names) {
            if (IsDataFolderFile(name))
                continue;
            std::unique_ptr<ManifestEntry> e = manifest->GetPatchInfo(nullptr, name, 0);
            if (!e)
                continue;
            fill.Reset();
            fill.Bind(1, wxLongLong(static_cast<wxInt64>(e->mtime)));
            // The manifest's filesize is one higher than the value stored here: 1001 becomes 1000,
            // while 1 and 0 both become 0 instead of going below zero.
            fill.Bind(2, wxLongLong(e->filesize > 1 ? e->filesize - 1 : 0));
            fill.Bind(3, name);
            fill.ExecuteUpdate();
        }
    });
    // Reached after a database failure too, since InTransaction catches the wrapper's exception.
    manifest->Release();
    return ok;
}

// Marks uploaded files as done: one UPDATE sets state and patchtime and clears pending. A name
// without a row changes nothing and is not an error. A failing step throws, which rolls back the
// whole batch.
bool FileStates::SetFileStatesAndPatchTimes(const std::vector<UploadRecord>& records, int state) {
    if (!Open()) {
        return false;
    }
    sqlite3_stmt* update = m_statements->uploaded;
    sqlite3* db = SqliteHandle(*m_db);
    // The wrapper's conversion, so that the key's bytes are those every other binding of a
    // name gives; one buffer for the whole batch.
    const wxMBConvUTF8 utf8;
    std::string name;
    return InTransaction(*m_db, "Failed to set file states and patch times (%d: %s)", [&] {
        for (const UploadRecord& r : records) {
            // A character needs at most four bytes in UTF-8, and one more is kept for the NUL: a
            // path of 10 characters gets 41 bytes. Shrinking a string keeps its memory, so the
            // buffer is reallocated only for a longer path than before.
            name.resize(r.path.size() * 4 + 1);
            const std::size_t length =
                utf8.FromWChar(name.data(), name.size(), r.path.data(), r.path.size());
            if (length == wxCONV_FAILED) {
                continue;  // bound as NULL it matched no row either
            }
            // With an explicit source length the conversion writes no terminator, and the buffer
            // may still hold the tail of a longer earlier name.
            name[length] = '\0';
            sqlite3_bind_int(update, 1, state);
            sqlite3_bind_int64(update, 2, r.backuptime);
            // Up to a NUL, as the wrapper binds text.
            sqlite3_bind_text(update, 3, name.data(), static_cast<int>(std::strlen(name.data())),
                              SQLITE_STATIC);
            // SQLITE_STATIC makes SQLite read `name` in place, so the step has to run before the
            // next round rewrites the buffer.
            const int rc = sqlite3_step(update);
            // Reset comes before the check, so the statement is no longer active when the
            // transaction is rolled back and can be used again by a later call.
            sqlite3_reset(update);
            if (rc != SQLITE_DONE) {
                const wxString message = wxString::FromUTF8(sqlite3_errmsg(db));
                // The statement outlives this call but `name` does not, so the pointer must not
                // stay bound when the exception leaves.
                sqlite3_clear_bindings(update);
                throw wxSQLite3Exception(rc, message);
            }
        }
        sqlite3_clear_bindings(update);  // nothing left pointing at `name`
    });
}

// All files are handled in one transaction: either each gets the new state or none does. The
// pending flag of a known file is not changed.
bool FileStates::SetStates(const std::vector<PathString>& files, int state, bool rebase) {
    if (!Open()) {
        return false;
    }
    return InTransaction(*m_db, "Failed to change file states (%d: %s)", [&] {
        for (const PathString& f : files) {
            if (rebase) {
                WriteStateAndPatchTime(state, f.GetFullPath(), kRebaseMarker);
            } else {
                WriteState(state, f.GetFullPath());
            }
        }
    });
}

// A known file keeps its patchtime and signature; a missing one is inserted with no patchtime.
bool FileStates::SetFullState(const PathString& file) {
    if (!Open()) {
        return false;
    }
    return InTransaction(*m_db, "Failed to change file states (%d: %s)",
                         [&] { WriteState(0, file.GetFullPath()); });
}

// Names without a row delete nothing and still count as success.
bool FileStates::RemoveStates(const wxArrayString& names) {
    if (!Open()) {
        return false;
    }
    return InTransaction(*m_db, "Failed to remove file state (%d: %s)", [&] {
        wxSQLite3Statement remove =
            m_db->PrepareStatement("DELETE FROM file_states WHERE filename=?");
        for (const wxString& name : names) {
            remove.Reset();
            remove.Bind(1, name);
            remove.ExecuteUpdate();
        }
    });
}

// Applies to rows of state 2 as well, so files recorded as gone also return to state 0. The
// recovery flag in the settings is cleared after the commit and kept if the reset failed.
bool FileStates::ResetStates() {
    if (!Open()) {
        return false;
    }
    bool ok = InTransaction(*m_db, "Failed to reset file states (%d: %s)",
                            [&] { m_db->ExecuteUpdate("UPDATE file_states SET state=0"); });
    if (ok) {
        GetDatabaseSettings().SetRecoverFileStates(false);
    }
    return ok;
}

namespace {

// Runs a query under the lock; a wrapper failure is logged with `failure` and answered false.
template <class Body>
bool Query(const char* failure, Body body) {
    // Opens no transaction, unlike InTransaction, so a single statement commits by itself and
    // VACUUM, which SQLite refuses inside a transaction, can run. What the body stored in the
    // caller's variables before a failure stays there.
    std::lock_guard lock(StatesMutex());
    try {
        body();
        return true;
    } catch (const wxSQLite3Exception& e) {
        wxLogError(failure, e.GetErrorCode(), e.GetMessage());
        return false;
    }
}

}  // namespace

// Returns kUnknownState for a file without a row and also after a failure; the two differ only in
// the log.
int FileStates::GetState(const PathString& file) {
    int state = kUnknownState;
    if (!Open()) {
        return state;
    }
    Query("Failed to retrieve file state (%d: %s)", [&] {
        wxSQLite3Statement& q = m_statements->selectState;
        q.Reset();
        q.Bind(1, file.GetFullPath());
        wxSQLite3ResultSet rs = q.ExecuteQuery();
        if (rs.NextRow())
            state = rs.GetInt(0);
        // A statement left on its row keeps the file's read lock: no other connection (the
        // send thread's bookkeeping) could commit until this one ran again.
        q.Reset();
    });
    return state;
}

// Sorts positions instead of the files, so that answers go back to the caller's order. For files
// b, a the order is 1, 0: a is asked first and its state is stored in states[1]. An empty list
// returns without opening the database.
std::vector<int> FileStates::GetStates(const std::vector<PathString>& files) {
    std::vector<int> states(files.size(), kUnknownState);
    if (files.empty() || !Open()) {
        return states;
    }
    // Asked in name order: the lookups walk the index forwards.
    std::vector<wxString> names;
    names.reserve(files.size());
    std::vector<std::size_t> order(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        names.push_back(files[i].GetFullPath());
        order[i] = i;
    }
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return names[a] < names[b]; });
    const bool ok = Query("Failed to retrieve file states (%d: %s)", [&] {
        // Query already holds the mutex, so the plain transaction helper is used here;
        // InTransaction would lock it a second time.
        RunInTransaction(*m_db, [&] {
            wxSQLite3Statement& q = m_statements->selectState;
            for (std::size_t i : order) {
                q.Reset();
                q.Bind(1, names[i]);
                wxSQLite3ResultSet rs = q.ExecuteQuery();
                if (rs.NextRow())
                    states[i] = rs.GetInt(0);
            }
            q.Reset();  // gives the read lock back (GetState)
        });
    });
    // Discards the answers read before the failure, so the caller never gets a mixture of real
    // states and gaps.
    if (!ok) {
        std::fill(states.begin(), states.end(), kUnknownState);
    }
    return states;
}

// The set is emptied first, so old content never survives. After a failure it is empty or holds
// the names read so far.
void FileStates::GetFilesInState(int state, std::unordered_set<PathString>& files) {
    files.clear();
    if (!Open()) {
        return;
    }
    Query("Failed to retrieve file state (%d: %s)", [&] {
        wxSQLite3Statement q =
            m_db->PrepareStatement("SELECT filename FROM file_states WHERE state=?");
        q.Bind(1, state);
        wxSQLite3ResultSet rs = q.ExecuteQuery();
        while (rs.NextRow())
            files.insert(PathString(rs.GetString(0)));
    });
}

// Collects states 0 and 1 together, the files that still exist as far as the table knows.
void FileStates::GetFullAndPatchFiles(std::unordered_set<PathString>& files) {
    files.clear();
    if (!Open()) {
        return;
    }
    Query("Failed to retrieve all full and patch files (%d: %s)", [&] {
        wxSQLite3ResultSet rs =
            m_db->ExecuteQuery("SELECT filename FROM file_states WHERE state < 2");
        while (rs.NextRow())
            files.insert(PathString(rs.GetString(0)));
    });
}

std::vector<PathString> FileStates::GetPatchFiles() {
    std::vector<PathString> files;
    if (!Open()) {
        return files;
    }
    Query("Failed to retrieve file state (%d: %s)", [&] {
        wxSQLite3ResultSet rs =
            m_db->ExecuteQuery("SELECT filename FROM file_states WHERE state=1");
        while (rs.NextRow())
            files.emplace_back(rs.GetString(0));
    });
    return files;
}

// A failure also answers 0; the log tells it from a table without deleted files.
int FileStates::CountDeletedFiles() {
    int count = 0;
    if (!Open()) {
        return count;
    }
    Query("Failed to retrieve file state (%d: %s)",
          [&] { count = m_db->ExecuteScalar("SELECT COUNT(*) FROM file_states WHERE state=2"); });
    return count;
}

// The name is the primary key, so the update changes one row or none. For a file without a row
// nothing is stored and the answer is false.
bool FileStates::SetRdiff(const PathString& file, const wxMemoryBuffer& rdiff) {
    if (!Open()) {
        return false;
    }
    int changed = 0;
    bool ok = Query("Failed to set rdiff stream (%d: %s)", [&] {
        wxSQLite3Statement q =
            m_db->PrepareStatement("UPDATE file_states SET rdiff = ? WHERE filename = ?");
        q.Bind(1, rdiff);
        q.Bind(2, file.GetFullPath());
        changed = q.ExecuteUpdate();
    });
    return ok && changed == 1;
}

// Writes to `rdiff` only when a non-empty signature was read. A missing row, a NULL and an empty
// blob all answer false and leave the caller's buffer alone.
bool FileStates::GetRdiff(wxMemoryBuffer& rdiff, const PathString& file) {
    if (!Open()) {
        return false;
    }
    bool found = false;
    Query("Failed to set rdiff stream (%d: %s)", [&] {
        wxSQLite3Statement q =
            m_db->PrepareStatement("SELECT rdiff FROM file_states WHERE filename = ?");
        q.Bind(1, file.GetFullPath());
        wxSQLite3ResultSet rs = q.ExecuteQuery();
        if (rs.NextRow() && !rs.IsNull(0)) {
            int length = 0;
            const unsigned char* data = rs.GetBlob(0, length);
            if (length > 0) {
                // AppendData adds behind the existing content, so the length is set to 0 first.
                // The copy is needed because the blob's memory belongs to the current result row.
                rdiff.SetDataLen(0);
                rdiff.AppendData(data, length);
                found = true;
            }
        }
    });
    return found;
}

// Reads the page figures and rewrites the file when enough is free. The percentage is a whole
// number: 26 free pages of 100 start it, 25 do not. With pages of 4096 bytes, 1280 free ones make
// exactly 5242880 bytes and are not enough, while 1281 are.
void FileStates::Vacuum() {
    if (!Open()) {
        return;
    }
    Query("Failed to vacuum file states (%d: %s)", [&] {
        long long pageSize = 1024;
        {
            wxSQLite3ResultSet rs = m_db->ExecuteQuery("PRAGMA page_size");
            if (rs.NextRow())
                pageSize = rs.GetInt64(0).GetValue();
        }
        long long freePages = GetFreePageCount(*m_db);
        long long pages = GetPageCount(*m_db);
        // An empty file has no pages: nothing to compact, and no division by zero.
        if (pages > 0 && (freePages * 100 / pages > 25 || freePages * pageSize > 5242880)) {
            m_db->ExecuteUpdate("VACUUM");
        }
    });
}

// Wraps the one term in a list; a term with column `none` then yields no ORDER BY at all.
bool FileStates::GetEntries(std::uint32_t offset, std::uint32_t count, const FileStateSort& sort,
                            std::vector<FileStateEntry>& entries, bool pending,
                            const wxString& pattern) {
    return GetEntries(offset, count, std::vector<FileStateSort>{sort}, entries, pending, pattern);
}

// Builds the SQL from fixed pieces according to the arguments and binds the values. Rows are added
// to `entries` without clearing it, so what the caller left there stays in front.
bool FileStates::GetEntries(std::uint32_t offset, std::uint32_t count,
                            const std::vector<FileStateSort>& sort,
                            std::vector<FileStateEntry>& entries, bool pending,
                            const wxString& pattern) {
    if (!Open()) {
        return false;
    }
    return Query("Failed to get entries in file_states (%d: %s)", [&] {
        // The data folder's files are left out before the LIMIT, as the counts leave them out,
        // so that row positions agree with the counts.
        wxString sql =
            "SELECT filename, mtime, filesize FROM file_states where pending = ? and state != 2 "
            "and mtime > 0 and filename!='conf.dat' and filename!='simple.map' and filename != "
            "'client.log'";
        if (!pattern.empty())
            sql += " and filename LIKE ? ESCAPE '\\'";
        // SUBSTR without a length: the rest of the text from that position.
        static const char* const kColumns[] = {"",
                                               "filename COLLATE LOCALE",
                                               "mtime",
                                               "filesize",
                                               "SUBSTR(filename, FindLastSlash(filename)) COLLATE "
                                               "LOCALE",
                                               "SUBSTR(filename, FindLastDot(filename)) COLLATE "
                                               "LOCALE"};
        const char* separator = " ORDER BY ";
        for (const FileStateSort& term : sort) {
            if (term.column == FileStateSort::none)
                continue;
            // The column's enum value indexes kColumns, so the two must keep the same order. Terms
            // name ascending and mtime descending give the SUBSTR expression with ASC, then ",
            // mtime DESC". Only the first term used brings the ORDER BY.
            sql +=
                wxString(separator) + kColumns[term.column] + (term.ascending ? " ASC" : " DESC");
            separator = ", ";
        }
        if (count != 0)
            sql += " LIMIT ?, ?";
        wxSQLite3Statement q = m_db->PrepareStatement(sql);
        // Parameter numbers depend on the pieces added above: with a pattern, offset and count are
        // 3 and 4, without one 2 and 3. The conditions here must follow those that built the text.
        int i = 1;
        q.Bind(i++, pending ? 1 : 0);
        if (!pattern.empty())
            q.Bind(i++, pattern);
        if (count != 0) {
            // In the form "LIMIT ?, ?" the offset comes first: offset 40 with count 20 gives the
            // 41st to the 60th row.
            q.Bind(i++, wxLongLong(offset));
            q.Bind(i++, wxLongLong(count));
        }
        wxSQLite3ResultSet rs = q.ExecuteQuery();
        while (rs.NextRow()) {
            entries.push_back({PathString(rs.GetString(0)), rs.GetInt64(1).GetValue(),
                               rs.GetInt64(2).GetValue(), pending});
        }
    });
}

// The count is set to 0 before anything can fail, so the caller never sees an old value. An empty
// pattern selects the statement without LIKE.
bool FileStates::CountEntries(bool pending, const wxString& pattern, std::int64_t& count) {
    count = 0;
    if (!Open()) {
        return false;
    }
    Statements& s = *m_statements;
    return Query("Failed to get entries in file_states (%d: %s)", [&] {
        wxSQLite3Statement& q = pattern.empty() ? s.countByPending : s.countByPattern;
        q.Reset();
        q.Bind(1, pending ? 1 : 0);
        if (!pattern.empty())
            q.Bind(2, pattern);
        wxSQLite3ResultSet rs = q.ExecuteQuery();
        if (rs.NextRow())
            count = rs.GetInt64(0).GetValue();
        q.Reset();  // gives the read lock back (GetState)
    });
}

// The list is a static, so the returned reference stays valid after the call.
const std::vector<std::string>& FileStates::CountedTables() {
    static const std::vector<std::string> tables{"file_states", "invalid_files"};
    return tables;
}

// Opens first and then locks, like the other operations, but catches the exception itself because
// it returns a value instead of a success flag.
WriteGeneration FileStates::Generation() {
    if (!Open()) {
        return {};
    }
    std::lock_guard lock(Mutex());
    try {
        return ReadWriteGeneration(*m_db, CountedTables());
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Cannot read the file states' generation (%d: %s)", e.GetErrorCode(),
                   e.GetMessage());
        return {};
    }
}
