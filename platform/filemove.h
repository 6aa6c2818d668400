// Renaming and deleting files under their Windows names: MoveFileExW and DeleteFileW; and
// giving a file the folder's ordinary read access (makeFileReadableByAll).
//
// Paths are converted to UTF-8 (ERROR_INVALID_NAME when they cannot be). Each call asks fault
// injection (platform/faults.h) under its Windows name first. Thread safety: any thread.
// Nothing throws (std::bad_alloc aside).
#pragma once

#include "platform/types.h"

namespace platform {

inline constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;
// The move waits for the service's next start (platform/pendingreplace.h): `existing` must be
// a file waiting in pendingReplacementFolder() and `newName` a store file of the service's.
inline constexpr DWORD MOVEFILE_DELAY_UNTIL_REBOOT = 0x4;

// Renames `existing` to `newName` in one step (rename(2)): both must be on one file system
// (ERROR_NOT_SAME_DEVICE otherwise). Without MOVEFILE_REPLACE_EXISTING an existing target
// fails with ERROR_ALREADY_EXISTS and is left alone; with it a file at the target is replaced
// atomically. With MOVEFILE_DELAY_UNTIL_REBOOT the move is queued instead (see above). Any other
// flag fails with ERROR_NOT_SUPPORTED. A symbolic link is renamed itself,
// never followed.
BOOL MoveFileExW(const wchar_t* existing, const wchar_t* newName, DWORD flags);

// Removes the name of a file (a symbolic link is removed, not followed). A folder fails with
// ERROR_ACCESS_DENIED, a missing name with ERROR_FILE_NOT_FOUND.
BOOL DeleteFileW(const wchar_t* fileName);

// Sets the regular file at `fileName` (never through a symbolic link) to mode 0644: its owner
// writes, everybody reads, as files that inherit an unprotected folder's access on Windows.
// Answers to "SetNamedSecurityInfoW".
BOOL makeFileReadableByAll(const wchar_t* fileName);

}  // namespace platform
