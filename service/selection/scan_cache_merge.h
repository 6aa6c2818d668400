// The selection model's side of the scan cache's merge of the change log: a cache of file
// attributes for the rules of many sets, and the answers the merge asks for (where a logged
// file is mounted now, which backup and exclusion sets hold it, the base-folder and default
// exclusion trees).
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <wx/string.h>

#include "platform/findfile.h"
#include "service/db/set_contents.h"
#include "service/selection/backup_set.h"

// Attribute data per path, read from disk once. Lock/Unlock bracket a caller's several calls
// when threads share one cache; each call also locks on its own.
class StatCache : public FileInfoSource {
public:
    void Clear();
    // The cached data, else what the file system gives (all zeros when that fails), cached.
    platform::WIN32_FILE_ATTRIBUTE_DATA GetAttributes(const wxString& path);
    // Caches `data` unless the path is cached already; returns the cached entry.
    platform::WIN32_FILE_ATTRIBUTE_DATA PutAttributes(
        const wxString& path, const platform::WIN32_FILE_ATTRIBUTE_DATA& data);
    platform::WIN32_FILE_ATTRIBUTE_DATA PutAttributes(const wxString& path,
                                                      const platform::WIN32_FIND_DATAW& data);
    void Lock() { m_lock.lock(); }
    void Unlock() { m_lock.unlock(); }

    FileInformation Get(const wxString& path) override;

private:
    std::unordered_map<wxString, platform::WIN32_FILE_ATTRIBUTE_DATA> m_map;
    std::recursive_mutex m_lock;
};

// The merge's questions answered from the job's sets (numbered by their position), its
// exclusion sets and its base-folder selection; the caller keeps them alive meanwhile.
class SetMembership : public ScanCacheSelection {
public:
    SetMembership(const std::vector<BackupSet>& sets, const std::vector<BackupSet>& exclusions,
                  const BackupFilesystem& baseFolders);

    std::vector<wxString> LocalPaths(const std::pair<wxString, wxString>& location) override;
    Match MatchFile(const wxString& path, const platform::WIN32_FILE_ATTRIBUTE_DATA& data) override;
    std::uint32_t BaseFolderFlags(const wxString& path) override;
    bool IsDefaultExcluded(const wxString& path) override;
    std::unique_ptr<InFolder> Enter(const wxString& folder) override;

private:
    const std::vector<BackupSet>& m_sets;
    const std::vector<BackupSet>& m_exclusions;
    const BackupFilesystem& m_baseFolders;
    StatCache m_stat;
};

// SetContents::MergeChange with the job's sets, exclusion sets and base-folder selection.
int MergeChange(SetContents& cache, CandidateMap& candidates, SetReferenceMap& refs,
                const std::vector<BackupSet>& sets, const std::vector<BackupSet>& exclusions,
                const BackupFilesystem& baseFolders, bool candidatesComplete = false);
