/*
 * Keeps pairs of file path and version id in a table of state.dat and refreshes them from a
 * listing the caller supplies. During a refresh the pairs arrive through a callback, gather in
 * m_collected and are drained in batches by StoreInto into a side table, which is renamed over the
 * live one once the listing has returned. m_target names the table being filled and points at the
 * live one outside a refresh. The prepared statements belong to the live table, so they are
 * prepared again after the swap.
 */
#include "service/db/invalid_files.h"

#include <wx/log.h>

#include "platform/admingroup.h"
#include "service/db/database.h"
#include "service/db/file_states.h"
#include "service/db/settings_access.h"
#include "service/db/write_generation.h"

namespace {

// The table name is the only parameter, so the live table and the side table share one layout and
// can be swapped by a rename.
const char* const kCreate =
    "CREATE TABLE %s (\n   filename TEXT NOT NULL,\n   version_id TEXT NOT NULL,\n"
    "   PRIMARY KEY (filename, version_id)\n)";
const char* const kRefill = "invalid_files_new";

// Entries are collected and stored in batches of this size, one transaction each.
constexpr size_t kBatch = 1001;

// Whether the table's key is the pair; an older table was keyed by the version id alone, so
// that two files with versions of one backup time replaced each other.
bool KeyedByPair(wxSQLite3Database& db) {
    // Column 5 of table_info is the column's place in the primary key, counted from 1, or 0
    // outside it. The pair gives 1 and 2, so two columns count; the older table gives 0 and 1, so
    // one does.
    wxSQLite3ResultSet rs = db.ExecuteQuery("PRAGMA table_info(invalid_files)");
    int keyColumns = 0;
    while (rs.NextRow()) {
        keyColumns += rs.GetInt(5) > 0;
    }
    return keyColumns == 2;
}

}  // namespace

bool DelimitedList::Add(const wxString& key, const wxString& value) {
    if (key.empty() && value.empty()) {
        wxLogWarning("Cannot add empty key and value to the delimited list");
        return false;
    }
    std::lock_guard lock(m_mutex);
    // A repeated pair leaves the set unchanged and still returns true. An empty value is kept as
    // "/a>".
    m_entries.insert(wxString::Format("%s%c%s", key, '>', value));
    return true;
}

void DelimitedList::Clear() {
    std::lock_guard lock(m_mutex);
    m_entries.clear();
}

std::set<wxString> DelimitedList::GetAll(bool take) {
    std::lock_guard lock(m_mutex);
    std::set<wxString> copy;
    if (take) {
        // Swapping with an empty set under the lock means that no entry added by another thread
        // can fall between the copy and the clearing.
        copy.swap(m_entries);
    } else {
        copy = m_entries;
    }
    return copy;
}

bool DelimitedList::Contains(const wxString& key, const wxString& value) const {
    if (key.empty() && value.empty()) {
        wxLogWarning("Cannot search when key and value are empty");
        return false;
    }
    wxString entry = wxString::Format("%s%c%s", key, '>', value);
    std::lock_guard lock(m_mutex);
    return m_entries.count(entry) > 0;
}

bool DelimitedList::Empty() const {
    std::lock_guard lock(m_mutex);
    return m_entries.empty();
}

bool DelimitedList::Split(const wxString& entry, wxString& key, wxString& value) {
    key.clear();
    value.clear();
    size_t first = entry.find('>');
    // "/a>" splits into "/a" and an empty value; "/x>y>1" is refused, because either ">" could be
    // the separator.
    if (first == wxString::npos || entry.find('>', first + 1) != wxString::npos) {
        return false;
    }
    key = entry.substr(0, first);
    value = entry.substr(first + 1);
    return true;
}

InvalidFilesHelper::InvalidFilesHelper() {
    try {
        OpenStoreFile(m_db, DataFilePath("state.dat"), platform::kSharedStoreMode);
        if (!m_db.TableExists("invalid_files")) {
            m_db.ExecuteUpdate(wxString::Format(kCreate, "invalid_files"));
        } else if (!KeyedByPair(m_db)) {
            // SQLite rolls back schema changes too, so rename, copy and drop take effect together
            // or the old table stays as it was.
            m_db.Begin();
            try {
                // A leftover table of this name would make the rename fail.
                m_db.ExecuteUpdate("DROP TABLE IF EXISTS invalid_files_old");
                m_db.ExecuteUpdate("ALTER TABLE invalid_files RENAME TO invalid_files_old");
                m_db.ExecuteUpdate(wxString::Format(kCreate, "invalid_files"));
                m_db.ExecuteUpdate(
                    "INSERT OR REPLACE INTO invalid_files SELECT filename, version_id FROM "
                    "invalid_files_old");
                m_db.ExecuteUpdate("DROP TABLE invalid_files_old");
                m_db.Commit();
            } catch (const wxSQLite3Exception&) {
                RollbackQuietly(m_db);
                throw;
            }
        }
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Failed to open state database (InvalidFilesHelper): %s", e.GetMessage());
    }
    try {
        CountWritesTo(m_db, FileStates::CountedTables());
        m_insert = m_db.PrepareStatement(
            "INSERT OR REPLACE INTO invalid_files (filename, version_id) VALUES (?, ?)");
        m_delete = m_db.PrepareStatement(
            "DELETE FROM invalid_files WHERE filename = ? AND version_id = ?");
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Unable to initialize state db (InvalidFilesHelper): %s", e.GetMessage());
        // With the connection closed IsOpen is false, which turns the later calls into early
        // returns.
        CloseQuietly(m_db);
    }
}

InvalidFilesHelper::~InvalidFilesHelper() {
    try {
        // Statements go before the connection, which SQLite cannot fully close while any of them
        // is alive.
        m_insert.Finalize();
        m_delete.Finalize();
        if (m_db.IsOpen()) {
            m_db.Close();
        }
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Unable to close state db(InvalidFilesHelper): %s", e.GetMessage());
    }
}

void InvalidFilesHelper::Add(const wxString& filename, const wxString& versionId) {
    if (!IsOpen()) {
        return;
    }
    try {
        // A statement that has run must be reset before it takes new values; resetting first also
        // covers an earlier call that threw.
        m_insert.Reset();
        m_insert.Bind(1, filename);
        m_insert.Bind(2, versionId);
        m_insert.ExecuteUpdate();
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Unable to Add (InvalidFilesHelper): %s", e.GetMessage());
    }
}

void InvalidFilesHelper::Clear() {
    if (!IsOpen()) {
        return;
    }
    try {
        m_db.ExecuteUpdate("DELETE FROM invalid_files");
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Unable to Clear (InvalidFilesHelper): %s", e.GetMessage());
    }
}

void InvalidFilesHelper::Get(DelimitedList& list) {
    if (!IsOpen()) {
        return;
    }
    try {
        wxSQLite3ResultSet rs = m_db.ExecuteQuery("SELECT filename, version_id FROM invalid_files");
        while (true) {
            // Asked before each row, also the first, so a cancelled call clears even the entries
            // that the caller had put in beforehand.
            if (GetDatabaseSettings().CurrentThreadAskedToEnd()) {
                list.Clear();
                return;
            }
            if (!rs.NextRow()) {
                break;
            }
            list.Add(rs.GetString(0), rs.GetString(1));
        }
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Unable to Get (InvalidFilesHelper): %s", e.GetMessage());
    }
}

bool InvalidFilesHelper::StoreList() {
    if (!IsOpen()) {
        return false;
    }
    try {
        StoreInto(m_target);
        return true;
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Unable to Add (InvalidFilesHelper): %s", e.GetMessage());
        return false;
    }
}

void InvalidFilesHelper::StoreInto(const wxString& table) {
    // A table name cannot be a bound parameter, so a side table needs a statement of its own, with
    // the name quoted into the text.
    wxSQLite3Statement insert =
        table == "invalid_files"
            ? m_insert
            : m_db.PrepareStatement("INSERT OR REPLACE INTO " + QuoteIdentifier(table) +
                                    " (filename, version_id) VALUES (?, ?)");
    m_db.Begin();
    try {
        // Taking the entries empties m_collected for the next batch. An empty set just commits a
        // transaction without rows.
        for (const wxString& entry : m_collected.GetAll(true)) {
            wxString key;
            wxString value;
            // Entries that cannot be split back into one path and one version id are left out of
            // the table.
            if (DelimitedList::Split(entry, key, value)) {
                insert.Reset();
                insert.Bind(1, key);
                insert.Bind(2, value);
                insert.ExecuteUpdate();
            }
        }
        m_db.Commit();
    } catch (const wxSQLite3Exception&) {
        RollbackQuietly(m_db);
        throw;
    }
}

void InvalidFilesHelper::UpdateInvalidList(const Lister& list) {
    m_collected.Clear();
    if (!GetDatabaseSettings().GetDrpEnabled()) {
        Clear();
        return;
    }
    if (!IsOpen()) {
        return;
    }
    bool stored = false;
    try {
        // A side table left by an interrupted refresh would make the CREATE fail.
        m_db.ExecuteUpdate(wxString("DROP TABLE IF EXISTS ") + kRefill);
        m_db.ExecuteUpdate(wxString::Format(kCreate, kRefill));
        m_target = kRefill;
        size_t collected = 0;
        list([&](const wxString& path, const wxString& versionId) {
            m_collected.Add(path, versionId);
            // Calls are counted, not distinct entries: 2503 calls are stored as 1001, 1001 and,
            // after the listing, 501.
            if (++collected >= kBatch) {
                StoreInto(m_target);
                collected = 0;
            }
        });
        StoreInto(m_target);
        // The listing is complete: only now does it replace what was known.
        m_db.Begin();
        try {
            // In one transaction, so that other connections see either the old table or the new
            // one and no moment without a table.
            m_db.ExecuteUpdate("DROP TABLE invalid_files");
            m_db.ExecuteUpdate(wxString("ALTER TABLE ") + kRefill + " RENAME TO invalid_files");
            m_db.Commit();
        } catch (const wxSQLite3Exception&) {
            RollbackQuietly(m_db);
            throw;
        }
        // Set right after the commit: the side table has become the live one, so a later failure
        // here needs no dropping.
        stored = true;
        // The new table's writes are counted as the old one's were.
        CountWritesTo(m_db, FileStates::CountedTables());
        m_insert = m_db.PrepareStatement(
            "INSERT OR REPLACE INTO invalid_files (filename, version_id) VALUES (?, ?)");
        m_delete = m_db.PrepareStatement(
            "DELETE FROM invalid_files WHERE filename = ? AND version_id = ?");
    } catch (const std::exception& e) {
        // What the lister throws, such as a lost connection, ends here and leaves the live table
        // untouched.
        wxLogError("Unknown Exception updating the invalidlist: %s", e.what());
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Unknown Exception updating the invalidlist: %s", e.GetMessage());
    }
    m_target = "invalid_files";
    m_collected.Clear();
    if (!stored) {
        try {
            // A failure is ignored, since the next refresh drops the table again before filling
            // it.
            m_db.ExecuteUpdate(wxString("DROP TABLE IF EXISTS ") + kRefill);
        } catch (const wxSQLite3Exception&) {
        }
    }
}
