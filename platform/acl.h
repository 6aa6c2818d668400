// File access-control lists: the Windows ACL calls the callers make, on a file's mode and its
// POSIX ACL. Paths are UTF-8. The file itself is opened without following a final symbolic
// link (O_NOFOLLOW), so a link planted where a root-run caller expects a file leaves the link's
// target untouched; a link gives ERROR_ACCESS_DENIED.
//
// Each call asks fault injection under "SetNamedSecurityInfoW" (and "GetNamedSecurityInfoW"
// where it reads first). Thread safety: any thread. Nothing throws.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/types.h"

namespace platform {

inline constexpr unsigned ACL_PERM_READ = 4;
inline constexpr unsigned ACL_PERM_WRITE = 2;
inline constexpr unsigned ACL_PERM_EXECUTE = 1;

// The file keeps only what its folder hands down: its access ACL becomes the folder's default
// ACL when the folder has one, and otherwise loses every entry beyond owner, group and others
// (its mode stays). Returns a Windows error code (0 = done).
DWORD resetFileAcl(const std::string& path);

// Adds `permissions` (ACL_PERM_*) for the user `id` (or the group, when `group`) to the file's
// ACL, keeping what that user or group already had, and widens the mask to match. Returns a
// Windows error code (0 = done).
DWORD grantFileAcl(const std::string& path, bool group, unsigned id, unsigned permissions);

// Gives the open file `to` the access list and the users' extended attributes of the open file
// `from` (the "system.posix_acl_access" and "user.*" attributes; the kernel's own and the
// security ones stay as they are). Attributes the file system of `to` cannot hold are left
// out; false with the last error on any other failure. Answers to "SetFileSecurityW".
bool copyFileAttributes(int from, int to);

// The same in two steps, so that the source is read on another thread: those attributes of
// the open file `from` (none where its file system has none), then given to the open file `to`.
struct FileAttributes {
    std::vector<std::pair<std::string, std::string>> entries;  // name, value
};
bool readFileAttributes(int from, FileAttributes* attributes);
bool writeFileAttributes(int to, const FileAttributes& attributes);

}  // namespace platform
