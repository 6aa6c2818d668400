// The configuration program's own mirror of the folders and files it has scanned
// ("scancache.dat" in the user's cache folder), over which backup sets become SQL conditions
// and the selection is counted.
//
// Tables: `files` (one row per file: its folder's path id, name, extension, size, times,
// attributes and the selection counters), `paths` (one row per folder: its path id, absolute
// path ending in "/", scan state, parent and ancestors), `sets` and `rules` (the sets' conditions
// as the model built them), `drives` (one row per volume: its mount point and identity from
// the platform's volume table) and `meta` (the schema version). A schema of another version is
// dropped and made again empty: the file is a disposable cache, deleted and rebuilt when damaged.
//
// Names and paths compare exactly (case-sensitive), as the file system does: "Makefile" and
// "makefile" are two rows. Rule conditions that the service matches without case use REGEXP
// (case-blind) or COLLATE NOCASE themselves.
//
// Path ids: the drive id (1 to 255) in bits 23 to 30, the folder's number in bits 0 to 22; a
// drive's root folder is number kRootNumber, scanned folders number from kFirstScannedNumber.
//
// Selection counters of a file row: `included` counts the selected ordinary sets whose
// condition matches it, `excluded` the selected exclusion sets, `chosen` (0 or 1) says a checked
// folder or the user's own check covers it, `dropped` (0 or 1) says the user unchecked the file
// itself; `selected` (0 or 1) is the result: not excluded, not dropped, and included or chosen.
//
// Every value reaches SQL as a bound parameter: a condition is a text with "?" placeholders and
// its values (SqlCondition).
//
// Threads: one thread at a time (the model's worker); `stopScan` and `cancelFileQuery` may be
// set from any thread. Failures are logged and become false results; GetPathEntry,
// EnsureDrive and EnsurePath throw the wrapper's exception.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <wx/string.h>
#include <wx/wxsqlite3.h>

namespace brelloc::conf {

inline constexpr int kScanCacheSchemaVersion = 4;
inline constexpr std::uint32_t kDriveShift = 23;
inline constexpr std::uint32_t kPathNumberMask = (1u << kDriveShift) - 1;
inline constexpr std::uint32_t kRootNumber = 5;
inline constexpr std::uint32_t kFirstScannedNumber = 34;
inline constexpr std::uint32_t kMaxDrives = 255;

// Scan states of a folder row: its subfolders have rows (made when it was listed), and its files
// have rows.
inline constexpr int kSubfoldersListed = 1;
inline constexpr int kFilesListed = 2;

inline std::uint32_t DriveOfPathId(std::uint32_t id) {
    return id >> kDriveShift;
}

// A volume: its mount point kept whole ("/" for the root file system) and its identity from the
// platform's volume table (file-system UUID, or "major:minor").
struct DriveEntry {
    std::uint32_t id = 0;
    wxString root;
    wxString identity;
    std::uint32_t lastPathId = 0;  // the next path id to hand out, drive id included
};

// A folder row; `path` is absolute and ends in "/".
struct PathEntry {
    std::uint32_t id = 0;
    wxString path;
    int scanState = 0;
    std::uint32_t parentId = 0;
    wxString hierarchy;  // ancestors' ids, nearest first, "," between; empty for a root
    std::uint32_t attributes = 0;
};

// A file row.
struct ScanFileRow {
    std::uint32_t parentId = 0;
    wxString name;
    wxString extension;  // lower-cased, as the rules see it; empty when none
    std::int64_t size = 0;
    std::int64_t mtime = 0;  // FILETIME (100 ns since 1601)
    std::int64_t ctime = 0;  // birth time, same unit
    std::uint32_t attributes = 0;
    int selected = 0;
    int excluded = 0;
    int included = 0;
    int chosen = 0;
    int fileType = 0;  // 1: under the default exclusions
    int dropped = 0;   // 1: the user unchecked the file: a set's choice of it does not count

    ScanFileRow() = default;
    ScanFileRow(const ScanFileRow&) = default;
    ScanFileRow& operator=(const ScanFileRow&) = default;
    // This toolkit's strings have no moves (a copy allocates): a row moves by taking the
    // strings and copying the rest, so that a folder's rows grow and sort without copying
    // every name. The moved-from row keeps its numbers and empty strings.
    ScanFileRow(ScanFileRow&& other) noexcept { *this = std::move(other); }
    ScanFileRow& operator=(ScanFileRow&& other) noexcept {
        wxString movedName;
        wxString movedExtension;
        movedName.swap(other.name);
        movedExtension.swap(other.extension);
        *this = static_cast<const ScanFileRow&>(other);
        name.swap(movedName);
        extension.swap(movedExtension);
        return *this;
    }
};

// A file as a listing gives it, for writing: its name as the file system's bytes (UTF-8), bound
// as they are; a scan makes no toolkit string for each file it writes.
struct ListedFile {
    std::string name;
    std::string extension;  // as ExtensionOfName gives it, in UTF-8
    std::int64_t size = 0;
    std::int64_t mtime = 0;
    std::int64_t ctime = 0;
    std::uint32_t attributes = 0;
    int excluded = 0;
    int included = 0;
    int chosen = 0;
    int fileType = 0;
};

using SqlValue = std::variant<std::int64_t, wxString>;

// An SQL condition over `files` with its bound values; "0" matches nothing.
struct SqlCondition {
    wxString text = "0";
    std::vector<SqlValue> values;
};

struct SelectionTotals {
    std::int64_t files = 0;
    std::int64_t bytes = 0;
    bool operator==(const SelectionTotals&) const = default;
};

// The extension of a file name as the rules see it: after the last ".", unless the name begins
// with that dot; lower-cased; empty when there is none.
wxString ExtensionOfName(const wxString& name);

// The same for a name given as UTF-8 bytes.
std::string ExtensionOfUtf8Name(std::string_view name);

// `name` (UTF-8 bytes) as the toolkit's string, as wxString::FromUTF8 reads it; ASCII (most
// names) copied straight, without the toolkit's converter, which cost more than the name's row.
wxString NameFromUtf8(std::string_view name);

// Whether `name` (bytes from a listing) reads as UTF-8: a name that does not cannot be shown nor
// kept in the cache.
bool IsUtf8Name(std::string_view name);

// `text` with every regular-expression metacharacter escaped, for a literal inside a pattern.
wxString EscapeRegex(const wxString& text);

// Binds `values` to `statement` from position `first` on.
void BindValues(wxSQLite3Statement& statement, const std::vector<SqlValue>& values, int first = 1);

class ScanCache {
public:
    ScanCache();
    ~ScanCache();
    ScanCache(const ScanCache&) = delete;
    ScanCache& operator=(const ScanCache&) = delete;

    // Where the program keeps the file: the user's cache folder; empty when it cannot be
    // decided.
    static std::filesystem::path DefaultPath();

    // Opens or creates the file and makes its tables; false (logged, closed) on failure. A file
    // that is not a database is moved aside and a new one made.
    bool Open(const std::filesystem::path& path);
    void Close();
    bool IsOpen() const;
    // Whether the last Open found the tables of another schema (or none) and made them again.
    bool WasReset() const { return m_reset; }

    // Empties `files` and `paths`; drives and sets stay.
    bool ClearCachedData();
    bool CreateIndexes();

    // ---- drives ----
    // The drive whose root holds `path` (the longest root at a separator); none when no drive
    // does.
    std::optional<DriveEntry> FindDriveForPath(const wxString& path) const;
    std::optional<DriveEntry> FindDriveByIdentity(const wxString& identity) const;
    // The drive of `root` with `identity`, made (with its root folder row) when missing; the
    // lowest free id. A drive known at `root` with another identity is forgotten with its rows
    // first; when every id is taken, so are the drives whose roots are no longer mounted.
    // Throws when no id is free then, or on a database failure.
    DriveEntry EnsureDrive(const wxString& root, const wxString& identity);
    std::vector<DriveEntry> Drives() const;

    // ---- folders ----
    std::optional<PathEntry> GetPathEntry(std::uint32_t id);
    std::optional<PathEntry> FindPath(const wxString& folder);
    // The row of `folder` (absolute; a trailing "/" optional) on `drive`, made with every
    // missing ancestor up to the drive's root. Throws on a database failure.
    PathEntry EnsurePath(const DriveEntry& drive, const wxString& folder);
    bool SetScanState(std::uint32_t id, int state);
    // Rows (or ids) of the folders at or below `folder` (whole components), in path order.
    std::vector<PathEntry> PathsUnder(const wxString& folder);
    std::vector<std::uint32_t> PathIdsUnder(const wxString& folder);

    // ---- files ----
    // Makes the files of folder `parentId` exactly `rows`: missing ones removed, changed ones
    // updated (their counters kept), new ones inserted. One transaction.
    bool ReplaceFolderFiles(std::uint32_t parentId, const std::vector<ScanFileRow>& rows);
    // `folder` listed again: its files made exactly `rows` (as ReplaceFolderFiles), and the rows
    // of its subfolders not named in `subfolders` (the names of the folders it holds now, UTF-8)
    // removed with every folder and file row below them. Rows of what is still there keep their
    // ids, counters and scan states; those of the subfolders named are put in `kept`, with their
    // names. One transaction.
    bool ReplaceFolderListing(const PathEntry& folder, const std::vector<ListedFile>& rows,
                              const std::vector<std::string>& subfolders,
                              std::vector<std::pair<std::string, PathEntry>>& kept);
    // The rows of `parent`'s subfolders `names` (UTF-8), which have none yet (ReplaceFolderListing
    // kept none by those names), in that order. One savepoint; throws on a database failure.
    std::vector<PathEntry> AddSubfolders(const PathEntry& parent,
                                         const std::vector<std::string_view>& names);
    std::optional<ScanFileRow> GetFileEntry(std::uint32_t parentId, const wxString& name);
    // Rows of folder `parentId`, in name order; the first `limit` only when it is above 0.
    std::vector<ScanFileRow> GetFolderFiles(std::uint32_t parentId, std::size_t limit = 0);

    // Appends to `rows` the files matching `condition` ("0": none) whose name holds `pattern`
    // ("*" removed; ASCII letters in either case), leaving out those under the default
    // exclusions unless `showGrayListed`: `limit` rows (all when not above 0) from `offset`, in
    // the order the database keeps (the same for the same condition while the table stays).
    // A raised `cancelFileQuery` is taken down and ends the reading (a success). False on a
    // database failure; the rows read stay.
    bool GetFiles(const SqlCondition& condition, std::int64_t limit, std::int64_t offset,
                  const wxString& pattern, bool showGrayListed, std::vector<ScanFileRow>& rows);

    // ---- sets and counters ----
    // Records a set's condition (kept with its values for the counters below).
    bool StoreSet(const wxString& guid, const wxString& name, const SqlCondition& condition,
                  bool selected, bool exclusion);
    bool RemoveSet(const wxString& guid);
    std::optional<SqlCondition> SetCondition(const wxString& guid) const;
    // The set `guid` became selected (`selected` true) or not: `included` (or, for an exclusion
    // set, `excluded`) of its matching rows goes up or down by one (never below 0), and
    // `selected` follows. One transaction.
    // With `within`, only the rows matching it.
    bool ApplySetSelection(const wxString& guid, bool selected,
                           const SqlCondition& within = SqlCondition{"1", {}});
    // Sets `chosen` of every file of the folders `parentIds` from `chosen` (given the folder's
    // row and the file's name), and `selected` with it; with `grayListed`, `fileType` from it
    // too; `examined` (when given) grows by each folder's files as they are looked at. One
    // transaction.
    bool UpdateChosen(
        const std::vector<std::uint32_t>& parentIds,
        const std::function<bool(const PathEntry&, const wxString& name)>& chosen,
        const std::function<bool(const PathEntry&, const wxString& name)>& grayListed = {},
        std::atomic<std::int64_t>* examined = nullptr);
    // The user unchecked (`dropped` true) or checked again the files `names` of folder
    // `parentId`: a dropped file is not selected whatever a set says. One transaction.
    bool SetDropped(std::uint32_t parentId, const std::vector<wxString>& names, bool dropped);
    // The files of the folders `parentIds` a selected set holds and the user has not unchecked,
    // leaving out those matching `keep`: (folder id, name) in no order.
    std::vector<std::pair<std::uint32_t, wxString>> SetHeldFiles(
        const std::vector<std::uint32_t>& parentIds, const SqlCondition& keep);
    // Whether the file matches `condition`.
    bool FileMatches(std::uint32_t parentId, const wxString& name, const SqlCondition& condition);
    // For each folder with files outside the default exclusions: how many, and how many of them
    // are selected.
    struct FolderCount {
        std::uint32_t parentId = 0;
        std::int64_t files = 0;
        std::int64_t selected = 0;
    };
    std::vector<FolderCount> FolderCounts();
    // Count and size of the rows with `selected` = 1; of those matching a set's condition.
    SelectionTotals SelectedTotals();
    SelectionTotals ConditionTotals(const SqlCondition& condition, bool selectedOnly);

    wxSQLite3Database& Database() { return m_db; }

    std::atomic<bool> stopScan{false};
    std::atomic<bool> cancelFileQuery{false};

private:
    struct Functions;
    // The statement `sql`, prepared on its first use and kept until Close, reset for new
    // values: a scan runs a dozen of them for every folder, and preparing them took more time
    // than running them.
    wxSQLite3Statement& Prepared(const char* sql);
    // Runs `body` in a savepoint of kept statements (RunInSavepoint's rules).
    template <class Body>
    void InSavepoint(Body body);
    bool EnsureTables(bool drop);
    void LoadDrives();
    std::uint32_t FreeDriveId() const;
    // Removes drive `id` with its folder and file rows.
    void ForgetDrive(std::uint32_t id);
    PathEntry ReadPath(wxSQLite3ResultSet& rows);
    std::optional<PathEntry> ReadOnePath(wxSQLite3Statement& query);
    void ReadFile(wxSQLite3ResultSet& rows, ScanFileRow& row);
    // New rows of folders `paths` (each ending in "/") under `parent`, numbered on drive
    // `driveId`.
    std::vector<PathEntry> InsertPaths(std::uint32_t driveId, const PathEntry& parent,
                                       const std::vector<wxString>& paths);
    void WriteFolderFiles(std::uint32_t parentId, const std::vector<ListedFile>& rows);
    void RemoveGoneSubfolders(const PathEntry& folder, const std::vector<std::string>& subfolders,
                              std::vector<std::pair<std::string, PathEntry>>& kept);

    wxSQLite3Database m_db;
    std::unique_ptr<Functions> m_functions;
    std::map<std::uint32_t, DriveEntry> m_drives;
    std::map<wxString, SqlCondition> m_conditions;
    std::unordered_map<std::string, wxSQLite3Statement> m_prepared;
    bool m_open = false;
    bool m_reset = false;
    // Whether a scan's batch is open, and whether a write in it failed.
    enum BatchState { kNoBatch, kInBatch, kBatchFailed };
    BatchState m_batch = kNoBatch;
    friend class ScanBatch;
};

// A scan's writes in one transaction (a transaction per folder costs a journal written and
// deleted each time): begun at construction, committed by Commit and at destruction. The
// cache's other writes inside it join it. A write of many statements that fails inside it
// (ReplaceFolderListing, AddSubfolders, EnsurePath) marks it failed: the whole batch is then
// rolled back, not committed, and the scan must stop.
class ScanBatch {
public:
    explicit ScanBatch(ScanCache& cache);
    ~ScanBatch();
    ScanBatch(const ScanBatch&) = delete;
    ScanBatch& operator=(const ScanBatch&) = delete;
    // Commits what is written so far; with `again`, a new transaction follows.
    void Commit(bool again = true);

private:
    void Begin();

    ScanCache& m_cache;
};

}  // namespace brelloc::conf
