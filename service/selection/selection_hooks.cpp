/*
 * Answers the selection model's questions about paths, volumes and shares through one process-wide
 * SelectionHooks object. Each wrapper tests its std::function member and calls it when set;
 * otherwise it returns a fixed or simply computed default. The members are read without a lock, so
 * SetSelectionHooks must not run while another thread is inside a wrapper. KeepUserScopedPaths
 * uses no hook: it filters lists such as ExpandSelectionPath and ShellFolderForAllUsers return.
 */
#include "service/selection/selection_hooks.h"

#include <mutex>

#include <wx/log.h>

#include "platform/findfile.h"

namespace {

SelectionHooks& Hooks() {
    static SelectionHooks hooks;
    return hooks;
}

}  // namespace

SelectionHooks& GetSelectionHooks() {
    return Hooks();
}

void SetSelectionHooks(SelectionHooks hooks) {
    Hooks() = std::move(hooks);
}

std::vector<ExpandedPath> ExpandSelectionPath(const wxString& path, const FolderSet* shares) {
    if (Hooks().expandPath)
        return Hooks().expandPath(path, shares);
    // Without a hook nothing can resolve a variable, so "%TEMP%/x" stands for no path at all
    // rather than for a folder literally named that way.
    if (path.Contains("%"))
        return {};
    if (path.StartsWith("//") && (!shares || !IsPathUnderFolders(*shares, path)))
        return {};
    return {ExpandedPath{path, std::nullopt}};
}

std::vector<ExpandedPath> ShellFolderForAllUsers(const wxString& name) {
    return Hooks().shellFolderForAllUsers ? Hooks().shellFolderForAllUsers(name)
                                          : std::vector<ExpandedPath>{};
}

void UpdateVolumeMaps() {
    if (Hooks().updateVolumeMaps)
        Hooks().updateVolumeMaps();
}

std::set<wxString> GetMappedDrives() {
    return Hooks().getMappedDrives ? Hooks().getMappedDrives() : std::set<wxString>{"/"};
}

bool IsVolumeMountPoint(const wxString& path) {
    return Hooks().isVolumeMountPoint ? Hooks().isVolumeMountPoint(path) : false;
}

std::optional<FolderSet> FoldersHoldingMountPoints() {
    if (!Hooks().isVolumeMountPoint)
        return FolderSet();
    if (!Hooks().getMappedDrives)
        return std::nullopt;
    FolderSet folders;
    // Each drive is a copy because it is trimmed: "/mnt/usb/" becomes "/mnt/usb", whose last slash
    // is at index 4, so Left(5) yields "/mnt/". The root "/" keeps its single character and adds
    // nothing, since no folder holds it.
    for (wxString drive : Hooks().getMappedDrives()) {
        while (drive.length() > 1 && drive.EndsWith("/"))
            drive.RemoveLast();
        const int slash = drive.Find('/', true);
        if (slash != wxNOT_FOUND && drive.length() > 1)
            folders.insert(drive.Left(slash + 1));
    }
    return folders;
}

wxString GetLongPath(const wxString& path) {
    if (Hooks().getLongPath)
        return Hooks().getLongPath(path);
    platform::WIN32_FILE_ATTRIBUTE_DATA data;
    return platform::GetFileAttributesExW(path.wc_str(), platform::GetFileExInfoStandard, &data)
               ? path
               : wxString();
}

wxString GetExternalDriveId(const wxString& drive) {
    return Hooks().getExternalDriveId ? Hooks().getExternalDriveId(drive) : wxString();
}

bool SelectionIsNetworkPath(const wxString& path) {
    return Hooks().isNetworkPath ? Hooks().isNetworkPath(path) : path.StartsWith("//");
}

wxString LocalBackupStorePath() {
    return Hooks().localBackupStorePath ? Hooks().localBackupStorePath() : wxString();
}

std::set<wxString> WriterWatchedPaths() {
    return Hooks().writerWatchedPaths ? Hooks().writerWatchedPaths() : std::set<wxString>();
}

FolderSet SharesWithCredentials() {
    return Hooks().sharesWithCredentials ? Hooks().sharesWithCredentials() : FolderSet{};
}

std::vector<wxString> KeepUserScopedPaths(const std::vector<ExpandedPath>& expanded) {
    std::vector<wxString> kept;
    for (const ExpandedPath& e : expanded) {
        if (e.path.empty())
            continue;
        if (!e.user) {
            kept.push_back(e.path);
            continue;
        }
        std::string home;
        std::string utf8 = e.path.utf8_string();
        uid_t owner;
        // ".." could climb out of the home that the text seems to lie in.
        bool climbs = (e.path + "/").Contains("/../");
        // A home of "/" is not accepted because every absolute path lies below it. The slash
        // appended for the climb test also catches a path that ends in "..", such as "/home/a/..".
        bool inHome =
            !climbs && platform::userHome(*e.user, home) && home != "/" &&
            IsPathAtOrBelow(e.path.ToStdWstring(), wxString::FromUTF8(home).ToStdWstring());
        // The owner is compared only after pathOwner succeeds; before that the variable has no
        // value.
        bool owned = platform::pathOwner(utf8, owner) && owner == *e.user;
        if (inHome || owned)
            kept.push_back(e.path);
        else
            wxLogWarning("Ignoring %s: it lies outside the home of user %lu, who does not own it",
                         e.path, static_cast<unsigned long>(*e.user));
    }
    return kept;
}
