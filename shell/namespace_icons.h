// The icons of the namespace folder's items: icon-theme names the host draws (index 0). A point
// in time shows a calendar, the file system's root a disk, a share's root a remote folder, a
// folder or backup set a folder (open or closed), a file the icon of its type, which
// shared-mime-info gives by its name (looked up once per extension, letter case kept).
//
// Thread safety: any thread; the per-extension cache takes its own lock.
#pragma once

#include <string>

#include "platform/shellfolder.h"

namespace Shell {

enum class NamespaceIconKind { time, drive, share, folder, file };

// A new extractor with one reference for the caller; null when no memory is left.
platform::IExtractIconW* CreateNamespaceIcon(NamespaceIconKind kind,
                                             const std::u16string& fileName = {});

// The theme name of a file type's icon by the file's name; empty for a name without a dot.
std::string FileTypeIconName(const std::u16string& fileName);

}  // namespace Shell
