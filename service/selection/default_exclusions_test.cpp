/*
 * Checks the default-exclusion list against real folders and the holder's reference rules. The
 * first test makes a volume folder, points the selection hooks at it, builds the tree directly and
 * compares the mark for a table of paths, then does a short check with the gray list on. The
 * second goes through the process-wide holders and swaps the tree while an earlier reader still
 * holds one. Each tree a test takes has to be released by that test.
 */
#include "service/selection/default_exclusions.h"

#include <gtest/gtest.h>

#include "platform/locations.h"
#include "service/db/set_contents.h"
#include "service/selection/selection_test_support.h"
#include "service/selection/special_folder_helper.h"

namespace {

class DefaultExclusionsTest : public SelectionTest {};

// A folder that no fixed exclusion covers, made in the working folder CTest runs the test in
// or, when that lies under one (a checkout under /tmp or /usr/src), in the home folder;
// removed afterwards. Empty when neither will do.
class VolumeFolderFixture {
public:
    VolumeFolderFixture() {
        // The list is built with the system folders included, so a base below /usr is turned down
        // as well as one below /tmp.
        BackupFilesystem* fixed = BuildDefaultExclusionFilesystem(false);
        std::vector<std::filesystem::path> bases{std::filesystem::current_path()};
        if (const char* home = std::getenv("HOME"))
            bases.emplace_back(home);
        for (const auto& base : bases) {
            // Asks about a child of the base, since that is where the folder will be made.
            if (fixed->GetFlags(W(base / "x")) & kSelMarked)
                continue;
            // mkdtemp writes the final name over the X's, so the text must be a writable string of
            // its own; when it fails the next base is tried.
            std::string pattern = (base / "exclusions.XXXXXX").string();
            if (::mkdtemp(pattern.data())) {
                m_path = pattern;
                break;
            }
        }
        fixed->Release();
    }
    ~VolumeFolderFixture() {
        if (!m_path.empty())
            std::filesystem::remove_all(m_path);
    }
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

TEST_F(DefaultExclusionsTest, BuildsTheListFromVolumesFoldersAndTheStore) {
    VolumeFolderFixture volume;
    const auto v = volume.path();
    if (v.empty())
        GTEST_SKIP() << "neither the working folder nor the home folder is outside the fixed "
                        "exclusions";
    for (const char* d : {"lost+found", ".Trash-1000", ".Trashy", "backups/store",
                          "home/ann/.cache", "elsewhere/tmp", "data/watched"})
        std::filesystem::create_directories(v / d);
    {
        // Stored before the build, which reads the paths back through the StoredWriterWatchedPaths
        // hook.
        SetContents cache;
        cache.UpdateVssWatchedPaths({"/proc/watched", W(v / "data/watched")});
    }
    SelectionHooks hooks;
    // Both roots end in a slash, so this also covers joining names without doubling it.
    hooks.getMappedDrives = [&] { return std::set<wxString>{"/", W(v) + "/"}; };
    hooks.expandPath = [&](const wxString& token, const FolderSet*) {
        std::vector<ExpandedPath> out;
        if (token == "%TEMP%") {
            out.push_back({W(v / "elsewhere/tmp"), std::nullopt});
            // A user's TEMP pointing into another user's files does not count.
            out.push_back({W(v / "backups"), uid_t{65534}});
        }
        return out;
    };
    hooks.shellFolderForAllUsers = [&](const wxString& name) {
        std::vector<ExpandedPath> out;
        if (name == "Cache")
            out.push_back({W(v / "home/ann/.cache"), std::nullopt});
        return out;
    };
    // The trailing slash makes the build trim the path before it marks the store.
    hooks.localBackupStorePath = [&] { return W(v / "backups/store") + "/"; };
    hooks.writerWatchedPaths = StoredWriterWatchedPaths;
    SetSelectionHooks(hooks);

    BackupFilesystem* tree = BuildDefaultExclusionFilesystem(false);
    struct Case {
        wxString path;
        bool excluded;
    };
    const std::vector<Case> cases = {
        {"/proc/1/status", true},
        {"/proc/watched/x", false},  // a watched path wins over the exclusion above it
        {"/sys/kernel", true},
        {"/dev/null", true},
        {"/run/lock", true},
        {"/usr/bin/ls", true},
        {"/home/ann/docs", false},
        {W(platform::serviceDataDir() / "conf.dat"), true},
        {W(platform::serviceConfigDir()), true},
        {W(v / "lost+found/x"), true},
        {W(v / ".Trash-1000/files/a"), true},
        {W(v / ".Trashy"), false},
        {W(v / "elsewhere/tmp/f"), true},
        {W(v / "home/ann/.cache/x"), true},
        {W(v / "backups/store/x"), true},
        {W(v / "backups/other"), false},  // the store's folder stays selectable
        {W(v / "data/watched"), false},
    };
    // Only the mark bit is compared, because the exclusions also carry the recursive flag.
    for (const auto& c : cases)
        EXPECT_EQ((tree->GetFlags(c.path) & kSelMarked) != 0, c.excluded) << c.path;
    tree->Release();

    BackupFilesystem* gray = BuildDefaultExclusionFilesystem(true);
    EXPECT_EQ(gray->GetFlags("/usr/bin/ls") & kSelMarked, 0u);
    EXPECT_NE(gray->GetFlags("/proc/1") & kSelMarked, 0u);
    gray->Release();
}

TEST_F(DefaultExclusionsTest, ReadersKeepTheTreeTheyTook) {
    defaultExcluded = {"/first"};
    BackupFilesystem* first = DefaultExclusionHolder().Get(false, false);
    EXPECT_TRUE(IsDefaultExcluded("/first/x"));
    // doNotCreate matters only when there is no tree; here the existing one comes back with
    // another reference.
    BackupFilesystem* again = DefaultExclusionHolder().Get(false, true);
    EXPECT_EQ(again, first);
    again->Release();
    // Changing the list does not touch the tree already built; the forced Get below makes the new
    // one.
    defaultExcluded = {"/second"};
    BackupFilesystem* second = DefaultExclusionHolder().Get(true, false);
    // The addresses are sure to differ only because first is still held, so its memory cannot be
    // reused.
    EXPECT_NE(second, first);
    EXPECT_NE(first->GetFlags("/first/x") & kSelMarked, 0u);  // still alive for its reader
    first->Release();
    // IsDefaultExcluded asks the holder's current tree, so the old entry is gone for new readers.
    EXPECT_FALSE(IsDefaultExcluded("/first/x"));
    EXPECT_TRUE(IsDefaultExcluded("/second"));
    second->Release();
    EXPECT_EQ(ProfileDefaultsHolder().Get(false, true), nullptr);
}

}  // namespace
