/*
 * Compares the drive ids stored in conf.dat with the ids of the volumes mounted now. The stored
 * list is read first, and an unreadable file or an empty list ends the check before any volume is
 * looked at. Otherwise the volume maps are refreshed, each mount is turned into an id, and the two
 * sets are compared.
 */
#include "stat/panel/external_drives.h"

#include <wx/log.h>
#include <wx/wxsqlite3.h>

#include <mutex>

#include "service/db/configuration_schema.h"
#include "service/db/database.h"
#include "service/selection/selection_hooks.h"
#include "service/selection/special_folder_helper.h"

namespace brelloc::stat {

bool AnyExternalDriveMissing(const std::vector<wxString>& storedIds,
                             const std::set<wxString>& attachedIds) {
    for (const wxString& id : storedIds) {
        if (id.empty() || attachedIds.count(id) == 0) {
            return true;
        }
    }
    return false;
}

bool HasMissingExternalDrive() {
    wxLogNull quiet;  // a conf.dat this user may not read tells nothing
    std::vector<wxString> stored;
    try {
        wxSQLite3Database db;
        OpenStoreFileReadOnly(db, ConfigurationFilePath());
        wxSQLite3ResultSet rows = db.ExecuteQuery("SELECT uniqueId FROM external_drives");
        while (rows.NextRow()) {
            stored.push_back(rows.GetString(0));
        }
    } catch (...) {
        // A failure halfway through the rows also lands here, so a partly read list is never
        // compared.
        return false;
    }
    if (stored.empty()) {
        return false;
    }
    static std::once_flag hooks;
    // The hooks are installed once per process, however often the check runs.
    std::call_once(hooks, [] { InstallVolumeSelectionHooks(); });
    UpdateVolumeMaps();
    std::set<wxString> attached;
    for (wxString mount : GetMappedDrives()) {
        // Trailing slashes go before the id lookup: "/media/backup/" becomes "/media/backup",
        // while the root "/" stays whole because of the length test.
        while (mount.length() > 1 && mount.EndsWith("/")) {
            mount.RemoveLast();
        }
        const wxString id = GetExternalDriveId(mount);
        if (!id.empty()) {
            attached.insert(id);
        }
    }
    return AnyExternalDriveMissing(stored, attached);
}

}  // namespace brelloc::stat
