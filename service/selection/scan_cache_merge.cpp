/*
 * Answers the questions of a cache merge about which backup sets and folder trees take in a file.
 * MergeChange builds one SetMembership for the call and passes it to SetContents. MatchFile checks
 * a logged file against exclusions and sets through StatCache, which it fills with the file's
 * logged data, while Enter returns an object that answers from the selection trees for the names
 * in one folder.
 */
#include "service/selection/scan_cache_merge.h"

#include "service/selection/default_exclusions.h"
#include "service/selection/volume_location.h"

void StatCache::Clear() {
    std::lock_guard lock(m_lock);
    m_map.clear();
}

platform::WIN32_FILE_ATTRIBUTE_DATA StatCache::GetAttributes(const wxString& path) {
    std::lock_guard lock(m_lock);
    auto found = m_map.find(path);
    if (found != m_map.end())
        return found->second;
    platform::WIN32_FILE_ATTRIBUTE_DATA data{};
    // A failed query is stored as all zeros, so a missing file is asked about once and keeps that
    // answer until Clear.
    if (!platform::GetFileAttributesExW(path.wc_str(), platform::GetFileExInfoStandard, &data))
        data = {};
    return m_map.emplace(path, data).first->second;
}

platform::WIN32_FILE_ATTRIBUTE_DATA StatCache::PutAttributes(
    const wxString& path, const platform::WIN32_FILE_ATTRIBUTE_DATA& data) {
    std::lock_guard lock(m_lock);
    // emplace keeps an entry that is already there, so the first data for a path wins and is what
    // comes back.
    return m_map.emplace(path, data).first->second;
}

platform::WIN32_FILE_ATTRIBUTE_DATA StatCache::PutAttributes(
    const wxString& path, const platform::WIN32_FIND_DATAW& found) {
    platform::WIN32_FILE_ATTRIBUTE_DATA data{};
    data.dwFileAttributes = found.dwFileAttributes;
    data.ftCreationTime = found.ftCreationTime;
    data.ftLastAccessTime = found.ftLastAccessTime;
    data.ftLastWriteTime = found.ftLastWriteTime;
    data.nFileSizeHigh = found.nFileSizeHigh;
    data.nFileSizeLow = found.nFileSizeLow;
    return PutAttributes(path, data);
}

FileInformation StatCache::Get(const wxString& path) {
    return FileInformationFrom(GetAttributes(path));
}

SetMembership::SetMembership(const std::vector<BackupSet>& sets,
                             const std::vector<BackupSet>& exclusions,
                             const BackupFilesystem& baseFolders)
    : m_sets(sets), m_exclusions(exclusions), m_baseFolders(baseFolders) {}

std::vector<wxString> SetMembership::LocalPaths(const std::pair<wxString, wxString>& location) {
    return VolumeLocationHelper::GetPathsFromDevice(location);
}

ScanCacheSelection::Match SetMembership::MatchFile(
    const wxString& path, const platform::WIN32_FILE_ATTRIBUTE_DATA& data) {
    // Each logged file is asked about once: keep only its own data, so the cache stays small
    // however long the log is.
    m_stat.Clear();
    // Has to follow Clear, as PutAttributes never replaces an entry; lookups of this path below
    // then use the logged data and not the disk.
    m_stat.PutAttributes(path, data);
    Match match;
    // Exclusions go first and one hit ends the search, so an excluded file comes back with no
    // sets.
    for (const BackupSet& set : m_exclusions) {
        if (BackupSet::Contains(set, path, m_stat)) {
            match.excluded = true;
            return match;
        }
    }
    // Sets are reported by their position in m_sets as 16-bit numbers; the bound stops at 65535 so
    // that the cast cannot wrap.
    for (size_t j = 0; j < m_sets.size() && j <= 0xFFFF; ++j) {
        if (BackupSet::Contains(m_sets[j], path, m_stat))
            match.sets.push_back(static_cast<std::uint16_t>(j));
    }
    return match;
}

std::uint32_t SetMembership::BaseFolderFlags(const wxString& path) {
    return m_baseFolders.GetFlags(path);
}

// The leading :: in the body reaches the free function; without it this method would call itself.
bool SetMembership::IsDefaultExcluded(const wxString& path) {
    return ::IsDefaultExcluded(path);
}

namespace {

// The trees' answers for one folder's files; holds its reference to the default exclusions.
class TreesInFolder : public ScanCacheSelection::InFolder {
public:
    // Members are set up in declaration order, so m_tree has to stay declared ahead of m_defaults,
    // which is made from it.
    TreesInFolder(const BackupFilesystem& baseFolders, const wxString& folder)
        : m_tree(GetDefaultExclusionFilesystem()),
          m_defaults(m_tree->FlagsIn(folder)),
          m_base(baseFolders.FlagsIn(folder)) {}
    ~TreesInFolder() override { m_tree->Release(); }
    // A copy would release the same tree reference a second time.
    TreesInFolder(const TreesInFolder&) = delete;
    TreesInFolder& operator=(const TreesInFolder&) = delete;

    // A default exclusion beats the base folders; otherwise any nonzero base flag selects the
    // name.
    bool Selects(std::wstring_view name) override {
        return (m_defaults(name) & kSelMarked) == 0 && m_base(name) != 0;
    }

private:
    BackupFilesystem* m_tree;
    BackupFilesystem::FlagsInFolder m_defaults, m_base;
};

}  // namespace

std::unique_ptr<ScanCacheSelection::InFolder> SetMembership::Enter(const wxString& folder) {
    return std::make_unique<TreesInFolder>(m_baseFolders, folder);
}

int MergeChange(SetContents& cache, CandidateMap& candidates, SetReferenceMap& refs,
                const std::vector<BackupSet>& sets, const std::vector<BackupSet>& exclusions,
                const BackupFilesystem& baseFolders, bool candidatesComplete) {
    SetMembership membership(sets, exclusions, baseFolders);
    return cache.MergeChange(candidates, refs, membership, candidatesComplete);
}
