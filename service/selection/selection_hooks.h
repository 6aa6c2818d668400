// What the selection model asks of volume identity and special folders, as replaceable
// functions: start-up installs the real ones (VolumeLocationHelper, SpecialFolderHelper);
// until then the defaults below answer for a machine with one volume and no special folders,
// and tests install doubles.
//
// Install before other threads use the selection model; the functions themselves may be called
// from any thread.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <vector>

#include <wx/string.h>

#include "platform/userids.h"
#include "service/selection/backup_filesystem.h"

// One real path that a stored path stands for. `user` is set when the path came from a
// per-user expansion (a user's environment or folders): it then counts only inside that
// user's home or when that user owns it (KeepUserScopedPaths).
struct ExpandedPath {
    wxString path;
    std::optional<uid_t> user;
};

struct SelectionHooks {
    // SpecialFolderHelper::ExpandPath with the user of each result; `shares` limits share
    // paths (none: no share path is kept). Default: the path itself when it has no "%".
    std::function<std::vector<ExpandedPath>(const wxString& path, const FolderSet* shares)>
        expandPath;
    // SpecialFolderHelper::GetShellFolderForAllUsers: the named folder of every profile.
    // Default: none.
    std::function<std::vector<ExpandedPath>(const wxString& name)> shellFolderForAllUsers;
    // VolumeLocationHelper::UpdateVolumeMaps and GetMappedDrives (mount points, each with a
    // trailing "/"). Default: nothing to update, "/" alone.
    std::function<void()> updateVolumeMaps;
    std::function<std::set<wxString>()> getMappedDrives;
    // VolumeLocationHelper::IsVolumeMountPoint. Default: false.
    std::function<bool(const wxString& path)> isVolumeMountPoint;
    // VolumeLocationHelper::GetLongPath: the path as the file system names it, empty when it
    // does not exist. Default: the path when it exists (links not followed).
    std::function<wxString(const wxString& path)> getLongPath;
    // VolumeLocationHelper::GetExternalDriveId of a drive text. Default: empty (no removable
    // drives).
    std::function<wxString(const wxString& drive)> getExternalDriveId;
    // VolumeLocationHelper::IsNetworkPath. Default: a path beginning with "//".
    std::function<bool(const wxString& path)> isNetworkPath;
    // The local backup store's path (LocalBackupConfig); empty when there is none.
    std::function<wxString()> localBackupStorePath;
    // NetworkShareCredentials::GetShares: the shares with stored credentials.
    std::function<FolderSet()> sharesWithCredentials;
    // The paths shadow-copy writers watch (the set contents' store): never excluded by
    // default. Default: none.
    std::function<std::set<wxString>()> writerWatchedPaths;
};

// The installed hooks; members left empty fall back to the defaults.
SelectionHooks& GetSelectionHooks();
// Replaces every hook (empty members fall back to the defaults).
void SetSelectionHooks(SelectionHooks hooks);

// The hooks with their defaults applied.
std::vector<ExpandedPath> ExpandSelectionPath(const wxString& path, const FolderSet* shares);
std::vector<ExpandedPath> ShellFolderForAllUsers(const wxString& name);
void UpdateVolumeMaps();
std::set<wxString> GetMappedDrives();
bool IsVolumeMountPoint(const wxString& path);
// The folders (each with its trailing "/") that directly hold a mount point GetMappedDrives
// lists, so that a walk asks IsVolumeMountPoint only of their entries; none when no
// isVolumeMountPoint is installed, nullopt when it is but no getMappedDrives (ask of every
// path). The installed isVolumeMountPoint holds only for mount points GetMappedDrives lists.
std::optional<FolderSet> FoldersHoldingMountPoints();
wxString GetLongPath(const wxString& path);
wxString GetExternalDriveId(const wxString& drive);
bool SelectionIsNetworkPath(const wxString& path);
wxString LocalBackupStorePath();
FolderSet SharesWithCredentials();
std::set<wxString> WriterWatchedPaths();

// The paths of `expanded` that may stand in a selection: every path not tied to a user, and a
// per-user path only inside that user's home or owned by that user, so that one user's folders
// or environment can neither include nor exclude another user's files.
std::vector<wxString> KeepUserScopedPaths(const std::vector<ExpandedPath>& expanded);
