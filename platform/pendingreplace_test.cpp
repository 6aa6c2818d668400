/*
 * Runs the replacement queue end to end on real files: content is staged, queued, applied and read
 * back from disk. The fixture points the location functions at a fresh temporary root through an
 * environment variable, so the tests share no files. One test follows a hive and its journal
 * through a replacement, one covers requests refused at queueing, and one alters the destinations
 * between queueing and applying.
 */
#include "platform/pendingreplace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/filemove.h"
#include "platform/locations.h"
#include "platform/wide.h"
#include "testing/support/testing.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

std::wstring Wide(const fs::path& path) {
    std::wstring out;
    utf8ToWide(path.c_str(), out);
    return out;
}

std::string Read(const fs::path& path) {
    return testing_support::readWhole(path);
}

void Write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class PendingReplacementTest : public ::testing::Test {
protected:
    // The variable has to be set before the first folder lookup, since the service's folders are
    // derived from it. TearDown clears it, so that later tests do not inherit a root that is gone.
    void SetUp() override {
        ::setenv(kLocationRootVariable, root.path().c_str(), 1);
        fs::create_directories(serviceConfigDir());
        fs::create_directories(serviceDataDir());
        pending = pendingReplacementFolder();
        // A fatal failure in SetUp keeps the test body from running, so nothing is staged under an
        // empty path.
        ASSERT_FALSE(pending.empty());
    }
    void TearDown() override { ::unsetenv(kLocationRootVariable); }

    // The file is created by the test's own user, which queueing requires of a staged file.
    fs::path Stage(const std::string& name, const std::string& text) {
        const fs::path path = pending / name;
        Write(path, text);
        return path;
    }

    testing_support::TempDir root;
    fs::path pending;
};

TEST_F(PendingReplacementTest, AHiveIsReplacedAtTheNextStartAndTheOldOneKept) {
    const fs::path hive = serviceConfigDir() / "registry.db";
    Write(hive, "live hive");
    Write(fs::path(hive.string() + "-journal"), "its journal");
    ::chmod(hive.c_str(), 0644);
    const fs::path restored = Stage("restored-hive", "restored hive");
    ASSERT_EQ(RegReplaceKeyW(HKEY_LOCAL_MACHINE, "", restored.string(), "registry.db.old"),
              static_cast<LONG>(ERROR_SUCCESS));
    // Nothing changes while the service runs.
    EXPECT_EQ(Read(hive), "live hive");

    const std::vector<std::string> notes = applyPendingReplacements();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].find("replaced"), std::string::npos) << notes[0];
    EXPECT_EQ(Read(hive), "restored hive");
    EXPECT_EQ(Read(serviceConfigDir() / "registry.db.old"), "live hive");
    // The old journal goes with the old hive, never to be rolled into the new one.
    EXPECT_EQ(Read(serviceConfigDir() / "registry.db.old-journal"), "its journal");
    EXPECT_FALSE(fs::exists(hive.string() + "-journal"));
    struct stat st {};
    ASSERT_EQ(::stat(hive.c_str(), &st), 0);
    // This is the old hive's mode, set above. 0600 would mean that the default for a missing
    // destination had been used.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_FALSE(fs::exists(restored));
    // The list is applied once.
    EXPECT_TRUE(applyPendingReplacements().empty());
}

TEST_F(PendingReplacementTest, OnlyStoreFilesOfTheServiceAreQueued) {
    const fs::path staged = Stage("x", "x");
    const fs::path elsewhere = root.path() / "etc" / "passwd";
    fs::create_directories(elsewhere.parent_path());
    // The second destination begins with all the components of the data folder, so isBelow alone
    // would accept it; the check for a plain absolute path has to turn it down.
    const struct {
        const char* what;
        std::string staged, destination;
    } refused[] = {
        {"outside the service's folders", staged.string(), elsewhere.string()},
        {"out through ..", staged.string(), (serviceDataDir() / ".." / ".." / "x").string()},
        {"staged outside the waiting folder", (root.path() / "x").string(),
         (serviceDataDir() / "y").string()},
    };
    for (const auto& c : refused) {
        EXPECT_FALSE(queueReplacementAtStart(c.staged, c.destination)) << c.what;
        // The third staged file does not exist, yet the error is not ERROR_FILE_NOT_FOUND, because
        // its folder is checked before the file is looked for.
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << c.what;
    }
    // This key names no hive, so the call returns before it touches the staged file, which the
    // move below still needs.
    EXPECT_EQ(RegReplaceKeyW(HKEY_CURRENT_USER, "", staged.string(), "old"),
              static_cast<LONG>(ERROR_INVALID_PARAMETER));
    // The delay-until-reboot move is the same queue.
    const fs::path store = serviceDataDir() / "component.bin";
    ASSERT_TRUE(
        MoveFileExW(Wide(staged).c_str(), Wide(store).c_str(), MOVEFILE_DELAY_UNTIL_REBOOT));
    EXPECT_FALSE(fs::exists(store));
    applyPendingReplacements();
    // The store file did not exist before, so this also covers a destination that is missing both
    // when queued and when applied.
    EXPECT_EQ(Read(store), "x");
}

TEST_F(PendingReplacementTest, ADestinationThatBecameALinkOrChangedOwnerIsLeftAlone) {
    const fs::path victim = root.path() / "victim";
    Write(victim, "not ours");
    const fs::path linked = serviceDataDir() / "linked.db";
    const fs::path owned = serviceDataDir() / "owned.db";
    Write(linked, "ours");
    Write(owned, "ours");
    // Both destinations are still regular files of the test's user here, so queueing accepts them
    // and records that uid as the owner.
    ASSERT_TRUE(queueReplacementAtStart(Stage("a", "new").string(), linked.string()));
    ASSERT_TRUE(queueReplacementAtStart(Stage("b", "new").string(), owned.string()));
    // Between queueing and applying someone swaps a link in, and another file changes hands.
    fs::remove(linked);
    fs::create_symlink(victim, linked);
    // Giving a file to another user takes root's rights. Without them the second entry is simply
    // applied, so its refusal is checked only for root, while the count of two notes holds either
    // way.
    const bool isRoot = ::geteuid() == 0;
    if (isRoot) {
        ASSERT_EQ(::chown(owned.c_str(), 65534, 65534), 0);
    }
    const std::vector<std::string> notes = applyPendingReplacements();
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_NE(notes[0].find("refused"), std::string::npos) << notes[0];
    // The unchanged victim shows that the link was not followed, and the link still being there
    // shows that it was not replaced either.
    EXPECT_EQ(Read(victim), "not ours");
    EXPECT_TRUE(fs::is_symlink(linked));
    if (isRoot) {
        EXPECT_NE(notes[1].find("refused"), std::string::npos) << notes[1];
        EXPECT_EQ(Read(owned), "ours");
    }
    // Dropped entries leave no waiting file behind.
    EXPECT_TRUE(fs::is_empty(pending));
}

}  // namespace
}  // namespace platform
