#include "conf/options/local_backup_disks.h"

#include <gtest/gtest.h>

#include "testing/support/mount_fixture.h"

namespace {

using testing_support::Mount;

// A machine of a system disk (its root, boot partitions and a bind mount of it), a second fixed
// disk mounted twice, two USB disks and what is never a place for a local backup: the second
// disk and the USB disks are offered, each once, where first mounted.
TEST(LocalBackupDisks, FixedAndRemovableDisksButTheSystemsEachOnce) {
    testing_support::SysfsDisks sys;
    for (const char* fixed : {"8:1", "8:2", "8:3", "259:1"}) {
        sys.Add(fixed, false);
    }
    sys.Add("8:17", true);
    sys.Add("8:33", true);
    const std::vector<platform::MountEntry> mounts = {
        Mount("/", "ext4", "", 8, 1),
        Mount("/boot", "ext4", "", 8, 2),
        Mount("/boot/efi", "vfat", "", 8, 3),
        Mount("/home", "ext4", "", 8, 1),
        Mount("/data", "xfs", "", 259, 1),
        Mount("/srv/data", "xfs", "", 259, 1),
        Mount("/snap/core/1", "squashfs", "", 7, 0),
        Mount("/proc", "proc", "", 0, 20),
        Mount("/tmp", "tmpfs", "", 0, 30),
        Mount("/media/u/STICK", "vfat", "", 8, 17),
        Mount("/run/media/u/PASSPORT", "exfat", "", 8, 33),
        Mount("/run/user/1000/doc", "fuse.portal", "", 0, 40),
        Mount("/media/u/CD", "iso9660", "", 11, 0),
        Mount("/mnt/office", "cifs", "", 0, 50),
    };
    const std::vector<wxString> expected = {"/data/", "/media/u/STICK/", "/run/media/u/PASSPORT/"};
    EXPECT_EQ(expected, brelloc::conf::LocalBackupDisks(mounts, sys.Root()));
    EXPECT_TRUE(
        brelloc::conf::LocalBackupDisks({Mount("/", "ext4", "", 8, 1)}, sys.Root()).empty());
}

}  // namespace
