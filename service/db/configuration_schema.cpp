/*
 * Creates, upgrades and repairs the SQLite file that holds the service's backup sets, folder
 * items, rules and parameters. Opening goes through one helper that also registers an SQL function
 * for GUIDs, which the migration of old sets calls, so an upgrade needs a connection opened that
 * way. Upgrading tells a file's age from its table definitions, not from a stored version number,
 * and adds what is absent step by step. Creating drops the tables it is about to make, so their
 * rows are lost; the open and check paths turn to it only when upgrading reports failure and the
 * caller allowed it.
 */
#include "service/db/configuration_schema.h"

#include <random>

#include <wx/log.h>

#include "platform/admingroup.h"
#include "platform/locations.h"
#include "service/db/database.h"
#include "service/db/settings_access.h"

namespace fs = std::filesystem;

namespace {

class NewGuidFunction : public wxSQLite3ScalarFunction {
public:
    void Execute(wxSQLite3FunctionContext& ctx) override { ctx.SetResult(NewGuidString()); }
};

// SQLite keeps a pointer to the function object, so it has static lifetime and outlasts the
// connections that use it.
NewGuidFunction g_newGuid;

// An empty path selects the default configuration file. SQL functions belong to a connection, not
// to the file, so NewGuid has to be registered on each open.
void Open(wxSQLite3Database& db, const wxString& path) {
    fs::path file = path.empty() ? ConfigurationFilePath() : fs::path(path.utf8_string());
    OpenStoreFile(db, file, platform::kSharedStoreMode);
    db.CreateFunction("NewGuid", 0, g_newGuid);
}

// Returns the CREATE statement SQLite stores for the table, or an empty string when there is no
// such table. ALTER TABLE ADD COLUMN rewrites that text, so searching it for a column name shows
// whether an upgrade step has already run.
wxString TableSql(wxSQLite3Database& db, const char* table) {
    wxSQLite3Statement s =
        db.PrepareStatement("SELECT sql FROM sqlite_master WHERE type='table' AND name=?");
    s.Bind(1, table);
    wxSQLite3ResultSet rs = s.ExecuteQuery();
    return rs.NextRow() ? rs.GetString(0) : wxString();
}

}  // namespace

// Returns an empty path when the platform gives no configuration directory, rather than a bare
// relative file name.
fs::path ConfigurationFilePath() {
    fs::path dir = platform::serviceConfigDir();
    return dir.empty() ? fs::path() : dir / "conf.dat";
}

wxString NewGuidString() {
    // One device per thread, so concurrent callers share no state.
    thread_local std::random_device device;
    unsigned char b[16];
    for (auto& c : b)
        c = static_cast<unsigned char>(device());
    // The high four bits become the version digit: 0xab turns into 0x4b.
    b[6] = (b[6] & 0x0f) | 0x40;  // version 4
    // The top two bits become binary 10, so this group starts with 8, 9, a or b: 0xff turns into
    // 0xbf.
    b[8] = (b[8] & 0x3f) | 0x80;
    return wxString::Format("%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                            b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10],
                            b[11], b[12], b[13], b[14], b[15]);
}

// With a null database it opens the default file itself and closes it again; otherwise the
// caller's connection stays open. setsAndFoldersOnly rebuilds just sets and fsitems and leaves the
// other tables with their rows.
void ConfigurationSchema::CreateSchema(wxSQLite3Database* database, bool setsAndFoldersOnly) {
    wxSQLite3Database own;
    wxSQLite3Database& db = database ? *database : own;
    if (!database) {
        Open(own, wxString());
        // SQLite accepts an encoding only before the database has content, so this comes ahead of
        // the first CREATE TABLE.
        own.ExecuteUpdate("PRAGMA encoding='utf8'");
    }
    try {
        // One transaction (or the caller's): the file never holds half a schema.
        bool outer = db.GetAutoCommit();
        if (outer)
            db.Begin();
        try {
            DropTableQuietly(db, "sets");
            // There is no id column: the implicit rowid identifies a set, and set_id in the other
            // tables refers to it.
            db.ExecuteUpdate(
                "CREATE TABLE sets (\nguid TEXT NOT NULL,\nname TEXT NOT NULL,\nuser INTEGER "
                "DEFAULT 0,\nselected INTEGER DEFAULT 0,\nexcluded INTEGER DEFAULT "
                "0,\nforce_rules INTEGER DEFAULT 0,\nforce_selection INTEGER DEFAULT "
                "0,\nlocal_policy INTEGER DEFAULT 0\n)");
            DropTableQuietly(db, "fsitems");
            db.ExecuteUpdate(
                "CREATE TABLE fsitems (\nset_id INTEGER NOT NULL,\ninclude INTEGER NOT "
                "NULL,\nfolder TEXT NOT NULL\n)");
            // Dropping a table drops its indexes too, so this name is free again.
            db.ExecuteUpdate("CREATE INDEX fsitems_set_idx ON fsitems(set_id)");
            if (!setsAndFoldersOnly) {
                DropTableQuietly(db, "rules");
                db.ExecuteUpdate(
                    "CREATE TABLE rules (id INTEGER PRIMARY KEY,\nset_id INTEGER NOT "
                    "NULL,\ninclude INTEGER NOT NULL,\ntype INTEGER NOT NULL,\noperator INTEGER "
                    "DEFAULT 0,\nextensions TEXT DEFAULT '',\nsize INTEGER DEFAULT "
                    "0,\nstart_date INTEGER DEFAULT 0,\nend_date INTEGER DEFAULT "
                    "0,\nand_op_group INTEGER NOT NULL DEFAULT 0\n)");
                db.ExecuteUpdate("CREATE INDEX rules_set_idx ON rules(set_id)");
                DropTableQuietly(db, "exclusions");
                db.ExecuteUpdate("CREATE TABLE exclusions (\nfile TEXT NOT NULL\n)");
                DropTableQuietly(db, "filesystem");
                db.ExecuteUpdate(
                    "CREATE TABLE filesystem (\nstate INTEGER NOT NULL,\nfolder TEXT NOT "
                    "NULL,\nowner INTEGER DEFAULT NULL\n)");
                DropTableQuietly(db, "params");
                db.ExecuteUpdate(
                    "CREATE TABLE params (\nname  TEXT     NOT NULL PRIMARY KEY,\nvalue        "
                    "  NOT NULL,\nforced INTEGER NOT NULL\n)");
                DropTableQuietly(db, "external_drives");
                db.ExecuteUpdate(
                    "CREATE TABLE external_drives (\nuniqueId  TEXT     NOT NULL PRIMARY "
                    "KEY,\ndrive_letter TEXT          NOT NULL,\nflag INTEGER NOT NULL\n)");
            }
            if (outer)
                db.Commit();
        } catch (const wxSQLite3Exception&) {
            if (outer)
                RollbackQuietly(db);
            throw;
        }
        if (!setsAndFoldersOnly)
            GetDatabaseSettings().SetFilesystemTableFixed(1);
    } catch (const wxSQLite3Exception&) {
        if (!database)
            CloseQuietly(own);
        throw;
    }
    if (!database)
        own.Close();
}

// Returns false when a basic table is missing or a step fails for good, which callers may answer
// by recreating the schema. Every step tests for its own result first, so a current file passes
// through unchanged.
bool ConfigurationSchema::UpgradeSchema(wxSQLite3Database& db) {
    try {
        for (const char* table : {"sets", "fsitems", "rules", "exclusions", "filesystem", "params"})
            if (!db.TableExists(table))
                return false;
        // Each step is one transaction: an interrupted upgrade is taken again whole.
        if (!TableSql(db, "rules").Contains("and_op_group")) {
            RunInTransaction(db, [&] {
                db.ExecuteUpdate(
                    "ALTER TABLE rules ADD COLUMN and_op_group INTEGER NOT NULL DEFAULT 0");
            });
        }
        // The rebuilt sets table already has local_policy, so the later step for that column finds
        // nothing to do after a migration.
        if (!TableSql(db, "sets").Contains("guid"))
            RunInTransaction(db, [&] { MigrateLegacySets(db); });
        // A connection that may not write (a program reading the service's file) reads an older
        // file as it is: its rows are all the administrators'.
        if (!HasSelectionOwners(db) && !db.IsReadOnly())
            RunInTransaction(db, [&] { AddSelectionOwners(db); });
        if (!TableSql(db, "sets").Contains("local_policy")) {
            RunInTransaction(db, [&] {
                db.ExecuteUpdate("ALTER TABLE sets ADD COLUMN local_policy INTEGER DEFAULT 0");
            });
        }
        if (!db.TableExists("set_names"))
            db.ExecuteUpdate("CREATE TABLE set_names(set_id INTEGER, language TEXT, name TEXT)");
        if (!db.TableExists("network_rules")) {
            // Both tables are made together because only network_rules is tested: if it existed
            // alone, network_rule_names would never be added.
            RunInTransaction(db, [&] {
                db.ExecuteUpdate(
                    "CREATE TABLE network_rules(id INTEGER NOT NULL PRIMARY KEY, guid TEXT NOT "
                    "NULL, cascade INTEGER NOT NULL, locked_priority INTEGER NOT NULL, priority "
                    "INTEGER NOT NULL, carrier TEXT NOT NULL, bearer TEXT NOT NULL, "
                    "allow_auto_backups INTEGER NOT NULL, allow_manual_backups INTEGER NOT NULL, "
                    "disallow_backups_larger_than INTEGER, warn_manual_backups INTEGER NOT NULL, "
                    "allow_restores INTEGER NOT NULL, disallow_restores_larger_than INTEGER, "
                    "warn_restores INTEGER NOT NULL)");
                db.ExecuteUpdate(
                    "CREATE TABLE network_rule_names(network_rule_id INTEGER NOT NULL, language "
                    "TEXT NOT NULL, name TEXT NOT NULL, PRIMARY KEY(network_rule_id, language))");
            });
        }
        if (!db.TableExists("external_drives")) {
            db.ExecuteUpdate(
                "CREATE TABLE external_drives(uniqueId TEXT NOT NULL PRIMARY KEY, drive_letter "
                "TEXT NOT NULL, flag INTEGER NOT NULL)");
        }
        return true;
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Invalid config database: %s", e.GetMessage());
        // A transient failure must not come back as false, or OpenDatabase with repair set would
        // drop the tables of a sound file.
        if (IsTransientFailure(e))
            throw;
        return false;
    }
}

bool ConfigurationSchema::HasSelectionOwners(wxSQLite3Database& db) {
    return TableSql(db, "filesystem").Contains("owner");
}

// Tests for the column itself, since adding it twice is an SQL error. Existing rows get a NULL
// owner.
void ConfigurationSchema::AddSelectionOwners(wxSQLite3Database& db) {
    if (!HasSelectionOwners(db))
        db.ExecuteUpdate("ALTER TABLE filesystem ADD COLUMN owner INTEGER DEFAULT NULL");
}

// Moves sets from a table with an id column to one keyed by rowid. The rows wait in temporary
// tables because CreateSchema drops both originals. Run it inside a transaction, so a failure
// brings the old tables back.
void ConfigurationSchema::MigrateLegacySets(wxSQLite3Database& db) {
    db.ExecuteUpdate(
        "CREATE TEMPORARY TABLE sets_temp (\n  name TEXT NOT NULL,\n  user INTEGER DEFAULT 0,\n  "
        "selected INTEGER DEFAULT 0\n)");
    db.ExecuteUpdate(
        "CREATE TEMPORARY TABLE fsitems_temp (\n  set_id INTEGER NOT NULL,\n  include INTEGER "
        "NOT NULL,\n  folder TEXT NOT NULL\n)");
    // The old id is carried as the rowid here and again on the way back: set 7 stays 7, so set_id
    // 7 in fsitems and in the untouched rules table still matches.
    db.ExecuteUpdate(
        "INSERT INTO sets_temp (rowid, name, user, selected) SELECT id, name, user, selected "
        "FROM sets");
    db.ExecuteUpdate(
        "INSERT INTO fsitems_temp (set_id, include, folder) SELECT set_id, include, folder FROM "
        "fsitems");
    CreateSchema(&db, true);
    // NewGuid() runs once per row, giving each set its own GUID. local_policy is not listed and
    // takes its default of 0.
    db.ExecuteUpdate(
        "INSERT INTO sets (rowid, guid, name, user, selected, excluded, force_rules, "
        "force_selection)\nSELECT rowid, NewGuid(), name, user, selected, 0, 0, 0 FROM "
        "sets_temp");
    db.ExecuteUpdate(
        "INSERT INTO fsitems (set_id, include, folder) SELECT set_id, include, folder FROM "
        "fsitems_temp");
    // Temporary tables last as long as the connection, so leaving them would make a second
    // migration on it fail at CREATE.
    db.ExecuteUpdate("DROP TABLE sets_temp");
    db.ExecuteUpdate("DROP TABLE fsitems_temp");
}

// On true the connection is left open and upgraded; on false it has been closed. With repair set,
// a failed upgrade costs the stored configuration, as the tables are built anew.
bool ConfigurationSchema::OpenDatabase(wxSQLite3Database& db, bool repair) {
    Open(db, wxString());
    if (UpgradeSchema(db))
        return true;
    if (!repair) {
        db.Close();
        wxLogError("Missing tables in configuration");
        return false;
    }
    wxLogError("Missing table in configuration");
    CreateSchema(&db, false);
    // The second pass is needed because CreateSchema does not make set_names, network_rules or
    // network_rule_names.
    if (UpgradeSchema(db))
        return true;
    wxLogError("Failed to clear configuration table");
    db.Close();
    return false;
}

// Works on its own connection, closed before returning. Exceptions, including the transient ones
// UpgradeSchema rethrows, end here as false, without recreating anything.
bool ConfigurationSchema::CheckDatabase(const wxString& path, bool recreateIfInvalid) {
    wxSQLite3Database db;
    try {
        Open(db, path);
        // After a recreation the tables that only UpgradeSchema makes are still absent; the next
        // upgrade of the file adds them.
        if (!UpgradeSchema(db) && recreateIfInvalid)
            CreateSchema(&db, false);
        db.Close();
        return true;
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Invalid config db %s: %s", path, e.GetMessage());
        CloseQuietly(db);
        return false;
    }
}
