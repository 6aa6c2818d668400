// A toolkit error line for a failed system call: the message, then " (error %lu: %s)" with the
// thread's Windows last error and its text. The last error is read first and left unchanged.
#pragma once

#include <wx/string.h>

void LogSystemError(const wxString& message);
