// What the next backup does with each file it knows: the table file_states of "state.dat".
// state 0 upload whole, 1 upload a delta against the last uploaded version, 2 gone; patchtime
// the backup time of the last uploaded version (kRebaseMarker: a rebase was asked for);
// mtime and filesize as last scanned; pending 1 while a scanned file waits for its upload;
// rdiff the signature of the last uploaded version.
//
// Objects are cheap: make one per task; it opens its own connection on first use.
// Any thread may use its own object; one process-wide mutex serialises the operations of all
// objects so that their transactions never interleave. Failures never leave an operation: they
// are logged (toolkit log) and answered with the failure value.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <wx/buffer.h>
#include <wx/string.h>
#include <wx/wxsqlite3.h>

#include "service/db/path_string.h"
#include "service/db/set_contents.h"
#include "service/db/write_generation.h"

class SqliteManifest;

// Whether `path` lies on a volume that should be there but is not mounted now: below a mount
// point of the system's file-system table (or an automount) that has nothing mounted on it.
// Its files are absent, not deleted.
bool IsOnUnmountedVolume(const wxString& path);
// The mount points of the file-system table with nothing mounted on them now (read afresh).
std::set<std::string> UnmountedVolumePoints();
// The same test against the given tables (fstab and mountinfo formats).
bool IsOnUnmountedVolumeIn(const wxString& path, const char* table, const char* mountinfo);

// The recorded external drives by mount point, with their flags: kDriveInUse (the backup uses
// the drive) and kDriveAttached (it is attached at its recorded place now).
using ExternalDriveFlags = std::map<wxString, std::uint32_t>;
inline constexpr std::uint32_t kDriveInUse = 0x1;
inline constexpr std::uint32_t kDriveAttached = 0x10;
// Whether `path` lies on a recorded drive that is in use but not attached now.
bool IsOnDetachedDrive(const wxString& path, const ExternalDriveFlags& drives);

struct FileStateEntry {
    PathString path;
    std::int64_t mtime = 0;
    std::int64_t filesize = 0;
    bool pending = false;
};

// ORDER BY of a listing of the status program: a column and a direction. `name` orders by the
// text from the last slash on, `type` by the text from the last dot on (the whole path when it
// has none).
struct FileStateSort {
    enum Column { none, filename, mtime, filesize, name, type } column = none;
    bool ascending = true;

    bool operator==(const FileStateSort&) const = default;
};

class FileStates {
public:
    static constexpr int kUnknownState = 15;
    static constexpr std::int64_t kRebaseMarker = 0xEEEEEEEE;

    struct ScanRecord {
        PathString path;
        std::int64_t mtime = 0;
        std::int64_t size = 0;
        int state = 0;
    };
    // The whole path, the caller's text: read only during the call.
    struct UploadRecord {
        std::wstring_view path;
        std::int64_t backuptime = 0;
    };

    FileStates();
    ~FileStates();
    FileStates(const FileStates&) = delete;
    FileStates& operator=(const FileStates&) = delete;

    bool Open();
    void Close();

    // Reconciles the table with the manifest and this backup's scan before files are chosen:
    // rows of files in neither are dropped; manifest files not scanned become state 2 unless
    // `absent` says their volume is missing (they go to `skipped` instead); a manifest rolled
    // back behind the recorded uploads, or a rebase marker, makes the upload whole; every scan
    // entry is flagged (0x01 new, 0x02 in the manifest, 0x10 whole, 0x20 delta, 0x400 changed
    // since the delta base, 0x8000 rebased). `blockSize` is the cipher's block (8 or 16).
    // False on a database failure or when the thread is asked to end (rolled back to the last
    // intermediate commit).
    using VolumeAbsent = std::function<bool(const wxString& path)>;
    bool Synchronize(SqliteManifest& manifest, CandidateMap& scan, CandidateMap& skipped,
                     int blockSize, const VolumeAbsent& absent = IsOnUnmountedVolume);
    // The backup job's form: the block size follows the encryption type of the settings, and
    // files of detached drives in use, of unmounted volumes or below a folder of `unlisted` (one
    // the scan found but could not list) go to `skipped`.
    bool Synchronize(SqliteManifest& manifest, CandidateMap& scan, const ExternalDriveFlags& drives,
                     CandidateMap& skipped, const std::set<wxString>& unlisted = {});

    // Merges scanned files: a known file keeps its state and patchtime and gets the scanned
    // mtime, size and pending 1; a new one is inserted with the record's state.
    bool UpdateFromScan(const std::vector<ScanRecord>& records);
    // Fills mtime and filesize of rows that lack them from the newest manifest version.
    bool FillMissingSizes();
    // The send step's record of uploaded files (rows that are missing stay missing).
    bool SetFileStatesAndPatchTimes(const std::vector<UploadRecord>& records, int state);
    // With `rebase` the patchtime becomes kRebaseMarker; missing rows are inserted.
    bool SetStates(const std::vector<PathString>& files, int state, bool rebase);
    bool SetFullState(const PathString& file);
    bool RemoveStates(const wxArrayString& names);
    bool ResetStates();
    int GetState(const PathString& file);
    // GetState of each file, in the order given: one read transaction for all of them, so that
    // a caller with many files takes the database's lock once, not once a file.
    std::vector<int> GetStates(const std::vector<PathString>& files);
    void GetFilesInState(int state, std::unordered_set<PathString>& files);
    void GetFullAndPatchFiles(std::unordered_set<PathString>& files);
    std::vector<PathString> GetPatchFiles();
    int CountDeletedFiles();
    bool SetRdiff(const PathString& file, const wxMemoryBuffer& rdiff);
    bool GetRdiff(wxMemoryBuffer& rdiff, const PathString& file);
    // Compacts the file when more than a quarter of its pages or more than 5 MiB are free.
    void Vacuum();
    // One page of the files that are not deleted, pending or done; `pattern` is a LIKE pattern
    // (bound, never spliced; "\" escapes), empty for all; a count of 0 lists every row.
    bool GetEntries(std::uint32_t offset, std::uint32_t count, const FileStateSort& sort,
                    std::vector<FileStateEntry>& entries, bool pending, const wxString& pattern);
    // The same ordered by several terms, the most significant first.
    bool GetEntries(std::uint32_t offset, std::uint32_t count,
                    const std::vector<FileStateSort>& sort, std::vector<FileStateEntry>& entries,
                    bool pending, const wxString& pattern);
    // Counts of the status program: files waiting (pending 1) or done, optionally by pattern.
    bool CountEntries(bool pending, const wxString& pattern, std::int64_t& count);

    // The tables of state.dat a pass over the files reads besides the manifest: their writes
    // are counted together (write_generation.h).
    static const std::vector<std::string>& CountedTables();
    // Their generation now; unknown when it cannot be read (logged).
    WriteGeneration Generation();

    // The write steps, inside an operation's transaction (also used by the synchronisation).
    void WriteState(int state, const wxString& name);
    void WriteStateAndPatchTime(int state, const wxString& name, std::int64_t patchtime);

private:
    // The process-wide lock of every operation.
    static std::mutex& Mutex();

    class FindLastSlashFunction;
    class FindLastDotFunction;
    class LocaleCollation;
    struct Statements;

    std::unique_ptr<wxSQLite3Database> m_db;
    std::unique_ptr<Statements> m_statements;
    std::unique_ptr<FindLastSlashFunction> m_findLastSlash;
    std::unique_ptr<FindLastDotFunction> m_findLastDot;
    std::unique_ptr<LocaleCollation> m_locale;
};
