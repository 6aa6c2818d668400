// Debugger output under the Windows names the library calls. Linux has no debugger output
// channel, so both calls write the text to the process's standard error (descriptor 2), where a
// developer running the program in a console, or the service's journal, sees it.
//
// Each call makes a single write(2) of the whole zero-terminated text, so lines written by
// different threads never mix. Failures are ignored, as the Windows calls report none; the
// thread's last error and errno are left unchanged. Any thread may call them.
#pragma once

namespace platform {

// Writes the UTF-8 text as it is. A null text writes nothing.
void OutputDebugStringA(const char* text);

// Writes the UTF-16 text converted to UTF-8; an unpaired surrogate becomes U+FFFD. A null text
// writes nothing.
void OutputDebugStringW(const char16_t* text);

}  // namespace platform
