// The scan cache "cache.dat": every file the scans of the backup sets (bit 2) and of the base
// folders (bit 4) found, with its attributes, last-write time (FILETIME units), size and the
// numbers of the sets that include it; plus the shadow-copy file lists per set, the paths
// shadow-copy sets watch, and the files of absent external drives skipped by the last
// synchronisation.
//
// Each step opens its own object (its own connection); one process-wide mutex serialises the
// writers of all objects. Failures are logged (toolkit log) and answered with a result code:
// 0 success, kScanCacheError for a failed statement (and -4 for other failures of Add).
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <wx/arrstr.h>
#include <wx/string.h>
#include <wx/wxsqlite3.h>

#include "platform/findfile.h"
#include "service/db/path_string.h"
#include "service/db/write_generation.h"

struct sqlite3_stmt;

struct BackupCandidate {
    std::uint32_t attributes = 0;
    std::int64_t mtime = 0;  // FILETIME units
    std::int64_t size = 0;
    std::uint32_t flags = 0;
    // The file's place in the order the scan's walks emitted it (0: not walked there), in the
    // padding after `flags`: the file states' synchronisation takes the walk's order, already
    // that of the paths' bytes, rather than sorting the names again. Only a hint: it checks.
    std::uint32_t walkRank = 0;
    // The manifest's newest version of the file when its file time is not before mtime's
    // second: its stored size and backup time (the file states' synchronisation reads them
    // in its pass, so that choosing files asks the manifest nothing per file; -1: not known).
    std::int64_t newestSize = -1;
    std::int64_t newestTime = -1;
};
static_assert(sizeof(BackupCandidate) == 6 * sizeof(std::int64_t), "a file's entry stays small");
// The hash of the scan's maps, which take a look-up per file: a hash that may throw makes
// their nodes keep it (the library keeps none for a non-throwing one), so that a bucket's
// chain is walked on the nodes alone rather than reading each key's block, a cache miss per
// node. Eight bytes a file buy it.
struct ScanMapHash {
    std::size_t operator()(const PathString& path) const { return path.Hash(); }
};
using CandidateMap = std::unordered_map<PathString, BackupCandidate, ScanMapHash>;
using SetReferenceMap = std::unordered_map<PathString, std::vector<std::uint16_t>, ScanMapHash>;

// Gives `path` an empty list when it has none, then appends `set` unless listed.
void AddSetRef(SetReferenceMap& refs, const PathString& path, std::uint16_t set);

// Makes room in a map filled per file before it must grow, four times its size at once. Each
// growth visits every entry and the path block each keeps its hash in, all over the heap:
// growing by doubling made that a dozen passes over a large walk's maps.
template <class Map>
void GrowAhead(Map& map) {
    if (static_cast<float>(map.size() + 1) > map.max_load_factor() * map.bucket_count()) {
        map.reserve(std::max<std::size_t>(64, map.size() * 4));
    }
}

// What the merge of the change log asks of the selection model: where a logged file is now,
// which backup and exclusion sets hold it, and the base-folder and default-exclusion trees.
// Used on the merging thread only.
class ScanCacheSelection {
public:
    struct Match {
        bool excluded = false;            // an exclusion set holds the file
        std::vector<std::uint16_t> sets;  // else the positions of the backup sets that hold it
    };
    virtual ~ScanCacheSelection() = default;
    // The local paths of a file the change log names by (volume identity, path inside the
    // volume): one for each mount that shows it (bind mounts too); none when that volume is
    // not mounted now.
    virtual std::vector<wxString> LocalPaths(const std::pair<wxString, wxString>& location) = 0;
    // Only for a file that exists and is neither a folder nor a link; `data` is what the merge
    // has just read of it.
    virtual Match MatchFile(const wxString& path,
                            const platform::WIN32_FILE_ATTRIBUTE_DATA& data) = 0;
    virtual std::uint32_t BaseFolderFlags(const wxString& path) = 0;
    virtual bool IsDefaultExcluded(const wxString& path) = 0;

    // What IsDefaultExcluded and BaseFolderFlags say of the files directly inside one folder,
    // asked by name: a listing in path order looks each folder up once, not each file.
    class InFolder {
    public:
        virtual ~InFolder() = default;
        // Neither excluded by default nor left out by the base folders.
        virtual bool Selects(std::wstring_view name) = 0;
    };
    // `folder` ends with its "/". The default asks by whole paths.
    virtual std::unique_ptr<InFolder> Enter(const wxString& folder);
};

class SetContents : public wxSQLite3Database {
public:
    static constexpr int kScanCacheError = static_cast<int>(0xFF000005);
    static constexpr int kCancelled = -9;
    static constexpr int kListingFailed = -4;

    // One file found by a scan.
    struct ScanRecord {
        // May be left empty when `utf8` is given and Add needs no set numbers looked up by it.
        wxString path;
        std::uint32_t attributes = 0;
        std::int64_t creationTime = 0, lastAccessTime = 0, lastWriteTime = 0;
        std::uint32_t sizeHigh = 0, sizeLow = 0;
        // The set numbers of a set walk's file, when the walk hands them along; else Add looks
        // the path up in its membership map. Must outlive the call to Add.
        const std::vector<std::uint16_t>* sets = nullptr;
        // `path` as UTF-8 when the walk has it (must outlive the call to Add); else Add
        // converts `path`.
        std::string_view utf8;
    };
    struct VssEntry {
        wxString setGuid;
        wxString filename;
        std::int64_t size = 0;
    };

    SetContents();
    ~SetContents() override;
    SetContents(const SetContents&) = delete;
    SetContents& operator=(const SetContents&) = delete;

    // Where a full walk's comparison with the rows of its bit stands. The walk hands its files
    // in path order, so that the comparison is one ordered pass: a row found again as it is is
    // not written, one the walk went past without finding loses the bit (and goes without
    // bits), and a job that finds nothing changed rewrites nothing.
    struct WalkSync {
        std::string upTo;  // the last path compared (UTF-8), once `started`
        bool started = false;
        // The least path not compared yet: right after `upTo` (no path holds a NUL).
        std::string From() const { return started ? upTo + '\0' : std::string(); }
    };

    // Records what one scan (bit 2 with the set references, or bit 4) found; with `sync`, as
    // part of a full walk compared with the cache.
    int Add(const std::vector<ScanRecord>& records, int bit, SetReferenceMap* refs,
            WalkSync* sync = nullptr);
    // Ends a full walk that went through whole: rows after the last one compared lose `bit`.
    // A walk that found nothing reads no rows when none can carry the bit: the table was empty
    // when this object opened it and nothing gave a row the bit since (rows get walk bits only
    // through Add and MergeChange, which only the scan of the one running job calls).
    int EndWalk(WalkSync& sync, int bit);
    int RemoveFiles(const wxArrayString& paths);
    // With `subTrees`, everything below each path goes too (names are taken literally).
    int RemovePaths(const std::set<wxString>& paths, bool subTrees);
    // Withdraws the vouching of the scans of `type`'s bits before they run again.
    int InvalidateSets(int type);
    // Removes rows whose path matches the GLOB `pattern` (make names literal with EscapeGlob).
    int RemoveMatching(const wxString& pattern);

    // Folds the files the change log names up to now into the cache, in one transaction (a
    // crash leaves the cache as it was before), and into `candidates` and `refs` (a path that
    // leaves the cache leaves both, unless a job step put it there). Files gone from disk also
    // leave the configuration's file selection. Then, unless `candidatesComplete` (the walks
    // that just filled the emptied cache put every row into `candidates` already), lists the
    // candidates as getFiles does. 0, kCancelled, kScanCacheError (nothing merged) or
    // kListingFailed.
    int MergeChange(CandidateMap& candidates, SetReferenceMap& refs, ScanCacheSelection& selection,
                    bool candidatesComplete = false);
    // The cached files the selection still includes, into `candidates` (flags 0); with `refs`,
    // restores the set numbers of paths it does not hold yet. 0, kCancelled (with the
    // candidates found so far) or kListingFailed.
    int getFiles(CandidateMap& candidates, ScanCacheSelection& selection, SetReferenceMap* refs);

    // Whether a cached file with these attributes is a candidate (what getFiles lists).
    static bool IsCandidate(ScanCacheSelection& selection, const wxString& path,
                            std::uint32_t attributes);

    // The generation of the files' rows (write_generation.h); unknown when it cannot be read
    // (logged).
    WriteGeneration Generation();

    void UpdateVssFiles(const std::vector<VssEntry>& entries);
    void UpdateVssFilesForSet(const wxString& guid, const std::vector<VssEntry>& entries);
    std::vector<VssEntry> GetVssFilesInBackupSet(const wxString& guid);
    void UpdateVssWatchedPaths(const std::set<wxString>& paths);
    void GetVssWatchedPaths(std::set<wxString>& paths);

private:
    bool Validate();
    bool CreateSchema();
    // Replaces the shadow-copy list of one set (`guid`), or of all sets.
    void ReplaceVss(const wxString* guid, const std::vector<VssEntry>& entries);
    int Remove(const wxArrayString& names, const std::set<wxString>& paths, bool subTrees);
    // getFiles under the caller's hold of the cache's lock.
    int ListCandidates(CandidateMap& candidates, ScanCacheSelection& selection,
                       SetReferenceMap* refs);

    // The statements that write a walk's files, bound without the wrapper: its binding copies
    // and converts each value, which costs more than the rows themselves.
    class DirectStatement {
    public:
        DirectStatement() = default;
        ~DirectStatement() { Finalize(); }
        DirectStatement(const DirectStatement&) = delete;
        DirectStatement& operator=(const DirectStatement&) = delete;
        void Prepare(wxSQLite3Database& db, const wxString& sql);
        void Finalize();
        sqlite3_stmt* get() const { return m_statement; }

    private:
        sqlite3_stmt* m_statement = nullptr;
    };
    DirectStatement m_upsert, m_upsertMany, m_rowsUpTo, m_setFlags, m_deleteRow, m_clearAfter,
        m_deleteAfter;
    std::string m_texts;  // Add's record texts, kept for the next call
    int m_bitsHeld = 6;   // the walk bits rows may carry (see EndWalk)

    wxSQLite3Statement m_delete, m_deleteTree, m_deleteGlob, m_insertVss, m_deleteVss,
        m_deleteVssForSet, m_selectVss, m_deleteWatched, m_insertWatched, m_selectWatched;
};

// Replaces the skipped files of absent external drives with `skipped`.
void SaveSkippedExternalDriveFiles(SetContents& cache, const CandidateMap& skipped);
// Deletes every files row below any of `prefixes` (taken literally); returns 0.
int RemoveExternalFilesCache(SetContents& cache, const std::set<wxString>& prefixes);
