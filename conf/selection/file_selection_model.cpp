/*
 * Keeps what the user chose to back up and mirrors it into the scan cache's file rows. The choice
 * has three parts: a tree of check flags, the backup sets, and the paths dropped from sets. A
 * row's `chosen` follows the tree, `included` and `excluded` count the selected sets that hold it,
 * and `dropped` takes it out again. Load fills the three parts and brings the rows in line, a scan
 * or a toggle updates the rows it touches, and SaveTo hands the choice back. Statements that may
 * call INSET need a Refresh first.
 */
#include "conf/selection/file_selection_model.h"

#include <functional>
#include <memory>
#include <system_error>
#include <unordered_map>

#include <wx/filefn.h>
#include <wx/log.h>

#include "conf/selection/set_conditions.h"
#include "service/db/configuration_schema.h"
#include "service/db/database.h"
#include "service/selection/configuration_store.h"
#include "service/selection/default_exclusions.h"

namespace brelloc::conf {

namespace fs = std::filesystem;

// "INSET(guid, parentId, filename)": whether the set's folders hold the file, as the service
// asks of its paths tree (marked or recursive). Folder paths come from a map loaded before each
// statement that asks (Refresh), so that no statement runs inside another; a failure becomes the
// statement's error, never an exception through SQLite.
class FileSelectionModel::InSetFunction : public wxSQLite3ScalarFunction {
public:
    // Holds a reference to the model's own vector, so sets added or changed later are seen without
    // registering the function again.
    explicit InSetFunction(const std::vector<BackupSet>& sets) : m_sets(sets) {}

    void Refresh(ScanCache& cache) {
        m_paths.clear();
        // The remembered folder must go as well: a set stored again under the same guid may hold
        // other folders, and the old flags would still answer for it.
        m_last = {};
        wxSQLite3ResultSet rows = cache.Database().ExecuteQuery("SELECT id, path FROM paths");
        while (rows.NextRow()) {
            m_paths[static_cast<std::uint32_t>(rows.GetInt64(0).GetValue())] = rows.GetString(1);
        }
    }

    void Execute(wxSQLite3FunctionContext& ctx) override {
        try {
            const wxString guid = ctx.GetString(0);
            const auto parent = static_cast<std::uint32_t>(ctx.GetInt64(1).GetValue());
            // The flags are looked up again just when the set or the folder changes; a run of
            // files in one folder pays for one look-up.
            if (!m_last.valid || m_last.guid != guid || m_last.parent != parent) {
                const auto set = std::find_if(m_sets.begin(), m_sets.end(),
                                              [&](const BackupSet& s) { return s.guid == guid; });
                const auto path = m_paths.find(parent);
                // Cleared before the search and marked valid last, so that a miss or an exception
                // in between cannot leave half an answer for the next file.
                m_last = {};
                // A guid or folder id that is not known means the file is not held. That is an
                // ordinary answer, not an error of the statement.
                if (set == m_sets.end() || path == m_paths.end()) {
                    ctx.SetResult(0);
                    return;
                }
                m_last.flags = set->paths.FlagsIn(path->second);
                m_last.guid = guid;
                m_last.parent = parent;
                m_last.valid = true;
            }
            const std::wstring name = ctx.GetString(2).ToStdWstring();
            // Either bit is enough here, unlike the check of the user's own tree below, which asks
            // for the marked bit.
            ctx.SetResult((m_last.flags(name) & (kSelMarked | kSelRecursive)) != 0 ? 1 : 0);
        } catch (const std::exception& e) {
            ctx.SetResultError(wxString("INSET: ") + wxString::FromUTF8(e.what()));
        }
    }

private:
    // The folder asked about last: a statement visits a folder's files one after the other.
    struct Last {
        bool valid = false;
        wxString guid;
        std::uint32_t parent = 0;
        BackupFilesystem::FlagsInFolder flags;
    };
    const std::vector<BackupSet>& m_sets;
    std::unordered_map<std::uint32_t, wxString> m_paths;
    Last m_last;
};

// Whether the selection covers a file, asked for the files of one folder after another: each
// folder's check states and default exclusions are looked up once, not once for each file (a
// folder of 100,000 files walked both trees 100,000 times when its box was checked).
class FileSelectionModel::ChosenInFolders {
public:
    explicit ChosenInFolders(const BackupFilesystem& tree)
        : m_tree(tree), m_exclusions(GetDefaultExclusionFilesystem()) {}
    ~ChosenInFolders() { m_exclusions->Release(); }
    // A copy would release the same exclusion tree a second time.
    ChosenInFolders(const ChosenInFolders&) = delete;
    ChosenInFolders& operator=(const ChosenInFolders&) = delete;

    bool operator()(const PathEntry& folder, const wxString& name) {
        Enter(folder);
        const std::wstring file = name.ToStdWstring();
        // An exclusion wins over a check: a file marked in both trees is not covered.
        return (m_checks(file) & kSelMarked) != 0 && (m_excluded(file) & kSelMarked) == 0;
    }

    // Whether the file lies under the default exclusions (IsDefaultExcluded of its path).
    bool Excluded(const PathEntry& folder, const wxString& name) {
        Enter(folder);
        return (m_excluded(name.ToStdWstring()) & kSelMarked) != 0;
    }

    // As a callback of the scan cache's (copied: the lookups stay shared).
    static std::function<bool(const PathEntry&, const wxString&)> Of(const BackupFilesystem& tree) {
        // std::function needs something it can copy, which this class is not, so the copies share
        // one object. It refers to `tree`, which must outlive the callback.
        auto chosen = std::make_shared<ChosenInFolders>(tree);
        return [chosen](const PathEntry& folder, const wxString& name) {
            return (*chosen)(folder, name);
        };
    }

private:
    void Enter(const PathEntry& folder) {
        // Both look-ups change together, so the two questions can be asked in turn about one
        // folder without looking it up again. `m_valid` covers the first call, when no folder has
        // been entered yet.
        if (!m_valid || folder.path != m_folder) {
            m_checks = m_tree.FlagsIn(folder.path);
            m_excluded = m_exclusions->FlagsIn(folder.path);
            m_folder = folder.path;
            m_valid = true;
        }
    }

    const BackupFilesystem& m_tree;
    BackupFilesystem* m_exclusions;
    bool m_valid = false;
    wxString m_folder;
    BackupFilesystem::FlagsInFolder m_checks;
    BackupFilesystem::FlagsInFolder m_excluded;
};

FileSelectionModel::FileSelectionModel() : m_inSet(std::make_unique<InSetFunction>(m_sets)) {
    modelKind = 1;
}

// Defined here, where InSetFunction is a complete type and its owner can delete it.
FileSelectionModel::~FileSelectionModel() = default;

bool FileSelectionModel::Open(const fs::path& file) {
    if (file.empty()) {
        wxLogError("No folder for the scan cache");
        return false;
    }
    // A cache that does not open is deleted and opened once more, which gives up what it held; a
    // second failure is final.
    if (!m_cache.Open(file)) {
        std::error_code error;
        if (fs::exists(file, error) && !fs::remove(file, error)) {
            wxLogError("Failed to delete scancache db");
            return false;
        }
        wxLogMessage("Deleted scancache db");
        if (!m_cache.Open(file)) {
            return false;
        }
    }
    // The function belongs to the open connection, so it is registered on each Open, before a
    // set's condition can run. If that fails the cache is closed again, as statements with INSET
    // could not be prepared.
    if (!m_cache.Database().CreateFunction("INSET", 3, *m_inSet, true)) {
        wxLogError("Scan cache: the set function cannot be registered");
        m_cache.Close();
        return false;
    }
    return true;
}

bool FileSelectionModel::Load(const ConfigurationStore& store) {
    // The model works on its own copies, so changes reach the store through SaveTo alone. Parts
    // the store does not have become an empty choice.
    m_tree = store.fileSystem ? BackupFilesystem(*store.fileSystem) : BackupFilesystem(1);
    m_sets = store.sets ? store.sets->sets : std::vector<BackupSet>{};
    m_dropped = store.sets ? store.sets->exclusions : std::set<wxString>{};
    // Recount computes `selected` from `chosen`, so the tree's checks must be in the rows first. A
    // step that fails keeps the later ones from running.
    return UpdateChosenUnder("/") && Recount() && MarkDropped("/");
}

bool FileSelectionModel::SaveTo(ConfigurationStore& store) const {
    if (!store.Loaded() || !store.sets) {
        wxLogError("The selection cannot be saved: the configuration was not read");
        return false;
    }
    // The store in memory takes the choice before the database is opened, so it keeps it even when
    // false is returned.
    store.fileSystem = std::make_unique<BackupFilesystem>(m_tree);
    store.sets->exclusions = m_dropped;
    for (BackupSet& stored : store.sets->sets) {
        // Sets are matched by guid and just their selected state goes back. A set the model does
        // not know stays as it was stored.
        if (const BackupSet* ours = FindSet(stored.guid)) {
            stored.selected = ours->selected;
        }
    }
    // The sets and the folder selection in one go: the store's own Save leaves the file system
    // table alone.
    wxSQLite3Database db;
    if (!ConfigurationSchema::OpenDatabase(db, true)) {
        return false;
    }
    // The file system table is written after SaveAll has succeeded; the database is closed either
    // way.
    const bool ok = store.SaveAll(db) && store.SaveFileSystem(db);
    CloseQuietly(db);
    return ok;
}

bool FileSelectionModel::RecountUnder(const wxString& folder) {
    const wxString base = folder.EndsWith("/") ? folder : folder + "/";
    const SqlCondition within{"parentId IN (SELECT id FROM paths WHERE path GLOB ?)",
                              {wxString::FromUTF8(EscapeGlob(base.utf8_string())) + "*"}};
    try {
        RunInTransaction(m_cache.Database(), [&] {
            // The counters go back to zero before the sets are applied, or a file that was counted
            // before would be counted twice. Rows with both counters at zero are left alone.
            wxSQLite3Statement reset = m_cache.Database().PrepareStatement(
                "UPDATE files SET included=0, excluded=0, selected=(chosen<>0 AND dropped=0) "
                "WHERE (" +
                within.text + ") AND (included<>0 OR excluded<>0)");
            BindValues(reset, within.values);
            reset.ExecuteUpdate();
        });
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Scan cache: resetting the counters: %s", e.GetMessage());
        return false;
    }
    // The scan before this may have added folders, which INSET would not find in the old map.
    m_inSet->Refresh(m_cache);
    bool ok = true;
    for (const BackupSet& set : m_sets) {
        if (set.selected) {
            // The call stands before `&& ok`, so a set that fails does not keep the others from
            // being applied.
            ok = m_cache.ApplySetSelection(set.guid, true, within) && ok;
        }
    }
    return ok;
}

bool FileSelectionModel::Recount() {
    try {
        RunInTransaction(m_cache.Database(), [&] {
            // The cache's sets are replaced by the model's. The update also corrects rows whose
            // `selected` no longer fits their marks, which RecountUnder does not look for.
            m_cache.Database().ExecuteUpdate("DELETE FROM sets WHERE 1");
            m_cache.Database().ExecuteUpdate(
                "UPDATE files SET included=0, excluded=0, selected=(chosen<>0 AND dropped=0) "
                "WHERE included<>0 OR excluded<>0 OR selected<>(chosen<>0 AND dropped=0)");
        });
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Scan cache: resetting the counters: %s", e.GetMessage());
        return false;
    }
    bool ok = true;
    for (const BackupSet& set : m_sets) {
        // Unselected sets are stored too, since their condition is later looked up by guid to
        // select them or list their files. Storing comes before the second loop, which applies
        // sets by guid.
        ok = m_cache.StoreSet(set.guid, set.name, SetCondition(set), false, set.excluded) && ok;
    }
    m_inSet->Refresh(m_cache);
    for (const BackupSet& set : m_sets) {
        if (set.selected) {
            ok = m_cache.ApplySetSelection(set.guid, true) && ok;
        }
    }
    return ok;
}

FolderScanResult FileSelectionModel::ScanFolder(
    const wxString& folder, bool recursive,
    std::function<void(const std::vector<ScanFileRow>& files)> listed, std::size_t listedFirst,
    bool keepListed) {
    FolderScanOptions options;
    options.recursive = recursive;
    options.keepListed = keepListed;
    options.listed = std::move(listed);
    options.listedFirst = listedFirst;
    // The scan watches the same flag that ScanNamed checks between two paths, so one stop ends
    // both.
    options.stop = &m_cache.stopScan;
    options.filesFound = m_found;
    // Both answers from one look-up of each folder.
    auto chosen = std::make_shared<ChosenInFolders>(m_tree);
    options.chosen = [chosen](const PathEntry& folder, const wxString& name) {
        return (*chosen)(folder, name);
    };
    options.grayListed = [chosen](const PathEntry& folder, const wxString& name) {
        return chosen->Excluded(folder, name);
    };
    FolderScanResult result = ScanFolderTree(m_cache, folder, options);
    // Only the rows of what was scanned are counted again: every selected set over the whole
    // cache took longer than the scan itself.
    if (result.files > 0) {
        // Counters first, then the drops: `m_dropped` holds paths, so rows the scan has just added
        // get their mark here.
        RecountUnder(folder);
        MarkDropped(folder);
    }
    return result;
}

void FileSelectionModel::ScanNamed(const FolderSet& paths) {
    for (const wxString& path : paths) {
        if (m_cache.stopScan) {
            return;
        }
        if (wxDirExists(path)) {
            ScanFolder(path);
        } else if (wxFileExists(path)) {
            // A single file is found by scanning its folder without the folders below. For
            // "/notes.txt" the part before the slash is empty and stands for "/". A path that no
            // longer exists is passed over.
            const wxString folder = path.BeforeLast('/');
            ScanFolder(folder.empty() ? wxString("/") : folder, false);
        }
    }
}

bool FileSelectionModel::ApplyGraylist() {
    // The tree itself is not needed here, so its reference is given back at once. This must come
    // before the update, whose callback fetches the default exclusions when it is made.
    if (BackupFilesystem* rebuilt = DefaultExclusionHolder().Get(true, false)) {
        rebuilt->Release();
    }
    return m_cache.UpdateChosen(
        m_cache.PathIdsUnder("/"), ChosenInFolders::Of(m_tree),
        [](const PathEntry& folder, const wxString& name) {
            return IsDefaultExcluded(folder.path + name);
        },
        m_found);
}

bool FileSelectionModel::UpdateChosenUnder(const wxString& path) {
    std::vector<std::uint32_t> folders = m_cache.PathIdsUnder(path);
    if (folders.empty()) {
        // A file's own check: its folder's files.
        const size_t slash = path.rfind('/');
        if (slash != wxString::npos) {
            // For "/a/b.txt" the folder is "/a", for "/b.txt" it is "/". The whole folder is
            // evaluated again, not just the one file.
            if (std::optional<PathEntry> parent =
                    m_cache.FindPath(slash == 0 ? wxString("/") : path.substr(0, slash))) {
                folders.push_back(parent->id);
            }
        }
    }
    if (folders.empty()) {
        // Nothing scanned yet is no failure: the tree keeps the flags, and a later scan asks it
        // about the files it finds.
        return true;
    }
    return m_cache.UpdateChosen(folders, ChosenInFolders::Of(m_tree));
}

void FileSelectionModel::SetFlags(const wxString& path, std::uint32_t flags, ExplicitChildList list,
                                  bool recompute) {
    // The tree changes before the rows, because the update reads the new flags from it.
    m_tree.SetFlags(path, flags, std::move(list), recompute);
    UpdateChosenUnder(path);
}

std::uint32_t FileSelectionModel::GetFlags(const wxString& path) const {
    return m_tree.GetFlags(path);
}

bool FileSelectionModel::SetChecked(const wxString& path, bool checked) {
    // This touches the user's own checks alone. Files held by a set and dropped paths stay as they
    // are; Toggle deals with those.
    m_tree.SetFlags(path, checked ? (kSelMarked | kSelRecursive) : 0);
    return UpdateChosenUnder(path);
}

namespace {

// `path`'s folder and name; the folder of a file in "/" is "/".
std::pair<wxString, wxString> SplitFilePath(const wxString& path) {
    const size_t slash = path.rfind('/');
    if (slash == wxString::npos) {
        return {wxString(), path};
    }
    // "/a/b.txt" gives "/a" and "b.txt". "/" gives "/" and an empty name, which is why walking
    // upwards has to stop at "/".
    return {slash == 0 ? wxString("/") : path.substr(0, slash), path.substr(slash + 1)};
}

bool IsCheckedFlags(std::uint32_t flags) {
    // Without the marked bit the flags must be exactly recursive and partial; one more bit and the
    // path does not count as checked.
    return (flags & kSelMarked) != 0 || flags == (kSelRecursive | kSelPartial);
}

wxString WithoutSlash(const wxString& path) {
    return path.length() > 1 && path.EndsWith("/") ? path.substr(0, path.length() - 1) : path;
}

}  // namespace

BoxState TreeBoxState(const BackupFilesystem& tree, const wxString& path) {
    const std::uint32_t flags = tree.GetFlags(path);
    const bool checked = IsCheckedFlags(flags);
    if (!checked && (flags & kSelPartial) != 0) {
        return BoxState::Partly;
    }
    const wxString self = WithoutSlash(path);
    for (const BackupFilesystemEntry& below : tree.GetEntriesUnder(path)) {
        // One entry below that differs is enough: a checked "/a" with an unchecked "/a/b" shows as
        // partly. The folder's own entry is skipped, with or without its slash.
        if (WithoutSlash(below.path) != self && IsCheckedFlags(below.flags) != checked) {
            return BoxState::Partly;
        }
    }
    return checked ? BoxState::Checked : BoxState::Unchecked;
}

// The counts correct what the tree says. An unchecked folder whose 10 files are all selected
// through sets shows checked, and a checked one with none selected shows unchecked. 3 of 10 is
// partly whatever the tree says, and a tree that is partly never turns full or empty while there
// are files.
BoxState FolderBoxState(BoxState tree, std::int64_t files, std::int64_t selected) {
    if (files <= 0) {
        return tree;
    }
    if (selected <= 0) {
        return tree == BoxState::Partly ? BoxState::Partly : BoxState::Unchecked;
    }
    if (selected >= files) {
        return tree == BoxState::Partly ? BoxState::Partly : BoxState::Checked;
    }
    return BoxState::Partly;
}

FolderStates FileSelectionModel::GetFolderStates() {
    struct Counts {
        std::int64_t files = 0;
        std::int64_t selected = 0;
    };
    std::unordered_map<std::uint32_t, Counts> own;
    for (const ScanCache::FolderCount& count : m_cache.FolderCounts()) {
        own[count.parentId] = {count.files, count.selected};
    }
    // The counts of a folder's own files go to it and every folder above it, by path: a
    // volume mounted inside another folder belongs below it too.
    const std::vector<PathEntry> folders = m_cache.PathsUnder("/");
    std::unordered_map<wxString, Counts> below;
    for (const PathEntry& folder : folders) {
        const auto counted = own.find(folder.id);
        if (counted == own.end()) {
            continue;
        }
        wxString path = WithoutSlash(folder.path);
        // 3 files in "/a/b" are added to "/a/b", "/a" and "/". The walk ends after "/" has been
        // counted, or at an empty path.
        while (true) {
            Counts& total = below[path];
            total.files += counted->second.files;
            total.selected += counted->second.selected;
            if (path == "/" || path.empty()) {
                break;
            }
            path = SplitFilePath(path).first;
        }
    }
    FolderStates states;
    for (const PathEntry& folder : folders) {
        const wxString path = WithoutSlash(folder.path);
        const auto counted = below.find(path);
        // A folder with no files at or below it has no counts, and zero files leave the tree's
        // answer as it is.
        states[path] = FolderBoxState(TreeBoxState(m_tree, path),
                                      counted == below.end() ? 0 : counted->second.files,
                                      counted == below.end() ? 0 : counted->second.selected);
    }
    return states;
}

bool FileSelectionModel::MarkDropped(const wxString& under) {
    std::map<std::uint32_t, std::vector<wxString>> byFolder;
    for (const wxString& path : m_dropped) {
        if (!IsPathAtOrBelow(path.ToStdWstring(), under.ToStdWstring())) {
            continue;
        }
        const auto [folder, name] = SplitFilePath(path);
        // A dropped path whose folder is not in the cache is passed over but stays in `m_dropped`,
        // so it is marked once a scan has found the folder. Grouping by folder needs one update
        // per folder instead of one per file.
        if (const std::optional<PathEntry> entry = m_cache.FindPath(folder)) {
            byFolder[entry->id].push_back(name);
        }
    }
    bool ok = true;
    for (const auto& [id, names] : byFolder) {
        ok = m_cache.SetDropped(id, names, true) && ok;
    }
    return ok;
}

SqlCondition FileSelectionModel::LockedCondition() const {
    SqlCondition locked;
    for (const BackupSet& set : m_sets) {
        if (set.selected && set.lockSelection && !set.excluded) {
            if (std::optional<SqlCondition> condition = m_cache.SetCondition(set.guid)) {
                // "0" is the condition that matches nothing and stands for no locked set. The
                // first set found replaces it, and further ones are joined with OR.
                locked = locked.text == "0" ? *condition : OrConditions(locked, *condition);
            }
        }
    }
    return locked;
}

ToggleOutcome FileSelectionModel::Toggle(const wxString& path, bool checked) {
    // Folders are tried first, then a file the cache knows. A path it does not know is treated as
    // a folder, so its check still reaches the tree.
    if (!m_cache.FindPath(path)) {
        const auto [folder, name] = SplitFilePath(path);
        const std::optional<PathEntry> parent = m_cache.FindPath(folder);
        std::optional<ScanFileRow> file;
        if (parent && !name.empty()) {
            file = m_cache.GetFileEntry(parent->id, name);
        }
        if (file) {
            return ToggleFile(*parent, *file, path, checked);
        }
    }
    return ToggleFolder(path, checked);
}

ToggleOutcome FileSelectionModel::ToggleFile(const PathEntry& folder, const ScanFileRow& file,
                                             const wxString& path, bool checked) {
    m_inSet->Refresh(m_cache);
    const bool folderChecked = IsCheckedFlags(m_tree.GetFlags(folder.path));
    if (checked) {
        // Nothing has been changed yet at this point, so the file keeps its earlier state.
        if (file.excluded > 0 || file.fileType != 0) {
            return ToggleOutcome::LeftOut;
        }
        // The drop is taken back in both places: the set of paths that is saved and the row that
        // is counted.
        m_dropped.erase(path);
        if (!m_cache.SetDropped(folder.id, {file.name}, false)) {
            return ToggleOutcome::Failed;
        }
        // A file a set holds needs no check of its own, unless the user unchecked it in a
        // checked folder before.
        if (file.included == 0 || (folderChecked && !IsCheckedFlags(m_tree.GetFlags(path)))) {
            m_tree.SetFlags(path, kSelMarked | kSelRecursive);
        }
        return UpdateChosenUnder(path) ? ToggleOutcome::Done : ToggleOutcome::Failed;
    }
    if (file.included > 0) {
        // Asked before anything is written, so a locked file keeps both its drop state and its own
        // check.
        if (m_cache.FileMatches(folder.id, file.name, LockedCondition())) {
            return ToggleOutcome::Locked;
        }
        // Clearing the check would not be enough, because the set would still bring the file in;
        // the drop is what keeps it out.
        m_dropped.insert(path);
        if (!m_cache.SetDropped(folder.id, {file.name}, true)) {
            return ToggleOutcome::Failed;
        }
    }
    // A file the tree does not count as checked needs no entry of its own.
    if (IsCheckedFlags(m_tree.GetFlags(path))) {
        m_tree.SetFlags(path, 0);
    }
    return UpdateChosenUnder(path) ? ToggleOutcome::Done : ToggleOutcome::Failed;
}

ToggleOutcome FileSelectionModel::ToggleFolder(const wxString& path, bool checked) {
    m_inSet->Refresh(m_cache);
    const std::vector<std::uint32_t> folders = m_cache.PathIdsUnder(path);
    bool ok = true;
    bool locked = false;
    if (checked) {
        std::map<std::uint32_t, std::vector<wxString>> back;
        for (auto dropped = m_dropped.begin(); dropped != m_dropped.end();) {
            if (IsPathAtOrBelow(dropped->ToStdWstring(), path.ToStdWstring())) {
                const auto [folder, name] = SplitFilePath(*dropped);
                if (const std::optional<PathEntry> entry = m_cache.FindPath(folder)) {
                    back[entry->id].push_back(name);
                }
                // The path leaves the set even when its folder is not in the cache; there is then
                // no row to update. erase returns the next element, which keeps the loop valid.
                dropped = m_dropped.erase(dropped);
            } else {
                ++dropped;
            }
        }
        for (const auto& [id, names] : back) {
            ok = m_cache.SetDropped(id, names, false) && ok;
        }
    } else {
        const SqlCondition keep = LockedCondition();
        std::map<std::uint32_t, std::vector<wxString>> dropping;
        // Counts the held files that no locked set protects. With 5 files held and 2 of them
        // locked this reaches 3, and the second query, which protects none, finds 5, so the
        // outcome is Locked.
        std::size_t held = 0;
        for (const auto& [id, name] : m_cache.SetHeldFiles(folders, keep)) {
            dropping[id].push_back(name);
            ++held;
        }
        // Files of a locked set stay: the box then shows the folder partly checked.
        locked =
            keep.text != "0" && m_cache.SetHeldFiles(folders, SqlCondition{"0", {}}).size() > held;
        for (const auto& [id, names] : dropping) {
            const std::optional<PathEntry> folder = m_cache.GetPathEntry(id);
            // Without the folder's path there is no name to remember, so its rows are not marked
            // either and the two stay in step.
            if (!folder) {
                continue;
            }
            for (const wxString& name : names) {
                // Paths in the cache end with a slash, so the name follows directly.
                m_dropped.insert(folder->path + name);
            }
            ok = m_cache.SetDropped(id, names, true) && ok;
        }
    }
    // The folder's check changes even when locked files stay: the rest is unchecked and the caller
    // learns of the lock from the outcome.
    m_tree.SetFlags(path, checked ? (kSelMarked | kSelRecursive) : 0);
    ok = UpdateChosenUnder(path) && ok;
    if (!ok) {
        return ToggleOutcome::Failed;
    }
    return locked ? ToggleOutcome::Locked : ToggleOutcome::Done;
}

const BackupSet* FileSelectionModel::FindSet(const wxString& guid) const {
    for (const BackupSet& set : m_sets) {
        if (set.guid == guid) {
            return &set;
        }
    }
    return nullptr;
}

bool FileSelectionModel::SetSetSelected(const wxString& guid, bool selected) {
    auto set = std::find_if(m_sets.begin(), m_sets.end(),
                            [&](const BackupSet& s) { return s.guid == guid; });
    if (set == m_sets.end()) {
        return false;
    }
    if (set->selected == selected) {
        return true;  // a second click's state is already applied: counters never drift
    }
    m_inSet->Refresh(m_cache);
    // The cache comes first: when it fails, the set keeps its old state and the next attempt is
    // not taken for a repeated click.
    if (!m_cache.ApplySetSelection(guid, selected)) {
        return false;
    }
    set->selected = selected;
    return true;
}

bool FileSelectionModel::PutSet(const BackupSet& set) {
    auto existing = std::find_if(m_sets.begin(), m_sets.end(),
                                 [&](const BackupSet& s) { return s.guid == set.guid; });
    if (existing != m_sets.end() && existing->selected) {
        m_inSet->Refresh(m_cache);
        // The old version's counts are taken off while its condition and folders are still in
        // place. After the set is replaced, the files it used to hold could no longer be found.
        if (!m_cache.ApplySetSelection(set.guid, false)) {
            return false;
        }
    }
    if (existing != m_sets.end()) {
        *existing = set;
    } else {
        m_sets.push_back(set);
    }
    if (!m_cache.StoreSet(set.guid, set.name, SetCondition(set), false, set.excluded)) {
        return false;
    }
    // INSET may still remember a folder's flags from the old version of this guid; they must go
    // before the new one is counted.
    m_inSet->Refresh(m_cache);
    return !set.selected || m_cache.ApplySetSelection(set.guid, true);
}

bool FileSelectionModel::RemoveSet(const wxString& guid) {
    // Unselecting takes the set's counts off the files while its condition is still stored. An
    // unknown guid ends here with false.
    if (!SetSetSelected(guid, false)) {
        return false;
    }
    m_sets.erase(std::remove_if(m_sets.begin(), m_sets.end(),
                                [&](const BackupSet& s) { return s.guid == guid; }),
                 m_sets.end());
    return m_cache.RemoveSet(guid);
}

SelectionTotals FileSelectionModel::GetFilesAndSize() {
    return m_cache.SelectedTotals();
}

std::vector<ScanFileRow> FileSelectionModel::GetSetFiles(const wxString& guid,
                                                         const wxString& pattern,
                                                         std::int64_t limit, std::int64_t offset) {
    std::vector<ScanFileRow> rows;
    if (const std::optional<SqlCondition> condition = m_cache.SetCondition(guid)) {
        // The condition may ask INSET, so the folder map is loaded before the files are read. An
        // unknown set gives an empty list.
        m_inSet->Refresh(m_cache);
        m_cache.GetFiles(*condition, limit, offset, pattern, false, rows);
    }
    return rows;
}

std::optional<SetMetrics> FileSelectionModel::GetSetMetrics(const wxString& guid) {
    const std::optional<SqlCondition> condition = m_cache.SetCondition(guid);
    // An unknown set gives no metrics at all, which the caller can tell from a set that holds no
    // files.
    if (!condition) {
        return std::nullopt;
    }
    m_inSet->Refresh(m_cache);
    return SetMetrics{m_cache.ConditionTotals(*condition, false),
                      m_cache.ConditionTotals(*condition, true)};
}

}  // namespace brelloc::conf
