// Staging folders of system-state restores. The service makes them itself, one per request,
// as "<code name>restore_<n>" below "vssrestore" in its data folder (both 0700, root's): no
// other user can put or change anything in them, so what a restore reads there is what was
// restored into them. A folder named anywhere else, not root's, open to others, or reached
// through a link is refused.
//
// VssRestoreHelper is the service's view of one such folder: it checks that the folder is
// complete, opens the configuration store saved in it (decompressed once, to a temporary name
// renamed into place only when whole) and lists the folders of a backup set as recorded there.
//
// One object per thread. Failures are logged (toolkit log) and answered with false; nothing
// throws but std::bad_alloc.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>

#include <wx/string.h>
#include <wx/wxsqlite3.h>

namespace brelloc::restore {

// Why `folder` is no staging folder of the service's; empty when it is one.
wxString CheckStagingDirectory(const std::filesystem::path& folder);

class VssRestoreHelper {
public:
    VssRestoreHelper() = default;
    ~VssRestoreHelper();
    VssRestoreHelper(const VssRestoreHelper&) = delete;
    VssRestoreHelper& operator=(const VssRestoreHelper&) = delete;

    bool SetStagingDirectory(const wxString& folder);
    bool OpenConfigDb();
    bool GetSetFolders(std::int64_t setId, std::set<wxString>& folders);
    void Reset();

    std::int64_t BackupTime() const { return m_backupTime; }
    const wxString& StagingDirectory() const { return m_folder; }

private:
    void CloseConfigDb();

    wxString m_folder;
    std::int64_t m_backupTime = 0;
    wxSQLite3Database m_config;
    wxSQLite3Statement m_setFolders;
};

// What a staging request came to: `result` 0 or a Windows error code (ERROR_FILE_NOT_FOUND: no
// backup holds system state, or the folder lacks its listing; ERROR_ACCESS_DENIED: no private
// staging folder can be made; ERROR_DIRECTORY: the folder named is no complete staging folder
// of the service's; ERROR_INVALID_NAME: a backed-up name would leave the folder;
// ERROR_CANTWRITE: the restore could not be queued). `restoreId`
// is the queued restore, 0 when every file was staged already.
struct StagingOutcome {
    std::uint32_t result = 0;
    std::int64_t restoreId = 0;
    // The staging folder; ListStagedSets: one "<id>:<flags in hexadecimal>|<name>" line a set.
    wxString text;
};

// The sets that the "simple.map" staged in `folder` (a staging folder of the service's) lists,
// for the program, which cannot read the folder itself (flags: vss_restore_database.h's).
StagingOutcome ListStagedSets(const wxString& folder);

// Where the backed-up `name` lies in the staging folder: the folder, "/", and the name less a
// leading "/" (a colon is part of a name). Empty when the name is empty or has a "." or ".."
// part, which would lead the restore out of the folder.
wxString StagedPathFor(const wxString& folder, const wxString& name);

// Makes a new staging folder for the backup of `backupTime` (0: the newest that holds system
// state), records that time in its "backuptime", and queues as the service's own restore the
// backup's shadow-copy metadata (everything under "VSS/"), "conf.dat" and "simple.map" into
// it. Any name that would leave the folder refuses the whole request, leaving nothing queued.
StagingOutcome StageSystemStateMetadata(std::int64_t backupTime);

// Queues into `folder` (a staging folder of the service's, made by the call above) what it
// queues there and is not staged yet, at the backup time the folder records: a staging restore
// cut short goes on where it stopped. ERROR_DIRECTORY when the folder is none of the service's.
StagingOutcome StageMissingMetadata(const wxString& folder);

// Queues as the service's own restore the files that the "simple.map" staged in `folder` (a
// staging folder of the service's) lists for `sets` and that are not staged yet, at the
// folder's backup time.
StagingOutcome StageSystemStateSets(const wxString& folder, const std::set<std::int64_t>& sets);

// Removes a staging folder of the service's and everything in it, never following a link.
bool DeleteStagingDirectory(const std::filesystem::path& folder);
// Removes the staging folders last written more than "vsstempstagingexpirydays" days before
// `now` (seconds since 1970), then the finished requests whose folder is gone. At start and at
// stop of the service.
void CleanupRestoreStagingDirectories(std::int64_t now);

}  // namespace brelloc::restore
