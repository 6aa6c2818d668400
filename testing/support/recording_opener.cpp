/*
 * Puts a shell script named xdg-open first in PATH; each call appends its first argument as one
 * line to a record, which Opened splits back into addresses. Programs that look the opener up in
 * this process's PATH find the script until the destructor puts the old value back.
 */
#include "testing/support/recording_opener.h"

#include <cstdlib>

#include "testing/support/testing.h"

namespace fs = std::filesystem;

namespace testing_support {

RecordingOpener::RecordingOpener(const fs::path& folder) : m_record(folder / "opened.txt") {
    fs::create_directories(folder / "bin");
    // What an earlier run in the same folder opened is not this test's.
    std::error_code missing;
    fs::remove(m_record, missing);
    writeWhole(folder / "bin/xdg-open",
               "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + m_record.string() + "'\n");
    fs::permissions(folder / "bin/xdg-open", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    m_path = path != nullptr ? path : "/usr/bin:/bin";
    ::setenv("PATH", ((folder / "bin").string() + ":" + m_path).c_str(), 1);
}

RecordingOpener::~RecordingOpener() {
    ::setenv("PATH", m_path.c_str(), 1);
}

std::vector<std::string> RecordingOpener::Opened() const {
    std::vector<std::string> lines;
    const std::string text = readWhole(m_record);
    // Takes only lines ended by a newline: "a\nb" gives just "a".
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        lines.push_back(text.substr(at, end - at));
    }
    return lines;
}

}  // namespace testing_support
