/*
 * Resolves a path against the running program's folder and keeps the text in a process-wide set.
 */
#include "testing/support/beside_program.h"

#include <filesystem>
#include <mutex>
#include <set>
#include <string>

namespace testing_support {

const char* besideProgram(const char* relative) {
    static std::mutex lock;
    static std::set<std::string> paths;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe");
    const std::string path = (program.parent_path() / relative).lexically_normal().string();
    std::lock_guard guard(lock);
    // Set elements do not move, so pointers returned earlier outlive later inserts.
    return paths.insert(path).first->c_str();
}

}  // namespace testing_support
