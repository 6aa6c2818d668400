// New folders under names nobody chose before.
#pragma once

#include <string>

#include "platform/types.h"

namespace platform {

// "CreateDirectoryW": a new folder of the caller's, mode 0700, named `prefix` followed by six
// characters chosen so that the name did not exist (mkdtemp); its path in `made`.
BOOL createUniqueFolder(const std::string& prefix, std::string* made);

}  // namespace platform
