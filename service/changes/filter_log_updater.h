// The writer of the change database "changes.dat" (the reader is ChangedFilesDatabase,
// service/db/changed_files.h, whose schema this one creates).
//
// One instance is one unit of work (one log parse, one recovery, one clearing step): the
// constructor takes ChangeDatabaseLock and opens a transaction, the destructor commits it and
// releases the lock, so nothing is visible to other connections before the commit and at most
// one thread of the service writes at a time. Instances are used by the thread that made them.
//
// Tables (the configuration program and the shell extension read them too):
//   files(id, device, filename)             one row per (device, filename)
//   ops(filename_id, timestamp, type, start, end)   FilterOpType, Windows file times
//   opsMirror(device, filename, timestamp, removedOnce)   the configuration program's view
//
// A busy or failing file fails the construction (FilterLogUpdaterException) and is retried by
// the caller's next unit of work; only missing tables are created, and only a file that is not
// a database is set aside: recorded changes are never dropped because a reader held the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <wx/string.h>
#include <wx/wxsqlite3.h>

class FilterLogUpdaterException {
public:
    explicit FilterLogUpdaterException(wxString message) : m_message(std::move(message)) {}
    virtual ~FilterLogUpdaterException() = default;
    const wxString& GetMessage() const { return m_message; }

private:
    wxString m_message;
};

// The parser's cache from the logged (device, path) text to a files.id. Used and emptied only
// under ChangeDatabaseLock; emptied whenever files rows are dropped in bulk. It lives as long as
// the service, between backups too: past kLimit ids it starts again rather than grow with every
// file changed since the last backup.
namespace FileIdCache {
constexpr std::size_t kLimit = 4096;
bool Find(const wxString& key, std::int64_t& id);
void Store(const wxString& key, std::int64_t id);
void Erase(const wxString& key);
void Clear();
std::size_t Size();
}  // namespace FileIdCache

class FilterLogUpdater : public wxSQLite3Database {
public:
    using DeviceFile = std::pair<wxString, wxString>;  // (device, filename)

    // Opens changes.dat (creating what is missing) and a transaction.
    FilterLogUpdater();
    ~FilterLogUpdater() override;
    FilterLogUpdater(const FilterLogUpdater&) = delete;
    FilterLogUpdater& operator=(const FilterLogUpdater&) = delete;

    // Commits the unit of work now. False when the database refused it: nothing since the
    // constructor was kept, and a caller that recorded changes keeps their source (the log, or
    // a scheduled recovery). Nothing may be written through the instance after it; the
    // destructor commits only what no Commit did, and a failure there is only logged.
    bool Commit();

    // Past 3000 mirror rows the mirror is given up: "need_scancache" is set and the mirror
    // emptied; the configuration program then rescans instead.
    void CheckMirrorSize();
    bool AddOperation(std::int64_t fileId, const DeviceFile& file, int type, std::int64_t time,
                      std::int64_t start, std::int64_t end);
    // The file's id, added when missing; -1 on failure.
    std::int64_t GetOrAddFileId(const DeviceFile& file);
    // Drops files without operations and operations without a file.
    void ClearSynchronizedFileChanges();
    // Whether any file has logged changes (true when the log cannot be read): callers with many
    // files to clear ask first and work out their names in the log's terms only then.
    bool HasFileChanges();
    // Drops each file's operations up to and including `time`, and the file when none is left.
    bool ClearFileChangesUpTo(const std::vector<DeviceFile>& files, std::int64_t time);
    // The same with a time per file.
    bool ClearFileChanges(const std::map<DeviceFile, std::int64_t>& files);
    // Empties files, ops and the mirror.
    void ClearFileChangesMirror();
    // Empties files and ops.
    void ClearOps();
    // Drops every operation up to and including `time` (files rows stay for
    // ClearSynchronizedFileChanges).
    void RotateOps(std::int64_t time);
    void ClearOpsMirror();
    // Compacts changes.dat above 25 % or 5 MiB of free pages; needs no instance.
    static void VacuumChangesDatabase();

    // Whether the mirror is off for this instance.
    bool MirrorOff() const { return m_mirrorOff; }

private:
    // Creates the tables and indexes that are missing (and replaces the old index); throws
    // the wrapper's exception.
    void PrepareSchema();
    void ClearOne(const DeviceFile& file, std::int64_t time);

    wxSQLite3Statement m_insertFile, m_insertOp, m_insertMirror, m_selectFile, m_deleteOps,
        m_deleteFile, m_selectMirror, m_updateMirror, m_countMirror;
    void FinalizeStatements();

    bool m_mirrorOff = true;
    bool m_locked = false;
    bool m_committed = false;
};
