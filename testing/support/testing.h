// Helpers shared by the test binaries.
#pragma once

#include <filesystem>
#include <string>

namespace testing_support {

// The source tree's root (from BRELLOC_SOURCE_DIR, set by CTest; else the working folder).
std::filesystem::path sourceDir();

// The shared folder beside the source tree that holds outside test material, e.g.
// sharedDir() / "testdata" / "json". May not exist: tests then skip with a message.
std::filesystem::path sharedDir();

// A fresh private folder (mode 0700) removed with everything in it at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

// The whole content of a file (empty when it cannot be read), and a file replaced by `data`.
std::string readWhole(const std::filesystem::path& path);
void writeWhole(const std::filesystem::path& path, const std::string& data);

// Output of a shell command (stdout only); throws std::runtime_error when it exits non-zero.
std::string runCommand(const std::string& command);

// A free TCP port on 127.0.0.1 (free when asked; a child may lose it to a race).
int freeLoopbackPort();
// Whether something accepts TCP connections on 127.0.0.1:port now.
bool loopbackAccepts(int port);

}  // namespace testing_support
