// The configuration program's file-selection model: the scan cache, the folder and file check
// states the user sets (a selection tree of the same kind the service reads), the backup sets
// as SQL conditions with their counters, and the totals of what the next backup takes.
//
// A file is selected when no selected exclusion set holds it, and a selected set holds it or
// a checked folder (or the user's check of the file itself) covers it: the rule the service
// applies to the same configuration. Saving writes the check states and the sets' selection
// into the configuration store the service reads (conf.dat).
//
// Threads: every member runs on one thread at a time, the model's worker (conf/worker); the
// scan cache's stop flags may be set from any thread. Failures are logged and returned as
// false; nothing throws but std::bad_alloc.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <wx/string.h>

#include "conf/scancache/folder_scan.h"
#include "conf/scancache/scan_cache.h"
#include "service/selection/backup_filesystem.h"
#include "service/selection/backup_set.h"

class ConfigurationStore;

namespace brelloc::conf {

// A check box as it is drawn: what the selection backs up of a folder or file.
enum class BoxState { Unchecked, Checked, Partly };

// The box of `path` from the check states alone: checked or not as its flags say, partly when
// something recorded below it says otherwise (an unchecked folder in a checked one, or the
// reverse).
BoxState TreeBoxState(const BackupFilesystem& tree, const wxString& path);

// The box of a folder: its check state `tree` with the cached files below it, outside the
// default exclusions (`files` of them, `selected` selected): none selected is unchecked, all
// checked, some partly; a folder without cached files shows `tree`.
BoxState FolderBoxState(BoxState tree, std::int64_t files, std::int64_t selected);

// Folder paths (no trailing "/" but for the root) and their boxes.
using FolderStates = std::map<wxString, BoxState>;

// What became of a click on a box.
enum class ToggleOutcome {
    Done,
    LeftOut,  // an exclusion set or the default exclusions take the file out whatever is checked
    Locked,   // an administrator locked the set that holds the file
    Failed
};

// A set's counts: files its condition matches, and those of them now selected.
struct SetMetrics {
    SelectionTotals matching;
    SelectionTotals selected;
};

class FileSelectionModel : public TreeSelectionModel {
public:
    FileSelectionModel();
    ~FileSelectionModel() override;
    FileSelectionModel(const FileSelectionModel&) = delete;
    FileSelectionModel& operator=(const FileSelectionModel&) = delete;

    // Opens the scan cache at `file` (default: the user's cache folder); a file that cannot be
    // opened is deleted and made again once.
    bool Open(const std::filesystem::path& file = ScanCache::DefaultPath());
    ScanCache& Cache() { return m_cache; }
    // Scans (and the default exclusions' rebuild) add the files they find to `counter`, which
    // its owner sets to 0 as each starts and reads from another thread; null: not counted.
    void CountFoundInto(std::atomic<std::int64_t>* counter) { m_found = counter; }

    // Takes the store's sets and folder selection and counts them over the cache.
    bool Load(const ConfigurationStore& store);
    // The folder and file check states.
    const BackupFilesystem& Tree() const { return m_tree; }
    // Writes the check states and the sets' selection into `store` and saves it.
    bool SaveTo(ConfigurationStore& store) const;

    // Scans `folder` into the cache, giving its new files their check state and counters.
    // `listed`, `listedFirst` and `keepListed`: see FolderScanOptions.
    FolderScanResult ScanFolder(
        const wxString& folder, bool recursive = true,
        std::function<void(const std::vector<ScanFileRow>& files)> listed = {},
        std::size_t listedFirst = 0, bool keepListed = false);

    // Scans what `paths` name, so that their counts are whole: a folder with everything below
    // it, a file with the files of its folder; a path gone is left out. Stops with the scan
    // cache's stop flag.
    void ScanNamed(const FolderSet& paths);

    // The check state of a folder or file: 0x120 checks it and everything below, 0 unchecks it.
    void SetFlags(const wxString& path, std::uint32_t flags, ExplicitChildList list,
                  bool recompute) override;
    std::uint32_t GetFlags(const wxString& path) const override;
    bool SetChecked(const wxString& path, bool checked);
    // A click on the box of a folder or file: afterwards the backup takes all of it (`checked`)
    // or none of it. A file a selected set holds is unchecked by an exclusion of it (saved with
    // the selection); a folder unchecked so excludes the cached files below it the sets hold,
    // and checked takes those exclusions back. Files of a set an administrator locked stay.
    ToggleOutcome Toggle(const wxString& path, bool checked);
    // The files a selected set holds that the user unchecked.
    const std::set<wxString>& Exclusions() const { return m_dropped; }
    // The box of every cached folder.
    FolderStates GetFolderStates();

    // The set `guid` is selected (true) or not, as the user clicked it: the state carried, not
    // read back later. False for an unknown set.
    bool SetSetSelected(const wxString& guid, bool selected);
    // Adds a set, or replaces the one with its guid (its counters moved to the new condition).
    bool PutSet(const BackupSet& set);
    bool RemoveSet(const wxString& guid);
    const std::vector<BackupSet>& Sets() const { return m_sets; }
    const BackupSet* FindSet(const wxString& guid) const;

    // The default exclusions are built again (the "graylist" option changed): every cached
    // file's grey mark and whether the selection covers it follow them.
    bool ApplyGraylist();

    SelectionTotals GetFilesAndSize();
    // The files of the set `guid` whose name holds `pattern`, a page as ScanCache::GetFiles
    // reads it; none for an unknown set.
    std::vector<ScanFileRow> GetSetFiles(const wxString& guid, const wxString& pattern,
                                         std::int64_t limit, std::int64_t offset);
    std::optional<SetMetrics> GetSetMetrics(const wxString& guid);

private:
    class InSetFunction;
    class ChosenInFolders;
    // Resets the counters and counts every selected set again.
    bool Recount();
    // The same for the files at or below `folder`.
    bool RecountUnder(const wxString& folder);
    bool UpdateChosenUnder(const wxString& path);
    // Marks the cached files of `paths` (those at or below `under`) dropped.
    bool MarkDropped(const wxString& under);
    // The condition of the files a locked selected set holds.
    SqlCondition LockedCondition() const;
    ToggleOutcome ToggleFile(const PathEntry& folder, const ScanFileRow& file, const wxString& path,
                             bool checked);
    ToggleOutcome ToggleFolder(const wxString& path, bool checked);

    ScanCache m_cache;
    BackupFilesystem m_tree{1};
    std::vector<BackupSet> m_sets;
    std::set<wxString> m_dropped;
    std::unique_ptr<InSetFunction> m_inSet;
    std::atomic<std::int64_t>* m_found = nullptr;
};

}  // namespace brelloc::conf
