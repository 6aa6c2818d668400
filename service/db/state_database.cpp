/*
 * Brings state.dat to the schema the program expects and says whether it can be used.
 * UpgradeStateDb inspects the file, upgrades it in place and answers with a verdict; ClearStateDb
 * acts on that verdict, making the base tables through CreateStateDbTables and then upgrading
 * again; ValidateStateDb sets the file aside when even clearing fails. UpgradeStateDb and
 * CreateStateDbTables each open and close their own connection, so only the path passes between
 * the functions. A fresh schema is thus made in two stages: base tables first, the rest by the
 * same steps that upgrade old files.
 */
#include "service/db/state_database.h"

#include <filesystem>
#include <system_error>

#include <wx/log.h>

#include "platform/admingroup.h"
#include "service/db/database.h"
#include "service/db/settings_access.h"

namespace fs = std::filesystem;

namespace {

// Run only by CreateStateDbTables, so a column added here reaches existing files only if
// UpgradeStateDb gains a step for it. The filename key allows one row for each name.
const char* const kFileStates =
    "CREATE TABLE file_states (\nstate INTEGER NOT NULL,\nfilename TEXT NOT NULL PRIMARY "
    "KEY,\nrdiff BLOB,\npatchtime INTEGER, \nmtime INTEGER NOT NULL DEFAULT 0, \nfilesize "
    "INTEGER NOT NULL DEFAULT 0, \npending INTEGER NOT NULL DEFAULT 0 \n)";
// The columns from reported onwards also have steps in UpgradeStateDb, with the same types and
// defaults; the two lists have to agree for old and new files to end up alike.
const char* const kHistory =
    "CREATE TABLE history (\nbackup_id INTEGER PRIMARY KEY,\nstart_date INTEGER NOT "
    "NULL,\nend_date INTEGER NOT NULL,\nresult INTEGER NOT NULL,\nfiles INTEGER NOT "
    "NULL,\nsize INTEGER NOT NULL,\ntype INTEGER NOT NULL DEFAULT 0,\nreported INTEGER NOT "
    "NULL DEFAULT 0,\nrate_over_time_min INTEGER NOT NULL DEFAULT 0,\nrate_over_time_max "
    "INTEGER NOT NULL DEFAULT 0,\nrate_over_time_avg INTEGER NOT NULL DEFAULT "
    "0,\nhalvex_network_latency INTEGER NOT NULL DEFAULT 0,\nhalvex_service_latency INTEGER "
    "NOT NULL DEFAULT 0,\nqvl_service_latency INTEGER NOT NULL DEFAULT "
    "0,\nqvl_network_latency INTEGER NOT NULL DEFAULT 0,\nbandwidth INTEGER NOT NULL DEFAULT "
    "0,\nscanning_time INTEGER NOT NULL DEFAULT 0,\nfiles_deleted INTEGER NOT NULL DEFAULT "
    "0,\nfirst_file_ack_avg INTEGER NOT NULL DEFAULT 0,\nlast_file_ack_avg INTEGER NOT NULL "
    "DEFAULT 0,\nsend_sleep_time INTEGER NOT NULL DEFAULT 0,\nreceive_sleep_time INTEGER NOT "
    "NULL DEFAULT 0,\ntotal_bytes_transfered INTEGER NOT NULL DEFAULT "
    "0,\nfastmobile_bytes_transfered INTEGER NOT NULL DEFAULT "
    "0,\nslowmobile_bytes_transfered INTEGER NOT NULL DEFAULT 0,\nchanges_recovered INTEGER "
    "NOT NULL DEFAULT 0,\ndrp_used INTEGER NOT NULL DEFAULT 0,\nschedule_type INTEGER NOT "
    "NULL DEFAULT 0,\nnext_backup INTEGER NOT NULL DEFAULT 0,\nstate_suspended_date INTEGER "
    "NOT NULL DEFAULT 0,\nskipped_backup INTEGER NOT NULL DEFAULT 0\n)";
// file_id refers to a row of history_files. No foreign key is declared, so SQLite does not check
// it: renumbering history_files would silently attach details to other names.
const char* const kHistoryDetails =
    "CREATE TABLE history_details (\nid INTEGER PRIMARY KEY,\nbackup_id INTEGER NOT "
    "NULL,\nfile_id INTEGER NOT NULL,\nflags INTEGER NOT NULL,\npatch_size INTEGER NOT "
    "NULL,\nfile_size INTEGER NOT NULL,\nprepare_time INTEGER NOT NULL,\nsend_time INTEGER NOT "
    "NULL,\nmtime INTEGER NOT NULL\n)";
// An INTEGER PRIMARY KEY is SQLite's own rowid under another name, which lets the upgrade carry
// the row ids of the older table over as file_id.
const char* const kHistoryFiles =
    "CREATE TABLE history_files (\nfile_id INTEGER PRIMARY KEY,\nfilename TEXT NOT NULL\n)";
const char* const kHistoryMessages =
    "CREATE TABLE history_messages (\n   backup_id INTEGER,\n   message_id INTEGER,\n   "
    "int_param INTEGER,\n   string_param TEXT\n)";
// internal and requester are not in this statement: UpgradeStateDb adds them, to new files as
// well, since ClearStateDb runs it after creating the tables. A row inserted without a result gets
// -1.
const char* const kRestores =
    "CREATE TABLE restores (\nrestore_id INTEGER PRIMARY KEY,\nrequest_time INTEGER NOT "
    "NULL,\nstart_time INTEGER,\nend_time INTEGER,\nresult INTEGER DEFAULT -1,\nmachine_id "
    "TEXT NOT NULL\n,machine_alias TEXT NOT NULL\n,encryption_key TEXT NOT NULL\n,reported "
    "INTEGER NOT NULL DEFAULT 0,\nrate_over_time_min INTEGER NOT NULL DEFAULT "
    "0,\nrate_over_time_max INTEGER NOT NULL DEFAULT 0,\nrate_over_time_avg INTEGER NOT NULL "
    "DEFAULT 0,\nhalvex_network_latency INTEGER NOT NULL DEFAULT 0\n)";
// mtime and origin are NOT NULL without a default, so an insert has to name them. In a file where
// the upgrade added them they default to 0, and an insert that forgets them goes through.
const char* const kRestoreFiles =
    "CREATE TABLE restore_files (\nrestore_id INTEGER NOT NULL,\nrestore_time "
    "INTEGER,\nmanifest_path TEXT NOT NULL,\nfile_size INTEGER NOT NULL,\ntimestamp INTEGER "
    "NOT NULL,\nctime INTEGER NOT NULL,\nattributes INTEGER NOT NULL,\ntarget_path TEXT NOT "
    "NULL,\noverwrite INTEGER NOT NULL DEFAULT 0,\nmtime INTEGER NOT NULL,\norigin INTEGER "
    "NOT NULL\n)";
// A request's files are read, counted and listed by their request: without it each such read
// went through the files of every restore kept in the history.
const char* const kRestoreFilesIndex =
    "CREATE INDEX IF NOT EXISTS restore_files_restore_idx ON restore_files(restore_id)";
// Has to be created in one transaction with kVssResults, because UpgradeStateDb looks only for
// vss_restores to decide whether both are there.
const char* const kVssRestores =
    "CREATE TABLE vss_restores (\n   vss_restore_id INTEGER PRIMARY KEY,\n   request_time "
    "INTEGER,\n   start_time INTEGER,\n   end_time INTEGER,\n   result INTEGER,\n   "
    "staging_directory TEXT,\n   authoritative INTEGER\n)";
const char* const kVssResults =
    "CREATE TABLE vss_results (\n   vss_restore_id INTEGER,\n   backup_set_id INTEGER,\n   "
    "component_result INTEGER,\n   writer_status INTEGER,\n   restore_flags INTEGER\n)";
// The key is the pair: '/a' may be listed with versions '1' and '2', but with '1' only once.
const char* const kInvalidFiles =
    "CREATE TABLE invalid_files (\n   filename TEXT NOT NULL,\n   version_id TEXT NOT NULL,\n"
    "   PRIMARY KEY (filename, version_id)\n)";

// An upgrade step: when `column` of `table` is missing, `statements` run as one transaction,
// so that an interrupted step is taken again whole.
void AddColumns(wxSQLite3Database& db, const char* table, const char* column,
                std::initializer_list<const char*> statements) {
    // One column stands for the whole step. The statements commit together, so its presence means
    // the others were applied too, even those on another table. SQLite refuses to add a column
    // that exists, so a step must not name one that an earlier step already provides.
    if (ColumnExists(db, table, column))
        return;
    RunInTransaction(db, [&] {
        for (const char* sql : statements)
            db.ExecuteUpdate(sql);
    });
}

void OpenStateFile(wxSQLite3Database& db, const wxString& path) {
    OpenStoreFile(db, fs::path(path.utf8_string()), platform::kSharedStoreMode);
}

}  // namespace

bool CheckStateDb() {
    return ValidateStateDb(wxString::FromUTF8(DataFilePath("state.dat").string()));
}

// Traced for a file of garbage: ClearStateDb gets kStateDbInvalid, cannot create tables in it and
// returns false; the second UpgradeStateDb says kStateDbInvalid again; the file is renamed, and
// the last ClearStateDb starts from kStateDbNew and ends at kStateDbCurrent.
bool ValidateStateDb(const wxString& path) {
    if (ClearStateDb(path))
        return true;
    // Deleting is kept for a file that is damaged: a busy or failing one is left alone.
    if (UpgradeStateDb(path) == kStateDbUnavailable) {
        wxLogError("State database unavailable, kept as it is");
        return false;
    }
    // The error_code overload reports a failed rename without throwing. A successful one replaces
    // a ".bad" file left by an earlier run, so only the latest copy is kept.
    std::error_code ec;
    fs::path file(path.utf8_string());
    fs::rename(file, fs::path(file.string() + ".bad"), ec);
    if (ec) {
        wxLogError("Failed to delete corrupt state db");
        return false;
    }
    wxLogError("Deleted corrupt state db");
    return ClearStateDb(path);
}

// Returns true only once an UpgradeStateDb pass has answered kStateDbCurrent, at once or after the
// tables were made anew. Clearing loses rows, so kStateDbUnavailable has to return before that
// point.
bool ClearStateDb(const wxString& path) {
    int result = UpgradeStateDb(path);
    if (result == kStateDbCurrent)
        return true;
    if (result == kStateDbUnavailable)
        return false;
    if (result != kStateDbNew)
        wxLogError("Invalid state database, clearing");
    try {
        CreateStateDbTables(path);
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Failed to clear state database: %s", e.GetMessage());
        return false;
    }
    // CreateStateDbTables makes only the base tables. This pass adds the vss tables,
    // history_messages, invalid_files and the internal and requester columns, and confirms the
    // outcome.
    if (UpgradeStateDb(path) == kStateDbCurrent)
        return true;
    wxLogError("Failed to clear state database");
    return false;
}

// Replaces the six base tables and their indexes. vss_restores, vss_results, history_messages and
// invalid_files are not touched, so their rows outlive a clearing.
void CreateStateDbTables(const wxString& path) {
    wxSQLite3Database db;
    OpenStateFile(db, path);
    try {
        // One transaction: a clearing stopped half-way leaves the old tables, not half of them.
        RunInTransaction(db, [&] {
            // SQLite drops a table's indexes along with it, so the plain CREATE INDEX statements
            // below do not collide with those of the old tables.
            DropTableQuietly(db, "file_states");
            db.ExecuteUpdate(kFileStates);
            db.ExecuteUpdate("CREATE INDEX file_states_pending_idx ON file_states(pending)");
            DropTableQuietly(db, "history");
            db.ExecuteUpdate(kHistory);
            DropTableQuietly(db, "history_details");
            db.ExecuteUpdate(kHistoryDetails);
            db.ExecuteUpdate("CREATE INDEX history_details_file_idx ON history_details(file_id)");
            db.ExecuteUpdate(
                "CREATE INDEX history_details_backup_idx ON history_details(backup_id)");
            DropTableQuietly(db, "restores");
            db.ExecuteUpdate(kRestores);
            DropTableQuietly(db, "restore_files");
            db.ExecuteUpdate(kRestoreFiles);
            db.ExecuteUpdate(kRestoreFilesIndex);
            DropTableQuietly(db, "history_files");
            db.ExecuteUpdate(kHistoryFiles);
        });
    } catch (const wxSQLite3Exception&) {
        CloseQuietly(db);
        throw;
    }
    db.Close();
}

// Can be repeated at will: each step looks at the schema first, so a current file passes through
// unchanged and an interrupted step is found undone. A later schema change belongs here as a
// further step with its own check.
int UpgradeStateDb(const wxString& path) {
    wxSQLite3Database db;
    try {
        OpenStateFile(db, path);
        // Looked for before the other tables, because its absence alone means a new file, which
        // ClearStateDb fills without logging an invalid database.
        if (!db.TableExists("file_states")) {
            db.Close();
            return kStateDbNew;
        }
        // The steps below alter these tables without asking whether they exist, so a missing one
        // ends the pass before anything is changed.
        for (const char* table :
             {"history", "history_details", "history_files", "restores", "restore_files"}) {
            if (!db.TableExists(table)) {
                db.Close();
                return kStateDbInvalid;
            }
        }
        AddColumns(db, "file_states", "rdiff", {"ALTER TABLE file_states ADD COLUMN rdiff BLOB"});
        AddColumns(db, "file_states", "patchtime",
                   {"ALTER TABLE file_states ADD COLUMN patchtime INTEGER"});
        // In the old form the id is only the implicit rowid. With rows 7 '/a' and 9 '/b', a detail
        // with file_id 9 still finds '/b' afterwards; copying the names alone could number them 1
        // and 2. The temporary table is keyed by filename, so a name listed twice fails the step.
        if (!ColumnExists(db, "history_files", "file_id")) {
            // Each name keeps its old row id, which the details refer to.
            RunInTransaction(db, [&] {
                db.ExecuteUpdate(
                    "CREATE TEMP TABLE history_files_temp(\n   file_id INTEGER NOT NULL,\n   "
                    "filename TEXT NOT NULL PRIMARY KEY\n)");
                db.ExecuteUpdate(
                    "INSERT INTO history_files_temp SELECT rowid, filename FROM history_files");
                db.ExecuteUpdate("DROP TABLE history_files");
                db.ExecuteUpdate(kHistoryFiles);
                db.ExecuteUpdate(
                    "INSERT INTO history_files (file_id, filename) SELECT file_id, filename "
                    "FROM history_files_temp");
                db.ExecuteUpdate("DROP TABLE history_files_temp");
            });
        }
        // ADD COLUMN appends, so the column order of restores depends on the file's past: internal
        // follows encryption_key in a file upgraded from before reported, but
        // halvex_network_latency in a new one. Statements on this table have to name their
        // columns.
        AddColumns(db, "restores", "internal",
                   {"ALTER TABLE restores ADD COLUMN internal INTEGER NOT NULL DEFAULT 0"});
        if (!db.TableExists("vss_restores")) {
            RunInTransaction(db, [&] {
                db.ExecuteUpdate(kVssRestores);
                db.ExecuteUpdate(kVssResults);
            });
        }
        if (!db.TableExists("history_messages")) {
            RunInTransaction(db, [&] {
                db.ExecuteUpdate(kHistoryMessages);
                db.ExecuteUpdate(
                    "CREATE INDEX history_messages_backup_idx ON history_messages(backup_id)");
            });
        }
        // The message text once lay in an INTEGER column, which turned texts of digits into
        // numbers ("007" read back as "7"); the table is rebuilt with a text column.
        if (db.ExecuteScalar("SELECT count(*) FROM pragma_table_info('history_messages') WHERE "
                             "name='string_param' AND type<>'TEXT'") > 0) {
            RunInTransaction(db, [&] {
                db.ExecuteUpdate("ALTER TABLE history_messages RENAME TO history_messages_old");
                // The index follows the renamed table and keeps its name, which has to be free
                // before the new table can have it.
                db.ExecuteUpdate("DROP INDEX IF EXISTS history_messages_backup_idx");
                db.ExecuteUpdate(kHistoryMessages);
                // Values already turned into numbers are not restored: a stored 7 is copied as
                // '7'. NULL stays NULL.
                db.ExecuteUpdate(
                    "INSERT INTO history_messages SELECT backup_id, message_id, int_param, "
                    "CAST(string_param AS TEXT) FROM history_messages_old");
                db.ExecuteUpdate("DROP TABLE history_messages_old");
                db.ExecuteUpdate(
                    "CREATE INDEX history_messages_backup_idx ON history_messages(backup_id)");
            });
        }
        // Only history is probed; restores gets its column in the same transaction, so the two
        // cannot come apart.
        AddColumns(db, "history", "reported",
                   {"ALTER TABLE history ADD COLUMN reported INTEGER NOT NULL DEFAULT 0",
                    "ALTER TABLE restores ADD COLUMN reported INTEGER NOT NULL DEFAULT 0"});
        // SQLite accepts a NOT NULL column in ADD COLUMN only with a default that is not null;
        // existing rows then read as 0 in each of these.
        AddColumns(
            db, "history", "receive_sleep_time",
            {"ALTER TABLE history ADD COLUMN rate_over_time_min INTEGER NOT NULL DEFAULT 0",
             "ALTER TABLE history ADD COLUMN rate_over_time_max INTEGER NOT NULL DEFAULT 0",
             "ALTER TABLE history ADD COLUMN rate_over_time_avg INTEGER NOT NULL DEFAULT 0",
             "ALTER TABLE history ADD COLUMN halvex_network_latency INTEGER NOT NULL DEFAULT 0",
             "ALTER TABLE history ADD COLUMN halvex_service_latency INTEGER NOT NULL DEFAULT 0",
             "ALTER TABLE history ADD COLUMN qvl_service_latency INTEGER NOT NULL DEFAULT 0",
             "ALTER TABLE history ADD COLUMN qvl_network_latency INTEGER NOT NULL DEFAULT 0",
             "ALTER TABLE history ADD COLUMN bandwidth INTEGER NOT NULL DEFAULT 0",
             "ALTER TABLE history ADD COLUMN scanning_time INTEGER NOT NULL DEFAULT 0",
             "ALTER TABLE history ADD COLUMN files_deleted INTEGER NOT NULL DEFAULT 0",
             "ALTER TABLE history ADD COLUMN first_file_ack_avg INTEGER NOT NULL DEFAULT 0",
             "ALTER TABLE history ADD COLUMN last_file_ack_avg INTEGER NOT NULL DEFAULT 0",
             "ALTER TABLE history ADD COLUMN send_sleep_time INTEGER NOT NULL DEFAULT 0",
             "ALTER TABLE history ADD COLUMN receive_sleep_time INTEGER NOT NULL DEFAULT 0",
             "ALTER TABLE restores ADD COLUMN rate_over_time_min INTEGER NOT NULL DEFAULT 0",
             "ALTER TABLE restores ADD COLUMN rate_over_time_max INTEGER NOT NULL DEFAULT 0",
             "ALTER TABLE restores ADD COLUMN rate_over_time_avg INTEGER NOT NULL DEFAULT 0",
             "ALTER TABLE restores ADD COLUMN halvex_network_latency INTEGER NOT NULL DEFAULT "
             "0"});
        AddColumns(db, "restore_files", "mtime",
                   {"ALTER TABLE restore_files ADD COLUMN mtime INTEGER NOT NULL DEFAULT 0"});
        AddColumns(db, "restore_files", "origin",
                   {"ALTER TABLE restore_files ADD COLUMN origin INTEGER NOT NULL DEFAULT 0"});
        AddColumns(
            db, "history", "total_bytes_transfered",
            {"ALTER TABLE history ADD COLUMN total_bytes_transfered INTEGER NOT NULL DEFAULT 0",
             "ALTER TABLE history ADD COLUMN fastmobile_bytes_transfered INTEGER NOT NULL "
             "DEFAULT 0",
             "ALTER TABLE history ADD COLUMN slowmobile_bytes_transfered INTEGER NOT NULL "
             "DEFAULT 0"});
        AddColumns(db, "history", "changes_recovered",
                   {"ALTER TABLE history ADD COLUMN changes_recovered INTEGER NOT NULL DEFAULT 0"});
        AddColumns(db, "history", "drp_used",
                   {"ALTER TABLE history ADD COLUMN drp_used INTEGER NOT NULL DEFAULT 0"});
        AddColumns(
            db, "history", "schedule_type",
            {"ALTER TABLE history ADD COLUMN schedule_type INTEGER NOT NULL DEFAULT 0",
             "ALTER TABLE history ADD COLUMN next_backup INTEGER NOT NULL DEFAULT 0",
             "ALTER TABLE history ADD COLUMN state_suspended_date INTEGER NOT NULL DEFAULT 0",
             "ALTER TABLE history ADD COLUMN skipped_backup INTEGER NOT NULL DEFAULT 0"});
        // AddColumns does not tell whether it did anything, so the check is made here as well. The
        // setting is written after the columns are committed, and only for a file that lacked
        // them: one made by CreateStateDbTables already has pending.
        if (!ColumnExists(db, "file_states", "pending")) {
            AddColumns(db, "file_states", "pending",
                       {"ALTER TABLE file_states ADD COLUMN mtime INTEGER NOT NULL DEFAULT 0",
                        "ALTER TABLE file_states ADD COLUMN filesize INTEGER NOT NULL DEFAULT 0",
                        "ALTER TABLE file_states ADD COLUMN pending INTEGER NOT NULL DEFAULT 0"});
            GetDatabaseSettings().SetFileStatesInitialized(1);
        }
        // A single statement is atomic by itself and needs no RunInTransaction.
        if (!db.TableExists("invalid_files"))
            db.ExecuteUpdate(kInvalidFiles);
        // The uid whose rights a restore writes with; requests from before have none and are
        // never carried out.
        AddColumns(db, "restores", "requester",
                   {"ALTER TABLE restores ADD COLUMN requester INTEGER DEFAULT NULL"});
        db.ExecuteUpdate(kRestoreFilesIndex);
        db.Close();
        return kStateDbCurrent;
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Invalid state database: %d, %s", e.GetErrorCode(), e.GetMessage());
        CloseQuietly(db);
        // This choice decides over the data: kStateDbInvalid lets the callers drop tables or
        // rename the file, kStateDbUnavailable does not. A new step that can fail on good content
        // would therefore cost that content.
        return IsTransientFailure(e) ? kStateDbUnavailable : kStateDbInvalid;
    }
}
