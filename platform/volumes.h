// Mounted file systems and the block devices behind them, as the volume maps, the seeding disks
// and the external-drive identities need them.
//
// The mount table comes from /proc/self/mountinfo (`readMountTable`); `parseMountInfo` turns the
// text of that file into entries, decoding the octal escapes (\040 for a space, \011, \012,
// \134) of its path fields. A volume's identity is its file-system UUID, or "major:minor" when
// the file system has none (tmpfs, overlay); labels and UUIDs are read from the superblock
// (libblkid), so they need read access to the device (root) and are empty otherwise.
//
// Block-device facts (removable, optical, how the disk is attached) come from sysfs; the sysfs
// root is a parameter so that tests can describe a machine with a folder of fixture files.
//
// Thread safety: any thread; nothing is cached. Nothing throws (std::bad_alloc aside).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

struct MountEntry {
    int mountId = 0;
    int parentId = 0;
    unsigned major = 0;
    unsigned minor = 0;
    std::string root;        // the folder of the file system that is mounted ("/" for all of it)
    std::string mountPoint;  // where it is mounted, without a trailing "/" except for "/"
    std::string fsType;      // "ext4", "fuse.sshfs", ...
    std::string source;      // "/dev/sda1", "server:/export", ...
};

// The entries of a mountinfo text in file order; malformed lines are skipped. At most 100000
// lines and 64 KiB a line are read: the rest of a larger text is ignored.
std::vector<MountEntry> parseMountInfo(std::string_view text);

// The current mount table of this process's mount namespace; empty when it cannot be read (the
// last error tells why).
std::vector<MountEntry> readMountTable();

// What kind of drive a mount is, in the Windows drive-type numbers the callers keep.
inline constexpr unsigned DRIVE_UNKNOWN = 0;    // pseudo file systems (proc, sysfs, cgroup...)
inline constexpr unsigned DRIVE_REMOVABLE = 2;  // a disk whose device says it is removable
inline constexpr unsigned DRIVE_FIXED = 3;
inline constexpr unsigned DRIVE_REMOTE = 4;   // network file systems
inline constexpr unsigned DRIVE_CDROM = 5;    // optical file systems and devices
inline constexpr unsigned DRIVE_RAMDISK = 6;  // tmpfs, ramfs

unsigned driveTypeOf(const MountEntry& mount, const std::string& sysRoot = "/sys");

// True for the local disk file systems (ext2/3/4, xfs, btrfs, f2fs).
bool isLocalDiskFileSystem(std::string_view fsType);

// True where files keep the Unix owners and modes they are given: the local disk file systems
// and the others a machine mounts that do (zfs, overlay, tmpfs …); false for FAT, NTFS through
// FUSE, network file systems and unknown types.
bool keepsUnixOwners(std::string_view fsType);

// The mount through which the change monitor watches each local disk file system of `table`:
// its whole mount where there is one, else its first. It names files only as they lie below
// that mount, so a file system reached elsewhere through another of its folders (a btrfs
// subvolume, a bind mount of a folder the watched mount does not show) is not seen. A btrfs
// volume is watched only through a mount of its top: one mounted only through subvolumes
// (a root file system in "@rootfs") is not watched at all, and its files are walked.
std::vector<MountEntry> monitoredMounts(const std::vector<MountEntry>& table);

// A file system by its device numbers.
using DeviceNumbers = std::pair<unsigned, unsigned>;

// Whether the change monitor, watching `monitoredMounts(table)` but for the file systems it
// holds no mark on (`unmarked`), can name every file at or below the absolute `path`: its file
// system is a local disk one, marked, and the part of that file system the path reaches lies
// below the watched mount. Links in `path` are not resolved.
bool monitorSeesPath(const std::vector<MountEntry>& table, std::string_view path,
                     const std::vector<DeviceNumbers>& unmarked = {});

// The mount points strictly below `path` whose files the monitor cannot name, pseudo file
// systems (proc, sysfs...) left out.
std::vector<std::string> unseenMountsBelow(const std::vector<MountEntry>& table,
                                           std::string_view path,
                                           const std::vector<DeviceNumbers>& unmarked = {});

// The file systems of `monitoredMounts` the running monitor could not mark, whatever the reason,
// one "major:minor" line each: the host rewrites the list whenever it looks at the mounts
// again, and the service walks them every job. Root's, in the runtime folder.
std::filesystem::path monitorUnmarkedListPath();
// The list as the host last wrote it; empty when there is none (no host has run).
std::vector<DeviceNumbers> readMonitorUnmarked();
// Replaces the list whole; false with the last error.
bool writeMonitorUnmarked(const std::vector<DeviceNumbers>& unmarked);

// Superblock facts of a block device; empty texts when the device cannot be read.
struct VolumeLabel {
    std::string uuid;   // as the file system prints it ("1A2B-3C4D" for FAT)
    std::string label;  // volume label
};
VolumeLabel readVolumeLabel(unsigned major, unsigned minor);

// The volume identity: the UUID, or "major:minor" when there is none.
std::string volumeIdentity(unsigned major, unsigned minor);

// The major and minor numbers of a device number as stat reports it.
unsigned deviceMajor(std::uint64_t device);
unsigned deviceMinor(std::uint64_t device);

// How a block device's disk is attached, as sysfs shows its device path.
struct DiskAttachment {
    unsigned busType = 0;       // 0 unknown, 4 IEEE 1394, 7 USB, 11 SATA
    dev_t disk = 0;             // the whole disk (the partition's parent); 0 when not found
    bool removable = false;     // the disk's "removable" attribute
    std::string parentId;       // USB/1394: the serial of the bus device, else its sysfs name
    std::string serial;         // SATA: the disk's serial ("device/serial" or the ATA id)
    std::string busDevicePath;  // the USB/1394 device folder in sysfs (for ejecting)
};
std::optional<DiskAttachment> diskAttachment(unsigned major, unsigned minor,
                                             const std::string& sysRoot = "/sys");

// Detaches the USB or IEEE 1394 device that holds `disk` (its busDevicePath, below `sysRoot`):
// every mounted file system of the disk is unmounted first, then the data is flushed and the
// bus device removed. False when a file system cannot be unmounted (it is in use: its mount
// point is given in `veto`) or the device cannot be removed.
bool ejectDisk(const DiskAttachment& disk, std::string* veto, const std::string& sysRoot = "/sys");

// Total and free bytes of the file system holding `path` (statvfs); false on failure.
bool fileSystemSpace(const std::string& path, std::uint64_t* total, std::uint64_t* free);

// The (major, minor) of the file system that holds `path`, without following a final link.
bool deviceOfPath(const std::string& path, unsigned* major, unsigned* minor);

// Is the file system that holds `path` a network one (NFS, SMB, CIFS)? False when it is local
// or cannot be examined (the last error tells why).
bool isOnNetworkFileSystem(const std::string& path);

// Changes of this process's mount table (a disk mounted or unmounted), asked without waiting,
// so that a window's timer can follow them. One owner thread.
class MountTableWatch {
public:
    MountTableWatch();  // watches nothing when /proc/self/mountinfo cannot be opened
    ~MountTableWatch();
    MountTableWatch(const MountTableWatch&) = delete;
    MountTableWatch& operator=(const MountTableWatch&) = delete;

    // True once for the changes since the watch was made or last said so.
    bool changed();

private:
    int m_fd = -1;
};

// Tests only: folders that stand in for mounted volumes with a label (a test cannot mount a
// disk or write a superblock label without root). Read from the file "test-volumes" in the
// folder BRELLOC_ROOT names, one "<label>\t<absolute folder>" a line; empty without
// BRELLOC_ROOT, so an installed system never reads it.
struct TestVolume {
    std::string label;
    std::string folder;
};
std::vector<TestVolume> testVolumes();

// Does `path` name something (lstat: links are not followed)?
bool pathExists(const std::string& path);

// The block devices of active swap areas (/proc/swaps), as (major, minor) of their file system
// for swap files and of the device itself for swap partitions.
std::vector<std::pair<unsigned, unsigned>> swapDevices();

}  // namespace platform
