// The hash of each uploaded version at backup time, for a later verification of restores:
// "backuptimehashes.dat" in the data folder, one row per file name.
//
// The upload pipeline opens one object per stored batch; the configuration program reads the
// rows still to verify. One thread per object; failures are logged (toolkit log) and answered
// false.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include <wx/string.h>
#include <wx/wxsqlite3.h>

class BackupTimeHashDatabase {
public:
    struct Record {
        wxString filename;
        std::int64_t backuptime = 0;
        wxString backuphash;
    };

    BackupTimeHashDatabase();
    ~BackupTimeHashDatabase();
    BackupTimeHashDatabase(const BackupTimeHashDatabase&) = delete;
    BackupTimeHashDatabase& operator=(const BackupTimeHashDatabase&) = delete;

    bool IsOpen() const { return m_db.IsOpen(); }
    // Stores the records in one transaction: a file's row takes the newest backup time and
    // hash and forgets its restore hash; a new file gets a row.
    bool AddHash(const std::vector<Record>& records);
    // The rows whose restore hash is still missing.
    std::vector<Record> GetUnverified();
    // The hash of the restored content of one version.
    bool SetRestoreHash(const wxString& filename, std::int64_t backuptime,
                        const wxString& restorehash);
    // The hash taken at backup time of that version; false when none was recorded.
    bool GetBackupHash(const wxString& filename, std::int64_t backuptime, wxString& backuphash);
    // A file name and backup time.
    using Version = std::pair<wxString, std::int64_t>;
    // The hashes of many versions in one read transaction: `hashes[i]` is that of
    // `versions[i]`, empty when none was recorded. False, all empty, on a database error.
    bool GetBackupHashes(const std::vector<Version>& versions, std::vector<wxString>& hashes);

private:
    // Throws wxSQLite3Exception.
    bool LookUpBackupHash(const wxString& filename, std::int64_t backuptime, wxString& backuphash);

    wxSQLite3Database m_db;
    wxSQLite3Statement m_update;
    wxSQLite3Statement m_insert;
    wxSQLite3Statement m_unverified;
    wxSQLite3Statement m_setRestoreHash;
    wxSQLite3Statement m_backupHash;
};
