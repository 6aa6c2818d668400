// Small files read and deleted with the rights of the user who asked for them. The service runs
// as root and acts on paths that users name (a key file to import, a key blob to consume):
// every such access goes through these calls, so that root's rights never reach a file the
// user could not read or delete.
//
// With a requester, the calling thread takes that user's file-system identity (setfsuid and
// setfsgid; root only) for the duration of the call, so every component of the path is checked
// as for that user. Without one, the process's own rights apply. A final symbolic link is never
// followed (ERROR_CANT_RESOLVE_FILENAME), and only regular files are read (a folder, a device
// or a FIFO gives ERROR_ACCESS_DENIED; a FIFO is never waited for).
//
// Results are Windows error codes (0 on success), also left as the thread's last error.
// A missing file or folder gives ERROR_FILE_NOT_FOUND, a file on the way ERROR_PATH_NOT_FOUND. Each
// call asks fault injection first, under "ReadFile" and "DeleteFileW". Any thread; nothing
// throws but std::bad_alloc.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

#include "platform/types.h"

namespace platform {

struct FileRequester {
    uid_t uid;
    gid_t gid;
};

// Reads at most `maxBytes` from the start of the file at `path` (UTF-8) into `bytes`.
DWORD readFileAs(const std::string& path, const std::optional<FileRequester>& requester,
                 std::size_t maxBytes, std::string& bytes);

// Creates the file `path` (owner-only, 0600; an existing name, a link included, is refused with
// ERROR_FILE_EXISTS) and writes `bytes` to it. A file that could not be written whole is
// removed again. Fault injection: "CreateFileW", then "WriteFile".
DWORD writeNewFileAs(const std::string& path, const std::optional<FileRequester>& requester,
                     const std::string& bytes);

// Removes the name `path` (a link is removed itself, never its target).
DWORD deleteFileAs(const std::string& path, const std::optional<FileRequester>& requester);

// The service's own private files (keys), with the process's rights.

// Reads the file at `path` (UTF-8; a final link is never followed) whole when it is private to
// the process's effective user: a regular file of exactly `size` bytes, owned by that user,
// with no group or other permission bits. Any other file gives ERROR_ACCESS_DENIED. Fault
// injection: "ReadFile".
DWORD readPrivateFile(const std::string& path, std::size_t size, std::string& bytes);

// Publishes `bytes` as the new file `path`, mode 0600: written and flushed under a temporary
// name beside it, then given the name in one step (a hard link), so that nobody ever sees a
// part of it and an existing `path` (another writer's, published first) is never replaced:
// ERROR_FILE_EXISTS then. Fault injection: "CreateFileW".
DWORD publishPrivateFile(const std::string& path, const std::string& bytes);

// Writes `bytes` as the file `path`, mode 0600, replacing what had that name (a link there is
// replaced itself, never written through): written, flushed and closed under a temporary name
// beside it, each step checked, then renamed into place, so that a failure leaves the old file
// (or none) and never a part of the new one. Fault injection: "CreateFileW", then "WriteFile".
DWORD replacePrivateFile(const std::string& path, const std::string& bytes);

}  // namespace platform
