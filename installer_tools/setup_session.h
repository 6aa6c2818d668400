// What every custom action of the installer package shares: the action's signature, reading a
// property as the installer's 260-character buffers read it, and the log lines it writes.
//
// Thread safety: the installer's thread, one action at a time. Nothing throws (std::bad_alloc
// aside).
#pragma once

#include <string>

#include "platform/msi.h"

namespace brelloc::setup {

using platform::DWORD;
using platform::MSIHANDLE;

// The two answers an action gives the installer.
inline constexpr DWORD kActionSucceeded = 0;
inline constexpr DWORD kActionFailed = platform::ERROR_INSTALL_FAILURE;

// The installer's buffer for a property, in characters with the terminator.
inline constexpr DWORD kPropertyBuffer = 260;

// The property's value when it fits a buffer of `buffer` characters and is not empty; a longer
// value (ERROR_MORE_DATA), an empty one or a failed read all count as missing (false).
bool readProperty(MSIHANDLE session, const std::string& name, std::string* value,
                  DWORD buffer = kPropertyBuffer);

// Writes `text` (cut to 1023 characters) to the installer's log as an information message.
// Failures are silent: the log is never a reason for an action to fail.
void logMessage(MSIHANDLE session, const std::string& text);

// printf-style formatting for log lines and names.
std::string formatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace brelloc::setup
