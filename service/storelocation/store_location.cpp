/*
 * Derives the store and archive folders of a local backup from a root, a directory name and a
 * machine name. StoreLocationFor applies the fallbacks and checks, and BuildStorePath joins its
 * parts, taking an empty storeFolder as refusal. ArchiveRootFor starts from a finished path
 * instead, so its suffix must stay equal to the one in StoreLocationFor.
 */
#include "service/storelocation/store_location.h"

#include "platform/profiles.h"
#include "service/branding/branding.h"

namespace localbackup {

namespace {

// Accepts exactly one path step; a machine named ".." would otherwise put the store at the root
// itself.
bool plainName(const wxString& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == wxString::npos;
}

}  // namespace

StoreLocation StoreLocationFor(const wxString& root, const wxString& directoryName,
                               const wxString& machineName) {
    StoreLocation location;
    location.root = root;
    // Stopping at one character keeps "/" intact: "/mnt//" becomes "/mnt" and "//" becomes "/".
    while (location.root.length() > 1 && location.root.EndsWith("/"))
        location.root.RemoveLast();
    if (location.root.empty())
        return location;
    wxString directory = directoryName;
    if (directory.empty())
        directory = Branding::FormatString(20259, {Branding::GetText(1004)});
    if (directory.empty())
        directory = "PelkLocalBackup";
    wxString machine = machineName.empty() ? GetDnsHostName() : machineName;
    // Checked after the fallbacks, so branding text or a host name containing "/" is refused too.
    if (!plainName(directory) || !plainName(machine))
        return location;
    location.storeFolder = (directory + "/" + machine).utf8_string();
    location.archiveFolder = location.storeFolder + "-history";
    return location;
}

wxString BuildStorePath(const wxString& root, const wxString& directoryName,
                        const wxString& machineName) {
    const StoreLocation location = StoreLocationFor(root, directoryName, machineName);
    if (location.storeFolder.empty())
        return {};
    // With root "/" the base is empty, or the result would start with "//".
    const wxString base = location.root == "/" ? wxString() : location.root;
    return base + "/" + wxString::FromUTF8(location.storeFolder);
}

wxString ArchiveRootFor(const wxString& storePath) {
    wxString path = storePath;
    // Without this, "/b/pc/" would give "/b/pc/-history", a folder inside the store instead of
    // beside it.
    while (path.length() > 1 && path.EndsWith("/"))
        path.RemoveLast();
    return path.empty() ? path : path + "-history";
}

wxString GetDnsHostName() {
    return wxString::FromUTF8(platform::hostName());
}

}  // namespace localbackup
