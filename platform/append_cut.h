// Cutting back a file opened by platform::openAppendOnlyFile (platform/file.h).
#pragma once

#include <cstdint>

#include "platform/types.h"

namespace platform {

// Cuts the file back to `size` bytes: what a failed append left of its bytes goes, so a log
// never keeps part of a line. Answers to "SetEndOfFile".
BOOL cutAppendedFile(HANDLE file, std::uint64_t size);

}  // namespace platform
