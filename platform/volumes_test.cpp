/*
 * Checks that a mount table watch reports each change once, and that test volumes are read only
 * under a test root. The first test forks a child that mounts inside its own namespace and hands
 * its result back as an exit code; the second writes a volume file and switches the root on and
 * off through an environment variable.
 */
#include "platform/volumes.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/locations.h"
#include "testing/support/testing.h"

namespace {

// In a private mount namespace of a child: the watch sees a mount and an unmount, each once.
// The exit code names the first check that failed.
int WatchMountsInChild(const std::string& folder) {
    // The new namespace starts as a copy that may still share mount events with the old one;
    // making everything private, recursively, keeps the tmpfs below from spreading there.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return 10;
    platform::MountTableWatch watch;
    if (watch.changed())
        return 11;
    if (::mount("none", folder.c_str(), "tmpfs", 0, nullptr) != 0)
        return 12;
    if (!watch.changed())
        return 13;
    if (watch.changed())
        return 14;
    if (::umount(folder.c_str()) != 0)
        return 15;
    if (!watch.changed())
        return 16;
    return 0;
}

TEST(MountTableWatch, SeesEachMountAndUnmountOnce) {
    SKIP_WITHOUT_PEER(::geteuid() == 0, "mounting needs root");
    testing_support::TempDir folder;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // _exit skips the destructors and exit handlers the child inherited, so its copy of `folder`
    // is not destroyed.
    if (child == 0)
        ::_exit(WatchMountsInChild(folder.path().string()));
    // The child only mounts and polls without waiting: it ends by itself.
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(TestVolumes, ReadOnlyUnderATestRootAndOnlyWellFormedLines) {
    testing_support::TempDir root;
    testing_support::writeWhole(root.path() / "test-volumes",
                                "Seed\t/media/a\nno tab\nRel\tmedia/b\n\t/media/c\nSeed 2\t/m d\n");
    ::unsetenv(platform::kLocationRootVariable);
    EXPECT_TRUE(platform::testVolumes().empty());
    ::setenv(platform::kLocationRootVariable, root.path().c_str(), 1);
    const std::vector<platform::TestVolume> volumes = platform::testVolumes();
    ::unsetenv(platform::kLocationRootVariable);
    // Two of the five lines drop out: one has no tab, one names a relative folder. An empty label
    // is accepted.
    ASSERT_EQ(volumes.size(), 3u);
    EXPECT_EQ(volumes[0].label + "|" + volumes[0].folder, "Seed|/media/a");
    EXPECT_EQ(volumes[1].label + "|" + volumes[1].folder, "|/media/c");
    EXPECT_EQ(volumes[2].label + "|" + volumes[2].folder, "Seed 2|/m d");
}

}  // namespace
