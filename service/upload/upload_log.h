// Loggers and small text helpers shared by the upload pipeline. Any thread.
#pragma once

#include <wx/string.h>

#include <string>

#include "veltan/log.h"

namespace upload {

// "brelloc:send_files", "brelloc:send_files_ctx", "brelloc:prepare", "brelloc:backup".
Veltan::Logger::ptr SendLog();
Veltan::Logger::ptr SendCtxLog();
Veltan::Logger::ptr PrepareLog();
Veltan::Logger::ptr BackupLog();

inline std::string Utf8(const wxString& text) {
    return std::string(text.utf8_str());
}

// Lower-case hexadecimal of raw bytes.
std::string Hex(const std::string& bytes);
// The 20 bytes of 40 hexadecimal digits; empty when the text is not such.
std::string Unhex(const std::string& hex);

}  // namespace upload
