/*
 * Keeps one row per file name in an SQLite table, so that the hash of a restored copy can be
 * recorded next to the hash taken at backup. The constructor opens or creates the store and
 * prepares the statements that the methods share; a method therefore resets its statement before
 * binding new values. A null restore hash marks a row as still to verify: AddHash puts rows in
 * that state, GetUnverified lists them and SetRestoreHash takes them out of it. The public methods
 * log SQL errors instead of passing them on.
 */
#include "service/db/backup_time_hashes.h"

#include <wx/log.h>

#include "platform/admingroup.h"
#include "service/db/database.h"

BackupTimeHashDatabase::BackupTimeHashDatabase() {
    try {
        // The configuration program reads it: group-readable.
        OpenStoreFile(m_db, DataFilePath("backuptimehashes.dat"), platform::kSharedStoreMode);
        if (!m_db.TableExists("hashes")) {
            // The table and its indexes appear together or not at all. Without the transaction, a
            // failure halfway could leave a table without indexes, and the check above would then
            // skip their creation on later runs.
            m_db.Begin();
            m_db.ExecuteUpdate(
                "CREATE TABLE hashes (filename TEXT NOT NULL, backuptime INTEGER NOT NULL, "
                "backuphash TEXT NOT NULL, restorehash TEXT DEFAULT NULL)");
            m_db.ExecuteUpdate("CREATE INDEX hashes_filename_idx ON hashes(filename)");
            m_db.ExecuteUpdate("CREATE INDEX hashes_backuptime_idx ON hashes(backuptime)");
            m_db.Commit();
        }
        // SQLite compiles a statement against the existing schema, so these come after the table
        // is made.
        m_update = m_db.PrepareStatement(
            "UPDATE hashes SET backuptime = ?, backuphash = ?, restorehash = NULL WHERE "
            "filename = ?");
        m_insert = m_db.PrepareStatement(
            "INSERT INTO hashes (filename, backuptime, backuphash) VALUES (?,?,?)");
        m_unverified = m_db.PrepareStatement(
            "SELECT filename, backuptime, backuphash FROM hashes WHERE restorehash IS NULL");
        m_setRestoreHash = m_db.PrepareStatement(
            "UPDATE hashes SET restorehash = ? WHERE filename = ? AND backuptime = ?");
        m_backupHash = m_db.PrepareStatement(
            "SELECT backuphash FROM hashes WHERE filename = ? AND backuptime = ?");
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Backuptime hash DB error: %d, %s", e.GetErrorCode(), e.GetMessage());
        if (m_db.IsOpen()) {
            RollbackQuietly(m_db);
            CloseQuietly(m_db);
        }
    }
}

BackupTimeHashDatabase::~BackupTimeHashDatabase() {
    if (!m_db.IsOpen()) {
        return;
    }
    try {
        // SQLite refuses to close a connection that still has unfinalized statements, so they go
        // first.
        for (wxSQLite3Statement* s :
             {&m_update, &m_insert, &m_unverified, &m_setRestoreHash, &m_backupHash}) {
            s->Finalize();
        }
        m_db.Close();
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Backuptime hash DB error: %d, %s", e.GetErrorCode(), e.GetMessage());
    }
}

bool BackupTimeHashDatabase::AddHash(const std::vector<Record>& records) {
    if (!IsOpen()) {
        return false;
    }
    try {
        m_db.Begin();
        // The last record for a name wins by its place in the list; times are not compared. With
        // /a at 200 and then /a at 300, the second update finds the row left by the first and sets
        // it to 300.
        for (const Record& r : records) {
            m_update.Reset();
            m_update.Bind(1, wxLongLong(r.backuptime));
            m_update.Bind(2, r.backuphash);
            m_update.Bind(3, r.filename);
            // No row changed means the name is new. The filename index is not unique, so this
            // update-then-insert order is what prevents a second row for a name.
            if (m_update.ExecuteUpdate() == 0) {
                m_insert.Reset();
                m_insert.Bind(1, r.filename);
                m_insert.Bind(2, wxLongLong(r.backuptime));
                m_insert.Bind(3, r.backuphash);
                m_insert.ExecuteUpdate();
            }
        }
        m_db.Commit();
        return true;
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Failed to add backuptime hash: %d, %s", e.GetErrorCode(), e.GetMessage());
        RollbackQuietly(m_db);
        return false;
    }
}

std::vector<BackupTimeHashDatabase::Record> BackupTimeHashDatabase::GetUnverified() {
    std::vector<Record> out;
    if (!IsOpen()) {
        return out;
    }
    try {
        m_unverified.Reset();
        wxSQLite3ResultSet rs = m_unverified.ExecuteQuery();
        while (rs.NextRow()) {
            out.push_back({rs.GetString(0), rs.GetInt64(1).GetValue(), rs.GetString(2)});
        }
    } catch (const wxSQLite3Exception& e) {
        // Rows read before the error are still returned, so a short or empty list does not prove
        // that the rest is verified.
        wxLogError("Backuptime hash DB error: %d, %s", e.GetErrorCode(), e.GetMessage());
    }
    return out;
}

bool BackupTimeHashDatabase::SetRestoreHash(const wxString& filename, std::int64_t backuptime,
                                            const wxString& restorehash) {
    if (!IsOpen()) {
        return false;
    }
    try {
        m_setRestoreHash.Reset();
        m_setRestoreHash.Bind(1, restorehash);
        m_setRestoreHash.Bind(2, filename);
        m_setRestoreHash.Bind(3, wxLongLong(backuptime));
        // The time must match too. If a newer backup has replaced the row since it was listed,
        // nothing is updated and the answer is false, so an old restore is not recorded against
        // the new version.
        return m_setRestoreHash.ExecuteUpdate() > 0;
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Backuptime hash DB error: %d, %s", e.GetErrorCode(), e.GetMessage());
        return false;
    }
}

// Leaves `backuphash` as it was when no row matches, so the callers empty it first.
bool BackupTimeHashDatabase::LookUpBackupHash(const wxString& filename, std::int64_t backuptime,
                                              wxString& backuphash) {
    m_backupHash.Reset();
    m_backupHash.Bind(1, filename);
    m_backupHash.Bind(2, wxLongLong(backuptime));
    wxSQLite3ResultSet rs = m_backupHash.ExecuteQuery();
    const bool found = rs.NextRow();
    if (found) {
        backuphash = rs.GetString(0);
    }
    // A statement left on its row would keep the file's read lock, and a backup's writes
    // would wait for it.
    m_backupHash.Reset();
    return found;
}

bool BackupTimeHashDatabase::GetBackupHash(const wxString& filename, std::int64_t backuptime,
                                           wxString& backuphash) {
    backuphash.clear();
    if (!IsOpen()) {
        return false;
    }
    try {
        return LookUpBackupHash(filename, backuptime, backuphash);
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Backuptime hash DB error: %d, %s", e.GetErrorCode(), e.GetMessage());
        return false;
    }
}

bool BackupTimeHashDatabase::GetBackupHashes(const std::vector<Version>& versions,
                                             std::vector<wxString>& hashes) {
    hashes.assign(versions.size(), wxString());
    if (!IsOpen()) {
        return false;
    }
    try {
        // One read transaction: the file is locked and checked once for all of them.
        m_db.Begin();
        for (std::size_t i = 0; i < versions.size(); ++i) {
            // The result is ignored on purpose: a version without a row keeps its empty string,
            // and the whole call still returns true.
            LookUpBackupHash(versions[i].first, versions[i].second, hashes[i]);
        }
        m_db.Commit();
        return true;
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Backuptime hash DB error: %d, %s", e.GetErrorCode(), e.GetMessage());
        RollbackQuietly(m_db);
        // Drops the answers found before the error, so that a caller does not take a partial list
        // for a complete one.
        hashes.assign(versions.size(), wxString());
        return false;
    }
}
