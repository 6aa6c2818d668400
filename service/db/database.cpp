/*
 * Opens SQLite files with one common set of connection settings and offers the small helpers that
 * stores build on. An open creates the file with its mode, connects, applies the settings and
 * reads the schema once; a file that proves not to be a database is renamed and the open is tried
 * a second time. Failures travel as wxSQLite3Exception, and the error code decides whether content
 * may be replaced. The busy time-out is the one piece of shared state, and it affects connections
 * opened after a change.
 */
#include "service/db/database.h"

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <system_error>

#include "platform/admingroup.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/locations.h"

namespace fs = std::filesystem;

namespace {

// The wrapper keeps the SQLite handle to itself; the connection settings below need it.
struct HandleAccess : wxSQLite3Database {
    // Naming the member through the derived struct gets past its protected access, yet the pointer
    // has the base class's type. It can therefore be applied to a plain wxSQLite3Database without
    // casting the object to a type it is not.
    static sqlite3* Of(wxSQLite3Database& db) {
        return static_cast<sqlite3*>((db.*(&HandleAccess::GetDatabaseHandle))());
    }
};

// Settings every connection gets before it is used.
std::atomic<int> g_busyTimeoutMs{kBusyTimeoutMs};

// Must run right after Open, before other statements. The time-out goes in first, so whatever
// follows on the connection already waits for a lock. These settings belong to the connection, not
// to the file, so each open has to repeat them. The negative cache size counts KiB rather than
// pages: -512 means 512 KiB whatever the page size.
void Harden(wxSQLite3Database& db) {
    db.SetBusyTimeout(g_busyTimeoutMs.load());
    sqlite3* handle = HandleAccess::Of(db);
    int enabled = 0;
    sqlite3_db_config(handle, SQLITE_DBCONFIG_DEFENSIVE, 1, &enabled);
    sqlite3_db_config(handle, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, &enabled);
    db.ExecuteUpdate("PRAGMA trusted_schema = OFF");
    // A connection's page cache stays on the heap until it closes, and a backup keeps a
    // store of every kind open: a quarter of the default each, the rest is a read away in
    // the system's file cache.
    db.ExecuteUpdate("PRAGMA cache_size = -512");
}

// A text shorter than the prefix is compared whole and so does not match.
bool StartsWithNoCase(const wxString& text, const char* prefix) {
    return text.Left(std::strlen(prefix)).IsSameAs(prefix, false);
}

// Creates the file with `mode` when missing, without following a link planted in its place.
// A store the administrators share gets their group and mode at every open: a copy that took
// its place (a rotation, a restore, an upgrade) is shared again.
void CreateFileWithMode(const fs::path& path, mode_t mode) {
    // The result of creating the folder is not looked at: if the folder is still missing, creating
    // the file fails and reports it.
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (!platform::createFileIfMissing(path.string(), mode)) {
        // The error is fetched at once, before another call can overwrite it. Access denied
        // becomes SQLITE_PERM, which IsAccessDenied looks for; other causes become
        // SQLITE_CANTOPEN. IsTransientFailure counts both as transient, so neither leads a caller
        // to recreate tables.
        const platform::DWORD error = platform::GetLastError();
        const std::string reason = platform::errorMessageText(error);
        throw wxSQLite3Exception(
            error == platform::ERROR_ACCESS_DENIED ? SQLITE_PERM : SQLITE_CANTOPEN,
            wxString::Format("Cannot open %s: %s", path.string(), reason));
    }
    if (mode == platform::kSharedStoreMode) {
        // Another user's store is theirs to share; opening it is what decides.
        platform::shareWithAdministrators(path.string(), platform::kSharedStoreMode);
    }
}

}  // namespace

sqlite3* SqliteHandle(wxSQLite3Database& db) {
    return HandleAccess::Of(db);
}

void SetStoreBusyTimeout(int milliseconds) {
    g_busyTimeoutMs.store(milliseconds);
}

fs::path DataFilePath(const std::string& name) {
    fs::path dir = platform::serviceDataDir();
    return dir.empty() ? fs::path() : dir / name;
}

void OpenStoreFile(wxSQLite3Database& db, const fs::path& path, mode_t mode, bool oneThread) {
    if (path.empty()) {
        throw wxSQLite3Exception(SQLITE_CANTOPEN, "No data folder for the database");
    }
    // At most two passes: the first may find a file that is no database and move it away, the
    // second opens the new one. If that fails too, the exception goes to the caller, so the loop
    // cannot run on.
    for (int attempt = 0;; ++attempt) {
        CreateFileWithMode(path, mode);
        int flags = WXSQLITE_OPEN_READWRITE | WXSQLITE_OPEN_CREATE;
        if (oneThread) {
            flags |= WXSQLITE_OPEN_NOMUTEX;
        }
        db.Open(wxString::FromUTF8(path.string()), wxEmptyString, flags);
        try {
            // SQLite opens a file lazily, so a successful Open proves little. The settings and the
            // first read stand inside the try block so that their failures close the connection.
            Harden(db);
            // The first read of the schema tells a damaged or foreign file apart.
            db.ExecuteScalar("SELECT count(*) FROM sqlite_master");
            db.ExecuteQuery("PRAGMA journal_mode = DELETE").Finalize();
            db.ExecuteUpdate("PRAGMA synchronous = FULL");
            return;
        } catch (const wxSQLite3Exception& e) {
            // The connection is closed before the rename, so that it does not keep the moved file
            // open and can be opened again in the next pass.
            db.Close();
            if (e.GetErrorCode() != SQLITE_NOTADB || attempt > 0) {
                throw;
            }
            // Only a file that is not a database is replaced; it is kept beside for a look.
            std::error_code ec;
            // A ".bad" file from an earlier replacement is overwritten: one copy is kept, the
            // latest.
            fs::rename(path, fs::path(path.string() + ".bad"), ec);
            // A journal left beside the old file must not stay, or SQLite could take it for the
            // new file's and play it back.
            fs::remove(fs::path(path.string() + "-journal"), ec);
            if (ec && fs::exists(path)) {
                throw;
            }
        }
    }
}

void OpenScratchFile(wxSQLite3Database& db, const fs::path& path, mode_t mode) {
    OpenStoreFile(db, path, mode);
    db.ExecuteUpdate("PRAGMA synchronous = OFF");
}

void OpenStoreFileReadOnly(wxSQLite3Database& db, const fs::path& path) {
    if (path.empty()) {
        throw wxSQLite3Exception(SQLITE_CANTOPEN, "No data folder for the database");
    }
    // Without the create flag a missing file fails in Open itself, before the try block, when
    // there is no connection to close. No journal or synchronous setting follows, since nothing is
    // written.
    db.Open(wxString::FromUTF8(path.string()), wxEmptyString, WXSQLITE_OPEN_READONLY);
    try {
        Harden(db);
    } catch (const wxSQLite3Exception&) {
        db.Close();
        throw;
    }
}

// Each ":memory:" connection is a database of its own and disappears when it is closed.
void OpenMemoryStore(wxSQLite3Database& db) {
    db.Open(":memory:");
    Harden(db);
}

void CloseQuietly(wxSQLite3Database& db) {
    try {
        if (db.IsOpen())
            db.Close();
    } catch (const wxSQLite3Exception&) {
    }
}

// False does not mean that changes were kept: after some errors, such as a full disk, SQLite may
// already have rolled back by itself, and then this statement finds no transaction.
bool RollbackQuietly(wxSQLite3Database& db) {
    try {
        db.ExecuteUpdate("rollback transaction");
        return true;
    } catch (const wxSQLite3Exception&) {
        return false;
    }
}

bool ColumnExists(wxSQLite3Database& db, const wxString& table, const wxString& column) {
    // LIMIT 0 reads no row; the column names come from the prepared statement. A missing table
    // already fails while preparing, so it is not mistaken for a missing column.
    wxSQLite3ResultSet rs = db.ExecuteQuery("SELECT * FROM " + QuoteIdentifier(table) + " LIMIT 0");
    for (int i = 0; i < rs.GetColumnCount(); ++i) {
        if (rs.GetColumnName(i).IsSameAs(column, false)) {
            return true;
        }
    }
    return false;
}

int GetFreePageCount(wxSQLite3Database& db) {
    wxSQLite3ResultSet rs = db.ExecuteQuery("PRAGMA freelist_count");
    if (!rs.NextRow()) {
        throw wxSQLite3Exception(1, "Unknown error getting free pages count.");
    }
    return rs.GetInt(0);
}

int GetPageCount(wxSQLite3Database& db) {
    wxSQLite3ResultSet rs = db.ExecuteQuery("PRAGMA page_count");
    if (!rs.NextRow()) {
        throw wxSQLite3Exception(1, "Unknown error getting total pages count.");
    }
    return rs.GetInt(0);
}

// Attaches the file as "loadfrom", copies inside one transaction and detaches. The two flags
// record how far it got, so that the handler undoes just the steps that were done. A table name
// already present in `db` makes the whole load fail.
void LoadDatabaseIntoMemory(wxSQLite3Database& db, const wxString& path) {
    bool attached = false;
    bool inTransaction = false;
    try {
        wxSQLite3Statement attach = db.PrepareStatement("ATTACH DATABASE ? AS loadfrom");
        attach.Bind(1, path);
        attach.ExecuteUpdate();
        attached = true;
        db.Begin();
        inTransaction = true;
        wxArrayString tables;
        wxSQLite3ResultSet rs =
            db.ExecuteQuery("select name from loadfrom.sqlite_master where type = 'table'");
        // The names are collected first and the query is finalized, so no read is open while
        // tables are created. Names beginning with sqlite_ are reserved and could not be created.
        while (rs.NextRow()) {
            wxString name = rs.GetString(0);
            if (!StartsWithNoCase(name, "sqlite_")) {
                tables.Add(name);
            }
        }
        rs.Finalize();
        for (const wxString& name : tables) {
            // CREATE TABLE AS takes over columns and rows but no keys: an INTEGER PRIMARY KEY
            // becomes an ordinary column that accepts duplicates.
            db.ExecuteUpdate("create table main." + QuoteIdentifier(name) +
                             " AS SELECT * FROM loadfrom." + QuoteIdentifier(name));
        }
        // The index texts come from the file: only single plain index definitions run.
        wxArrayString indexes;
        // Indexes that SQLite made for UNIQUE or PRIMARY KEY constraints have no text and are not
        // carried over. The others are built after the rows are in.
        rs = db.ExecuteQuery(
            "select sql FROM loadfrom.sqlite_master where type = 'index' and sql not null");
        while (rs.NextRow()) {
            // SQLite stores the text without a schema name, so running it creates the index in
            // main, on the copied table.
            wxString sql = rs.GetString(0);
            bool plain = StartsWithNoCase(sql, "CREATE INDEX ") ||
                         StartsWithNoCase(sql, "CREATE UNIQUE INDEX ");
            // A semicolon anywhere, even inside a quoted name, leaves the index out; the load
            // itself goes on.
            if (plain && sql.Find(';') == wxNOT_FOUND) {
                indexes.Add(sql);
            }
        }
        rs.Finalize();
        for (const wxString& sql : indexes) {
            db.ExecuteUpdate(sql);
        }
        db.Commit();
        // Cleared before the detach, so that a failing detach does not try to roll back a finished
        // transaction.
        inTransaction = false;
        db.ExecuteUpdate("detach loadfrom");
    } catch (...) {
        // Rollback comes before detach, because SQLite refuses to detach a database that the
        // transaction still uses. Each has its own try block, so a failed rollback does not skip
        // the detach, and the first exception is the one passed on.
        try {
            if (inTransaction) {
                db.ExecuteUpdate("rollback transaction");
            }
        } catch (const wxSQLite3Exception&) {
        }
        try {
            if (attached) {
                db.ExecuteUpdate("detach loadfrom");
            }
        } catch (const wxSQLite3Exception&) {
        }
        throw;
    }
}

namespace {
void Write(wxOutputStream& out, const wxString& text) {
    wxScopedCharBuffer utf8 = text.utf8_str();
    // The length is that of the UTF-8 bytes, which can exceed the number of characters.
    out.Write(utf8.data(), utf8.length());
}
}  // namespace

// For each table it writes the CREATE text, then lets SQLite itself build the INSERT lines through
// a generated SELECT. Indexes, triggers and views follow at the end: indexes are then built over
// finished tables, and triggers do not fire on the inserted rows.
void DumpDatabase(wxSQLite3Database& db, wxOutputStream& out) {
    if (!db.IsOpen()) {
        throw wxSQLite3Exception(WXSQLITE_ERROR, "No Database opened");
    }
    Write(out, "BEGIN TRANSACTION;\n");
    std::vector<std::pair<wxString, wxString>> tables;
    {
        wxSQLite3ResultSet rs = db.ExecuteQuery(
            "SELECT name, sql FROM sqlite_master WHERE sql NOT NULL AND type=='table'");
        while (rs.NextRow()) {
            tables.emplace_back(rs.GetString(0), rs.GetString(1));
        }
    }
    for (const auto& [name, sql] : tables) {
        Write(out, sql + ";\n\n");
        wxString names;
        wxString values;
        bool hasRowidColumn = false;
        {
            wxSQLite3ResultSet info =
                db.ExecuteQuery("PRAGMA table_info(" + QuoteIdentifier(name) + ")");
            while (info.NextRow()) {
                wxString column = info.GetString(1);
                if (!names.empty()) {
                    names += ", ";
                    values += " || ', ' || ";
                }
                names += QuoteIdentifier(column);
                // quote() turns each value into an SQL literal: text with its quotes doubled, a
                // blob as X'...', a null as NULL.
                values += "quote(" + QuoteIdentifier(column) + ")";
                // Field 5 is the column's place in the primary key, 0 when it has none. An INTEGER
                // key column stands for the rowid, so the number is already among the values.
                if (info.GetInt(5) != 0 && info.GetString(2) == "INTEGER") {
                    hasRowidColumn = true;
                }
            }
        }
        // Otherwise the rowid is written as an extra value, so that rows keep their numbers; the
        // INSERT then needs a column list to name it.
        if (!hasRowidColumn) {
            names += ", rowid";
            values += " || ', ' || quote(rowid)";
        }
        // The table name goes into a string literal of the generated text.
        wxString literalName = QuoteIdentifier(name);
        literalName.Replace("'", "''");
        // For a table keyed (id INTEGER PRIMARY KEY, v) this builds SELECT 'INSERT INTO "keyed"
        // VALUES(' || quote("id") || ', ' || quote("v") || ')' FROM "keyed". A row of 5 and it's
        // comes out as INSERT INTO "keyed" VALUES(5, 'it''s').
        wxString query = "SELECT 'INSERT INTO " + literalName;
        if (!hasRowidColumn) {
            query += " (" + names + ")";
        }
        query += " VALUES(' || " + values + " || ')' FROM " + QuoteIdentifier(name);
        wxSQLite3ResultSet rows = db.ExecuteQuery(query);
        while (rows.NextRow()) {
            Write(out, rows.GetString(0) + ";\n");
        }
        Write(out, "\n");
    }
    wxSQLite3ResultSet rest = db.ExecuteQuery(
        "SELECT sql FROM sqlite_master WHERE sql NOT NULL AND type IN ('index', 'trigger', "
        "'view')");
    while (rest.NextRow()) {
        Write(out, rest.GetString(0) + ";\n");
    }
    Write(out, "COMMIT;\n");
}

wxString QuoteIdentifier(const wxString& name) {
    wxString quoted = name;
    quoted.Replace("\"", "\"\"");
    return "\"" + quoted + "\"";
}

std::string EscapeLike(const std::string& text, char escape) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '%' || c == '_' || c == escape) {
            out += escape;
        }
        out += c;
    }
    return out;
}

// GLOB has no ESCAPE clause, so each special character becomes a one-character set: a[1]* turns
// into a[[]1][*]. A closing bracket outside a set is literal and stays as it is.
std::string EscapeGlob(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '*' || c == '?' || c == '[') {
            out += '[';
            out += c;
            out += ']';
        } else {
            out += c;
        }
    }
    return out;
}

wxString DescribeFailure(const wxSQLite3Exception& e) {
    return wxString::Format("(%d: %s)", e.GetErrorCode(), e.GetMessage());
}

bool IsAccessDenied(const wxSQLite3Exception& e) {
    return (e.GetErrorCode() & 0xff) == SQLITE_PERM;
}

bool IsTransientFailure(const wxSQLite3Exception& e) {
    // The low byte is the primary code; extended codes add detail above it. A read error of 266,
    // for example, gives 266 & 0xff = 10, which is SQLITE_IOERR. Codes about the content, such as
    // SQLITE_CORRUPT and SQLITE_NOTADB, fall to the default.
    switch (e.GetErrorCode() & 0xff) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_IOERR:
        case SQLITE_FULL:
        case SQLITE_NOMEM:
        case SQLITE_INTERRUPT:
        case SQLITE_CANTOPEN:
        case SQLITE_READONLY:
        case SQLITE_PERM:
            return true;
        default:
            return false;
    }
}

// The name goes into the statement unquoted, so it has to be a plain identifier. A missing table
// reports the general SQLITE_ERROR, which is not transient and is swallowed, as are other failures
// outside that list.
void DropTableQuietly(wxSQLite3Database& db, const char* table) {
    try {
        db.ExecuteUpdate(wxString::Format("DROP TABLE %s", table));
    } catch (const wxSQLite3Exception& e) {
        if (IsTransientFailure(e))
            throw;
    }
}
