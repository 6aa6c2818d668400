/*
 * Brings a downloaded configuration into the local one, and puts backup sets the administrator
 * locked back when they were changed. ApplyServerConfiguration has the known tables copied into a
 * private file and works from that copy alone. It writes options to the settings, copies or merges
 * the tables and, when that succeeds on the live configuration, keeps the copy as lockedsets.dat.
 * RestoreLockedSets later merges the kept file into the live configuration and counts the sets
 * that differed. Order matters: share credentials leave the copy before options are applied, and
 * the local parameters, which hold the previous forced flags, are replaced last.
 */
#include "service/db/server_configuration.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <stdexcept>

#include <wx/log.h>

#include "service/db/config_database.h"
#include "service/db/configuration_schema.h"
#include "service/db/database.h"
#include "service/db/settings_access.h"

namespace fs = std::filesystem;

namespace {

// The tables and columns a configuration may bring, with the form our copy gives them. Nothing
// else of a downloaded file is read.
struct KnownTable {
    const char* name;
    const char* create;
    // The columns read from the source. One that is in `create` but not here keeps its default:
    // `local_policy` becomes 0 whatever the download says. An empty list leaves the table empty.
    std::vector<const char*> columns;
};

const std::vector<KnownTable>& KnownTables() {
    // `sets` brings its rowid along because fsitems, rules and set_names refer to it by set_id;
    // with fresh rowids those rows could end up under another set.
    static const std::vector<KnownTable> tables = {
        {"sets",
         "CREATE TABLE sets (guid TEXT NOT NULL, name TEXT NOT NULL, user INTEGER DEFAULT 0, "
         "selected INTEGER DEFAULT 0, excluded INTEGER DEFAULT 0, force_rules INTEGER DEFAULT 0, "
         "force_selection INTEGER DEFAULT 0, local_policy INTEGER DEFAULT 0)",
         {"rowid", "guid", "name", "user", "selected", "excluded", "force_rules",
          "force_selection"}},
        {"fsitems",
         "CREATE TABLE fsitems (set_id INTEGER NOT NULL, include INTEGER NOT NULL, folder TEXT "
         "NOT NULL)",
         {"set_id", "include", "folder"}},
        {"rules",
         "CREATE TABLE rules (id INTEGER PRIMARY KEY, set_id INTEGER NOT NULL, include INTEGER "
         "NOT NULL, type INTEGER NOT NULL, operator INTEGER DEFAULT 0, extensions TEXT DEFAULT "
         "'', size INTEGER DEFAULT 0, start_date INTEGER DEFAULT 0, end_date INTEGER DEFAULT 0, "
         "and_op_group INTEGER NOT NULL DEFAULT 0)",
         {"set_id", "include", "type", "operator", "extensions", "size", "start_date", "end_date",
          "and_op_group"}},
        {"exclusions", "CREATE TABLE exclusions (file TEXT NOT NULL)", {"file"}},
        {"filesystem",
         "CREATE TABLE filesystem (state INTEGER NOT NULL, folder TEXT NOT NULL)",
         {"state", "folder"}},
        {"params",
         "CREATE TABLE params (name TEXT NOT NULL PRIMARY KEY, value NOT NULL, forced INTEGER NOT "
         "NULL)",
         {"name", "value", "forced"}},
        {"set_names",
         "CREATE TABLE set_names(set_id INTEGER, language TEXT, name TEXT)",
         {"set_id", "language", "name"}},
        {"network_rules",
         "CREATE TABLE network_rules(id INTEGER NOT NULL PRIMARY KEY, guid TEXT NOT NULL, "
         "cascade INTEGER NOT NULL, locked_priority INTEGER NOT NULL, priority INTEGER NOT NULL, "
         "carrier TEXT NOT NULL, bearer TEXT NOT NULL, allow_auto_backups INTEGER NOT NULL, "
         "allow_manual_backups INTEGER NOT NULL, disallow_backups_larger_than INTEGER, "
         "warn_manual_backups INTEGER NOT NULL, allow_restores INTEGER NOT NULL, "
         "disallow_restores_larger_than INTEGER, warn_restores INTEGER NOT NULL)",
         {"id", "guid", "cascade", "locked_priority", "priority", "carrier", "bearer",
          "allow_auto_backups", "allow_manual_backups", "disallow_backups_larger_than",
          "warn_manual_backups", "allow_restores", "disallow_restores_larger_than",
          "warn_restores"}},
        {"network_rule_names",
         "CREATE TABLE network_rule_names(network_rule_id INTEGER NOT NULL, language TEXT NOT "
         "NULL, name TEXT NOT NULL, PRIMARY KEY(network_rule_id, language))",
         {"network_rule_id", "language", "name"}},
        {"external_drives",
         "CREATE TABLE external_drives(uniqueId TEXT NOT NULL PRIMARY KEY, drive_letter TEXT NOT "
         "NULL, flag INTEGER NOT NULL)",
         {}},
    };
    return tables;
}

// The downloaded file's connection may only read.
class ReadOnlyGuard : public wxSQLite3Authorizer {
public:
    wxAuthorizationResult Authorize(wxAuthorizationCode type, const wxString&, const wxString&,
                                    const wxString&, const wxString&, const wxString&) override {
        // Cast: where sqlite3.h was read first, its macros of the same names are plain ints.
        return static_cast<wxAuthorizationResult>(
            type == SQLITE_SELECT || type == SQLITE_READ || type == SQLITE_FUNCTION ? SQLITE_OK
                                                                                    : SQLITE_DENY);
    }
};

// Removes a private copy and its journal when it goes.
struct RemoveOnExit {
    fs::path path;
    ~RemoveOnExit() {
        std::error_code ec;
        fs::remove(path, ec);
        fs::remove(fs::path(path.string() + "-journal"), ec);
    }
};

// Matches "//host/share"; "/mnt/backup" is an ordinary path, for which no credentials are looked
// up.
bool IsNetworkSharePath(const wxString& path) {
    return path.StartsWith("//");
}

wxString PragmaEncoding(wxSQLite3Database& db) {
    try {
        wxSQLite3ResultSet rs = db.ExecuteQuery("PRAGMA encoding");
        return rs.NextRow() ? rs.GetAsString(0) : wxString();
    } catch (const wxSQLite3Exception&) {
        return wxString();
    }
}

// Binds by the value's own type, not the column's declared one. `params.value` has no declared
// type and ApplyOptions picks the kind of setting by the parameter's type, so an integer must not
// turn into text on the way. `column` counts from 0, `index` from 1.
void BindValue(wxSQLite3Statement& insert, int index, wxSQLite3ResultSet& rs, int column) {
    switch (rs.GetColumnType(column)) {
        case WXSQLITE_INTEGER:
            insert.Bind(index, rs.GetInt64(column));
            break;
        case WXSQLITE_FLOAT:
            insert.Bind(index, rs.GetDouble(column));
            break;
        case WXSQLITE_TEXT:
            insert.Bind(index, rs.GetString(column));
            break;
        case WXSQLITE_BLOB: {
            wxMemoryBuffer blob;
            rs.GetBlob(column, blob);
            insert.Bind(index, blob);
            break;
        }
        default:
            insert.BindNull(index);
            break;
    }
}

// Copies `table`'s known columns that the source has; false when the name is not a plain table.
bool CopyTable(wxSQLite3Database& src, wxSQLite3Database& dst, const KnownTable& table) {
    wxSQLite3Statement find = src.PrepareStatement(
        "SELECT type, sql FROM sqlite_master WHERE lower(name)=? AND type IN ('table','view')");
    find.Bind(1, table.name);
    wxSQLite3ResultSet found = find.ExecuteQuery();
    if (!found.NextRow())
        return true;  // the missing table stays empty
    // A view computes its rows from a query of its own, and a virtual table, whose SQL starts with
    // CREATE VIRTUAL TABLE, is served by a module; both are refused, and the caller then drops the
    // whole copy.
    if (found.GetString(0) != "table" || !found.GetString(1).Upper().StartsWith("CREATE TABLE")) {
        wxLogError("Server configuration table %s is not a plain table", table.name);
        return false;
    }
    found.Finalize();
    wxSQLite3ResultSet shape =
        src.ExecuteQuery("SELECT * FROM " + QuoteIdentifier(table.name) + " LIMIT 0");
    std::vector<wxString> present;
    for (const char* column : table.columns) {
        // An ordinary table does not list rowid among its columns, so it is taken as present. A
        // column the source lacks is left out of the insert and gets its default; if it is NOT
        // NULL without one, as `name` in sets, the first insert throws and the copy fails.
        bool has = wxString(column) == "rowid";
        for (int i = 0; i < shape.GetColumnCount() && !has; ++i)
            has = shape.GetColumnName(i).IsSameAs(column, false);
        if (has)
            present.push_back(column);
    }
    shape.Finalize();
    if (present.empty())
        return true;
    // Two columns give the marks "?, ?". The same list serves select and insert, so result column
    // i belongs to parameter i + 1.
    wxString list, marks;
    for (std::size_t i = 0; i < present.size(); ++i) {
        list +=
            (i ? ", " : "") + (present[i] == "rowid" ? present[i] : QuoteIdentifier(present[i]));
        marks += i ? ", ?" : "?";
    }
    wxSQLite3ResultSet rows =
        src.ExecuteQuery("SELECT " + list + " FROM " + QuoteIdentifier(table.name));
    wxSQLite3Statement insert = dst.PrepareStatement("INSERT INTO " + QuoteIdentifier(table.name) +
                                                     " (" + list + ") VALUES (" + marks + ")");
    while (rows.NextRow()) {
        insert.Reset();
        for (std::size_t i = 0; i < present.size(); ++i)
            BindValue(insert, static_cast<int>(i) + 1, rows, static_cast<int>(i));
        insert.ExecuteUpdate();
    }
    return true;
}

constexpr const char* kLockedSetsFile = "lockedsets.dat";

// The programs write conf.dat themselves (the admin group may), so the service never sees a
// change to a set the administrator locked. It keeps the last applied configuration, readable by
// root only, to set such sets back before it uses them.
// The kept file, and the one a new copy is written to first (removed, with any left over).
fs::path LockedSetsFile(fs::path& next) {
    const fs::path kept = DataFilePath(kLockedSetsFile);
    next = kept;
    next += ".new";
    std::error_code ec;
    if (!kept.empty())
        fs::remove(next, ec);
    return kept;
}

// Builds the new file beside the old one and renames it over. The mode is set before the file gets
// its final name, and the rename replaces the target in one step, so a reader finds either the old
// configuration or the new one. A failure skips the remaining steps and leaves the old file in
// place.
void KeepLockedSets(const fs::path& applied) {
    fs::path next;
    const fs::path kept = LockedSetsFile(next);
    if (kept.empty())
        return;
    std::error_code ec;
    // copy_file fails when the target exists, which is why LockedSetsFile removes a leftover
    // first.
    fs::copy_file(applied, next, ec);
    if (!ec)
        fs::permissions(next, fs::perms::owner_read | fs::perms::owner_write,
                        fs::perm_options::replace, ec);
    if (!ec)
        fs::rename(next, kept, ec);
    if (ec) {
        wxLogError("Unable to keep the locked backup sets: %s", ec.message());
        fs::remove(next, ec);
    }
}

// Everything conf.dat holds of the set `guid` but its row ids; empty when there is no such set.
std::string StoredSetText(wxSQLite3Database& db, const wxString& guid) {
    std::string contents;
    auto add = [&](const char* sql) {
        wxSQLite3Statement s = db.PrepareStatement(sql);
        s.Bind(1, guid);
        wxSQLite3ResultSet rs = s.ExecuteQuery();
        while (rs.NextRow()) {
            for (int i = 0; i < rs.GetColumnCount(); ++i) {
                const std::string value = rs.GetAsString(i).utf8_string();
                // Type and length in front of each value keep different rows from giving the same
                // text: "a", "bc" becomes 3:1:a3:2:bc, while "ab", "c" becomes 3:2:ab3:1:c. The
                // type also tells NULL from an empty string.
                contents += std::to_string(rs.GetColumnType(i)) + ':' +
                            std::to_string(value.size()) + ':' + value;
            }
            contents += '\n';
        }
    };
    add("SELECT guid, name, user, selected, excluded, force_rules, force_selection, local_policy "
        "FROM sets WHERE guid=?");
    add("SELECT r.include, r.type, r.operator, r.extensions, r.size, r.start_date, r.end_date, "
        "r.and_op_group FROM rules r JOIN sets s ON s.rowid=r.set_id WHERE s.guid=? ORDER BY r.id");
    add("SELECT f.include, f.folder FROM fsitems f JOIN sets s ON s.rowid=f.set_id WHERE s.guid=? "
        "ORDER BY f.rowid");
    add("SELECT n.language, n.name FROM set_names n JOIN sets s ON s.rowid=n.set_id WHERE "
        "s.guid=? ORDER BY 1, 2");
    return contents;
}

}  // namespace

// LockedSetsFile already removes a half-written new file, so both go. A kept file that does not
// exist is no error: remove then returns false with `ec` clear.
void ForgetLockedSets() {
    fs::path next;
    const fs::path kept = LockedSetsFile(next);
    std::error_code ec;
    if (!kept.empty() && !fs::remove(kept, ec) && ec)
        wxLogError("Unable to remove the locked backup sets kept: %s", ec.message());
}

// Returns how many locked sets were found changed and set back, 0 when there was nothing to do,
// and -1 when a configuration could not be read or merged.
int RestoreLockedSets() {
    const fs::path kept = DataFilePath(kLockedSetsFile);
    std::error_code ec;
    if (kept.empty() || !fs::exists(kept, ec))
        return 0;
    ConfigDatabase applied(wxString::FromUTF8(kept.string()), false);
    ConfigDatabase live;
    if (!applied.IsUsable() || !live.IsUsable()) {
        wxLogError("Unable to check the locked backup sets: a configuration cannot be read");
        return -1;
    }
    std::vector<std::pair<wxString, wxString>> locked;  // guid, name
    std::vector<std::string> before;
    try {
        wxSQLite3ResultSet rs = applied.database().ExecuteQuery(
            "SELECT guid, name FROM sets WHERE force_rules=1 OR force_selection=1 ORDER BY guid");
        while (rs.NextRow())
            locked.emplace_back(rs.GetString(0), rs.GetString(1));
        rs.Finalize();
        // Must be taken before the merge below, which overwrites what the user changed. A set
        // deleted from the live configuration gives an empty text.
        for (const auto& set : locked)
            before.push_back(StoredSetText(live.database(), set.first));
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Unable to check the locked backup sets: %s", e.GetMessage());
        return -1;
    }
    if (locked.empty())
        return 0;
    if (!live.MergeSetsFrom(applied))
        return -1;
    int refused = 0;
    try {
        for (std::size_t i = 0; i < locked.size(); ++i) {
            // A different text after the merge means the live set was not as configured. A rule
            // the user added, for example, is in `before` but not in the text of the merged set. A
            // set counts once, however much of it was changed.
            if (StoredSetText(live.database(), locked[i].first) == before[i])
                continue;
            ++refused;
            wxLogWarning(
                "Refused a change to the backup set \"%s\" that the administrator locked: it is "
                "set back as configured",
                locked[i].second);
        }
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Unable to check the locked backup sets: %s", e.GetMessage());
        return -1;
    }
    return refused;
}

bool CopyServerConfiguration(const wxString& serverPath, const wxString& copyPath,
                             const wxString& encoding) {
    static const char* const kEncodings[] = {"UTF-8", "UTF-16le", "UTF-16be"};
    wxString chosen = "UTF-8";
    for (const char* known : kEncodings)
        if (encoding.IsSameAs(known, false))
            chosen = known;
    fs::path copy(copyPath.utf8_string());
    bool done = false;
    {
        wxSQLite3Database src, dst;
        ReadOnlyGuard guard;
        try {
            OpenStoreFileReadOnly(src, fs::path(serverPath.utf8_string()));
            src.SetAuthorizer(guard);
            // SQLite reads the file only on first use, so this query makes a file that is no
            // database fail here, before the old copy is removed and a new one begun.
            src.ExecuteScalar("SELECT count(*) FROM sqlite_master");
            std::error_code ec;
            fs::remove(copy, ec);
            OpenScratchFile(dst, copy, 0600);
            // The encoding can be chosen only while the database is empty, so this comes before
            // the first CREATE TABLE.
            dst.ExecuteUpdate("PRAGMA encoding='" + chosen + "'");
            dst.Begin();
            bool usable = true;
            for (const KnownTable& table : KnownTables()) {
                dst.ExecuteUpdate(table.create);
                usable = usable && CopyTable(src, dst, table);
            }
            if (usable) {
                dst.Commit();
                done = true;
            } else {
                RollbackQuietly(dst);
            }
        } catch (const wxSQLite3Exception& e) {
            wxLogError("Unable to read the server configuration: %s", e.GetMessage());
            if (dst.IsOpen())
                RollbackQuietly(dst);
        }
        // `src` refers to `guard`, which is destroyed first at the end of this scope, so the
        // connection is closed while the guard still exists.
        CloseQuietly(src);
        CloseQuietly(dst);
    }
    if (!done) {
        // Both databases are closed by now. The copy is removed so that a failed call leaves no
        // partly filled file for a caller to open.
        RemoveOnExit removeCopy{copy};
    }
    return done;
}

// `full` takes the server's tables over whole; otherwise the force options, in either
// configuration, decide between copying and merging. The version check comes before the first
// change to settings or local tables. Once changes have begun, a failed merge does not stop those
// after it, and only the first failure is reported.
int ApplyServerConfiguration(const wxString& serverPath, const wxString& localPath, bool full,
                             wxString* failedMerge) {
    DatabaseSettings& settings = GetDatabaseSettings();
    ConfigDatabase local(localPath, true);
    fs::path copyFile = DataFilePath("serverconf-" + NewGuidString().utf8_string() + ".dat");
    // Declared before `server`, so it is destroyed after it, and the file goes once that database
    // is closed.
    RemoveOnExit removeCopy{copyFile};
    wxString copyPath = wxString::FromUTF8(copyFile.string());
    wxString encoding = local.IsUsable() ? PragmaEncoding(local.database()) : wxString("UTF-8");
    if (copyFile.empty() || !CopyServerConfiguration(serverPath, copyPath, encoding)) {
        wxLogError("Unable to apply configuration settings - invalid server configuration.");
        return kApplyServerUnusable;
    }
    ConfigDatabase server(copyPath, false, true);
    if (!server.IsUsable()) {
        wxLogError("Unable to apply configuration settings - invalid server configuration.");
        return kApplyServerUnusable;
    }
    if (!local.IsUsable()) {
        wxLogError("Unable to apply configuration settings - local configuration is corrupt.");
        return kApplyLocalUnusable;
    }
    std::int32_t version = 0;
    bool forced = false;
    if (server.GetIntParam("state.config_version", version, forced) && version >= 2) {
        wxLogError(
            "Downloaded server configuration cannot be applied to this client install; forcing "
            "client upgrade.");
        return kApplyUpgradeRequired;
    }

    wxString firstFailure;
    auto note = [&](bool ok, const char* merge) {
        if (!ok && firstFailure.empty())
            firstFailure = merge;
    };
    // The local value counts until CopyParamsFrom replaces it at the end: when the server has just
    // dropped options.forcesets, a local 1 still causes one more whole copy.
    auto eitherForces = [&](const char* name) {
        bool value = false, forcedFlag = false;
        return (server.GetBoolParam(name, value, forcedFlag) && value) ||
               (local.GetBoolParam(name, value, forcedFlag) && value);
    };

    // Runs before ApplyOptions and CopyParamsFrom, so that the share's user name and password are
    // taken out of the copy before its parameters are written to the settings and the local params
    // table.
    ApplyLocalBackupNetworkPath(server);
    ApplyOptions(server, &local, full, false);
    bool changed = false;
    if (full || eitherForces("options.forcefs")) {
        note(local.CopyFilesystemFrom(server), "CopyFilesystemFrom");
        if (localPath.empty())
            settings.SetFsScan(true);
        changed = true;
    }
    // Compares the path actually opened, so this also holds when the caller named the live file
    // explicitly. The file system and set scans go by an empty `localPath` instead.
    bool live = local.GetPath() == wxString::FromUTF8(ConfigurationFilePath().string());
    // Taken before the sets change and compared afterwards, so a VSS scan is requested here only
    // when the signature differs.
    wxString vssSignature = live ? GetVssSetsSignature(local) : wxString();
    if (full || eitherForces("options.forcesets")) {
        note(local.CopySetsFrom(server), "CopySetsFrom");
        if (localPath.empty())
            settings.SetSetScan(true);
        changed = true;
    } else {
        note(local.MergeSetsFrom(server), "MergeSetsFrom");
    }
    note(local.MergeNetworkRulesFrom(server, full || eitherForces("options.lockusernetworkrules")),
         "MergeNetworkRulesFrom");
    if (live && GetVssSetsSignature(local) != vssSignature)
        settings.SetVssScan(true);
    note(local.CopyParamsFrom(server), "CopyParamsFrom");
    if (changed && localPath.empty())
        settings.SetLocalConfigMTime(std::time(nullptr));
    // After a failed merge the earlier kept file stays, so RestoreLockedSets does not work from a
    // configuration that was only partly applied.
    if (live && firstFailure.empty())
        KeepLockedSets(copyFile);
    if (!firstFailure.empty()) {
        if (failedMerge)
            *failedMerge = firstFailure;
        wxLogError("Applying the server configuration failed first in %s", firstFailure);
        return kApplyLocalUnusable;
    }
    return kApplyDone;
}

// Writes the options, scheduling and userinfo parameters to the settings. With `applyAll` the
// listed ones are written whether forced or not; without it, those forced now or forced in
// `previous`. So when the server lifts a lock, its value is still written that one time.
void ApplyOptions(ConfigDatabase& source, ConfigDatabase* previous, bool applyAll,
                  bool forcedOnly) {
    DatabaseSettings& settings = GetDatabaseSettings();
    wxArrayString names;
    if (!source.ListParams(names, forcedOnly)) {
        wxLogWarning("Options auto-configuration skipped.");
        return;
    }
    settings.EmptyPinnedCaches();
    for (const wxString& name : names) {
        wxString section = name.BeforeFirst('.');
        wxString key = name.AfterFirst('.');
        if (section != "options" && section != "scheduling" && section != "userinfo")
            continue;
        std::int64_t integer = 0;
        wxMemoryBuffer blob;
        wxString text;
        bool forced = false;
        int type = 0;
        if (!source.GetParam(name, &integer, &blob, &text, &forced, &type))
            continue;
        // Recorded even for an option whose value is skipped below, so a lifted lock also clears
        // its flag.
        settings.SetForced(name.utf8_string(), forced);
        if (!applyAll && !forced) {
            std::int64_t i = 0;
            wxMemoryBuffer b;
            wxString t;
            bool previousForced = false;
            int previousType = 0;
            if (!previous) {
                continue;
            }
            previous->GetParam(name, &i, &b, &t, &previousForced, &previousType);
            if (!previousForced)
                continue;
        }
        // The current setting is asked before WriteSetting below replaces it; a changed value
        // requests both scans.
        if (name == "options.showgraylist" && type == kParamInteger &&
            (integer != 0) != settings.GetGraylist()) {
            settings.SetFsScan(true);
            settings.SetSetScan(true);
        }
        if (name == "options.vssbackupsetsupport" && type == kParamInteger && integer != 0 &&
            !settings.GetVssBackupSetSupport())
            settings.SetVssScan(true);
        SettingValue value;
        if (type == kParamInteger) {
            // A dword setting holds 32 bits: 4294967295 shifted gives 0 and is written, 4294967296
            // gives 1 and is skipped.
            if ((integer >> 32) > 0) {
                wxLogWarning(
                    "Unable to apply option %s; it is stored as a 64-bit integer instead of a "
                    "string.",
                    name);
                continue;
            }
            value.kind = SettingValue::dword;
            value.number = static_cast<std::uint32_t>(integer);
        } else if (type == kParamText) {
            value.kind = SettingValue::text;
            value.bytes = text.utf8_string();
        } else {
            value.kind = SettingValue::binary;
            value.bytes.assign(static_cast<const char*>(blob.GetData()), blob.GetDataLen());
        }
        settings.WriteSetting(section.utf8_string(), key.utf8_string(), value);
    }
}

// Takes over the server's local backup path when none is set here or the server forces it, and
// removes the applied path from the server's copy. Exceptions are logged and go no further, so the
// caller carries on with the rest of the configuration.
void ApplyLocalBackupNetworkPath(ConfigDatabase& server) {
    DatabaseSettings& settings = GetDatabaseSettings();
    wxString path;
    bool forced = false;
    int type = kParamText;
    if (server.GetParam("options.localbackuppath", nullptr, nullptr, &path, &forced, &type)) {
        try {
            if (settings.GetLocalBackupPath().empty() || forced) {
                if (IsNetworkSharePath(path)) {
                    wxString user, password;
                    bool f = false;
                    int t = kParamText;
                    // Both credentials are looked up before the first setting is written, so a
                    // missing one leaves the local backup path as it was.
                    if (!server.GetParam("options.localb_network_user", nullptr, nullptr, &user, &f,
                                         &t))
                        throw std::runtime_error(
                            "Unable to configure local backup network path. A username was not "
                            "provided.");
                    t = kParamText;
                    if (!server.GetParam("options.localb_network_auth", nullptr, nullptr, &password,
                                         &f, &t))
                        throw std::runtime_error(
                            "Unable to configure local backup network path. A password was not "
                            "provided.");
                    settings.SetLocalBackupPath(path.utf8_string());
                    server.RemoveParam("options.localbackuppath");
                    settings.SetLocalBackupShareCredentials(user.utf8_string(),
                                                            password.utf8_string());
                } else {
                    settings.SetLocalBackupPath(path.utf8_string());
                    server.RemoveParam("options.localbackuppath");
                }
            }
        } catch (const std::exception& e) {
            wxLogError("%s", e.what());
        } catch (...) {
            wxLogError(
                "An unknown exception was caught while checking for a local backup network "
                "share");
        }
    }
    // Reached also after an error or when no path was given, so the credentials are removed from
    // the copy in those cases too.
    server.RemoveParam("options.localb_network_user");
    server.RemoveParam("options.localb_network_auth");
}

// With both flags true, forced options alone are listed and they are written without a look at
// earlier flags, so no previous configuration is needed.
void ReapplyForcedOptions() {
    ConfigDatabase live;
    if (live.IsUsable())
        ApplyOptions(live, nullptr, true, true);
}

void ClearStaleForcedFlags() {
    ConfigDatabase live;
    wxArrayString forced;
    // A failed listing must stop here: its empty list would look as if nothing were forced and
    // clear all the flags.
    if (!live.IsUsable() || !live.ListParams(forced, true))
        return;
    std::vector<std::string> names;
    for (const wxString& name : forced)
        names.push_back(name.utf8_string());
    // binary_search needs sorted input. With options.a and options.b flagged in the settings but
    // only options.a forced in the live configuration, options.b loses its flag.
    std::sort(names.begin(), names.end());
    DatabaseSettings& settings = GetDatabaseSettings();
    for (const std::string& name : settings.ForcedNames())
        if (!std::binary_search(names.begin(), names.end(), name))
            settings.SetForced(name, false);
}
