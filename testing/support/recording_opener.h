// The desktop's opener ("xdg-open") in PATH for one test: a script that records each address it
// is given, so that a test sees what a program opened without a browser. PATH is restored at
// destruction.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

class RecordingOpener {
public:
    // The script and its record go in `folder`.
    explicit RecordingOpener(const std::filesystem::path& folder);
    ~RecordingOpener();
    RecordingOpener(const RecordingOpener&) = delete;
    RecordingOpener& operator=(const RecordingOpener&) = delete;

    // The addresses opened so far, oldest first.
    std::vector<std::string> Opened() const;

private:
    std::filesystem::path m_record;
    std::string m_path;
};

}  // namespace testing_support
