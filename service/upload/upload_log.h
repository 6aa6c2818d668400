// Loggers, settings and small helpers shared by the upload pipeline. Any thread.
#pragma once

#include <wx/string.h>

#include <cstdint>
#include <string>

#include "veltan/log.h"

namespace platform {
struct WIN32_FILE_ATTRIBUTE_DATA;
}

namespace upload {

// "brelloc:send_files", "brelloc:send_files_ctx", "brelloc:prepare", "brelloc:backup".
Veltan::Logger::ptr SendLog();
Veltan::Logger::ptr SendCtxLog();
Veltan::Logger::ptr PrepareLog();
Veltan::Logger::ptr BackupLog();

inline std::string Utf8(const wxString& text) {
    return std::string(text.utf8_str());
}

// The block the change monitor reports changed ranges in.
inline constexpr std::int64_t kBlock = 4096;

// A file's size from its attribute data.
std::int64_t AttributeSize(const platform::WIN32_FILE_ATTRIBUTE_DATA& attributes);

// "patch.rebasethreshold": above this percentage of a file changed, send it whole.
double RebaseThreshold();

// True on a thread other than the main one that was asked to stop.
bool StopRequested();

// Lower-case hexadecimal of raw bytes.
std::string Hex(const std::string& bytes);
// The 20 bytes of 40 hexadecimal digits; empty when the text is not such.
std::string Unhex(const std::string& hex);

}  // namespace upload
