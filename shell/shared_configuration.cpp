/*
 * Reads one SQLite configuration file into a snapshot and answers from it whether the backup takes
 * a path and which network rule governs a restore. LoadShellConfiguration opens the file, runs the
 * table readers inside a single transaction and hands the snapshot out only if no reader stopped
 * early. A process-wide SharedStore calls that loader and shares the result, so a caller that
 * still holds a copy can go on using it after a release. Takes works on the snapshot's exclusions,
 * sets and folder selection, while RestoreRuleInForce combines its network rules with the current
 * mobile link.
 */
#include "shell/shared_configuration.h"

#include <sqlite3.h>

#include <mutex>
#include <optional>

#include "platform/locations.h"
#include "service/selection/default_exclusions.h"
#include "service/selection/selection_hooks.h"
#include "shell/confstore/shared_store.h"
#include "shell/thread_stores.h"

namespace Shell {

// The caller owns the handle and closes it. Without SQLite's own mutex, two threads must not use
// it at the same time.
sqlite3* OpenStoreReadOnly(const std::filesystem::path& file) {
    sqlite3* db = nullptr;
    if (file.empty() ||
        sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
            SQLITE_OK) {
        // A failed open usually still yields a handle that has to be closed; for an empty path it
        // is null, and closing null does nothing.
        sqlite3_close_v2(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, 50);  // the host's thread draws items: a busy store answers "no"
    return db;
}

namespace {

// Finalizes on each way out of a reader, early returns included; a statement that failed to
// prepare stays null, which finalize accepts. Do not copy one: both copies would finalize the same
// statement.
struct Statement {
    sqlite3_stmt* s = nullptr;
    ~Statement() { sqlite3_finalize(s); }
};

// NULL becomes an empty string. The text is fetched before its byte count, so that the count is
// that of the UTF-8 form.
wxString columnText(sqlite3_stmt* row, int column) {
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(row, column));
    return bytes == nullptr
               ? wxString()
               : wxString::FromUTF8(bytes,
                                    static_cast<std::size_t>(sqlite3_column_bytes(row, column)));
}

// As the configuration store reads them: local times in the toolkit's date-time text.
wxDateTime columnDate(sqlite3_stmt* row, int column) {
    wxDateTime when;
    const wxString stored = columnText(row, column);
    wxString::const_iterator end;
    // Only the start of the text has to parse: `end` is not examined, so anything after a valid
    // date-time is ignored.
    if (sqlite3_column_type(row, column) == SQLITE_NULL || !when.ParseDateTime(stored, &end)) {
        return wxDateTime(wxInvalidDateTime);
    }
    return when;
}

// The selected sets with their rules and folders; false when they cannot be read whole.
bool readSelectedSets(sqlite3* conf, std::vector<BackupSet>& out) {
    Statement sets, rules, folders;
    if (sqlite3_prepare_v2(conf, "SELECT rowid, excluded FROM sets WHERE selected <> 0", -1,
                           &sets.s, nullptr) != SQLITE_OK) {
        return true;  // a configuration without sets selects none
    }
    // Prepared once and bound again for each set. Unlike a missing sets table, a missing rules or
    // fsitems table fails the load, even when no set is selected.
    if (sqlite3_prepare_v2(conf,
                           "SELECT include, type, operator, extensions, size, start_date, "
                           "end_date, and_op_group FROM rules WHERE set_id = ? ORDER BY id",
                           -1, &rules.s, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(conf,
                           "SELECT include, folder FROM fsitems WHERE set_id = ? ORDER BY rowid",
                           -1, &folders.s, nullptr) != SQLITE_OK) {
        return false;
    }
    // Shared by the outer and inner loops. The inner ones must end in SQLITE_DONE or the function
    // returns, and the outer condition then assigns it anew, so the final test judges the sets
    // query alone.
    int rc;
    while ((rc = sqlite3_step(sets.s)) == SQLITE_ROW) {
        const sqlite3_int64 id = sqlite3_column_int64(sets.s, 0);
        std::vector<BackupSetRule> setRules;
        // The statement still stands at the end of the previous set's rows, and SQLite refuses to
        // bind a parameter until it is reset.
        sqlite3_reset(rules.s);
        sqlite3_bind_int64(rules.s, 1, id);
        while ((rc = sqlite3_step(rules.s)) == SQLITE_ROW) {
            StoredSetRule stored;
            stored.include = sqlite3_column_int(rules.s, 0) != 0;
            stored.type = sqlite3_column_int(rules.s, 1);
            stored.op = sqlite3_column_int(rules.s, 2);
            stored.texts = columnText(rules.s, 3);
            stored.number = sqlite3_column_int64(rules.s, 4);
            stored.first = columnDate(rules.s, 5);
            stored.second = columnDate(rules.s, 6);
            stored.group = sqlite3_column_int(rules.s, 7);
            // A stored rule that yields no usable rule is dropped; the set is kept with its
            // remaining ones.
            if (std::optional<BackupSetRule> rule = RuleFromStored(stored)) {
                setRules.push_back(std::move(*rule));
            }
        }
        if (rc != SQLITE_DONE) {
            return false;
        }
        BackupFilesystemEntries entries;
        sqlite3_reset(folders.s);
        sqlite3_bind_int64(folders.s, 1, id);
        while ((rc = sqlite3_step(folders.s)) == SQLITE_ROW) {
            // An excluded folder is still recorded, with flags 0, so that the set's tree knows
            // about it.
            const std::uint32_t flags =
                sqlite3_column_int(folders.s, 0) != 0 ? (kSelMarked | kSelRecursive) : 0;
            const wxString folder = columnText(folders.s, 1);
            if (folder.StartsWith("VSS/")) {
                continue;
            }
            // No shares: the module keeps no credentials, and a share's files show no marks.
            const FolderSet shares;
            // One stored folder may expand to several paths, and each of them gets the same flags.
            for (const wxString& expanded :
                 KeepUserScopedPaths(ExpandSelectionPath(folder, &shares))) {
                entries.push_back({expanded, flags});
            }
        }
        if (rc != SQLITE_DONE) {
            return false;
        }
        BackupSet set;
        set.rules = std::move(setRules);
        set.paths = BackupFilesystem(entries);
        set.selected = true;
        set.excluded = sqlite3_column_int(sets.s, 1) != 0;
        set.rowId = id;
        out.push_back(std::move(set));
    }
    return rc == SQLITE_DONE;
}

// The rules as the configuration store orders and reads them; a configuration without the
// table has none.
bool readNetworkRules(sqlite3* conf, std::vector<NetworkRule>& out) {
    Statement rows;
    if (sqlite3_prepare_v2(conf,
                           "SELECT locked_priority, carrier, bearer, allow_auto_backups, "
                           "allow_manual_backups, disallow_backups_larger_than, "
                           "warn_manual_backups, allow_restores, disallow_restores_larger_than, "
                           "warn_restores FROM network_rules ORDER BY locked_priority, priority",
                           -1, &rows.s, nullptr) != SQLITE_OK) {
        return true;
    }
    const auto flag = [&](int column) {
        return sqlite3_column_type(rows.s, column) != SQLITE_NULL &&
               sqlite3_column_int64(rows.s, column) != 0;
    };
    // NULL becomes -1, which keeps an absent size apart from a stored 0.
    const auto size = [&](int column) {
        return sqlite3_column_type(rows.s, column) == SQLITE_NULL
                   ? std::int64_t{-1}
                   : static_cast<std::int64_t>(sqlite3_column_int64(rows.s, column));
    };
    int rc;
    while ((rc = sqlite3_step(rows.s)) == SQLITE_ROW) {
        NetworkRule rule;
        const std::int64_t locked = sqlite3_column_int64(rows.s, 0);
        // Only the sign is kept: -7 becomes -1 and 12 becomes 1, while NULL reads as 0.
        rule.lockedPriority = locked < 0 ? -1 : locked > 0 ? 1 : 0;
        rule.carrier = ParseCarrierFlags(columnText(rows.s, 1).utf8_string());
        rule.bearer = ParseBearerFlags(columnText(rows.s, 2).utf8_string());
        rule.allowAutoBackups = flag(3);
        rule.allowManualBackups = flag(4);
        rule.disallowBackupsLargerThan = size(5);
        rule.warnManualBackups = flag(6);
        rule.allowRestores = flag(7);
        rule.disallowRestoresLargerThan = size(8);
        rule.warnRestores = flag(9);
        out.push_back(std::move(rule));
    }
    return rc == SQLITE_DONE;
}

}  // namespace

// A missing table leaves its part empty, but a query that breaks off, for instance on a busy
// store, discards everything read so far.
std::shared_ptr<const ShellConfiguration> LoadShellConfiguration(
    const std::filesystem::path& file) {
    struct Connection {
        sqlite3* db;
        ~Connection() { sqlite3_close_v2(db); }
    } conf{OpenStoreReadOnly(file)};
    // One read transaction, so that the tables agree.
    if (conf.db == nullptr ||
        sqlite3_exec(conf.db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
        return nullptr;
    }
    auto loaded = std::make_shared<ShellConfiguration>();
    bool whole = true;
    // Column 0 must hold the path. Trailing slashes are cut, so '/data/' is stored as '/data', the
    // form the upward search looks up, and '/' stays as it is. Rows with a NULL path are skipped.
    auto readRows = [&](const char* sql, auto&& take) {
        Statement rows;
        if (sqlite3_prepare_v2(conf.db, sql, -1, &rows.s, nullptr) != SQLITE_OK) {
            return;  // a configuration without the table has no rows of it
        }
        int rc;
        while ((rc = sqlite3_step(rows.s)) == SQLITE_ROW) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(rows.s, 0));
            if (text != nullptr) {
                std::string name(text, static_cast<std::size_t>(sqlite3_column_bytes(rows.s, 0)));
                while (name.size() > 1 && name.back() == '/') {
                    name.pop_back();
                }
                take(std::move(name), rows.s);
            }
        }
        whole = whole && rc == SQLITE_DONE;
    };
    // Rows that differ only in trailing slashes share one key, and the one read last wins.
    readRows("SELECT folder, state FROM filesystem", [&](std::string name, sqlite3_stmt* row) {
        loaded->selection[std::move(name)] = SelectionFlagsOfState(sqlite3_column_int64(row, 1));
    });
    readRows("SELECT file FROM exclusions",
             [&](std::string name, sqlite3_stmt*) { loaded->exclusions.insert(std::move(name)); });
    // Once a reader has failed, the remaining ones are not run.
    whole = whole && readSelectedSets(conf.db, loaded->sets);
    whole = whole && readNetworkRules(conf.db, loaded->networkRules);
    // Nothing was written, so the result does not matter; this only ends the read transaction.
    sqlite3_exec(conf.db, "COMMIT", nullptr, nullptr, nullptr);
    if (!whole) {
        return nullptr;
    }
    return loaded;
}

// Exclusions match the exact path, not what lies below it, and are stored without a trailing
// slash, so `path` should have none either.
bool ShellConfiguration::Takes(const std::string& path) const {
    if (path.empty() || path[0] != '/' || exclusions.count(path) != 0) {
        return false;
    }
    const wxString text = wxString::FromUTF8(path);
    if (IsDefaultExcluded(text)) {
        return false;
    }
    // A set that excludes the file wins over the file-system selection too.
    DiskFileInfoSource info;
    const std::optional<bool> verdict = SelectedSetsVerdict(sets, text, info);
    return verdict ? *verdict : SelectionTakes(path);
}

// With '/a' recursive and '/a/b' only marked, '/a/b/c' finds '/a/b' first and is not taken,
// although '/a' would take it.
bool ShellConfiguration::SelectionTakes(const std::string& path) const {
    constexpr std::uint32_t kMarked = 0x20, kRecursive = 0x100;
    const auto own = selection.find(path);
    if (own != selection.end()) {
        // An entry of its own settles the question: with neither flag the path is refused, even
        // below a recursive folder.
        return (own->second & (kMarked | kRecursive)) != 0;
    }
    // The nearest recorded folder above decides: only a recursive one takes what is below it.
    std::string folder = path;
    while (folder.size() > 1) {
        const std::size_t slash = folder.find_last_of('/');
        // Cuts to the parent: '/a/b' becomes '/a', and '/a' becomes '/', which is looked up before
        // the loop ends. The path must start with '/', as Takes ensures, or there would be no
        // slash to find.
        folder.erase(slash == 0 ? 1 : slash);
        const auto above = selection.find(folder);
        if (above != selection.end()) {
            return (above->second & kRecursive) != 0;
        }
    }
    return false;
}

namespace {

confstore::SharedStore<ShellConfiguration>& sharedConfiguration() {
    // Outlives every host thread's last question; its monitor is stopped by the release.
    static auto* store = new confstore::SharedStore<ShellConfiguration>(
        platform::serviceConfigDir(),
        [] { return LoadShellConfiguration(platform::serviceConfigDir() / "conf.dat"); });
    return *store;
}

}  // namespace

std::shared_ptr<const ShellConfiguration> GetSharedConfiguration() {
    return sharedConfiguration().Get();
}

void ReleaseSharedConfiguration() {
    sharedConfiguration().Release();
}

// The link is checked first, so without a live one the configuration is not even loaded. An
// unreadable configuration also gives no rule, and the caller cannot tell these cases apart.
std::optional<NetworkRule> RestoreRuleInForce() {
    const MobileBroadbandState link;
    if (!link.live) {
        return std::nullopt;
    }
    const std::shared_ptr<const ShellConfiguration> configuration = GetSharedConfiguration();
    if (!configuration) {
        return std::nullopt;
    }
    return RuleInForce(configuration->networkRules, link.carrier, link.bearer);
}

}  // namespace Shell
