// The configuration store's model: loading conf.dat into backup sets, the selection tree, the
// network rules and the drive records, saving them back, and the queries on the sets.
#include <wx/log.h>

#include "service/db/database.h"
#include "service/db/set_contents.h"
#include "service/db/settings_access.h"
#include "service/db/sqlite_manifest.h"
#include "service/helpers/networkrules.h"
#include "service/selection/backup_set.h"
#include "service/selection/configuration_store.h"
#include "service/selection/selection_hooks.h"
#include "service/settings/optionssettings.h"
#include "service/settings/statesettings.h"
#include "service/settings/storedshares.h"
#include "veltan/string.h"

namespace {

// Builds the text of the extensions column. The texts are joined by spaces, and for the three name
// kinds a text that itself holds a space is put in quotes so that it stays one item: doc and my
// file become doc "my file".
wxString JoinTexts(const BackupSetRule& rule) {
    bool quote = rule.kind == BackupSetRule::kExtension || rule.kind == BackupSetRule::kFilename ||
                 rule.kind == BackupSetRule::kDirectory;
    wxString text;
    for (const wxString& t : rule.texts) {
        if (!text.empty())
            text += " ";
        text += quote && t.Contains(" ") ? "\"" + t + "\"" : t;
    }
    return text;
}

// The recorded drive whose mount point holds `path` (the deepest), by the drive's recorded
// text as it stands now; none when no record holds it.
ExternalDrive* DriveOf(const std::map<wxString, std::unique_ptr<ExternalDrive>>& drives,
                       const wxString& path, wxString* letterOut = nullptr) {
    ExternalDrive* found = nullptr;
    size_t best = 0;
    for (const auto& [key, drive] : drives) {
        const wxString& letter = drive->driveLetter;
        // The longest matching text wins: with records at "/media/a" and "/media/a/b", the path
        // "/media/a/b/x" belongs to the second. A record without text is passed over. letterOut is
        // written only on a match, so the caller's value stays when no drive is found.
        if (!letter.empty() && letter.length() >= best &&
            IsPathAtOrBelow(path.ToStdWstring(), letter.ToStdWstring())) {
            found = drive.get();
            best = letter.length();
            if (letterOut)
                *letterOut = letter;
        }
    }
    return found;
}

// True when one of `paths` is `folder` itself or lies below it; a path above the folder does not
// count.
bool AnyAtOrBelow(const std::vector<wxString>& paths, const wxString& folder) {
    for (const wxString& p : paths)
        if (IsPathAtOrBelow(p.ToStdWstring(), folder.ToStdWstring()))
            return true;
    return false;
}

// Strips trailing slashes so that mount points compare as text: "/media/usb/" becomes
// "/media/usb". The length test keeps the root as "/" instead of turning it into an empty string.
wxString MountText(const wxString& mountPoint) {
    wxString text = mountPoint;
    while (text.length() > 1 && text.EndsWith("/"))
        text.RemoveLast();
    return text;
}

void Trace(const wxString& text) {
    wxLogTrace("configuration_store", "%s", text);
}

// The rules of the set `id`, in their order; a rule of a kind or operator this client does not
// know is left out. A failed read is logged and leaves the rules read so far.
std::vector<BackupSetRule> LoadSetRules(wxSQLite3Statement& ruleQuery, std::int64_t id,
                                        const wxString& name) {
    std::vector<BackupSetRule> rules;
    try {
        // The caller prepares one statement and uses it for every set, so it must be reset before
        // the next id can be bound.
        ruleQuery.Reset();
        ruleQuery.Bind(1, wxLongLong(id));
        wxSQLite3ResultSet r = ruleQuery.ExecuteQuery();
        while (r.NextRow()) {
            // The column numbers follow the order of the SELECT in Load, and both must change
            // together. A null number becomes 0 and a null date becomes wxInvalidDateTime, which
            // SaveSets writes as null again.
            StoredSetRule stored;
            stored.include = r.GetInt(0) != 0;
            stored.type = r.GetInt(1);
            stored.op = r.GetInt(2);
            stored.texts = r.GetString(3);
            stored.number = r.IsNull(4) ? 0 : r.GetInt64(4).GetValue();
            stored.first = r.IsNull(5) ? wxInvalidDateTime : r.GetDateTime(5);
            stored.second = r.IsNull(6) ? wxInvalidDateTime : r.GetDateTime(6);
            stored.group = r.GetInt(7);
            if (std::optional<BackupSetRule> rule = RuleFromStored(stored))
                rules.push_back(std::move(*rule));
        }
    } catch (const wxSQLite3Exception&) {
        wxLogError("Failed to load rules for set \"%s\"", name);
    }
    return rules;
}

// The set's names by language.
std::unordered_map<wxString, wxString> LoadSetNames(wxSQLite3Statement& nameQuery, std::int64_t id,
                                                    const wxString& name) {
    std::unordered_map<wxString, wxString> names;
    try {
        nameQuery.Reset();
        nameQuery.Bind(1, wxLongLong(id));
        wxSQLite3ResultSet n = nameQuery.ExecuteQuery();
        // If a language occurs twice, the later row replaces the earlier one. As with the rules, a
        // failed read keeps the names collected so far.
        while (n.NextRow())
            names[n.GetString(0)] = n.GetString(1);
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Failed to load localized names for set \"%s\": %s", name, e.GetMessage());
    }
    return names;
}

std::set<wxString> LoadExclusions(wxSQLite3Database& db) {
    std::set<wxString> exclusions;
    try {
        wxSQLite3ResultSet rows = db.ExecuteQuery("SELECT file FROM exclusions");
        while (rows.NextRow())
            exclusions.insert(rows.GetString(0));
    } catch (const wxSQLite3Exception&) {
        wxLogError("Failed to find set exclusions");
    }
    return exclusions;
}

// The network rules in the order they apply; a failed read is logged and keeps those read.
std::vector<NetworkRule> LoadNetworkRules(wxSQLite3Database& db) {
    // The position in this list is the rule's priority. The priority column only sorts the rows
    // and is not kept, since SaveNetworkRules numbers the rules afresh from their positions.
    std::vector<NetworkRule> networkRules;
    try {
        wxSQLite3Statement nameQuery = db.PrepareStatement(
            "SELECT language, name FROM network_rule_names WHERE network_rule_id=?");
        wxSQLite3ResultSet rows = db.ExecuteQuery(
            "SELECT id, guid, locked_priority, carrier, bearer, allow_auto_backups, "
            "allow_manual_backups, disallow_backups_larger_than, warn_manual_backups, "
            "allow_restores, disallow_restores_larger_than, warn_restores FROM network_rules "
            "ORDER BY locked_priority, priority");
        while (rows.NextRow()) {
            NetworkRule rule;
            rule.guid = rows.GetString(1);
            std::int64_t locked = rows.IsNull(2) ? 0 : rows.GetInt64(2).GetValue();
            // Only the sign is kept: -7 becomes -1, 12 becomes 1, and 0 or null becomes 0.
            rule.lockedPriority = locked < 0 ? -1 : locked > 0 ? 1 : 0;
            rule.carrier = ParseCarrierFlags(rows.GetString(3).utf8_string());
            rule.bearer = ParseBearerFlags(rows.GetString(4).utf8_string());
            auto flag = [&](int column) {
                return !rows.IsNull(column) && rows.GetInt(column) != 0;
            };
            // A null limit is held as -1, and SaveNetworkRules turns -1 back into null. A stored 0
            // therefore stays a limit of zero bytes and is not confused with having none.
            auto size = [&](int column) {
                return rows.IsNull(column) ? std::int64_t{-1} : rows.GetInt64(column).GetValue();
            };
            rule.allowAutoBackups = flag(5);
            rule.allowManualBackups = flag(6);
            rule.disallowBackupsLargerThan = size(7);
            rule.warnManualBackups = flag(8);
            rule.allowRestores = flag(9);
            rule.disallowRestoresLargerThan = size(10);
            rule.warnRestores = flag(11);
            nameQuery.Reset();
            nameQuery.Bind(1, rows.GetInt64(0));
            wxSQLite3ResultSet n = nameQuery.ExecuteQuery();
            while (n.NextRow())
                rule.names[n.GetString(0)] = n.GetString(1);
            networkRules.push_back(std::move(rule));
        }
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Failed to load network rules: %s", e.GetMessage());
    }
    return networkRules;
}

}  // namespace

BackupSetCollection::BackupSetCollection() = default;
BackupSetCollection::BackupSetCollection(std::vector<BackupSet> sets_,
                                         std::set<wxString> exclusions_)
    : sets(std::move(sets_)), exclusions(std::move(exclusions_)) {}
BackupSetCollection::~BackupSetCollection() = default;

// Loads at once, and at most twice: the second attempt follows only when the schema had to be
// created. A transient database failure is thrown through Load and out of this constructor, so the
// caller then gets no store instead of an empty one.
ConfigurationStore::ConfigurationStore(bool readOnly_, bool withoutFileSystem_)
    : readOnly(readOnly_), withoutFileSystem(withoutFileSystem_) {
    Trace("Configuration Store (Begin Load())");
    if (!Load() && m_tablesMissing) {
        // Only a file whose base tables are missing is recreated; a store that failed to read
        // an existing set list stays empty and refuses to save over it.
        wxLogError("Failed to open ConfigurationStore");
        ConfigurationSchema::CreateSchema(nullptr, false);
        if (!Load())
            wxLogError("Failed to open ConfigurationStore again");
    }
    // Gives the queries objects to work on, so they need not expect null pointers after a failed
    // load. m_loaded stays false, which is what makes the save methods refuse to write this
    // emptiness over the stored configuration.
    if (!m_loaded) {
        sets = std::make_unique<BackupSetCollection>();
        fileSystem = std::make_unique<BackupFilesystem>(0);
        networkRules.clear();
    }
}

ConfigurationStore::~ConfigurationStore() = default;

// Reads in an order that later steps depend on: shares and drives first, because paths are
// resolved through them, then the sets, then the selection tree and at the end the network rules.
// The result is false only when the database does not open or the set list cannot be read; a
// failure in a later part is logged and the load goes on.
bool ConfigurationStore::Load() {
    m_loaded = false;
    m_tablesMissing = false;
    wxSQLite3Database db;
    if (!ConfigurationSchema::OpenDatabase(db, false)) {
        // The only exit that sets this flag, and the flag is what allows the constructor to create
        // the schema. The failure exit further down leaves it false.
        m_tablesMissing = true;
        return false;
    }
    // Closes the database on every way out, including the rethrown transient failure. It is
    // declared after db and so is destroyed before it.
    struct Closer {
        wxSQLite3Database& db;
        ~Closer() { CloseQuietly(db); }
    } closer{db};

    // A logon may be stored as "\\server\share" while the selection names "//server/share/...".
    FolderSet shares;
    // Without an options section, network shares count as supported. When support is switched off
    // the set stays empty, so no stored share can vouch for a network folder in
    // LoadFileSystemTable.
    if (!OptionsSettings::Section() || OptionsSettings::GetNetworkShareSupport())
        for (const wxString& share : SharesWithCredentials())
            shares.insert(NormalizedSharePath(share));
    std::map<wxString, std::unique_ptr<ExternalDrive>> attachedById;
    // Must come before the sets, because LoadFileSystem looks up each folder in `drives`. The
    // result is not tested: the sets are still read when the drive table cannot be.
    LoadExternalDrives(attachedById, &db);
    Trace("Load(). Begin load the backup sets and exclusions");
    remapped = false;

    // Filled locally and moved into `sets` only after the whole list has been read, so a failure
    // halfway leaves no partial collection behind.
    std::vector<BackupSet> loaded;
    std::set<wxString> removableFolders;
    try {
        wxSQLite3ResultSet rows = db.ExecuteQuery(
            "SELECT rowid,guid,name,user,selected,excluded,force_rules,force_selection,"
            "local_policy FROM sets ORDER BY excluded,name");
        wxSQLite3Statement ruleQuery = db.PrepareStatement(
            "SELECT include,type,operator,extensions,size,start_date,end_date,and_op_group FROM "
            "rules WHERE set_id=? ORDER BY id");
        wxSQLite3Statement folderQuery =
            db.PrepareStatement("SELECT include,folder FROM fsitems WHERE set_id=? ORDER BY rowid");
        wxSQLite3Statement nameQuery =
            db.PrepareStatement("SELECT language,name FROM set_names WHERE set_id=?");
        while (rows.NextRow()) {
            std::int64_t id = rows.IsNull(0) ? 0 : rows.GetInt64(0).GetValue();
            wxString guid = rows.GetString(1), name = rows.GetString(2);
            auto flag = [&](int column) {
                return !rows.IsNull(column) && rows.GetInt(column) != 0;
            };
            Trace("Loaded set = " + name);
            std::vector<BackupSetRule> rules = LoadSetRules(ruleQuery, id, name);

            Trace("Begin gather the filesystem nodes");
            // One table feeds three lists. `expanded` holds the folders as they resolve on this
            // machine, `components` the entries starting with "VSS/", and `stored` the text as
            // configured, so that a later save can write a token back instead of its present
            // expansion.
            BackupFilesystemEntries expanded, components, stored;
            try {
                folderQuery.Reset();
                folderQuery.Bind(1, wxLongLong(id));
                wxSQLite3ResultSet f = folderQuery.ExecuteQuery();
                Trace("Loading folders for set = " + name);
                while (f.NextRow()) {
                    // A row only says included or not: included becomes marked and recursive,
                    // anything else becomes 0, which takes the folder out.
                    std::uint32_t flags = f.GetInt(0) != 0 ? (kSelMarked | kSelRecursive) : 0;
                    wxString folder = f.GetString(1);
                    // A component is not a file path, so it skips expansion and the drive lookup
                    // and keeps its text.
                    if (folder.StartsWith("VSS/")) {
                        components.push_back({folder, flags});
                        continue;
                    }
                    for (const wxString& path :
                         KeepUserScopedPaths(ExpandSelectionPath(folder, &shares))) {
                        wxString converted;
                        int loadFlags = 0;
                        LoadFileSystem(path, converted, loadFlags);
                        if (loadFlags & 1)
                            removableFolders.insert(path);
                        // The folder was found at its drive's new mount point. The configured text
                        // follows it there, so "/media/a/docs" becomes "/media/b/docs", but text
                        // starting with "%" stays, because a token is resolved again at each load.
                        if (loadFlags & 4) {
                            remapped = true;
                            if (!folder.StartsWith("%"))
                                folder = converted;
                        }
                        // An empty `converted` means the path could not be resolved now. The path
                        // itself is kept, so a folder that is absent today stays in the set.
                        expanded.push_back({converted.empty() ? path : converted, flags});
                    }
                    // Added only after the loop above, which may have rewritten `folder` for a
                    // moved drive. One configured folder gives one entry here, however many paths
                    // it expands to.
                    stored.push_back({folder, flags});
                }
                Trace("Loaded folders for set = " + name);
            } catch (const wxSQLite3Exception&) {
                wxLogError("Failed to load folders for set \"%s\"", name);
            }

            std::unordered_map<wxString, wxString> names = LoadSetNames(nameQuery, id, name);
            Trace("Create BackupSet for set = " + name);
            loaded.emplace_back(guid, name, std::move(names), std::move(rules),
                                BackupFilesystem(expanded), BackupFilesystem(components),
                                BackupFilesystem(stored), flag(3), flag(4), flag(5), flag(6),
                                flag(7), flag(8), id);
            Trace("End Create set = " + name);
        }
    } catch (const wxSQLite3Exception& e) {
        // A transient failure goes to the caller. Any other one ends the load with m_loaded still
        // false, so the store cannot save over sets it did not read.
        if (IsTransientFailure(e))
            throw;
        wxLogError("Failed to locate backup sets: %s", e.GetMessage());
        return false;
    }

    Trace("load the exclusions");
    std::set<wxString> exclusions = LoadExclusions(db);
    sets = std::make_unique<BackupSetCollection>(std::move(loaded), std::move(exclusions));
    // The sets are in memory: from here on the store may save.
    m_loaded = true;

    if (withoutFileSystem) {
        fileSystem = std::make_unique<BackupFilesystem>(0);
    } else {
        Trace("Begin load the filesystem");
        LoadFileSystemTable(db, shares, removableFolders);
    }

    Trace("load network availability rules");
    networkRules = LoadNetworkRules(db);
    Trace("END OF LOAD");
    return true;
}

// Compares the drives mounted now with those on record and rebuilds `drives`. The mounted ones are
// handed back in attachedById. With a null `database` it opens and closes its own connection; one
// passed in is left open for its owner.
bool ConfigurationStore::LoadExternalDrives(
    std::map<wxString, std::unique_ptr<ExternalDrive>>& attachedById, wxSQLite3Database* database) {
    UpdateVolumeMaps();
    std::map<wxString, ExternalDrive*> attachedByLetter;
    for (const wxString& mount : GetMappedDrives()) {
        auto entry = std::make_unique<ExternalDrive>();
        entry->SetDriveLetter(MountText(mount));
        entry->SetUniqueId(GetExternalDriveId(entry->driveLetter));
        // A mount without an id cannot be recognised at another place, so it enters neither map.
        // attachedByLetter only borrows the object that attachedById owns.
        if (entry->flags & ExternalDrive::kHasId) {
            attachedByLetter[entry->driveLetter] = entry.get();
            wxString id = entry->uniqueId;
            attachedById[id] = std::move(entry);
        }
    }
    wxSQLite3Database own;
    wxSQLite3Database* db = database;
    try {
        if (!db) {
            if (!ConfigurationSchema::OpenDatabase(own, true))
                return false;
            db = &own;
        }
        // Cleared only once a database is open, so a failed open leaves the former records in
        // place.
        drives.clear();
        wxSQLite3ResultSet rows =
            db->ExecuteQuery("SELECT uniqueId, drive_letter, flag FROM external_drives");
        while (rows.NextRow()) {
            auto drive = std::make_unique<ExternalDrive>();
            drive->SetDriveLetter(rows.GetString(1));
            // Has to precede SetUniqueId, which sets or clears kHasId in `flags`; assigned
            // afterwards, the stored number would overwrite that bit.
            drive->flags = static_cast<std::uint32_t>(rows.GetInt(2));
            drive->SetUniqueId(rows.GetString(0));
            auto attached = attachedById.find(drive->uniqueId);
            // The id decides, not the place. A drive recorded at "/media/a" and mounted at
            // "/media/b" is moved, and the new place goes to currentDriveLetter; mounted at
            // "/media/a" it is attached. If its id is not mounted but another identified drive
            // sits at "/media/a", the place is marked as taken.
            if (attached != attachedById.end()) {
                if (attached->second->driveLetter != drive->driveLetter) {
                    drive->currentDriveLetter = attached->second->driveLetter;
                    drive->flags |= ExternalDrive::kMoved;
                } else {
                    drive->flags |= ExternalDrive::kAttached;
                }
            } else if (attachedByLetter.count(drive->driveLetter)) {
                drive->flags |= ExternalDrive::kLetterTaken;
            }
            wxString key = drive->driveLetter;
            // The key is the text as recorded at load. SaveFileSystem may later change driveLetter
            // without changing the key, which is why DriveOf compares the drive's own text.
            drives[key] = std::move(drive);
        }
    } catch (const wxSQLite3Exception& e) {
        if (!database)
            CloseQuietly(own);
        wxLogError("Error loading external drive table: %s", e.GetMessage());
        return false;
    }
    if (!database)
        own.Close();
    return true;
}

// Resolves one stored path and reports how in loadFlags: 1 when a recorded drive holds it, 2 when
// that drive is away, 4 when the path was found at the drive's new place. An empty `converted`
// means it was not resolved. The method changes no state; setting `remapped` is left to the
// callers.
void ConfigurationStore::LoadFileSystem(const wxString& path, wxString& converted,
                                        int& loadFlags) const {
    converted = GetLongPath(path);
    loadFlags = 0;
    wxString letter;
    ExternalDrive* drive = DriveOf(drives, path, &letter);
    if (drive)
        loadFlags |= 1;
    if (!converted.empty())
        return;
    // The path is missing although no recorded drive explains it, or although its drive is
    // attached. Neither 2 nor 4 is set, so the callers go on with the text as stored.
    if (!drive || (drive->flags & ExternalDrive::kAttached)) {
        Trace("LoadFileSystem: Fail to parse path: " + path);
        return;
    }
    if (drive->flags & ExternalDrive::kMoved) {
        // Replaces the old mount point by the new one: for "/media/a", 8 characters long,
        // "/media/a/docs" leaves "/docs" and gives "/media/b/docs". For a drive recorded at "/"
        // nothing is cut, since cutting one character would take the slash and give
        // "/media/bdocs".
        wxString moved = GetLongPath(MountText(drive->currentDriveLetter) +
                                     path.substr(MountText(letter) == "/" ? 0 : letter.length()));
        if (!moved.empty()) {
            converted = moved;
            loadFlags |= 4;
        } else {
            Trace("LoadFileSystem: Fail to parse path: " + path);
        }
        return;
    }
    loadFlags |= 2;
}

// Remembers a row whose drive is away. It stays out of the tree, but SaveFileSystem writes it back
// so that the choice is still there when the drive returns.
void ConfigurationStore::AddOfflineFileSystemEntry(const wxString& path, std::uint32_t state) {
    offlineEntries.push_back({path, state});
}

bool ConfigurationStore::LoadFileSystemTable(wxSQLite3Database& db, const FolderSet& shares,
                                             std::set<wxString>& removableFolders) {
    fileSystem = std::make_unique<BackupFilesystem>(1);
    selectionOwners.clear();
    try {
        // An older file read by a program that may not upgrade it has no owners: every row is
        // the administrators'.
        const bool withOwners = ConfigurationSchema::HasSelectionOwners(db);
        wxSQLite3ResultSet rows =
            db.ExecuteQuery(withOwners ? "SELECT state,folder,owner FROM filesystem"
                                       : "SELECT state,folder,NULL FROM filesystem");
        while (rows.NextRow()) {
            std::uint32_t state = rows.IsNull(0) ? 0 : static_cast<std::uint32_t>(rows.GetInt(0));
            // A value in the low four bits marks the older numbering and is translated: 1 becomes
            // 0x100, 3 becomes 0x110, 6 becomes 0x120, and from 8 upwards the state is implicit. A
            // newer value such as 0x120 has those bits clear and passes unchanged. The test for 8
            // also keeps the index inside the table.
            if (state & 0x0f) {
                static const std::uint32_t kLegacy[] = {0,    0x100, 0x10,  0x110,
                                                        0x10, 0x110, 0x120, 0x120};
                state = state >= 8 ? kSelImplicit : kLegacy[state];
            }
            wxString folder = rows.GetString(1);
            // A network folder enters the tree only when it lies under a share with stored
            // credentials.
            if (SelectionIsNetworkPath(folder) && !IsPathUnderFolders(shares, folder))
                continue;
            wxString converted;
            int loadFlags = 0;
            LoadFileSystem(folder, converted, loadFlags);
            if (loadFlags & 1)
                removableFolders.insert(folder);
            // The text the row goes by from here on: the resolved path, or the stored one if the
            // drive is away or nothing was resolved. The owner is filed under this same text,
            // because SaveFileSystem looks owners up by the exact path it writes.
            const wxString& kept = (loadFlags & 2) || converted.empty() ? folder : converted;
            if (!rows.IsNull(2))
                selectionOwners[kept] = static_cast<std::uint32_t>(rows.GetInt64(2).GetValue());
            // Comes after the owner has been noted, so an offline row also keeps its user when it
            // is written back.
            if (loadFlags & 2) {
                AddOfflineFileSystemEntry(folder, state);
                continue;
            }
            if (loadFlags & 4)
                remapped = true;
            fileSystem->SetFlags(kept, state, {}, true);
        }
    } catch (const wxSQLite3Exception& e) {
        if (IsTransientFailure(e))
            throw;
        wxLogError("Failed to load filesystem settings: %s", e.GetMessage());
        return false;
    }
    // `remapped` may have been set here or while Load read the sets. New scans are requested even
    // in a read-only store, but only a writable one stores the new paths. Both save methods need
    // m_loaded, which Load sets before it calls this method.
    if (remapped) {
        GetDatabaseSettings().SetFsScan(true);
        GetDatabaseSettings().SetSetScan(true);
        if (StateSettings::Section())
            StateSettings::SetNeedScancache();
        if (!readOnly) {
            SaveSets(db);
            SaveFileSystem(db);
        }
        remapped = false;
    } else if (!removableFolders.empty()) {
        // Reached only when no path was remapped. A failure in the scan cache is logged and does
        // not fail the load.
        try {
            SetContents cache;
            RemoveExternalFilesCache(cache, removableFolders);
        } catch (const std::exception& e) {
            wxLogError("Failed to clean the scan cache: %s", e.what());
        }
    }
    Trace(
        wxString::Format("END load the filesystem files = %zu", fileSystem->GetEntries(2).size()));
    return true;
}

// Rewrites four tables from memory in one transaction: the selection, the external drives, the
// offline rows within the selection, and the exclusions. Since the tables are emptied first, an
// error midway would otherwise lose the stored selection.
bool ConfigurationStore::SaveFileSystem(wxSQLite3Database& db) {
    if (readOnly || !m_loaded)
        return false;
    BackupFilesystemEntries entries = fileSystem->GetEntries(2);
    try {
        RunInTransaction(db, [&] {
            // Paths the selection uses; a record is kept when one lies on its drive (by the
            // drive's text after a move is recorded below).
            std::vector<wxString> used, dropped;
            auto useDriveOf = [&](const wxString& path) { used.push_back(path); };
            db.ExecuteUpdate("DELETE FROM filesystem");
            // Must run before the statement below is prepared, because that statement names the
            // owner column and an older file does not have it yet.
            ConfigurationSchema::AddSelectionOwners(db);
            wxSQLite3Statement insert =
                db.PrepareStatement("INSERT INTO filesystem(state,folder,owner) VALUES(?,?,?)");
            // A row keeps the user who added it while its path stays in the selection; a row
            // written here anew is the administrators'.
            const auto add = [&](const BackupFilesystemEntry& entry) {
                insert.Reset();
                insert.Bind(1, static_cast<int>(entry.flags));
                insert.Bind(2, entry.path);
                const auto owner = selectionOwners.find(entry.path);
                if (owner != selectionOwners.end()) {
                    insert.Bind(3, static_cast<wxLongLong>(owner->second));
                } else {
                    insert.BindNull(3);
                }
                insert.ExecuteUpdate();
            };
            for (const auto& entry : entries) {
                add(entry);
                useDriveOf(entry.path);
            }
            // A drive also counts as used when only a selected set refers to it and the selection
            // tree does not.
            for (const BackupSet& set : sets->sets)
                if (set.selected)
                    for (const auto& entry : set.paths.GetEntries(2))
                        useDriveOf(entry.path);
            for (const auto& entry : offlineEntries)
                useDriveOf(entry.path);
            db.ExecuteUpdate("DELETE FROM external_drives");
            wxSQLite3Statement drive = db.PrepareStatement(
                "INSERT OR REPLACE INTO external_drives(uniqueId, drive_letter, flag) "
                "VALUES(?,?,?)");
            // Needed before the loop, which keeps a record with fileCount above 0 even if no
            // chosen path lies on it any more.
            FillExternalDriveTotals();
            for (auto& [letter, record] : drives) {
                // The record takes its new place before it is compared with `used`, whose paths
                // were already translated at load. With the old "/media/a", a selected
                // "/media/b/docs" would not match and the drive would be dropped.
                if ((record->flags & ExternalDrive::kMoved) &&
                    !record->currentDriveLetter.empty()) {
                    record->SetDriveLetter(record->currentDriveLetter);
                    record->currentDriveLetter.clear();
                    record->flags =
                        (record->flags & ~ExternalDrive::kMoved) | ExternalDrive::kAttached;
                }
                // A record survives if it is in use and either holds a chosen path or still has
                // files counted for it. Just the low two bits of the flags are stored; whether the
                // drive is attached, moved or displaced is worked out again from the mounts at the
                // next load.
                if ((record->flags & ExternalDrive::kInUse) &&
                    (AnyAtOrBelow(used, record->driveLetter) || record->fileCount > 0)) {
                    drive.Reset();
                    drive.Bind(1, record->uniqueId);
                    drive.Bind(2, record->driveLetter);
                    drive.Bind(3, static_cast<int>(record->flags & 3));
                    drive.ExecuteUpdate();
                } else {
                    dropped.push_back(record->driveLetter);
                }
            }
            // Has to follow the drive loop, which fills `dropped`. Offline paths were counted in
            // `used`, so a drive holding one can be dropped only when its record lacks kInUse, and
            // then its rows go with it.
            for (const auto& entry : offlineEntries) {
                bool onDropped = false;
                for (const wxString& letter : dropped)
                    onDropped |= IsPathAtOrBelow(entry.path.ToStdWstring(), letter.ToStdWstring());
                if (onDropped)
                    continue;
                add(entry);
            }
            // The files a selected set holds that the user unchecked, with the tree they
            // belong to: one is never saved without the other.
            db.ExecuteUpdate("DELETE FROM exclusions");
            if (sets) {
                wxSQLite3Statement exclusion =
                    db.PrepareStatement("INSERT INTO exclusions(file) VALUES(?)");
                for (const wxString& file : sets->exclusions) {
                    exclusion.Reset();
                    exclusion.Bind(1, file);
                    exclusion.ExecuteUpdate();
                }
            }
        });
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Failed to save filesystem configuration: %s", e.GetMessage());
        return false;
    }
    return true;
}

// Updates file count and size for the records that are not attached, from the backup manifest.
// Without a manifest, or when it has no answer for a drive, the former totals stay.
void ConfigurationStore::FillExternalDriveTotals() {
    bool created = false;
    SqliteManifest* manifest = SqliteManifest::Open(&created, wxString(), true, false);
    if (!manifest)
        return;
    for (auto& [letter, record] : drives) {
        if (record->flags & ExternalDrive::kAttached)
            continue;
        std::int64_t count = 0, size = 0;
        // The closing slash keeps neighbours apart: "/media/a/" does not match files under
        // "/media/ab".
        wxString prefix = letter.EndsWith("/") ? letter : letter + "/";
        if (manifest->GetExternalDriveTotalFilesAndSize(prefix, count, size)) {
            record->fileCount = count;
            record->totalSize = size;
        }
    }
    // Gives back the reference that Open returned; the early return above had none to give back.
    manifest->Release();
}

bool ConfigurationStore::IsOnAttachedExternalDrive(const wxString& path) const {
    ExternalDrive* drive = DriveOf(drives, path);
    // A moved drive is not counted as attached until SaveFileSystem has recorded its new place,
    // and a path on no recorded drive gives false.
    return drive && (drive->flags & ExternalDrive::kAttached);
}

// Stores the network rules and the sets over a connection of its own. The selection tree, drives
// and exclusions are not included; they need a call to SaveFileSystem.
bool ConfigurationStore::Save() {
    if (readOnly || !m_loaded)
        return false;
    wxSQLite3Database db;
    if (!ConfigurationSchema::OpenDatabase(db, true))
        return false;
    bool ok = SaveAll(db);
    CloseQuietly(db);
    return ok;
}

bool ConfigurationStore::SaveAll(wxSQLite3Database& db) {
    // Each call runs its own transaction. If the rules fail, the sets are not attempted; if the
    // sets fail, the rules already written remain.
    return SaveNetworkRules(db) && SaveSets(db);
}

bool ConfigurationStore::SaveNetworkRules(wxSQLite3Database& db) {
    wxSQLite3Statement rule = db.PrepareStatement(
        "INSERT INTO network_rules (guid, cascade, locked_priority, priority, carrier, bearer, "
        "allow_auto_backups, allow_manual_backups, disallow_backups_larger_than, "
        "warn_manual_backups, allow_restores, disallow_restores_larger_than, warn_restores) "
        "VALUES (?, 0, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    wxSQLite3Statement name = db.PrepareStatement(
        "INSERT INTO network_rule_names (network_rule_id, language, name) VALUES (?, ?, ?)");
    try {
        RunInTransaction(db, [&] {
            // The names go before the rules whose ids they refer to. Both tables are refilled in
            // the same transaction, so a failure brings the old rows back together.
            db.ExecuteUpdate("DELETE FROM network_rule_names");
            db.ExecuteUpdate("DELETE FROM network_rules");
            int priority = 1;
            for (const NetworkRule& r : networkRules) {
                rule.Reset();
                // A rule without a guid gets a new one in its row only; the rule in memory stays
                // without until the next load.
                rule.Bind(1, r.guid.empty() ? NewGuidString() : r.guid);
                rule.Bind(2, r.lockedPriority);
                // Numbers the rules 1, 2, 3 in list order, so rules with the same locked priority
                // come back in that order from LoadNetworkRules.
                rule.Bind(3, priority++);
                rule.Bind(4, wxString::FromUTF8(FormatCarrierFlags(r.carrier)));
                rule.Bind(5, wxString::FromUTF8(FormatBearerFlags(r.bearer)));
                rule.Bind(6, r.allowAutoBackups ? 1 : 0);
                rule.Bind(7, r.allowManualBackups ? 1 : 0);
                auto bindLimit = [&](int column, std::int64_t limit) {
                    if (limit == -1)
                        rule.BindNull(column);
                    else
                        rule.Bind(column, wxLongLong(limit));
                };
                bindLimit(8, r.disallowBackupsLargerThan);
                rule.Bind(9, r.warnManualBackups ? 1 : 0);
                rule.Bind(10, r.allowRestores ? 1 : 0);
                bindLimit(11, r.disallowRestoresLargerThan);
                rule.Bind(12, r.warnRestores ? 1 : 0);
                rule.ExecuteUpdate();
                // Read straight after the rule's insert and kept, because each name inserted below
                // changes the last row id.
                wxLongLong id = db.GetLastRowId();
                for (const auto& [language, text] : r.names) {
                    name.Reset();
                    name.Bind(1, id);
                    name.Bind(2, language);
                    name.Bind(3, text);
                    name.ExecuteUpdate();
                }
            }
        });
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Failed to save network rule configuration: %s", e.GetMessage());
        return false;
    }
    return true;
}

// Replaces the stored sets, rules, folders and names, and gives each set in memory its new row id.
// Save and LoadFileSystemTable test readOnly before they come here; this method tests only that
// the sets were really loaded.
bool ConfigurationStore::SaveSets(wxSQLite3Database& db) {
    if (!m_loaded)
        return false;
    // Keeps the present ids, since the loop below overwrites them before it is known whether the
    // transaction succeeds.
    std::vector<std::int64_t> formerIds;
    for (const BackupSet& set : sets->sets)
        formerIds.push_back(set.rowId);
    try {
        RunInTransaction(db, [&] {
            db.ExecuteUpdate("DELETE FROM fsitems");
            db.ExecuteUpdate("DELETE FROM rules");
            db.ExecuteUpdate("DELETE FROM sets");
            db.ExecuteUpdate("DELETE FROM set_names");
            wxSQLite3Statement setRow = db.PrepareStatement(
                "INSERT INTO sets(name,guid,user,selected,excluded,force_rules,force_selection,"
                "local_policy) VALUES(?,?,?,?,?,?,?,?)");
            wxSQLite3Statement folder =
                db.PrepareStatement("INSERT INTO fsitems(set_id,include,folder) VALUES(?,?,?)");
            wxSQLite3Statement ruleRow = db.PrepareStatement(
                "INSERT INTO rules(set_id,include,type,operator,extensions,size,start_date,"
                "end_date,and_op_group) VALUES(?,?,?,?,?,?,?,?,?)");
            wxSQLite3Statement nameRow =
                db.PrepareStatement("INSERT INTO set_names(set_id,language,name) VALUES (?,?,?)");
            wxLogMessage("Storing %d sets into the ConfigurationStore",
                         static_cast<int>(sets->sets.size()));
            for (BackupSet& set : sets->sets) {
                setRow.Reset();
                setRow.Bind(1, set.name);
                setRow.Bind(2, set.guid);
                int column = 3;
                // The flags stand in the order of the INSERT columns, from parameter 3 to 8:
                // lockRules goes to force_rules and lockSelection to force_selection.
                for (bool f : {set.user, set.selected, set.excluded, set.lockRules,
                               set.lockSelection, set.localPolicy})
                    setRow.Bind(column++, f ? 1 : 0);
                setRow.ExecuteUpdate();
                // Set rows are inserted anew, so an id is valid only until the next save. The
                // folder, rule and name rows below need this new one as their set_id.
                set.rowId = db.GetLastRowId().GetValue();
                // The configured text is preferred because it still holds tokens such as those
                // starting with "%". A set with no configured text falls back to its resolved
                // paths. Components go to the same table, and Load tells them apart by "VSS/".
                BackupFilesystemEntries entries = set.configuredPaths.GetEntries(2);
                if (entries.empty())
                    entries = set.paths.GetEntries(2);
                for (const auto& e : set.components.GetEntries(3))
                    entries.push_back(e);
                for (const auto& e : entries) {
                    folder.Reset();
                    folder.Bind(1, wxLongLong(set.rowId));
                    // Either flag is stored as 1, and Load reads a 1 back as both flags; finer
                    // differences between states are not kept in this table.
                    folder.Bind(2, (e.flags & (kSelMarked | kSelRecursive)) ? 1 : 0);
                    folder.Bind(3, e.path);
                    folder.ExecuteUpdate();
                }
                for (const BackupSetRule& r : set.rules) {
                    ruleRow.Reset();
                    ruleRow.Bind(1, wxLongLong(set.rowId));
                    ruleRow.Bind(2, r.include ? 1 : 0);
                    ruleRow.Bind(3, r.kind);
                    ruleRow.Bind(4, static_cast<int>(r.op));
                    ruleRow.Bind(5, JoinTexts(r));
                    ruleRow.Bind(6, wxLongLong(r.value));
                    // Goes through parameters 7 and 8 with their dates. An invalid date has to
                    // become null, which LoadSetRules turns back into an invalid date.
                    for (auto [column, date] : {std::pair{7, &r.firstDate}, {8, &r.secondDate}}) {
                        if (date->IsValid())
                            ruleRow.BindDateTime(column, *date);
                        else
                            ruleRow.BindNull(column);
                    }
                    ruleRow.Bind(9, r.group);
                    ruleRow.ExecuteUpdate();
                }
                for (const auto& [language, text] : set.localizedNames) {
                    nameRow.Reset();
                    nameRow.Bind(1, wxLongLong(set.rowId));
                    nameRow.Bind(2, language);
                    nameRow.Bind(3, text);
                    nameRow.ExecuteUpdate();
                }
            }
        });
    } catch (const wxSQLite3Exception& e) {
        // The rows were rolled back: the sets keep the ids they had.
        for (size_t i = 0; i < formerIds.size(); ++i)
            sets->sets[i].rowId = formerIds[i];
        wxLogError("Failed to save the backup set configuration: %s", e.GetMessage());
        return false;
    }
    return true;
}

// Lists the included folders of the selected sets that are not excluding ones, in set order. A
// folder that two sets share appears twice. pathMap replaces a path only when the whole path is a
// key, not when a parent folder is.
std::vector<wxString> ConfigurationStore::GetSelectedFolders(
    const std::map<wxString, wxString>* pathMap) const {
    std::vector<wxString> folders;
    for (const BackupSet& set : sets->sets) {
        if (!set.selected || set.excluded)
            continue;
        for (const auto& entry : set.paths.GetEntries(2)) {
            if (!(entry.flags & (kSelMarked | kSelRecursive)))
                continue;
            wxString path = entry.path;
            if (pathMap) {
                auto mapped = pathMap->find(path);
                if (mapped != pathMap->end())
                    path = mapped->second;
            }
            folders.push_back(path);
        }
        // Checked after each set, so a thread that was asked to end returns the folders gathered
        // up to then, not the full list.
        if (GetDatabaseSettings().CurrentThreadAskedToEnd())
            break;
    }
    return folders;
}

// Gives the MD5 of the folder names as UTF-16 with the low byte first, whatever the width of a
// character on this platform. The result depends on the order of the folders, so the same folders
// in another order give another hash.
wxString ConfigurationStore::HashFolderList(const std::vector<wxString>& folders) {
    std::string bytes;
    for (const wxString& folder : folders) {
        for (wxUniChar c : folder) {
            std::uint32_t code = c.GetValue();
            auto unit = [&](std::uint16_t u) {
                bytes += static_cast<char>(u & 0xff);
                bytes += static_cast<char>(u >> 8);
            };
            // Characters beyond 16 bits become two units. For U+1F600 the rest is 0xF600, which
            // gives 0xD83D and 0xDE00, stored as the bytes 3D D8 00 DE. An "A" is simply 41 00.
            if (code >= 0x10000) {
                code -= 0x10000;
                unit(static_cast<std::uint16_t>(0xD800 + (code >> 10)));
                unit(static_cast<std::uint16_t>(0xDC00 + (code & 0x3ff)));
            } else {
                unit(static_cast<std::uint16_t>(code));
            }
        }
    }
    return wxString::FromUTF8(Veltan::md5Hex(bytes));
}

// Compares the name exactly and returns the first match, or null. The pointer leads into the
// vector, so it must not be used after sets were added or erased.
BackupSet* ConfigurationStore::FindBackupSet(const wxString& name) {
    if (!sets)
        return nullptr;
    for (BackupSet& set : sets->sets)
        if (set.name == name)
            return &set;
    return nullptr;
}

bool ConfigurationStore::DeleteBackupSet(const wxString& name) {
    if (!sets)
        return false;
    for (auto it = sets->sets.begin(); it != sets->sets.end(); ++it) {
        if (it->name == name) {
            // Removes the set in memory only; the stored one stays until Save. The return follows
            // at once because erasing invalidates the iterator.
            sets->sets.erase(it);
            return true;
        }
    }
    return false;
}

// Asks the selection tree first and then the given folder list, typically the folders of the sets.
// It answers whether something at or below `path` is chosen, not whether `path` lies inside a
// chosen folder.
bool ConfigurationStore::IsAnythingSelectedUnder(const std::vector<wxString>& folders,
                                                 const wxString& path) const {
    if (fileSystem && (fileSystem->GetFlags(path) & (kSelPartial | kSelMarked)))
        return true;
    // An empty path stands for the top of everything, so here one folder in the list is enough.
    if (path.empty())
        return !folders.empty();
    std::wstring p = MountText(path).ToStdWstring();
    for (const wxString& folder : folders)
        if (IsPathAtOrBelow(folder.ToStdWstring(), p))
            return true;
    return false;
}

// Groups the components of the sets by writer id, with the two flags deciding whether selected
// sets, unselected ones or both are read. A "*" entry leaves its writer with an empty list, so a
// writer with an empty list is not the same as one missing from the map.
std::map<wxString, std::vector<wxString>> ConfigurationStore::GetVssComponents(
    bool whenSelected, bool whenNotSelected) const {
    std::map<wxString, std::vector<wxString>> writers;
    for (const BackupSet& set : sets->sets) {
        if (!(set.selected ? whenSelected : whenNotSelected))
            continue;
        for (const auto& entry : set.components.GetEntriesUnder("VSS")) {
            const wxString& p = entry.path;
            // "VSS/" + 36-character writer id + "/" + component.
            if (p.length() < 42 || !p.StartsWith("VSS/") || p[40] != '/' || p[12] != '-' ||
                p[17] != '-' || p[22] != '-' || p[27] != '-')
                continue;
            // "VSS/" fills positions 0 to 3, the id 4 to 39 and the slash 40, so the component
            // starts at 41. The minimum length of 42 above ensures that it has at least one
            // character.
            wxString writer = p.Mid(4, 36), component = p.Mid(41);
            auto found = writers.find(writer);
            if (found == writers.end()) {
                auto& list = writers[writer];
                if (component != "*")
                    list.push_back(component);
            } else if (component == "*") {
                found->second.clear();
            } else {
                found->second.push_back(component);
            }
        }
    }
    return writers;
}

bool ConfigurationStore::RemoveVssSets() {
    bool removed = false;
    // Runs from the end so that an erase shifts only sets already looked at. Testing i before
    // lowering it makes the unsigned index stop at 0, also for an empty list.
    for (size_t i = sets->sets.size(); i-- > 0;) {
        if (sets->sets[i].components.GetFlags("VSS") != kSelImplicit) {
            sets->sets.erase(sets->sets.begin() + static_cast<long>(i));
            removed = true;
        }
    }
    // One save covers all removals, and nothing is written when no set went. The returned value
    // tells whether sets were removed from memory, not whether the save succeeded.
    if (removed)
        Save();
    return removed;
}

void ExternalDrive::Reset() {
    // Assigned, not added: this also clears kHasId, in step with the id emptied below, along with
    // the attached and moved marks.
    flags = kInUse;
    driveLetter.clear();
    currentDriveLetter.clear();
    uniqueId.clear();
    fileCount = totalSize = 0;
}

void ExternalDrive::SetDriveLetter(const wxString& letter) {
    // Drives are known by their mount point here, not by a letter: the whole text is kept.
    driveLetter = letter;
}

// Keeps kHasId in step with the id: set exactly when the id is not empty. LoadExternalDrives tests
// this flag to decide whether a mounted drive can be recognised, so the id should be changed
// through this method.
void ExternalDrive::SetUniqueId(const wxString& id) {
    uniqueId = id;
    if (id.empty())
        flags &= ~kHasId;
    else
        flags |= kHasId;
}
