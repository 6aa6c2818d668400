/*
 * Tests the mount-table parser, the rules for which mounts the change monitor sees, and the
 * conversion between paths and (identity, relative path) locations. The first group feeds table
 * text to the platform functions. The second describes a machine as a table of fixture mounts,
 * which `build` turns into mount entries and a lookup of facts for the rebuild; since the maps
 * belong to the whole process, the fixture builds them again before each of its tests. The last
 * group mounts real loop devices, in a child process that `RealMounts.Run` starts in its own mount
 * namespace.
 */
#include "service/selection/volume_location.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include <gtest/gtest.h>

#include "platform/changewatch.h"
#include "testing/support/testing.h"

namespace {

using Location = std::pair<wxString, wxString>;
using platform::MountEntry;

TEST(MountInfo, ParsesFieldsEscapesAndSkipsDamagedLines) {
    // The doubled backslashes leave octal escapes for the parser: \040 is a space, \011 a tab and
    // \134 a backslash. The optional fields vary ("shared:1", "master:2" or none), so the file
    // system type has to be found from the lone "-" and not by counting columns.
    const std::string text =
        "27 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
        "40 27 8:17 /data/with\\040space /mnt/my\\040disk\\011tab rw master:2 - xfs /dev/sdb1 rw\n"
        "41 27 0:52 / /srv/back\\134slash rw - tmpfs tmp\\040fs rw\n"
        "garbage line without fields\n"
        "42 27 x:1 / /bad rw - ext4 /dev/x rw\n"
        "43 27 8:1 / relative rw - ext4 /dev/x rw\n"
        "44 27 8:2 / /no-dash rw ext4 /dev/x rw\n"
        "45 27 8:3 / /last rw - btrfs /dev/sdc subvol=/";  // no final line feed
    const std::vector<MountEntry> mounts = platform::parseMountInfo(text);
    // Four of the eight lines survive: 27, 40, 41 and 45. Dropped are the line without fields, the
    // device "x:1", the relative mount point and the line without "-". A damaged line does not end
    // the parsing, since 45 comes after all of them.
    ASSERT_EQ(mounts.size(), 4u);
    EXPECT_EQ(mounts[0].mountPoint, "/");
    EXPECT_EQ(mounts[0].fsType, "ext4");
    EXPECT_EQ(mounts[1].mountId, 40);
    EXPECT_EQ(mounts[1].parentId, 27);
    EXPECT_EQ(mounts[1].major, 8u);
    EXPECT_EQ(mounts[1].minor, 17u);
    EXPECT_EQ(mounts[1].root, "/data/with space");
    EXPECT_EQ(mounts[1].mountPoint, "/mnt/my disk\ttab");
    EXPECT_EQ(mounts[1].source, "/dev/sdb1");
    EXPECT_EQ(mounts[2].mountPoint, "/srv/back\\slash");
    EXPECT_EQ(mounts[2].source, "tmp fs");
    EXPECT_EQ(mounts[3].mountPoint, "/last");
}

TEST(MountInfo, TheLiveTableHoldsTheRoot) {
    const std::vector<MountEntry> mounts = platform::readMountTable();
    ASSERT_FALSE(mounts.empty());
    bool root = false;
    for (const MountEntry& mount : mounts)
        root = root || mount.mountPoint == "/";
    EXPECT_TRUE(root);
}

TEST(MountInfo, LocalDiskFileSystems) {
    for (const char* type : {"ext2", "ext3", "ext4", "xfs", "btrfs", "f2fs"})
        EXPECT_TRUE(platform::isLocalDiskFileSystem(type)) << type;
    // The bare "ext" is here because it is a prefix of three accepted names: the type has to match
    // as a whole.
    for (const char* type : {"vfat", "ntfs3", "fuseblk", "overlay", "tmpfs", "nfs", "ext"})
        EXPECT_FALSE(platform::isLocalDiskFileSystem(type)) << type;
    // A local backup may keep its copies' owners, and share its store with the administrators,
    // wherever files keep what they are given, a disk of the monitor's or not.
    for (const char* type : {"ext4", "xfs", "zfs", "overlay", "tmpfs"})
        EXPECT_TRUE(platform::keepsUnixOwners(type)) << type;
    // An empty type is refused as well. Overlay and tmpfs pass this check but fail the one for
    // local disks, so neither answer can stand in for the other.
    for (const char* type : {"vfat", "exfat", "ntfs3", "fuseblk", "nfs", "cifs", "", "ext"})
        EXPECT_FALSE(platform::keepsUnixOwners(type)) << type;
}

// The monitor watches one mount per file system; what that mount does not show is never logged.
// A btrfs volume is watched only through a mount of its top: through a subvolume the kernel
// refuses the mark.
TEST(MountInfo, MonitorSeesOnlyBelowTheMountItWatches) {
    // Entries with the same major:minor show one file system: 8:1 is mounted three times, 8:4, 8:2
    // and 8:3 twice each. The fourth field is the folder of the file system that the mount shows.
    const std::vector<MountEntry> table = platform::parseMountInfo(
        "1 0 8:1 /@ / rw - btrfs /dev/sda1 rw\n"           // subvolumes only: never watched
        "2 1 8:1 /@home /home rw - btrfs /dev/sda1 rw\n"   // another subvolume of it
        "3 1 8:1 /@/srv /srv2 rw - btrfs /dev/sda1 rw\n"   // a folder of a subvolume
        "10 1 8:4 /@data /vol2 rw - btrfs /dev/sdd rw\n"   // a subvolume first...
        "11 1 8:4 / /vol rw - btrfs /dev/sdd rw\n"         // ...then the top: watched
        "4 1 8:2 /data /mnt/part rw - ext4 /dev/sdb rw\n"  // a folder of a disk first...
        "5 1 8:2 / /disk rw - ext4 /dev/sdb rw\n"          // ...then the disk whole: watched
        "6 1 0:5 / /tmp rw - tmpfs tmpfs rw\n"             // not a disk file system
        "7 1 8:3 / /over rw - ext4 /dev/sdc rw\n"
        "8 7 0:6 / /over/hidden rw - tmpfs tmpfs rw\n"  // a tmpfs over a disk's folder
        "9 1 8:3 / /over/hidden/again rw - ext4 /dev/sdc rw\n");
    // The deepest mount above a path decides which file system it is on, and that file system's
    // watched mount decides whether the file is seen. "/mnt/part/x" is "/data/x" on 8:2, which
    // "/disk" shows whole, so it is seen although it is not below "/disk". "/vol2x/f" falls back
    // to "/", where 8:1 has no mount of its top.
    const std::vector<std::pair<std::string, bool>> cases{
        {"/", false},
        {"/etc/passwd", false},
        {"/home", false},
        {"/home/user/file", false},
        {"/srv2/site", false},
        {"/vol/@data/f", true},
        {"/vol2/f", true},  // the watched top shows the subvolume
        {"/mnt/part/x", true},
        {"/disk", true},
        {"/tmp/x", false},
        {"/over/a", true},
        {"/over/hidden/a", false},
        {"/over/hidden/again/a", true},
        {"/vol2x/f", false},  // a name that merely begins like a mount point
    };
    for (const auto& [path, seen] : cases)
        EXPECT_EQ(platform::monitorSeesPath(table, path), seen) << path;
    // With no mounts at all, nothing holds the path, and the answer is "not seen".
    EXPECT_FALSE(platform::monitorSeesPath({}, "/"));

    // The starting path is not listed even when it is unseen itself, as "/" is here. "/vol2" and
    // "/mnt/part" are missing because another mount shows their files, and "/over/hidden/again"
    // because it is seen although the mount above it is not.
    EXPECT_EQ(platform::unseenMountsBelow(table, "/"),
              (std::vector<std::string>{"/home", "/srv2", "/tmp", "/over/hidden"}));
    EXPECT_EQ(platform::unseenMountsBelow(table, "/over"),
              std::vector<std::string>{"/over/hidden"});
    EXPECT_TRUE(platform::unseenMountsBelow(table, "/disk").empty());

    // One mount per file system, and only a whole one: "/vol" and "/disk" win over the partial
    // mounts listed before them. Of the two whole mounts of 8:3 the first, "/over", is taken. 8:1
    // and the tmpfs mounts yield none.
    const std::vector<MountEntry> watched = platform::monitoredMounts(table);
    ASSERT_EQ(watched.size(), 3u);
    EXPECT_EQ(watched[0].mountPoint, "/vol");
    EXPECT_EQ(watched[1].mountPoint, "/disk");
    EXPECT_EQ(watched[2].mountPoint, "/over");
}

// A file system the monitor holds no mark on, whatever kept the mark away, logs nothing: it is
// unseen wherever it is mounted, for every job, not only the one that read the monitor's error.
TEST(MountInfo, AFileSystemWithoutAMarkIsUnseen) {
    const std::vector<MountEntry> table = platform::parseMountInfo(
        "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
        "2 1 8:2 / /disk rw - xfs /dev/sdb rw\n"
        "3 1 8:2 /sub /again rw - xfs /dev/sdb rw\n");
    // The list names devices and not mount points, so this one entry covers both "/disk" and
    // "/again".
    const std::vector<platform::DeviceNumbers> unmarked{{8, 2}};
    for (const char* path : {"/disk", "/disk/f", "/again/f"})
        EXPECT_FALSE(platform::monitorSeesPath(table, path, unmarked)) << path;
    EXPECT_TRUE(platform::monitorSeesPath(table, "/etc/f", unmarked));
    EXPECT_EQ(platform::unseenMountsBelow(table, "/", unmarked),
              (std::vector<std::string>{"/disk", "/again"}));

    // As the host lists it, in the program's private root.
    EXPECT_TRUE(platform::readMonitorUnmarked().empty());  // no host has run
    // The second minor number needs more than 16 bits, so storing the numbers in a narrower form
    // would fail the comparison below.
    ASSERT_TRUE(platform::writeMonitorUnmarked({{8, 2}, {259, 65536}}));
    EXPECT_EQ(platform::readMonitorUnmarked(),
              (std::vector<platform::DeviceNumbers>{{8, 2}, {259, 65536}}));
    // Writing replaces the stored list and does not add to it, so an empty list clears what was
    // written before.
    ASSERT_TRUE(platform::writeMonitorUnmarked({}));
    EXPECT_TRUE(platform::readMonitorUnmarked().empty());
}

// A machine described by a table: mount point -> (identity, drive type, file-system root, type).
struct FixtureMount {
    std::string mountPoint;
    std::string identity;
    unsigned driveType;
    // The folder of the volume that the mount shows: "/" for a whole-volume mount, another folder
    // for a bind mount or a subvolume.
    std::string root = "/";
    std::string fsType = "ext4";
    unsigned major = 8;
    std::string label = {};
};

struct Recorder {
    // Declared before the connections so that it is destroyed after them: the slots are
    // disconnected while the lists they write to still exist. The slots hold `this`, so a Recorder
    // has to stay where it was constructed. Each signal replaces the list of the one before.
    std::vector<VolumeLocationHelper::VolumeSignalInfo> added, removed;
    boost::signals2::scoped_connection a{
        VolumeLocationHelper::m_volumesAdded.connect([this](const auto& list) { added = list; })};
    boost::signals2::scoped_connection r{VolumeLocationHelper::m_volumesRemoved.connect(
        [this](const auto& list) { removed = list; })};
};

void build(const std::vector<FixtureMount>& table) {
    std::vector<MountEntry> mounts;
    // Keyed by mount point and mount id, because a table may hold two mounts on one path: the two
    // "/data" entries of a later test become "/data#2" and "/data#3".
    std::map<std::string, FixtureMount> byPoint;
    int id = 1;
    for (const FixtureMount& m : table) {
        MountEntry entry;
        entry.mountId = id++;
        entry.major = m.major;
        // `id` has already moved on here, so the first mount gets id 1 and minor 2. Each entry has
        // its own minor, even the bind mount of a volume listed earlier; only the identity text
        // ties two mounts to one volume.
        entry.minor = static_cast<unsigned>(id);
        entry.root = m.root;
        entry.mountPoint = m.mountPoint;
        entry.fsType = m.fsType;
        mounts.push_back(entry);
        byPoint[m.mountPoint + "#" + std::to_string(entry.mountId)] = m;
    }
    // The lookup captures locals by reference, so it is valid only while `build` runs. `at` throws
    // for an entry whose mount point or id was changed on the way, so the rebuild has to hand the
    // entries back as it got them.
    VolumeLocationHelper::UpdateVolumeMapsFrom(mounts, [&](const MountEntry& entry) {
        const FixtureMount& m = byPoint.at(entry.mountPoint + "#" + std::to_string(entry.mountId));
        return VolumeLocationHelper::MountFacts{m.driveType, m.identity, m.label};
    });
}

// The order counts as mount order: a later entry on the same path hides an earlier one. Non-fixed
// mounts are given identities too, so that the tests can check that these do not become known
// volumes.
const std::vector<FixtureMount> kMachine = {
    {"/", "root-uuid", platform::DRIVE_FIXED},
    {"/proc", "0:20", platform::DRIVE_UNKNOWN, "/", "proc", 0},
    {"/home", "home-uuid", platform::DRIVE_FIXED, "/", "xfs"},
    {"/home/ann/projects", "proj-uuid", platform::DRIVE_FIXED, "/@projects", "btrfs"},
    {"/srv/ann", "home-uuid", platform::DRIVE_FIXED, "/ann"},  // bind of /home/ann
    {"/media/usb", "usb-uuid", platform::DRIVE_REMOVABLE, "/", "vfat"},
    {"/net/files", "0:60", platform::DRIVE_REMOTE, "/", "nfs4", 0},
    {"/tmp", "0:30", platform::DRIVE_RAMDISK, "/", "tmpfs", 0},
    {"/boot/efi", "efi-uuid", platform::DRIVE_FIXED, "/", "vfat", 8, "System Reserved"},
};

class VolumeMaps : public ::testing::Test {
protected:
    // This rebuild is compared with whatever maps the previous test left, so a Recorder is
    // connected only after it; otherwise it would collect differences between two tests.
    void SetUp() override { build(kMachine); }
};

TEST_F(VolumeMaps, PathsBecomeVolumeAndPathInsideIt) {
    // "/srv/ann/a.txt" lies in the mount "/srv/ann/", leaving "/a.txt"; the mounted folder "/ann"
    // goes in front and gives "/ann/a.txt", the location that "/home/ann/a.txt" has. With several
    // mounts above a path the longest wins, as for "/home/ann/projects/x.c". A path with ".." is
    // refused and not resolved.
    const struct {
        const char* path;
        Location expected;
    } cases[] = {
        {"/etc/passwd", {"root-uuid", "/etc/passwd"}},
        {"/", {"root-uuid", "/"}},
        {"/home", {"home-uuid", "/"}},
        {"/home/", {"home-uuid", "/"}},
        {"/home/ann/a.txt", {"home-uuid", "/ann/a.txt"}},
        // A bind mount and a subvolume carry the mounted folder in the relative path.
        {"/srv/ann/a.txt", {"home-uuid", "/ann/a.txt"}},
        {"/srv/ann", {"home-uuid", "/ann"}},
        {"/home/ann/projects/x.c", {"proj-uuid", "/@projects/x.c"}},
        // A component that only begins like a mount point is not below it.
        {"/homework/x", {"root-uuid", "/homework/x"}},
        // Non-fixed and pseudo file systems have no identity.
        {"/media/usb/photo.jpg", {"", "/photo.jpg"}},
        {"/net/files/doc", {"", "/doc"}},
        {"/proc/1/status", {"", "/1/status"}},
        {"//server/share/dir/file", {"//server/share/", "/dir/file"}},
        // Paths that cannot be placed.
        {"relative/path", {"", ""}},
        {"/media/usb/../../etc/shadow", {"", ""}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VolumeLocationHelper::GetVolumeLocation(c.path), c.expected) << c.path;
}

TEST_F(VolumeMaps, LocationsConvertBack) {
    // The way back removes the mounted folder from the front of the relative path and appends the
    // rest to the mount path: "/@projects/x.c" becomes "/home/ann/projects/" and "x.c". A share is
    // joined as it stands, hence the double slash in the middle. The USB stick is in the table but
    // has no entry in the maps, so it yields an empty path.
    const struct {
        Location location;
        const char* path;
    } cases[] = {
        {{"root-uuid", "/etc/passwd"}, "/etc/passwd"},
        {{"root-uuid", "/"}, "/"},
        // The whole-volume mount shows the file, not the bind mount listed after it.
        {{"home-uuid", "/ann/a.txt"}, "/home/ann/a.txt"},
        {{"home-uuid", "/"}, "/home/"},
        {{"proj-uuid", "/@projects/x.c"}, "/home/ann/projects/x.c"},
        {{"proj-uuid", "/@other/x.c"}, ""},  // no mount shows that subvolume
        {{"//server/share/", "/dir/file"}, "//server/share//dir/file"},
        {{"usb-uuid", "/photo.jpg"}, ""},
        {{"unknown", "/x"}, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VolumeLocationHelper::GetPathFromDevice(c.location), c.path)
            << c.location.first << c.location.second;
    // Two mounts carry this identity; the one recorded as its drive is the whole-volume mount and
    // not the bind mount on "/srv/ann/".
    EXPECT_EQ(VolumeLocationHelper::GetDriveForDevice("home-uuid"), "/home/");
    EXPECT_TRUE(VolumeLocationHelper::IsKnownDevice("proj-uuid"));
    EXPECT_FALSE(VolumeLocationHelper::IsKnownDevice("usb-uuid"));
}

TEST_F(VolumeMaps, CacheNeverCrossesANestedMount) {
    VolumeLocationHelper::LocationCache cache;
    EXPECT_EQ(VolumeLocationHelper::GetVolumeLocation("/etc/hosts", &cache),
              Location("root-uuid", "/etc/hosts"));
    EXPECT_EQ(cache.root, "/");
    EXPECT_EQ(cache.device, "root-uuid");
    // A prefix test alone would answer root-uuid for every one of these.
    EXPECT_EQ(VolumeLocationHelper::GetVolumeLocation("/home/ann/b", &cache),
              Location("home-uuid", "/ann/b"));
    // The miss has moved the cache to the mount that answered. The next path also begins with
    // "/home/" but lies below the nested "/home/ann/projects/", so it must miss again.
    EXPECT_EQ(cache.root, "/home/");
    EXPECT_EQ(VolumeLocationHelper::GetVolumeLocation("/home/ann/projects/y", &cache),
              Location("proj-uuid", "/@projects/y"));
    EXPECT_EQ(VolumeLocationHelper::GetVolumeLocation("/home/ann/c", &cache),
              Location("home-uuid", "/ann/c"));
    EXPECT_EQ(VolumeLocationHelper::GetVolumeLocation("/srv/ann/d", &cache),
              Location("home-uuid", "/ann/d"));
    EXPECT_EQ(cache.root, "/srv/ann/");
    // The cached root "/srv/ann/" is one character longer than this path, so the mount point
    // itself is not a plain prefix match. The answer is still the mounted folder, without a slash
    // at its end.
    EXPECT_EQ(VolumeLocationHelper::GetVolumeLocation("/srv/ann", &cache),
              Location("home-uuid", "/ann"));
    // A non-fixed mount leaves the cache alone.
    EXPECT_EQ(VolumeLocationHelper::GetVolumeLocation("/media/usb/x", &cache), Location("", "/x"));
    EXPECT_EQ(cache.root, "/srv/ann/");

    // A mount that appears below the cached root after a rebuild is seen at once.
    VolumeLocationHelper::LocationCache homeCache;
    // Called only to fill the cache with the root "/home/" under the present map generation.
    VolumeLocationHelper::GetVolumeLocation("/home/bob/x", &homeCache);
    std::vector<FixtureMount> more = kMachine;
    more.push_back({"/home/bob", "bob-uuid", platform::DRIVE_FIXED});
    build(more);
    // The path still begins with the cached root, and the cached list of nested mounts knows
    // nothing of "/home/bob/". Only the changed generation shows that the cache is stale.
    EXPECT_EQ(VolumeLocationHelper::GetVolumeLocation("/home/bob/x", &homeCache),
              Location("bob-uuid", "/x"));
}

TEST_F(VolumeMaps, KindsOfPaths) {
    std::set<wxString> drives;
    VolumeLocationHelper::GetMappedDrives(drives);
    // Mount paths are listed, not volumes, so the home volume appears twice. The USB, NFS, tmpfs
    // and proc mounts are absent.
    EXPECT_EQ(drives, (std::set<wxString>{"/", "/home/", "/home/ann/projects/", "/srv/ann/",
                                          "/boot/efi/"}));
    // The answer is true for shares and for any non-fixed mount, so a USB stick and a tmpfs count
    // as well. The mount point without its final slash belongs to the mount.
    for (const char* path :
         {"//server/share/x", "/media/usb/x", "/media/usb", "/net/files/a", "/tmp/x"})
        EXPECT_TRUE(VolumeLocationHelper::IsNetworkPath(path)) << path;
    // "///x" is not a share: no server name follows the first two slashes.
    for (const char* path : {"/home/x", "/media/usbstick", "/", "///x"})
        EXPECT_FALSE(VolumeLocationHelper::IsNetworkPath(path)) << path;
    EXPECT_TRUE(VolumeLocationHelper::IsUNCPath("//server/share"));
    EXPECT_FALSE(VolumeLocationHelper::IsUNCPath("//"));
    EXPECT_FALSE(VolumeLocationHelper::IsUNCPath("/home"));
    EXPECT_TRUE(VolumeLocationHelper::IsLocalPath("/home/x"));
    EXPECT_FALSE(VolumeLocationHelper::IsLocalPath("//server/share"));
    EXPECT_TRUE(VolumeLocationHelper::HasNTFSVolume());
    EXPECT_EQ(VolumeLocationHelper::GetFileSystemName("/home"), "xfs");
    EXPECT_EQ(VolumeLocationHelper::GetFileSystemName("/home/"), "xfs");
    EXPECT_EQ(VolumeLocationHelper::GetSystemReservedVolume(), "/boot/efi/");
    EXPECT_TRUE(VolumeLocationHelper::IsVolumeMountPoint("/"));
    EXPECT_FALSE(VolumeLocationHelper::IsVolumeMountPoint("/etc"));

    // Both volumes are fixed, but neither overlay nor vfat is a local disk file system, so being
    // mapped is not enough for the next check.
    build({{"/", "o", platform::DRIVE_FIXED, "/", "overlay", 0},
           {"/mnt/stick", "s", platform::DRIVE_FIXED, "/", "vfat"}});
    EXPECT_FALSE(VolumeLocationHelper::HasNTFSVolume());
    EXPECT_EQ(VolumeLocationHelper::GetSystemReservedVolume(), "");
}

TEST_F(VolumeMaps, RebuildSignalsWhatCameAndWent) {
    Recorder recorder;
    // The same table again: the maps are rebuilt, but with the same volumes before and after, both
    // lists stay empty.
    build(kMachine);
    EXPECT_TRUE(recorder.added.empty());
    EXPECT_TRUE(recorder.removed.empty());

    std::vector<FixtureMount> changed;
    // Taken by value, since the mount point of the copy is changed below and `kMachine` is shared
    // by the other tests.
    for (FixtureMount mount : kMachine) {
        if (mount.identity == "usb-uuid")
            continue;  // the USB stick goes
        if (mount.identity == "efi-uuid")
            mount.mountPoint = "/efi";  // a volume that moved is neither added nor removed
        changed.push_back(mount);
    }
    changed.push_back({"/media/disk", "disk-uuid", platform::DRIVE_FIXED});
    build(changed);
    ASSERT_EQ(recorder.added.size(), 1u);
    EXPECT_EQ(recorder.added[0].volumeName, "disk-uuid");
    EXPECT_EQ(recorder.added[0].drivePath, "/media/disk/");
    // The stick is reported under its mount path and not under "usb-uuid", because a non-fixed
    // mount is not known by an identity.
    ASSERT_EQ(recorder.removed.size(), 1u);
    EXPECT_EQ(recorder.removed[0].volumeName, "/media/usb/");
    EXPECT_EQ(recorder.removed[0].drivePath, "");
}

TEST_F(VolumeMaps, ALaterMountOnTheSamePathHidesTheEarlier) {
    build({{"/", "root-uuid", platform::DRIVE_FIXED},
           {"/data", "old-uuid", platform::DRIVE_FIXED},
           {"/data", "new-uuid", platform::DRIVE_FIXED}});
    EXPECT_EQ(VolumeLocationHelper::GetVolumeLocation("/data/f"), Location("new-uuid", "/f"));
    // The hidden volume is still in the mount table, but no path reaches it any more, so its
    // identity is dropped from the maps.
    EXPECT_FALSE(VolumeLocationHelper::IsKnownDevice("old-uuid"));
}

// Real mounts: loop-device file systems mounted in a private mount namespace. The outer test
// runs this binary again under `unshare -m`, where the inner test mounts, so the host's mount
// table never changes.
const char* const kInsideNamespace = "VOLUME_LOCATION_TEST_IN_NAMESPACE";

// Command output ends with a line feed, which would make the UUID comparisons fail. Text of only
// spaces and line feeds becomes empty.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

TEST(DISABLED_InNamespace, LoopVolumesBindAndNestedMounts) {
    // The DISABLED_ prefix alone does not protect the host: someone may run the disabled tests
    // directly. Without the variable that the outer test sets, nothing is mounted.
    if (std::getenv(kInsideNamespace) == nullptr)
        GTEST_SKIP() << "runs only inside the private mount namespace of RealMounts.Run";
    testing_support::TempDir dir;
    const std::string base = dir.path().string();
    auto run = [](const std::string& command) { return testing_support::runCommand(command); };
    run("truncate -s 16M " + base + "/outer.img " + base + "/inner.img");
    run("mkfs.ext4 -q -L OUTER " + base + "/outer.img");
    run("mkfs.ext4 -q -L INNER " + base + "/inner.img");
    // The expected identity is read from the image by a separate tool, so the test does not rely
    // on the code it checks.
    const std::string outerUuid = trimmed(run("blkid -s UUID -o value " + base + "/outer.img"));
    const std::string innerUuid = trimmed(run("blkid -s UUID -o value " + base + "/inner.img"));
    run("mkdir -p " + base + "/outer " + base + "/bound");
    run("mount -o loop " + base + "/outer.img " + base + "/outer");
    // Made after the mount so that both folders lie on the outer volume; made earlier, they would
    // be hidden beneath it.
    run("mkdir -p " + base + "/outer/inner " + base + "/outer/sub");
    run("mount -o loop " + base + "/inner.img " + base + "/outer/inner");
    run("mount --bind " + base + "/outer/sub " + base + "/bound");
    // The space in the mount point is escaped in the kernel's table, so this also checks the
    // unescaping on a live table.
    run("mkdir -p '" + base + "/outer/with space' && mount -t tmpfs none '" + base +
        "/outer/with space'");

    // Conversions do not rebuild the maps, so the new mounts are unknown until this call.
    VolumeLocationHelper::UpdateVolumeMaps();
    const wxString outer = wxString::FromUTF8(base + "/outer");
    EXPECT_EQ(VolumeLocationHelper::GetVolumeLocation(outer + "/sub/f"),
              Location(outerUuid, "/sub/f"));
    EXPECT_EQ(VolumeLocationHelper::GetVolumeLocation(outer + "/inner/g"),
              Location(innerUuid, "/g"));
    EXPECT_EQ(VolumeLocationHelper::GetVolumeLocation(wxString::FromUTF8(base + "/bound/h")),
              Location(outerUuid, "/sub/h"));
    EXPECT_EQ(VolumeLocationHelper::GetVolumeLocation(outer + "/with space/x"), Location("", "/x"));
    EXPECT_TRUE(VolumeLocationHelper::IsNetworkPath(outer + "/with space/x"));
    // The file can also be reached through "/bound", but the whole-volume mount comes first.
    EXPECT_EQ(VolumeLocationHelper::GetPathFromDevice({outerUuid, "/sub/h"}), outer + "/sub/h");
    EXPECT_EQ(VolumeLocationHelper::GetDriveForDevice(innerUuid), outer + "/inner/");
    EXPECT_EQ(VolumeLocationHelper::GetFileSystemName(outer), "ext4");
    EXPECT_TRUE(VolumeLocationHelper::IsVolumeMountPoint(outer));

    VolumeLocationHelper::LocationCache cache;
    VolumeLocationHelper::GetVolumeLocation(outer + "/a", &cache);
    EXPECT_EQ(VolumeLocationHelper::GetVolumeLocation(outer + "/inner/b", &cache),
              Location(innerUuid, "/b"));

    Recorder recorder;
    run("umount " + base + "/bound && umount " + base + "/outer/inner");
    VolumeLocationHelper::UpdateVolumeMaps();
    // Two mounts went but only one volume did: the outer volume lost its bind mount and is still
    // mapped through "/outer".
    ASSERT_EQ(recorder.removed.size(), 1u);
    EXPECT_EQ(recorder.removed[0].volumeName, innerUuid);
    // With the inner volume gone, "inner" is an ordinary folder of the outer one again.
    EXPECT_EQ(VolumeLocationHelper::GetVolumeLocation(outer + "/inner/b"),
              Location(outerUuid, "/inner/b"));
    // The nested tmpfs goes first, because a mount with another mount below it is busy and cannot
    // be unmounted.
    run("umount '" + base + "/outer/with space' && umount " + base + "/outer");
}

// A btrfs reached only through a subvolume (a root file system in "@rootfs") is not watched,
// so its files are walked; once the top of the volume is mounted it is watched through that,
// and every mount chosen for watching is one the kernel accepts a mark through.
TEST(DISABLED_InNamespace, ABtrfsMountedOnlyThroughASubvolumeIsWalked) {
    if (std::getenv(kInsideNamespace) == nullptr)
        GTEST_SKIP() << "runs only inside the private mount namespace of RealMounts.Run";
    testing_support::TempDir dir;
    const std::string base = dir.path().string();
    auto run = [](const std::string& command) { return testing_support::runCommand(command); };
    run("truncate -s 128M " + base + "/volume.img");
    run("mkfs.btrfs -q " + base + "/volume.img");
    run("mkdir -p " + base + "/top " + base + "/sub");
    // A subvolume can only be created in a mounted volume, so the top is mounted for that step and
    // then unmounted, which leaves "@data" as the only mount of this volume.
    run("mount -o loop " + base + "/volume.img " + base + "/top");
    run("btrfs subvolume create " + base + "/top/@data");
    run("umount " + base + "/top");
    run("mount -o loop,subvol=@data " + base + "/volume.img " + base + "/sub");
    // Tries a real kernel mark on every btrfs mount chosen for watching. It is false when the
    // watch cannot be opened or a mark is refused, and true when no btrfs mount was chosen, as
    // long as the watch opens.
    auto markable = [](const std::vector<MountEntry>& table) {
        platform::FileSystemWatch watch;
        if (!watch.open())
            return false;
        for (const MountEntry& mount : platform::monitoredMounts(table)) {
            if (mount.fsType == "btrfs" && watch.markFileSystem(mount.mountPoint) < 0)
                return false;
        }
        return true;
    };

    std::vector<MountEntry> table = platform::readMountTable();
    EXPECT_FALSE(platform::monitorSeesPath(table, base + "/sub/f"));
    EXPECT_EQ(platform::unseenMountsBelow(table, base), std::vector<std::string>{base + "/sub"});
    EXPECT_TRUE(markable(table));

    // Subvolume id 5 is the top of a btrfs volume. The mount of "@data" stays in place, so only
    // the added mount can change the answer for "/sub/f".
    run("mount -o loop,subvolid=5 " + base + "/volume.img " + base + "/top");
    // The table is a snapshot and has to be read again to include the new mount.
    table = platform::readMountTable();
    EXPECT_TRUE(platform::monitorSeesPath(table, base + "/sub/f"));
    EXPECT_TRUE(platform::monitorSeesPath(table, base + "/top/@data/f"));
    EXPECT_TRUE(markable(table));
    run("umount " + base + "/top && umount " + base + "/sub");
}

TEST(RealMounts, Run) {
    const bool root = geteuid() == 0;
    const bool tools =
        std::system("command -v unshare mkfs.ext4 mkfs.btrfs btrfs losetup blkid >/dev/null") == 0;
    SKIP_WITHOUT_PEER(root && tools,
                      "real mounts need root and unshare, mkfs.ext4, mkfs.btrfs, btrfs, losetup "
                      "and blkid");
    testing_support::TempDir dir;
    const std::string log = (dir.path() / "child.log").string();
    // `readlink` writes no terminating zero. The zero-filled buffer and the length of one less
    // than its size keep the text terminated.
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    // Private propagation keeps the child's mounts from reaching the host's namespace. The
    // variable unlocks the inner tests, the flag lets gtest run tests named DISABLED_, and the
    // filter keeps the child from running this test again and starting children without end.
    const std::string command =
        std::string(kInsideNamespace) + "=1 unshare -m --propagation private " + self +
        " --gtest_also_run_disabled_tests --gtest_filter='DISABLED_InNamespace*' > " + log +
        " 2>&1";
    // `std::system` returns a wait status and not the plain exit code, so it is passed on whole to
    // be interpreted.
    const int status = std::system(command.c_str());
    const std::string output = testing_support::readWhole(log);
    ASSERT_TRUE(testing_support::childTestsPassed(status)) << output;
    EXPECT_NE(output.find("[  PASSED  ] 3 tests"), std::string::npos) << output;
}

}  // namespace
