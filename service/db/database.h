// What every local store shares: opening a database file the same way, the quiet rollback, the
// column test, the page counts, copying a file into an open database and dumping one as SQL.
//
// Each store owns its own wxSQLite3Database and uses it on one thread at a time; these
// functions keep nothing and add no locking. Apart from RollbackQuietly they throw the wrapper's
// wxSQLite3Exception.
#pragma once

#include <filesystem>
#include <string>

#include <wx/stream.h>
#include <wx/string.h>
#include <wx/wxsqlite3.h>

#include "platform/userids.h"

struct sqlite3;

// The connection under the wrapper, for statements the wrapper makes slow (binding without a
// copy); only while `db` is open.
sqlite3* SqliteHandle(wxSQLite3Database& db);

// The wrapper's busy time-out, the same in every store.
inline constexpr int kBusyTimeoutMs = 60000;
// The time-out that connections opened from now on get; tests shorten it to see a lock held
// beyond it without waiting a minute.
void SetStoreBusyTimeout(int milliseconds);

// The file `name` in the service's data folder (BRELLOC_ROOT moves it). Empty when the folder
// cannot be decided; OpenStoreFile refuses an empty path.
std::filesystem::path DataFilePath(const std::string& name);

// Opens (creating when missing) a store file: its folder is created when missing, a new file
// gets `mode` (group read for files the programs read, owner only otherwise), the journal is a
// rollback journal with synchronous FULL, the connection is defensive (no writes to the schema
// tables, no untrusted schema functions) and has the common busy time-out.
// When the file exists but is not a database, it is moved aside to "<name>.bad" and a new one is
// created: only such a file, never one that is busy or failing, is replaced.
// With `oneThread` the connection takes no lock of its own around each call: for a
// connection that one thread at a time uses (its owner's), through many calls.
void OpenStoreFile(wxSQLite3Database& db, const std::filesystem::path& path, mode_t mode,
                   bool oneThread = false);
// OpenStoreFile for a private copy that is deleted when its work is done: its commits do not
// wait for the disk (a crash loses only the copy).
void OpenScratchFile(wxSQLite3Database& db, const std::filesystem::path& path, mode_t mode);
// Opens an existing store file for reading only (no file or folder is created); throws when
// it is missing.
void OpenStoreFileReadOnly(wxSQLite3Database& db, const std::filesystem::path& path);
// The same settings on an in-memory database.
void OpenMemoryStore(wxSQLite3Database& db);

// Runs `body` between "begin transaction" and "commit transaction"; a wrapper exception rolls
// the transaction back and goes on to the caller.
template <class Body>
void RunInTransaction(wxSQLite3Database& db, Body body);
// Runs `body` in the savepoint `name`, so that a caller's transaction holds it too; a wrapper
// exception rolls back to it and goes on to the caller.
template <class Body>
void RunInSavepoint(wxSQLite3Database& db, const char* name, Body body);

// Closes an open connection; a failure to close is swallowed (the caller already failed).
void CloseQuietly(wxSQLite3Database& db);

// "rollback transaction"; false (never an exception) when it failed, e.g. with no transaction.
bool RollbackQuietly(wxSQLite3Database& db);
// Whether `table` has a column `column`, letter case ignored. Throws when the table is missing.
bool ColumnExists(wxSQLite3Database& db, const wxString& table, const wxString& column);
// Pages on the free list, and pages of the main file.
int GetFreePageCount(wxSQLite3Database& db);
int GetPageCount(wxSQLite3Database& db);
// Copies every table (rows and columns, no constraints) and every explicit index of the file at
// `path` into `db`, in one transaction. On failure nothing stays attached or half-copied.
void LoadDatabaseIntoMemory(wxSQLite3Database& db, const wxString& path);
// Writes the whole database as an SQL script (UTF-8) that rebuilds it in an empty database.
void DumpDatabase(wxSQLite3Database& db, wxOutputStream& out);

// An identifier between double quotes, inner quotes doubled.
wxString QuoteIdentifier(const wxString& name);
// `text` with the LIKE wildcards and `escape` itself escaped by `escape`, for "LIKE ? ESCAPE".
std::string EscapeLike(const std::string& text, char escape = '\\');

// `text` with the GLOB metacharacters made literal (each inside brackets).
std::string EscapeGlob(const std::string& text);

// Whether a failure says nothing about the file's content (busy, locked, I/O, full, no
// memory, interrupted): such a failure fails the operation and never leads to clearing or
// recreating the file.
bool IsTransientFailure(const wxSQLite3Exception& e);
// The store may not be opened by this user (OpenStoreFile: a store of the administrators').
bool IsAccessDenied(const wxSQLite3Exception& e);

// "DROP TABLE" of one of our own tables; a missing table is no failure, a transient one is.
void DropTableQuietly(wxSQLite3Database& db, const char* table);

// Text of a wrapper exception as the stores write it: "(code: message)".
wxString DescribeFailure(const wxSQLite3Exception& e);

template <class Body>
void RunInTransaction(wxSQLite3Database& db, Body body) {
    db.Begin();
    try {
        body();
        db.Commit();
    } catch (const wxSQLite3Exception&) {
        RollbackQuietly(db);
        throw;
    }
}

template <class Body>
void RunInSavepoint(wxSQLite3Database& db, const char* name, Body body) {
    db.ExecuteUpdate(wxString("SAVEPOINT ") + name);
    try {
        body();
        db.ExecuteUpdate(wxString("RELEASE ") + name);
    } catch (const wxSQLite3Exception&) {
        try {
            db.ExecuteUpdate(wxString("ROLLBACK TO ") + name);
            db.ExecuteUpdate(wxString("RELEASE ") + name);
        } catch (const wxSQLite3Exception&) {
        }
        throw;
    }
}
