// The scan of a backup job: which files the backup sets and the base folders select now, kept
// in the scan cache between jobs. A full walk runs when the settings ask for one or the set
// roots changed; otherwise only the paths the change monitor cannot follow are walked, and the
// change log merged into the cache (MergeChange) brings the rest up to date.
//
// Walks never follow a symbolic link (attributes are read without following, links are never
// listed or emitted), skip pipes, sockets and device nodes, never enter the snapshot folder, and
// record a selected root whose volume should be mounted but is not as unreachable instead of
// reporting its files as gone. It runs on the job's thread, with threads that list folders
// ahead of a walk; every unit of work and every wait notices the job's stop within 100 ms and
// ends with -9.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <vector>

#include "service/db/set_contents.h"
#include "service/job/job_stop.h"
#include "service/job/scan_data.h"
#include "service/selection/backup_filesystem.h"

class ConfigurationStore;
class BackupSet;
class VSSHelper;
struct HistoryEntry;
namespace brelloc::pipe {
class ThreadSafePipeMessageQueue;
}

inline constexpr int kScanNothingSelected = -54;
inline constexpr int kJobCancelled = -9;

// What a scan works with besides the job's maps.
struct ScanEnvironment {
    ConfigurationStore* store = nullptr;
    brelloc::pipe::ThreadSafePipeMessageQueue* queue = nullptr;  // may be null
    VSSHelper* snapshot = nullptr;                               // may be null
    JobStop stop;
    // Out: selected roots whose volume is not mounted.
    FolderSet unreachableRoots;
    // Out: folders that are there but could not be listed (rights, an I/O error): the files
    // they held are not known to be gone.
    FolderSet unlistedFolders;
    // Takes the scan's set membership for simple.map (moved out; the job writes the file
    // only when it uploads).
    std::function<void(SetMembershipMap&)> keepMembership;
    // Milliseconds between retries of a failing cache write (8000).
    std::uint32_t retryMilliseconds = 8000;
    // Derives the change monitor's rule files from the configuration and the watched paths.
    std::function<void(ConfigurationStore&, const std::set<wxString>&)> updateFilterRules;
    // Tests: called with each folder just before it is listed (the walk then lists on its own
    // thread alone), and with each file a walk emits, in order.
    std::function<void(const wxString& folder)> beforeListing;
    std::function<void(const wxString& file)> emitted;
    // Threads that list folders ahead of a walk besides its own; 0: the setting's.
    std::size_t listingThreads = 0;
    // Asked when no walk ran and nothing else put a file into the job's map: true when the
    // job knows what a listing of the cache (as the merge of the change log left it) would
    // lead to without it. The scan then lists nothing and says so in `listingSkipped`.
    std::function<bool(SetContents& cache)> listingKnown;
    bool listingSkipped = false;
    // Called with the cache once the job's files are known from it (listed or not).
    std::function<void(SetContents& cache)> afterListing;

    // Pushes a message when there is a queue (refusals are dropped: progress only).
    void Post(int id, std::uint64_t value = 0, std::uint32_t int2 = 0) const;
};

// The job's inclusion sets (selected, not excluded) and exclusion sets (selected and excluded),
// in configuration order.
void SplitSets(const ConfigurationStore& store, std::vector<BackupSet>& inclusion,
               std::vector<BackupSet>& exclusion);

// Appends the selected roots of every inclusion set (entries with a bit of 0x120), set by set;
// with `rescan` only those at or below one of its paths.
void CollectSetRoots(const ConfigurationStore& store, SetRootList& roots,
                     const RescanPathSet* rescan, const JobStop& stop);
// The folders every walk starts from: the sets' selected roots (`setRoots`, as CollectSetRoots
// gives them) and the walked base folders. Files are opened for a backup only through the
// nearest of them at or above their path, never by a full path (no link below it followed).
FolderSet WalkRoots(const ConfigurationStore& store, const SetRootList& setRoots);
// MD5 over the UTF-16 code units of every root in order: 32 lower-case hex digits.
wxString ComputeSetRootsDigest(const SetRootList& roots);
// A digest (hexadecimal) of what decides which cached files a job lists and how they are
// kept: the roots, every set's definition and position, the exclusions, the base folders (with the
// users who added them) and the default exclusions as the last scan built them.
std::string ComputeSelectionDigest(const ConfigurationStore& store, const SetRootList& roots);

// The path through which `path` is read: its snapshot-path entry, else its path inside the
// snapshot (when open-file backup is on and the path is local), else the path itself.
wxString GetReadPath(const SnapshotPathMap& snapshotPaths, const wxString& path,
                     const VSSHelper* snapshot);
// The same with options "openfile" as read by the caller (once for many paths).
wxString GetReadPath(const SnapshotPathMap& snapshotPaths, const wxString& path,
                     const VSSHelper* snapshot, bool openFile);

// The walks. Both return 0, -9 or the cache's error; `counter` counts the files emitted. Each
// file goes to the cache and, when the cache would list it as a candidate (with the base
// folders `baseFolders`, as SetContents::IsCandidate), into `files`.
int PopulateSetsScan(ScanEnvironment& env, SetMembershipMap& membership, SetContents& cache,
                     const SnapshotPathMap& snapshotPaths, const RescanPathSet* rescan,
                     const std::vector<BackupSet>& inclusion,
                     const std::vector<BackupSet>& exclusion, std::uint64_t& counter,
                     SetRootList roots, BackupFileMap& files, const BackupFilesystem& baseFolders);
int PopulateFsScan(ScanEnvironment& env, SetContents& cache, const SnapshotPathMap& snapshotPaths,
                   const RescanPathSet* rescan, const std::vector<BackupSet>& exclusion,
                   std::uint64_t& counter, BackupFileMap& files,
                   const BackupFilesystem& baseFolders);

// The whole scan: 0, -54 when nothing is selected, -9, or a walk's or the merge's error.
int DoScan(ScanEnvironment& env, const SetRootList& setRoots, BackupFileMap& files,
           RescanPathSet& rescan, SnapshotPathMap& snapshotPaths,
           const VssComponentFileMap& componentFiles, HistoryEntry& history);
