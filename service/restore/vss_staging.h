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

// Removes a staging folder of the service's and everything in it, never following a link.
bool DeleteStagingDirectory(const std::filesystem::path& folder);
// Removes the staging folders last written more than "vsstempstagingexpirydays" days before
// `now` (seconds since 1970), then the finished requests whose folder is gone. At start and at
// stop of the service.
void CleanupRestoreStagingDirectories(std::int64_t now);

}  // namespace brelloc::restore
