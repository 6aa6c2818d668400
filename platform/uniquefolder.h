// New folders under names nobody chose before.
#pragma once

#include <string>

#include "platform/types.h"

namespace platform {

// "CreateDirectoryW": a new folder of the caller's, mode 0700, named `prefix` followed by six
// characters chosen so that the name did not exist (mkdtemp); its path in `made`.
BOOL createUniqueFolder(const std::string& prefix, std::string* made);

// "CreateDirectoryW": a folder for files only the caller may write, mode 0700, a real folder
// (no link) of the caller's. Under `runtimeDir` (the user's own runtime folder; ignored when
// empty or relative) the folder `name`, made or taken over as ensureOwnedFolder does; else, or
// when that one is not the caller's, a new folder `tempDir`/`name`-XXXXXX: a fixed name in a
// shared temporary folder may be another user's, prepared with links. `temporary` tells
// whether the folder is a new one of this run, for the caller to remove when done.
BOOL createPrivateFolder(const std::string& runtimeDir, const std::string& tempDir,
                         const std::string& name, std::string* folder, bool* temporary);

}  // namespace platform
