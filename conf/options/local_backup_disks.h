// The disks a local backup may go to, as the local backup page offers them: each removable or
// fixed disk file system mounted here other than the system's own (the file system of "/", and
// what is mounted for booting it), once, at its mount point with a trailing "/" as the service
// names drives. Read from the mount table and sysfs: no right beyond the user's is needed, and
// the service checks the location chosen when it is saved.
//
// Threads: any; nothing is cached.
#pragma once

#include <string>
#include <vector>

#include <wx/string.h>

#include "platform/volumes.h"

namespace brelloc::conf {

// `mounts` in the mount table's order; drive kinds read below `sysRoot`.
std::vector<wxString> LocalBackupDisks(const std::vector<platform::MountEntry>& mounts,
                                       const std::string& sysRoot = "/sys");

}  // namespace brelloc::conf
