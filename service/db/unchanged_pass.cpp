/*
 * Keeps one record in a table of state.dat: three generations, each an identity with a count, then
 * a selection, a files number and a size. SaveUnchangedPass replaces the row and LoadUnchangedPass
 * returns it, both reading through Read. A failed save also calls ForgetUnchangedPass, so that an
 * older record is not left to be taken for the latest. Each of these opens its own connection and
 * turns database errors into a log entry.
 */
#include "service/db/unchanged_pass.h"

#include <wx/log.h>
#include <wx/wxsqlite3.h>

#include "platform/admingroup.h"
#include "service/db/database.h"

namespace {

const char* const kCreateUnchanged =
    "CREATE TABLE IF NOT EXISTS unchanged_pass (cache_identity TEXT NOT NULL, cache_count "
    "INTEGER NOT NULL, states_identity TEXT NOT NULL, states_count INTEGER NOT NULL, "
    "manifest_identity TEXT NOT NULL, manifest_count INTEGER NOT NULL, selection TEXT NOT NULL, "
    "files INTEGER NOT NULL, size INTEGER NOT NULL)";

void OpenState(wxSQLite3Database& db) {
    OpenStoreFile(db, DataFilePath("state.dat"), platform::kSharedStoreMode);
}

// Returns true for exactly one row; LIMIT 2 is enough to notice a second. On false, pass may
// already be filled, so the caller must not use it.
bool Read(wxSQLite3Database& db, UnchangedPass& pass) {
    if (!db.TableExists("unchanged_pass")) {
        return false;
    }
    wxSQLite3ResultSet row = db.ExecuteQuery(
        "SELECT cache_identity, cache_count, states_identity, states_count, manifest_identity, "
        "manifest_count, selection, files, size FROM unchanged_pass LIMIT 2");
    if (!row.NextRow()) {
        return false;
    }
    pass.cache = {row.GetString(0).utf8_string(), row.GetInt64(1).GetValue()};
    pass.states = {row.GetString(2).utf8_string(), row.GetInt64(3).GetValue()};
    pass.manifest = {row.GetString(4).utf8_string(), row.GetInt64(5).GetValue()};
    pass.selection = row.GetString(6).utf8_string();
    pass.files = row.GetInt64(7).GetValue();
    pass.size = row.GetInt64(8).GetValue();
    // Only Save writes the table, one row at a time.
    return !row.NextRow();
}

}  // namespace

// Works on the caller's connection and lets exceptions through, so within SaveUnchangedPass the
// table is created in the same transaction as its row.
void PrepareUnchangedPassTable(wxSQLite3Database& db) {
    if (!db.TableExists("unchanged_pass")) {
        db.ExecuteUpdate(kCreateUnchanged);
    }
}

bool LoadUnchangedPass(UnchangedPass& pass) {
    pass = UnchangedPass();
    try {
        wxSQLite3Database db;
        OpenState(db);
        const bool found = Read(db, pass);
        // Closed inside the try so that a failing close also ends in false and an empty pass.
        db.Close();
        if (!found) {
            pass = UnchangedPass();
        }
        return found;
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Cannot read the last unchanged pass %s", DescribeFailure(e));
        pass = UnchangedPass();
        return false;
    }
}

bool SaveUnchangedPass(const UnchangedPass& pass) {
    try {
        wxSQLite3Database db;
        OpenState(db);
        UnchangedPass stored;
        // An identical record is not written again, which spares the file a transaction.
        if (Read(db, stored) && stored == pass) {
            return true;
        }
        RunInTransaction(db, [&] {
            PrepareUnchangedPassTable(db);
            db.ExecuteUpdate("DELETE FROM unchanged_pass WHERE 1");
            // The values go in by position, so the order of binding has to match kCreateUnchanged:
            // the loop fills 1 to 6, then selection is 7, files 8 and size 9.
            wxSQLite3Statement insert =
                db.PrepareStatement("INSERT INTO unchanged_pass VALUES (?,?,?,?,?,?,?,?,?)");
            int column = 1;
            for (const WriteGeneration* g : {&pass.cache, &pass.states, &pass.manifest}) {
                insert.Bind(column++, wxString::FromUTF8(g->identity));
                insert.Bind(column++, wxLongLong(g->count));
            }
            insert.Bind(column++, wxString::FromUTF8(pass.selection));
            insert.Bind(column++, wxLongLong(pass.files));
            insert.Bind(column++, wxLongLong(pass.size));
            insert.ExecuteUpdate();
        });
        return true;
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Cannot record the unchanged pass %s", DescribeFailure(e));
        // The connection above is gone by now, as it was local to the try block, so this opens a
        // new one.
        ForgetUnchangedPass();
        return false;
    }
}

void ForgetUnchangedPass() {
    try {
        wxSQLite3Database db;
        OpenState(db);
        if (db.TableExists("unchanged_pass")) {
            db.ExecuteUpdate("DELETE FROM unchanged_pass WHERE 1");
        }
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Cannot remove the last unchanged pass %s", DescribeFailure(e));
    }
}
