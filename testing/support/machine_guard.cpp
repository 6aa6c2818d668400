#include "testing/support/machine_guard.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "platform/locations.h"

namespace testing_support {
namespace {

namespace fs = std::filesystem;

struct Seen {
    mode_t mode;
    dev_t device;
    ino_t inode;
    off_t size;
    timespec modified;
    timespec changed;  // catches a new mode or owner, which leave the modification time alone

    bool operator==(const Seen& other) const {
        return mode == other.mode && device == other.device && inode == other.inode &&
               size == other.size && modified.tv_sec == other.modified.tv_sec &&
               modified.tv_nsec == other.modified.tv_nsec &&
               changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
    }
};

// Every entry of the guarded trees by its path as the machine names it.
using Snapshot = std::map<std::string, Seen>;

// A guarded folder, reached by name from its parent as it was at the program's start.
struct Watched {
    int parent;
    std::string name;
    std::string shown;
};

void walk(int at, const std::string& name, const std::string& shown, Snapshot& into) {
    struct stat st {};
    if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    into[shown] = Seen{st.st_mode, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    if (!S_ISDIR(st.st_mode))
        return;
    const int fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    DIR* folder = ::fdopendir(fd);
    if (folder == nullptr) {
        ::close(fd);
        return;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(folder)) {
        const std::string entryName = entry->d_name;
        if (entryName != "." && entryName != "..")
            names.push_back(entryName);
    }
    for (const std::string& entryName : names)
        walk(::dirfd(folder), entryName, shown + "/" + entryName, into);
    ::closedir(folder);
}

// What tells `after` from `before`, a path a line; empty when nothing does.
std::string differences(const Snapshot& before, const Snapshot& after) {
    std::vector<std::string> lines;
    for (const auto& [path, seen] : after) {
        auto old = before.find(path);
        if (old == before.end())
            lines.push_back("  " + path + " appeared");
        else if (!(old->second == seen))
            lines.push_back("  " + path + " changed");
    }
    for (const auto& [path, seen] : before) {
        if (after.count(path) == 0)
            lines.push_back("  " + path + " vanished");
    }
    // A whole tree written shows its top first; the rest is the same story.
    constexpr std::size_t kShown = 10;
    std::string text;
    for (std::size_t i = 0; i < std::min(lines.size(), kShown); ++i)
        text += lines[i] + "\n";
    if (lines.size() > kShown)
        text += "  and " + std::to_string(lines.size() - kShown) + " more\n";
    return text;
}

class MachineGuard : public ::testing::EmptyTestEventListener {
public:
    MachineGuard() : m_owner(::getpid()) {
        for (const fs::path& location : machineLocations()) {
            int parent = ::open(location.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            std::string name = location.filename().string();
            if (parent < 0) {
                // No parent yet: a test that made it would go through the root's.
                parent = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
                name = location.relative_path().string();
            }
            m_watched.push_back({parent, name, location.string()});
        }
        m_last = snapshot();
    }

    void OnTestStart(const ::testing::TestInfo&) override {
        keepPrivateRoot();
        Snapshot now = snapshot();
        const std::string changed = differences(m_last, now);
        if (!changed.empty())
            ADD_FAILURE() << "The machine's own folders changed before this test began (in its "
                             "suite's set-up, or by a process or thread an earlier test left):\n"
                          << changed;
        m_last = std::move(now);
    }

    void OnTestEnd(const ::testing::TestInfo&) override {
        Snapshot now = snapshot();
        const std::string changed = differences(m_last, now);
        if (!changed.empty())
            ADD_FAILURE() << "This test wrote the machine's own folders; give it a root of its "
                             "own in "
                          << platform::kLocationRootVariable << ":\n"
                          << changed;
        m_last = std::move(now);
    }

    bool finish() {
        const std::string changed = differences(m_last, snapshot());
        if (!changed.empty())
            std::fprintf(stderr, "The machine's own folders changed after the last test:\n%s",
                         changed.c_str());
        if (!m_root.empty() && ::getpid() == m_owner) {
            std::error_code ignored;
            fs::remove_all(m_root, ignored);
        }
        return changed.empty();
    }

    // A root of the program's own wherever none is set: a fixture that forgot its own writes
    // there, not on the machine. An empty value counts as none, as it does for the locations.
    void keepPrivateRoot() {
        const char* set = std::getenv(platform::kLocationRootVariable);
        if (set != nullptr && *set != '\0')
            return;
        if (m_root.empty()) {
            std::string pattern = (fs::temp_directory_path() / "brelloc-test-root-XXXXXX").string();
            if (::mkdtemp(pattern.data()) == nullptr)
                return;
            m_root = pattern;
        }
        ::setenv(platform::kLocationRootVariable, m_root.c_str(), 1);
    }

private:
    Snapshot snapshot() const {
        Snapshot seen;
        for (const Watched& watched : m_watched) {
            if (watched.parent >= 0)
                walk(watched.parent, watched.name, watched.shown, seen);
        }
        return seen;
    }

    const pid_t m_owner;
    std::vector<Watched> m_watched;
    Snapshot m_last;
    fs::path m_root;
};

// Owned by GoogleTest's listener list once appended.
MachineGuard* g_guard = nullptr;

}  // namespace

std::vector<fs::path> machineLocations() {
    const std::string& code = platform::productCodeName();
    return {fs::path("/etc") / code, fs::path("/var/lib") / code,
            fs::path("/var/lib") / (code + ".pending-deletions"), fs::path("/run") / code};
}

void startMachineGuard() {
    if (g_guard != nullptr)
        return;
    g_guard = new MachineGuard;
    g_guard->keepPrivateRoot();
    ::testing::UnitTest::GetInstance()->listeners().Append(g_guard);
}

bool finishMachineGuard() {
    return g_guard == nullptr || g_guard->finish();
}

}  // namespace testing_support
