// The local copy of the server's manifest: every backed-up file and every version of it.
//
// Files: "manifest.dat" in the data folder, or "manifest.dat.N" when the state setting
// "manifestnumber" is N; a default manifest follows a change of that setting at its next use.
// Tables: user (named values; "_hash" is the server manifest's hash), files (one row per name,
// with the record sum of the file), patches (versions of files whose newest version is not a
// deletion) and deleted_patches (versions of files whose newest version is one).
//
// Ownership: created by Open (or directly) with a reference count of 1; AddRef and Release are
// atomic, Release deletes at 0. Threads may share one manifest (an upload's prepare and send
// threads do): every member takes the manifest's lock, and a caller of statements() or
// database() holds Lock() for as long as it uses them. Failures never leave an operation: they
// are logged to "brelloc:manifest:parse" and answered empty.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <wx/wxsqlite3.h>

#include "service/db/manifest_entry.h"
#include "service/db/path_string.h"
#include "service/db/write_generation.h"
#include "veltan/streams/stream.h"

class DelimitedList;

// The data-folder path of manifest number `number` (-1: the number of the setting).
std::filesystem::path ManifestPath(int number);
// Whether `name` is "manifest.dat" or "manifest.dat." followed by digits only (a copy's).
bool IsManifestCopyName(const std::string& name);
// The first number from 0 to 999 whose file does not exist; 1000 when all do.
int FindFreeManifestNumber();
// Deletes "manifest.dat" and "manifest.dat.N" other than the current copy; never a journal or
// any other file. Failures are ignored.
void DeleteOldManifests();

class SqliteManifest {
public:
    // Receives every name that ForEachLiveFile visits.
    class FilenameCallback {
    public:
        virtual ~FilenameCallback() = default;
        virtual void OnFilename(const wxString& name) = 0;
    };

    // The prepared statements, bound and run by the import, the queries and the upload
    // pipeline (which records new versions with insertFile, insertPatch, ...).
    struct Statements {
        wxSQLite3Statement insertFile, updateFileChecksum, insertPatch, insertDeletedPatch,
            copyPatchesToDeleted, deletePatches, copyDeletedToPatches, deleteDeletedPatches,
            selectFileRowid, selectDeletedPatch, selectVersions, selectVersionSinceMtime,
            selectVersionsAsOf, selectAllVersionsWithChecksum, setUserValue, getUserValue,
            listUserKeys, existsFileAsOf, forEachLiveName, selectLiveName, listLiveNames;
    };

    // An empty name: the default manifest (following the setting). A name: that existing file
    // of the data folder (a plain file name; none when it does not exist or is no plain name).
    // With `useRetention` the cache setting "dataretention_days" limits old versions.
    static SqliteManifest* Open(bool* created, const wxString& name, bool readOnly,
                                bool useRetention);

    // `path` is ":default:", the full path of a file, or empty (an empty in-memory manifest).
    // `inMemory` copies the file, if any, into memory at opening. Check IsOpen afterwards.
    SqliteManifest(const wxString& path, bool inMemory, bool readOnly, int retentionDays);
    ~SqliteManifest();
    SqliteManifest(const SqliteManifest&) = delete;
    SqliteManifest& operator=(const SqliteManifest&) = delete;

    void AddRef() { m_refs.fetch_add(1); }
    void Release() {
        if (m_refs.fetch_sub(1) == 1)
            delete this;
    }

    bool IsOpen() const { return m_db.IsOpen(); }
    // Pins the manifest to number `n` (reopening, creating the file when needed); -1 unpins so
    // that the setting is followed again at the next use.
    void SetManifestNumber(int n);
    void DropNameCache() {
        const auto hold = Lock();
        m_nameCache.reset();
    }
    // One statement steps on one thread at a time, and a reopening (CheckCurrent) must not
    // pull the file from under another thread's query.
    std::unique_lock<std::recursive_mutex> Lock() { return std::unique_lock(m_lock); }

    wxString GetUserInfo(const wxString& key, const wxString& defaultValue);
    void SetUserInfo(const wxString& key, const wxString& value);
    void GetUserKeys(wxArrayString& keys);
    // The "_hash" value; a copy without one reports kNoHash.
    wxString GetHash();
    void SetHash(const wxString& hash);
    void Clear();

    // Replaces the whole content with the manifest text of `stream`, in one transaction: true
    // when imported; false (previous content kept) when the text is damaged or malformed, the
    // database fails, the thread is asked to end, or the manifest is read only.
    bool Import(Veltan::Stream::ptr stream);

    // The version of `name` at `time`: 0 the newest in patches; -1 the newest of both tables,
    // deletions included (the only time that may ask for the record sum); any other time the
    // newest at or before it that is not a deletion. Retention applies to -1 and other times.
    std::unique_ptr<ManifestEntry> GetPatchInfo(std::int32_t* checksum, const wxString& name,
                                                std::int64_t time);
    // GetPatchInfo(&checksums[i], names[i], -1) for each name, in one read transaction (a lookup
    // alone takes and gives back the file's locks); a null entry where there is none or the
    // lookup failed.
    void GetNewestVersions(const std::vector<wxString>& names,
                           std::vector<std::unique_ptr<ManifestEntry>>& entries,
                           std::vector<std::int32_t>& checksums);
    // The newest version in patches, into `entry`; false when there is none.
    bool GetPatchLine(const wxString& name, ManifestEntry& entry);
    // The files with a version in patches (HasFile's), in the byte order of their UTF-8 names,
    // each with its newest backup time (GetPatchLine's): one pass for a caller that visits
    // every file in that order, with that version's file time and stored size. Failures
    // throw wxSQLite3Exception. Holds the manifest's lock while it lives.
    class NewestVersions {
    public:
        explicit NewestVersions(SqliteManifest& manifest);
        // The next file; false after the last.
        bool Next();
        const std::string& Name() const { return m_name; }
        std::int64_t BackupTime() const { return m_time; }
        std::int64_t Mtime() const { return m_mtime; }
        std::int64_t FileSize() const { return m_size; }

        // The newest version of a file (by its files rowid).
        struct Newest {
            std::int64_t fileId = 0, time = 0, mtime = 0, size = 0;
        };

    private:
        std::unique_lock<std::recursive_mutex> m_hold;
        std::vector<Newest> m_newest;  // by fileId
        wxSQLite3ResultSet m_rows;
        std::string m_name;
        std::int64_t m_time = 0, m_mtime = 0, m_size = 0;
    };
    // Every version of both tables, newest first, less those listed as invalid.
    std::vector<ManifestEntry>& GetPatchLines(std::vector<ManifestEntry>& list,
                                              const wxString& name,
                                              const DelimitedList* invalid = nullptr);
    // The newest version at or before `time` that is neither a deletion nor invalid; without a
    // list the invalid versions of the state database are used.
    std::unique_ptr<ManifestEntry> GetPreviousValidPatchInfo(const wxString& name,
                                                             std::int64_t time,
                                                             const DelimitedList* invalid);
    // Whether the newest version with mtime at or after `mtime` has `size` and is not invalid.
    bool IsVersionCurrent(const wxString& name, std::int64_t mtime, std::int64_t size,
                          const DelimitedList& invalid);
    // Whether `name` has versions in patches (answered from a cache of all such names).
    bool HasFile(const wxString& name);
    // The cache of names with versions in patches (UTF-8), built when missing; none when the
    // thread was asked to end meanwhile or the query failed. The set stays valid while the
    // caller holds Lock() and changes nothing.
    const std::unordered_set<std::string>* GetLiveFileNames();
    void ForEachLiveFile(FilenameCallback& callback);

    // Files with versions in patches whose newest version is stored (compressedsize not -1)
    // and that have no unstored version at or after `time`: the ones to rebase.
    std::vector<PathString>& GetFilesToRebase(std::vector<PathString>& files, std::int64_t time);
    // Number and total newest size of the live files whose names start with `prefix` (taken
    // literally); false when the query fails.
    bool GetExternalDriveTotalFilesAndSize(const wxString& prefix, std::int64_t& count,
                                           std::int64_t& size);
    bool HasAnyPatch();
    // Every backup time of a version that is not a deletion, ascending (retention applied);
    // false when closed, failed or asked to end.
    bool GetBackupTimes(std::vector<std::int64_t>& times);

    // The folder views. `folder` is a path with or without its trailing "/"; `time` 0 asks for the
    // newest versions in patches, -1 for the newest version that is not a deletion in either
    // table, any other time for the version current then (retention applies to -1 and other
    // times). Each answers false after a logged failure, with what was found so far.
    struct ChildFile {
        wxString name;  // without the folder
        std::int64_t backuptime = 0, ctime = 0, mtime = 0, filesize = 0;
        std::uint32_t attribs = 0;
    };
    bool FolderHasFiles(const wxString& folder, std::int64_t time);
    bool ListChildFiles(const wxString& folder, std::int64_t time, std::vector<ChildFile>& files);
    // The same for the names within `ranges` alone ([from, to) pairs of full names that lie in
    // the folder and hold none of its subfolders' names): a folder's own files read by the name
    // index, without a pass over its subtree.
    using NameRange = std::pair<wxString, wxString>;
    bool ListChildFiles(const wxString& folder, std::int64_t time,
                        const std::vector<NameRange>& ranges, std::vector<ChildFile>& files);
    // The names of the subfolders directly in `folder`, each once.
    bool ListChildFolders(const wxString& folder, std::int64_t time,
                          std::vector<wxString>& folders);
    // Every file name below `folder`, less those at or below `exclusion` (when not empty).
    std::vector<wxString>& GetRecursiveChildren(std::vector<wxString>& names,
                                                const wxString& folder, const wxString& exclusion,
                                                std::int64_t time);
    // The files below `folder` (GetRecursiveChildren's names at `time`, 0 or a backup time), each
    // with the version GetPatchInfo answers for it, in one query: a folder of many files without
    // a look-up a file. False after a logged failure (or for time -1, which it does not answer).
    using FileVersion = std::pair<wxString, ManifestEntry>;
    bool ListFilesBelow(const wxString& folder, std::int64_t time, std::vector<FileVersion>& files);
    // Number of files and their total size: 0 the files with versions in patches, -1 every file
    // (size of the newest versions in patches), other times the files whose version current
    // then is not a deletion.
    bool GetTotals(std::int64_t time, std::int64_t& count, std::int64_t& size);
    // The newest backup time (0 when none).
    std::int64_t GetLatestBackupTime();
    // Oldest and newest backup time of versions that are not deletions; false when none.
    bool GetBackupTimeRange(std::int64_t& oldest, std::int64_t& newest);
    // "//host/share" of every name below a network share.
    std::vector<wxString> ListShareRoots();
    // Names that contain `text` (taken literally; ASCII letters without regard to case) and
    // whose version at `time` (-1: any that is not a deletion) is not a deletion; the flag is 1
    // for a name found among the deleted files' versions. A name keeps its first flag.
    void SearchFiles(const wxString& text, std::int64_t time,
                     std::unordered_map<PathString, std::int64_t>& found);

    Statements& statements() { return m_statements; }
    wxSQLite3Database& database() { return m_db; }

    // The file's generation now (write_generation.h), from its change counter: the manifest
    // file is written by the service only, and a job with nothing to do writes none of it.
    // Unknown when the manifest is in memory, read-only or cannot be read (logged).
    WriteGeneration Generation();
    // The number of the file open now (-1 for a named or in-memory manifest).
    int currentNumber() const { return m_currentNumber; }

    static const char* const kNoHash;

private:
    class HasAdditionalSlashFunction;
    class StringCallbackFunction;

    void OpenDatabase();
    void CloseDatabase();
    void CreateSchema();
    void RecomputeChecksums();
    void PrepareStatements();
    void FinalizeStatements();
    // Reopens on the setting's file when it changed since opening.
    void CheckCurrent();
    std::int64_t RetentionCutoff() const;
    // GetBackupTimes through the copy's index of backup times (times after `after`), under
    // Lock(); false when the copy has none. Throws wxSQLite3Exception.
    bool GetBackupTimesByIndex(std::int64_t after, std::vector<std::int64_t>& times);
    // The bound statement of a child listing (files, or with `folders` subfolders).
    wxSQLite3Statement PrepareChildListing(const wxString& folder, std::int64_t time, bool folders);
    std::unique_ptr<ManifestEntry> FirstVersion(wxSQLite3Statement& stmt, std::int32_t* checksum);
    // The version columns (kVersionFields, in that order) of a result row from `first` on.
    static ManifestEntry ReadVersionAt(wxSQLite3ResultSet& rs, int first);
    static const char* const kVersionFields;
    // GetPatchInfo's time -1 under Lock() after CheckCurrent(); throws wxSQLite3Exception.
    std::unique_ptr<ManifestEntry> NewestVersion(std::int32_t* checksum, const wxString& name);

    std::atomic<int> m_refs{1};
    std::recursive_mutex m_lock;
    int m_currentNumber = -1;
    bool m_pinned = false;
    wxSQLite3Database m_db;
    Statements m_statements;
    wxString m_path;
    bool m_inMemory = false;
    bool m_readOnly = false;
    int m_retentionDays = -1;
    std::unique_ptr<std::unordered_set<std::string>> m_nameCache;
    std::unique_ptr<HasAdditionalSlashFunction> m_hasAdditionalSlash;
    std::unique_ptr<StringCallbackFunction> m_stringCallback;
};
