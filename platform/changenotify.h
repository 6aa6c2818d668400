// Change notifications on a folder: FindFirstChangeNotificationW, FindNextChangeNotification,
// FindCloseChangeNotification, over inotify.
//
// A notification is a waitable handle (platform/wait.h) that becomes signalled when a change of
// the filter's kinds happens to an entry directly in the folder, and stays so until
// FindNextChangeNotification re-arms it; changes made meanwhile signal it again. Only the folder
// itself is watched (a subtree is not supported): changes inside its subfolders, and changes
// of the subfolders' own entries, never signal it.
//
// Thread safety: any thread; a handle must stay open while it is waited on. Nothing throws.
#pragma once

#include "platform/types.h"

namespace platform {

inline constexpr DWORD FILE_NOTIFY_CHANGE_FILE_NAME = 0x001;
inline constexpr DWORD FILE_NOTIFY_CHANGE_ATTRIBUTES = 0x004;
inline constexpr DWORD FILE_NOTIFY_CHANGE_SIZE = 0x008;
inline constexpr DWORD FILE_NOTIFY_CHANGE_LAST_WRITE = 0x010;

// INVALID_HANDLE_VALUE with the last error when the folder cannot be watched (ERROR_PATH_NOT_FOUND
// or ERROR_FILE_NOT_FOUND for a missing one, ERROR_DIRECTORY for a file), and
// ERROR_NOT_SUPPORTED for a subtree.
HANDLE FindFirstChangeNotificationW(const wchar_t* folder, BOOL watchSubtree, DWORD filter);
BOOL FindNextChangeNotification(HANDLE notification);
BOOL FindCloseChangeNotification(HANDLE notification);

}  // namespace platform
