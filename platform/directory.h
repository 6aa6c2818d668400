// Folders under their Windows names: GetFileAttributesW (does a name exist, and is it a folder)
// and CreateDirectoryW (one level).
//
// Paths are converted to UTF-8 (ERROR_INVALID_NAME when they cannot be). Each call asks fault
// injection (platform/faults.h) under its Windows name first. Thread safety: any thread.
// Nothing throws (std::bad_alloc aside).
#pragma once

#include <string>

#include "platform/types.h"

namespace platform {

inline constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;
inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x00000010;
inline constexpr DWORD FILE_ATTRIBUTE_DEVICE = 0x00000040;
// FILE_ATTRIBUTE_NORMAL (0x80) is in platform/file.h.

// FILE_ATTRIBUTE_DIRECTORY for a folder, FILE_ATTRIBUTE_DEVICE for a character device (a
// terminal, /dev/null), FILE_ATTRIBUTE_NORMAL for anything else; symbolic links are followed.
// INVALID_FILE_ATTRIBUTES with the last error when the name cannot be looked up:
// ERROR_FILE_NOT_FOUND when only the last component is missing, ERROR_PATH_NOT_FOUND when a
// folder on the way is.
DWORD GetFileAttributesW(const wchar_t* fileName);

// Creates the one folder `pathName` (mode 0777 less the umask); the folder above must exist.
// TRUE sets the last error to 0. FALSE with ERROR_ALREADY_EXISTS when the name exists (folder
// or not), ERROR_PATH_NOT_FOUND when a folder on the way is missing, otherwise the mapped errno.
// Security attributes are not supported (ERROR_NOT_SUPPORTED when given).
BOOL CreateDirectoryW(const wchar_t* pathName, const void* securityAttributes);

// What Windows reports for a name that ENOENT says is missing: ERROR_FILE_NOT_FOUND when the
// folder above it exists, ERROR_PATH_NOT_FOUND when a folder on the way is missing.
DWORD missingPathError(const std::string& path);

}  // namespace platform
