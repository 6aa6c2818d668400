// The reading side of the change database "changes.dat", which the filter handler writes from
// the filter driver's log: which files changed up to a moment, which directories appeared by a
// rename, when a file last changed, and what one file's operations amount to.
//
// Each step opens its own short-lived object. LockChangeDatabase serialises this reader's
// queries with the writer's writes inside the process. Failures are logged (toolkit log) and
// answered with what was read so far.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <wx/string.h>
#include <wx/wxsqlite3.h>

// The change database's process-wide lock, re-entrant for its owning thread: every writer of
// changes.dat holds it for its whole life, and this reader for each query.
std::recursive_mutex& ChangeDatabaseLock();
// Takes (true) or releases (false) ChangeDatabaseLock.
void LockChangeDatabase(bool lock);

// What the logged operations of one file amount to.
struct FileChange {
    enum Kind { whole = 0, gone = 1, unknownRanges = 2, blocksOnly = 3 };
    int kind = blocksOnly;
    std::int64_t size = -1;         // the size the operations fix, -1 when unknown
    std::set<std::int64_t> blocks;  // changed 4096-byte blocks

    bool NeedsFullUpload() const {
        return kind == whole || kind == unknownRanges ||
               (kind == blocksOnly && size == -1 && blocks.empty());
    }
};

class ChangedFilesDatabase : public wxSQLite3Database {
public:
    using DeviceFile = std::pair<wxString, wxString>;  // (device, filename)

    ChangedFilesDatabase();
    ~ChangedFilesDatabase() override;
    ChangedFilesDatabase(const ChangedFilesDatabase&) = delete;
    ChangedFilesDatabase& operator=(const ChangedFilesDatabase&) = delete;

    // Files with an operation at or before `time` (FILETIME units).
    void GetChangedFiles(std::int64_t time, std::vector<DeviceFile>& files);
    // The same files, handed to `visit` at most `pageRows` at a time: the log holds every
    // change on the watched file systems since the last job, other programs' too, so a caller
    // that needs only some of them keeps one page in memory, not the whole log. No lock is
    // held during a visit: it may clear what it was handed through the writer.
    static constexpr std::size_t kPageRows = 4096;
    // False when a read failed (Failed()).
    bool VisitChangedFiles(std::int64_t time, std::size_t pageRows,
                           const std::function<void(std::vector<DeviceFile>& page)>& visit);
    // Whether any file has an operation at or before `time`: false only when the log was read
    // and holds none, or has never been written (a log that cannot be read may hold anything).
    bool AnyChangedFile(std::int64_t time);
    // Directories created after a rename at or before `time`.
    void GetRenamedDirectories(std::int64_t time, std::vector<DeviceFile>& files);
    // The newest operation's time; 0 when none; -1 for a file the log does not know.
    std::int64_t GetLastChangeTime(const DeviceFile& file);
    // A read that fails gives `whole`: the blocks read so far may be only some of them.
    void GetFileChanges(const DeviceFile& file, FileChange& change, std::int64_t time);
    // The configuration program's view since its last full scan; takes the mirror rows up to
    // `time` out.
    bool GetChangesSinceFullScan(std::int64_t time, std::vector<DeviceFile>& removed,
                                 std::vector<DeviceFile>& changed);
    void ClearMirror();

    // Whether the log could not be opened or a read of it failed since: what was read may be
    // short, and a file it does not name may still have changed. A log never written is no
    // failure.
    bool Failed() const { return m_failed; }

private:
    // The file's row id in the log; false when it has none.
    bool FindFileId(const DeviceFile& file, wxLongLong& id);
    void ListFiles(wxSQLite3Statement& stmt, std::int64_t time, int type,
                   std::vector<DeviceFile>& files, const char* failure);

    wxSQLite3Statement m_changed, m_changedOfType, m_fileId, m_lastTime, m_ops, m_lastType,
        m_deleteMirror, m_selectMirror;
    bool m_failed = false;
};
