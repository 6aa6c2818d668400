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
    explicit InSetFunction(const std::vector<BackupSet>& sets) : m_sets(sets) {}

    void Refresh(ScanCache& cache) {
        m_paths.clear();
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
            if (!m_last.valid || m_last.guid != guid || m_last.parent != parent) {
                const auto set = std::find_if(m_sets.begin(), m_sets.end(),
                                              [&](const BackupSet& s) { return s.guid == guid; });
                const auto path = m_paths.find(parent);
                m_last = {};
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
    ChosenInFolders(const ChosenInFolders&) = delete;
    ChosenInFolders& operator=(const ChosenInFolders&) = delete;

    bool operator()(const PathEntry& folder, const wxString& name) {
        Enter(folder);
        const std::wstring file = name.ToStdWstring();
        return (m_checks(file) & kSelMarked) != 0 && (m_excluded(file) & kSelMarked) == 0;
    }

    // Whether the file lies under the default exclusions (IsDefaultExcluded of its path).
    bool Excluded(const PathEntry& folder, const wxString& name) {
        Enter(folder);
        return (m_excluded(name.ToStdWstring()) & kSelMarked) != 0;
    }

    // As a callback of the scan cache's (copied: the lookups stay shared).
    static std::function<bool(const PathEntry&, const wxString&)> Of(const BackupFilesystem& tree) {
        auto chosen = std::make_shared<ChosenInFolders>(tree);
        return [chosen](const PathEntry& folder, const wxString& name) {
            return (*chosen)(folder, name);
        };
    }

private:
    void Enter(const PathEntry& folder) {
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

FileSelectionModel::~FileSelectionModel() = default;

bool FileSelectionModel::Open(const fs::path& file) {
    if (file.empty()) {
        wxLogError("No folder for the scan cache");
        return false;
    }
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
    if (!m_cache.Database().CreateFunction("INSET", 3, *m_inSet, true)) {
        wxLogError("Scan cache: the set function cannot be registered");
        m_cache.Close();
        return false;
    }
    return true;
}

bool FileSelectionModel::Load(const ConfigurationStore& store) {
    m_tree = store.fileSystem ? BackupFilesystem(*store.fileSystem) : BackupFilesystem(1);
    m_sets = store.sets ? store.sets->sets : std::vector<BackupSet>{};
    return UpdateChosenUnder("/") && Recount();
}

bool FileSelectionModel::SaveTo(ConfigurationStore& store) const {
    if (!store.Loaded() || !store.sets) {
        wxLogError("The selection cannot be saved: the configuration was not read");
        return false;
    }
    store.fileSystem = std::make_unique<BackupFilesystem>(m_tree);
    for (BackupSet& stored : store.sets->sets) {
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
    const bool ok = store.SaveAll(db) && store.SaveFileSystem(db);
    CloseQuietly(db);
    return ok;
}

bool FileSelectionModel::Recount() {
    try {
        RunInTransaction(m_cache.Database(), [&] {
            m_cache.Database().ExecuteUpdate("DELETE FROM sets WHERE 1");
            m_cache.Database().ExecuteUpdate(
                "UPDATE files SET included=0, excluded=0, selected=(chosen<>0) WHERE included<>0 "
                "OR excluded<>0 OR selected<>(chosen<>0)");
        });
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Scan cache: resetting the counters: %s", e.GetMessage());
        return false;
    }
    bool ok = true;
    for (const BackupSet& set : m_sets) {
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
    options.stop = &m_cache.stopScan;
    // Both answers from one look-up of each folder.
    auto chosen = std::make_shared<ChosenInFolders>(m_tree);
    options.chosen = [chosen](const PathEntry& folder, const wxString& name) {
        return (*chosen)(folder, name);
    };
    options.grayListed = [chosen](const PathEntry& folder, const wxString& name) {
        return chosen->Excluded(folder, name);
    };
    FolderScanResult result = ScanFolderTree(m_cache, folder, options);
    if (result.files > 0) {
        Recount();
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
            const wxString folder = path.BeforeLast('/');
            ScanFolder(folder.empty() ? wxString("/") : folder, false);
        }
    }
}

bool FileSelectionModel::ApplyGraylist() {
    if (BackupFilesystem* rebuilt = DefaultExclusionHolder().Get(true, false)) {
        rebuilt->Release();
    }
    return m_cache.UpdateChosen(m_cache.PathIdsUnder("/"), ChosenInFolders::Of(m_tree),
                                [](const PathEntry& folder, const wxString& name) {
                                    return IsDefaultExcluded(folder.path + name);
                                });
}

bool FileSelectionModel::UpdateChosenUnder(const wxString& path) {
    std::vector<std::uint32_t> folders = m_cache.PathIdsUnder(path);
    if (folders.empty()) {
        // A file's own check: its folder's files.
        const size_t slash = path.rfind('/');
        if (slash != wxString::npos) {
            if (std::optional<PathEntry> parent =
                    m_cache.FindPath(slash == 0 ? wxString("/") : path.substr(0, slash))) {
                folders.push_back(parent->id);
            }
        }
    }
    if (folders.empty()) {
        return true;
    }
    return m_cache.UpdateChosen(folders, ChosenInFolders::Of(m_tree));
}

void FileSelectionModel::SetFlags(const wxString& path, std::uint32_t flags, ExplicitChildList list,
                                  bool recompute) {
    m_tree.SetFlags(path, flags, std::move(list), recompute);
    UpdateChosenUnder(path);
}

std::uint32_t FileSelectionModel::GetFlags(const wxString& path) const {
    return m_tree.GetFlags(path);
}

bool FileSelectionModel::SetChecked(const wxString& path, bool checked) {
    m_tree.SetFlags(path, checked ? (kSelMarked | kSelRecursive) : 0);
    return UpdateChosenUnder(path);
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
    m_inSet->Refresh(m_cache);
    return !set.selected || m_cache.ApplySetSelection(set.guid, true);
}

bool FileSelectionModel::RemoveSet(const wxString& guid) {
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

std::optional<SetMetrics> FileSelectionModel::GetSetMetrics(const wxString& guid) {
    const std::optional<SqlCondition> condition = m_cache.SetCondition(guid);
    if (!condition) {
        return std::nullopt;
    }
    m_inSet->Refresh(m_cache);
    return SetMetrics{m_cache.ConditionTotals(*condition, false),
                      m_cache.ConditionTotals(*condition, true)};
}

}  // namespace brelloc::conf
