// The administrators' group and the service's files it shares.
//
// Administrators are root and the members of one group, named by the machine setting
// "AdminGroup" (REG_SZ under HKLM\Software\<code>; default "sudo"). The stores that name every
// user's files and the machine settings belong to root and that group, so an administrator's
// programs change them without running as root. Nobody else opens those stores; the machine
// settings every user may read (their programs show them, read-only), as on Windows.
//
// Thread safety: any thread.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/types.h"

namespace platform {

inline constexpr const char* kDefaultAdminGroup = "sudo";
inline constexpr unsigned kSharedStoreMode = 0660;
inline constexpr unsigned kSharedSettingsMode = 0664;
// Folders the programs create files in (journals among them); setgid so that what anyone
// creates there takes the group.
inline constexpr unsigned kSharedFolderMode = 02770;
// The same, but searchable by every user: what lies there that others may read is readable.
inline constexpr unsigned kSharedOpenFolderMode = 02775;

// The group's name, read once per process from the machine setting; a value that is not a
// plain group name, or a setting this user may not read, gives the default.
const std::string& adminGroupName();
// Its gid, looked up once per process with the name; false when no such group exists.
bool adminGroupId(gid_t* gid);

// Gives `path` (a file or a folder) to root and the administrators' group with `mode`. Only root
// changes owner and group, and refuses a folder another user owns (ERROR_ACCESS_DENIED: it may have
// been prepared for us); another user's process sets the mode of a file it owns (one it just
// created), so that root and the group can use it. No link is followed. FALSE with the error when
// the change fails; a missing path is FALSE with ERROR_FILE_NOT_FOUND. ("SetFileSecurityW"
// injectable)
BOOL shareWithAdministrators(const std::string& path, unsigned mode);

}  // namespace platform
