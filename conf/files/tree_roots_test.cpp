/*
 * Checks the root list against a made-up mount table and sysfs tree, and the protected paths
 * against a table of cases. The machine's real mounts play no part, since the mounts, home folder,
 * shares and sysfs root are all passed in.
 */
#include "conf/files/tree_roots.h"

#include <gtest/gtest.h>

#include "testing/support/mount_fixture.h"
#include "testing/support/testing.h"

namespace {

using namespace brelloc::conf;

using testing_support::Mount;

// A machine of two fixed disks (the second mounted at /data and its boot partition at
// /boot/efi), a USB stick, a CD, two network mounts and mounts the tree leaves out; the service
// keeps logons for one mounted share and one that is not mounted.
TEST(TreeRoots, EveryDiskExternalDriveAndShareHasANodeOfItsOwn) {
    // Only 8:17 is added with true, and its mount STICK is expected as an external drive. The CD's
    // 11:0 has no entry here, yet is expected as one too.
    testing_support::SysfsDisks sys;
    sys.Add("8:1", false);
    sys.Add("8:2", false);
    sys.Add("8:17", true);
    sys.Add("259:1", false);
    // Some mounts are here to be left out: /home/u is already the home node, and OTHER has the
    // stick's device number but lies under /run. /boot/efi must appear although
    // IsProtectedSystemPath covers /boot, because the two functions are independent.
    const std::vector<platform::MountEntry> mounts = {
        Mount("/", "ext4", "/dev/sda1", 8, 1),
        Mount("/boot/efi", "vfat", "/dev/sda2", 8, 2),
        Mount("/data", "xfs", "/dev/nvme0n1p1", 259, 1),
        Mount("/snap/core/1", "squashfs", "/dev/loop0", 7, 0),
        Mount("/proc", "proc", "proc"),
        Mount("/media/u/STICK", "vfat", "/dev/sdb1", 8, 17),
        Mount("/media/u/CD", "iso9660", "/dev/sr0", 11, 0),
        Mount("/mnt/office", "cifs", "//office/docs", 0, 50),
        Mount("/mnt/nas", "nfs4", "nas:/export", 0, 51),
        Mount("/run/user/1000/gvfs", "fuse.gvfsd-fuse", "gvfsd-fuse"),
        Mount("/run/media/u/OTHER", "vfat", "/dev/sdb2", 8, 17),
        Mount("/home/u", "ext4", "/dev/sda1", 8, 1),
        Mount("/tmp", "tmpfs", "tmpfs"),
    };
    // Both shares are spelled unlike their normalised form, one with backslashes and one with a
    // trailing slash, so the test fails if matching goes by the raw text.
    const std::vector<TreeRoot> roots =
        TreeRoots(mounts, "/home/u", {"\\\\office\\docs", "//backup/old/"}, sys.Root());
    // The order is part of the check: disks, then external drives, then mounted shares, then the
    // share that is not connected.
    struct Expected {
        TreeRoot::Kind kind;
        const char* path;
        const char* label;
        const char* share;
    } expected[] = {
        {TreeRoot::kHome, "/home/u", "Home folder", ""},
        {TreeRoot::kComputer, "/", "Whole computer", ""},
        {TreeRoot::kFixedDrive, "/boot/efi", "/boot/efi (disk)", ""},
        {TreeRoot::kFixedDrive, "/data", "/data (disk)", ""},
        {TreeRoot::kExternalDrive, "/media/u/STICK", "STICK (external drive)", ""},
        {TreeRoot::kExternalDrive, "/media/u/CD", "CD (external drive)", ""},
        {TreeRoot::kNetworkShare, "/mnt/office", "//office/docs on /mnt/office",
         "\\\\office\\docs"},
        {TreeRoot::kNetworkShare, "/mnt/nas", "nas:/export on /mnt/nas", ""},
        {TreeRoot::kNetworkShare, "", "//backup/old (not connected)", "//backup/old/"},
    };
    // Stops the test on a different count, as the loop below would otherwise read past the end of
    // expected.
    ASSERT_EQ(std::size(expected), roots.size());
    for (std::size_t i = 0; i < roots.size(); ++i) {
        EXPECT_EQ(expected[i].kind, roots[i].kind) << i;
        EXPECT_EQ(expected[i].path, roots[i].path) << i;
        EXPECT_EQ(expected[i].label, roots[i].label) << i;
        EXPECT_EQ(expected[i].share, roots[i].share) << i << ": the name the service keeps";
    }
}

// Pairs protected folders with near misses: a name that merely begins alike (/usrdata), the same
// name elsewhere (/home/u/usr) and the parent of a protected folder (/var/lib, /var/cache).
TEST(TreeRoots, SystemFoldersAreAskedAboutAndTheUsersDataIsNot) {
    const struct {
        const char* path;
        bool protectedFolder;
    } cases[] = {
        {"/usr", true},           {"/usr/share/doc", true},
        {"/boot", true},          {"/lib64", true},
        {"/opt/app", true},       {"/var/lib/dpkg/info", true},
        {"/var/cache/apt", true}, {"/proc/1", true},
        {"/run/user/1000", true}, {"/", false},
        {"/usrdata", false},      {"/etc", false},
        {"/var/lib", false},      {"/var/lib/postgresql", false},
        {"/home/u/usr", false},   {"/srv/www", false},
        {"/var/cache", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.protectedFolder, IsProtectedSystemPath(c.path)) << c.path;
    }
}

}  // namespace
