// LocalBackupArchive: the older versions of stored files, in a folder tree beside the store
// ("<machine>-history") that mirrors it. A stored copy about to be replaced or deleted moves
// there as "<base>_<YYYYmmddHHMMSS><ext>" (the local time of archiving; "<ext>" is the name's
// text from its last dot). Versions never replace one another: a second version in the same
// second becomes "<base>_<stamp>-1<ext>", then "-2"... Versions of a name are found by taking
// names apart, never by a pattern, so no character of a name can make it match another's.
//
// Limits: versions kept per file (older ones are deleted), the largest file archived and the
// archive's total size (freed oldest rank first, largest first within a rank, the file being
// archived first). Every archived, refused and deleted version is recorded in the job's
// history details: 0x100000 archived (on the backed-up path), 0x200000 not archived, 0x400000
// deleted (on the version's path).
//
// Threads: no lock of its own; the store serialises every call with its lock, on the
// destination the store uses.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <wx/string.h>

#include "service/db/history.h"
#include "service/localbackup/destination.h"

inline constexpr std::uint32_t kDetailArchived = 0x100000;
inline constexpr std::uint32_t kDetailNotArchived = 0x200000;
inline constexpr std::uint32_t kDetailVersionDeleted = 0x400000;

// Records `flags` and `size` for `path` unless the path has an entry already.
void AddHistoryDetail(HistoryDetailsMap& details, const wxString& path, std::uint64_t size,
                      std::uint32_t flags);

class LocalBackupArchive {
public:
    struct Limits {
        std::int64_t maxFileSize = -1;     // -1: no limit
        std::int64_t maxArchiveSize = -1;  // -1: no limit
        int versionsToKeep = 5;
    };
    // Options "localbackupmaxfilesizetoarchive", "localbackupmaxarchivesize",
    // "localbackupnumversionstoarchive".
    static Limits LimitsFromSettings();

    // `storeFolder` and `archiveFolder` are relative to the destination's root; `clock` gives
    // the time of archiving (default: now).
    LocalBackupArchive(localbackup::Destination& destination, std::string storeFolder,
                       std::string archiveFolder, HistoryDetailsMap& details, Limits limits,
                       std::function<std::time_t()> clock = {});

    enum class Outcome { archived, tooLarge, failed };
    // Moves the stored copy at `storePath` (below the store folder) into the archive as its
    // newest version. `tooLarge` and `failed` leave the stored copy where it is.
    Outcome ArchiveFile(const std::string& storePath, const wxString& backedUpPath);
    // Deletes versions until `bytes` are freed, sparing the versions of `spared` (below the
    // store folder; empty: none) for last within each rank. False when not enough could go.
    bool FreeSpace(std::uint64_t bytes, const std::string& spared = {});
    // The archive folder's paths of the versions of `storePath`, newest first.
    std::vector<std::string> VersionsOf(const std::string& storePath);
    std::uint64_t CurrentSize();

    // A version name "<base>_<stamp>[-<n>]<ext>" taken apart: the unversioned name, the stamp
    // and the suffix number (0 without one). False for any other name.
    static bool ParseVersionName(const std::string& name, std::string* unversioned,
                                 std::string* stamp, int* suffix);

private:
    struct Version {
        std::string path;  // relative to the destination's root
        std::string stamp;
        int suffix = 0;
        std::uint64_t size = 0;
    };
    // Keyed by the archive path of the unversioned name; versions newest first.
    using FileMap = std::map<std::string, std::vector<Version>>;

    bool Load();
    void Walk(const std::string& folder);
    void Trim(std::vector<Version>& versions);
    bool RemoveVersion(std::vector<Version>& versions, std::size_t index);
    wxString Describe(const std::string& path) const;

    localbackup::Destination& m_destination;
    std::string m_storeFolder;
    std::string m_archiveFolder;
    HistoryDetailsMap& m_details;
    Limits m_limits;
    std::function<std::time_t()> m_clock;
    bool m_loaded = false;
    std::uint64_t m_currentSize = 0;
    FileMap m_files;
};

// Deletes everything in the archive folder, counting the files and bytes that went (0x400000
// details). Links and entries on other devices are removed as entries, never entered. Stops
// early when `stopping` answers true. False when something could not be removed.
bool PurgeLocalBackupArchive(localbackup::Destination& destination,
                             const std::string& archiveFolder, HistoryDetailsMap& details,
                             std::uint64_t& files, std::uint64_t& bytes,
                             const std::function<bool()>& stopping = {});
