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
#include <vector>

#include <wx/string.h>

#include "conf/scancache/folder_scan.h"
#include "conf/scancache/scan_cache.h"
#include "service/selection/backup_filesystem.h"
#include "service/selection/backup_set.h"

class ConfigurationStore;

namespace brelloc::conf {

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
    std::optional<SetMetrics> GetSetMetrics(const wxString& guid);

private:
    class InSetFunction;
    class ChosenInFolders;
    // Resets the counters and counts every selected set again.
    bool Recount();
    bool UpdateChosenUnder(const wxString& path);

    ScanCache m_cache;
    BackupFilesystem m_tree{1};
    std::vector<BackupSet> m_sets;
    std::unique_ptr<InSetFunction> m_inSet;
};

}  // namespace brelloc::conf
