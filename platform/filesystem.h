// File and folder calls on UTF-8 paths ("A" names: UTF-8 stands in for the ANSI code page at
// the seam), for the file-system facade, the temporary folders and the junction helpers.
// Results and last errors are as Windows gives them; a missing name is ERROR_FILE_NOT_FOUND
// when its folder exists and ERROR_PATH_NOT_FOUND otherwise (see missingPathError).
//
// Each call asks fault injection (platform/faults.h) under the Windows name in its comment
// first. Thread safety: any thread. Nothing throws (std::bad_alloc aside).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/findfile.h"  // FILE_ATTRIBUTE_READONLY
#include "platform/types.h"

namespace platform {

// "GetFileAttributesW", following links: FILE_ATTRIBUTE_DIRECTORY for a folder, otherwise
// FILE_ATTRIBUTE_NORMAL; FILE_ATTRIBUTE_READONLY is added when the owner may not write.
// INVALID_FILE_ATTRIBUTES (platform/directory.h) with the last error on failure.
DWORD GetFileAttributesA(const std::string& path);

// "SetFileAttributesW": FILE_ATTRIBUTE_READONLY takes every write bit away; any other value
// (FILE_ATTRIBUTE_NORMAL) gives the owner write permission back. Other bits are ignored.
BOOL SetFileAttributesA(const std::string& path, DWORD attributes);

// "DeleteFileW": removes a file or a symbolic link (never its target); a folder gives
// ERROR_ACCESS_DENIED.
BOOL DeleteFileA(const std::string& path);

// "MoveFileW": renames within one file system; an existing target fails with
// ERROR_ALREADY_EXISTS and is left alone.
BOOL MoveFileA(const std::string& source, const std::string& target);

// "CopyFileW" with failIfExists: copies the file `source` into the new file `target` (O_EXCL,
// a link at the target is never followed, mode 0600 until the caller sets another); an
// existing target fails with ERROR_FILE_EXISTS and is left alone, a partial copy is removed.
BOOL CopyFileA(const std::string& source, const std::string& target);

// "CreateDirectoryW": one level, mode 0777 less the umask; ERROR_ALREADY_EXISTS when the name
// exists.
BOOL CreateDirectoryA(const std::string& path);

// "RemoveDirectoryW": an empty folder.
BOOL RemoveDirectoryA(const std::string& path);

// "GetFileSizeEx" of the named file; a symbolic link is measured itself when `followLinks` is
// false.
BOOL getFileSizeA(const std::string& path, std::int64_t* size, bool followLinks = true);

// "GetDiskFreeSpaceExW": the bytes of the file system holding `path` that the caller may use.
BOOL GetDiskFreeSpaceExA(const std::string& path, std::uint64_t* availableToCaller);

// "GetFullPathNameW": the path made absolute against the working folder, "." and ".." steps
// and repeated "/" removed by text alone (links are not resolved, as on Windows).
BOOL GetFullPathNameA(const std::string& path, std::string* full);

struct FolderEntry {
    std::string name;
    bool isFolder = false;  // a real folder: a link to one is not
    bool isLink = false;
};

// "FindFirstFileW": the entries of a folder without "." and "..", in listing order.
BOOL listFolder(const std::string& path, std::vector<FolderEntry>* entries);

// "CreateSymbolicLinkW": the link `link` pointing at `target` (the text, as given).
BOOL CreateSymbolicLinkA(const std::string& link, const std::string& target);

// "DeviceIoControl" (FSCTL_GET_REPARSE_POINT): the text of the symbolic link at `path`; a name
// that is not a link gives ERROR_NOT_A_REPARSE_POINT.
inline constexpr DWORD ERROR_NOT_A_REPARSE_POINT = 4390;
BOOL readSymbolicLink(const std::string& path, std::string* target);

// "CreateDirectoryW": makes `path` (one level) a folder owned by the caller with exactly `mode`
// (whatever the umask), or accepts an existing one only when it is a real folder (no link)
// owned by the caller, whose mode is then set to `mode`. ERROR_ACCESS_DENIED otherwise.
BOOL ensureOwnedFolder(const std::string& path, unsigned mode);

// "GetVolumePathNameW": the mount point of the file system holding `path` (longest mount
// point of /proc/self/mountinfo on the way, links resolved) and its device as "major:minor".
BOOL volumeOfPath(const std::string& path, std::string* mountPoint, std::string* device);

// "EnumPageFilesW": the swap files of /proc/swaps (swap partitions are devices, not files, and
// are left out), in that file's order.
BOOL pagingFiles(std::vector<std::string>* paths);

// "GetFileAttributesW" and "AccessCheck": whether `path` (links followed) is a regular file
// that the process may read by its real ids. False with the last error otherwise (a folder, a
// device or a FIFO gives ERROR_ACCESS_DENIED).
BOOL isReadableRegularFile(const std::string& path);

// "SetNamedSecurityInfoW" (owner and group): gives the file `path` to `uid` and `gid`. A symbolic
// link as the last component is never followed (ERROR_CANT_RESOLVE_FILENAME).
BOOL giveFileTo(const std::string& path, uid_t uid, gid_t gid);

// "RemoveDirectoryW" over a whole tree: deletes the folder `path` with everything below it,
// each folder after its content. The walk works on open folder descriptors and never follows a
// symbolic link: a link inside the tree (or at `path`) is removed as an entry, never entered.
// Failures of single removals are not reported: what cannot be removed stays and the walk goes
// on. `stop` (when given) is asked before each entry; once it answers true the walk ends at
// once and the call returns FALSE with ERROR_OPERATION_ABORTED. `removed` (when given) hears of
// each entry after its removal was tried: its path, whether it is a file (anything but a folder)
// and its size (0 for all but regular files).
struct TreeRemovalHooks {
    std::function<bool()> stop;
    std::function<void(const std::string& path, bool isFile, std::int64_t size)> removed;
};
BOOL removeFolderTree(const std::string& path, const TreeRemovalHooks& hooks);

}  // namespace platform
