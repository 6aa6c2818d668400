// The top folders of the Files tab's tree: the home folder, the whole computer, each other disk
// mounted here (a scan of a folder never enters a mount below it), each external drive (a
// removable or optical disk) and each network file system mounted here, and the network shares
// the service keeps logons for, under a node of their own.
//
// A drive or share is a folder of the tree only where it can be scanned: mounted, and not under
// the folders the scan never enters (/run and the pseudo file systems; a desktop's own share
// mounts live there). A stored share not mounted here is shown without a check box.
//
// Threads: any; nothing is cached.
#pragma once

#include <set>
#include <string>
#include <vector>

#include <wx/string.h>

#include "platform/volumes.h"

namespace brelloc::conf {

struct TreeRoot {
    enum Kind { kHome, kComputer, kFixedDrive, kExternalDrive, kNetworkShare };
    Kind kind = kComputer;
    wxString path;  // empty: a share not mounted here
    wxString label;
    wxString share;  // a share the service keeps a logon for: its name as stored
};

// The roots, in the tree's order, from the mount table `mounts` (drive kinds read below
// `sysRoot`), the home folder and the stored `shares` ("//server/share").
std::vector<TreeRoot> TreeRoots(const std::vector<platform::MountEntry>& mounts,
                                const wxString& home, const std::set<wxString>& shares,
                                const std::string& sysRoot = "/sys");

// Whether checking `path` backs up the operating system's own files, which a reinstallation
// puts back rather than a restore: the boot files, the installed software (/usr and the folders
// merged into it, /opt, /snap) and the package managers' records and caches; the pseudo file
// systems too. The machine's configuration (/etc) and its services' data are not among them.
bool IsProtectedSystemPath(const wxString& path);

// The shares the service keeps logons for, when its network share support is on; none when the
// settings cannot be read.
std::set<wxString> StoredShares();

}  // namespace brelloc::conf
