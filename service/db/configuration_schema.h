// "conf.dat" in the configuration folder: the backup sets with their folders and rules, the
// exclusions, the file-system selection, the configuration parameters, the network rules and
// the external drives. This holds the file and its schema; every connection to it carries the
// SQL function NewGuid. The model over it (sets, selection tree) is the selection layer's
// ConfigurationStore.
//
// Only the service writes the file (mode 0640: the programs read it). The tables are recreated
// only when a base table is really missing: a busy or failing file fails the operation.
#pragma once

#include <filesystem>

#include <wx/string.h>
#include <wx/wxsqlite3.h>

// The path of conf.dat (BRELLOC_ROOT moves it).
std::filesystem::path ConfigurationFilePath();

// A fresh GUID text: 36 lower-case characters, no braces.
wxString NewGuidString();

class ConfigurationSchema {
public:
    // Opens the file at `path` (empty: ConfigurationFilePath) and upgrades it; with
    // `recreateIfInvalid` the tables are created when a base table is missing. False on a
    // failure of the file (logged).
    static bool CheckDatabase(const wxString& path, bool recreateIfInvalid);
    // Drops and creates the tables (only sets and fsitems with `setsAndFoldersOnly`); without
    // a database the file is opened here. Throws the wrapper's exception on failure.
    static void CreateSchema(wxSQLite3Database* database, bool setsAndFoldersOnly);
    // False when a base table is missing or a step failed on the content (logged). Busy and
    // I/O failures throw, so that no caller takes them for a missing table.
    static bool UpgradeSchema(wxSQLite3Database& database);
    // The file-system selection's rows carry the uid of the user who added them ("owner"); NULL,
    // the default and what every older row gets, is the administrators' selection, backed up
    // whole. A row with an owner is backed up only as far as that user may read it.
    static bool HasSelectionOwners(wxSQLite3Database& database);
    // Adds the column when it is missing (inside the caller's transaction).
    static void AddSelectionOwners(wxSQLite3Database& database);
    // Converts the oldest form of sets (an id column, no guid) in place.
    static void MigrateLegacySets(wxSQLite3Database& database);
    // Opens conf.dat with NewGuid registered and the schema upgraded; `repair` recreates the
    // tables when a base table is missing. False when the schema is not usable.
    static bool OpenDatabase(wxSQLite3Database& database, bool repair);
};
