/*
 * Parses the kernel's mount table into entries and answers questions about them: through which
 * mount each local disk can be watched, which paths that covers, what kind of drive a mount is.
 * parseMountInfo is the pure text step and readMountTable feeds it the live file; the watching
 * functions take the table as an argument, so one snapshot serves several questions. Device
 * numbers join the parts: a mount's (major, minor) leads to its label through udev links or
 * libblkid and to its physical disk through sysfs. ejectDisk follows that route for a fresh table
 * before it removes the bus device. In memory, only MountTableWatch keeps state between calls.
 */
#include "platform/volumes.h"

#include <blkid/blkid.h>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/findfile.h"
#include "platform/locations.h"

namespace platform {

namespace {

// Bounds for parseMountInfo: a line over the length limit is dropped alone, while reaching the
// line limit ends the parse with the entries found so far.
constexpr std::size_t kMaxMountLines = 100000;
constexpr std::size_t kMaxMountLine = 64 * 1024;

// mountinfo escapes space, tab, newline and backslash in path fields as \ooo.
std::string unescapeOctal(std::string_view field) {
    // Decodes in a single pass, so a decoded character is never read again: \134040 gives a
    // backslash followed by the plain digits 040, not a space.
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        // A backslash without three valid octal digits after it is copied as it stands. The first
        // digit stops at 3 so that the value fits a byte: \040 gives 0*64 + 4*8 + 0 = 32, a space,
        // and \377 gives 255, the largest.
        if (field[i] == '\\' && i + 3 < field.size()) {
            const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
            if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
                out.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

// The fields are views into `line`, so they are valid only while its text lives. A run of spaces
// separates like one space, and no empty field is returned.
std::vector<std::string_view> splitSpaces(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ')
            ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ')
            ++i;
        if (i > start)
            fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

bool parseUnsigned(std::string_view text, unsigned* value) {
    // Nine digits give at most 999999999, which fits both unsigned and the int of the mount ids,
    // so the sum below cannot overflow.
    if (text.empty() || text.size() > 9)
        return false;
    unsigned v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    *value = v;
    return true;
}

std::optional<MountEntry> parseLine(std::string_view line) {
    // The number of optional fields varies, so the fields after the lone "-" are reached relative
    // to it and those before it by index. In "25 1 8:2 / / rw shared:1 - ext4 /dev/sda2 rw" the
    // dash is field 7, dash[1] the type and dash[2] the source.
    const std::vector<std::string_view> f = splitSpaces(line);
    // id parent major:minor root mountpoint options [optional...] - fstype source superoptions
    auto dash = std::find(f.begin(), f.end(), std::string_view("-"));
    // Six fields must precede the dash, and the type and source must follow it; these tests keep
    // the f[0] to f[4] and dash[1], dash[2] accesses below within bounds.
    if (f.size() < 9 || dash == f.end() || dash - f.begin() < 6 || f.end() - dash < 3)
        return std::nullopt;
    MountEntry entry;
    unsigned id = 0, parent = 0;
    const std::size_t colon = f[2].find(':');
    if (!parseUnsigned(f[0], &id) || !parseUnsigned(f[1], &parent) ||
        colon == std::string_view::npos || !parseUnsigned(f[2].substr(0, colon), &entry.major) ||
        !parseUnsigned(f[2].substr(colon + 1), &entry.minor))
        return std::nullopt;
    entry.mountId = static_cast<int>(id);
    entry.parentId = static_cast<int>(parent);
    entry.root = unescapeOctal(f[3]);
    entry.mountPoint = unescapeOctal(f[4]);
    entry.fsType = unescapeOctal(dash[1]);
    entry.source = unescapeOctal(dash[2]);
    // The path comparisons later rely on both being absolute. Mounts whose root is no path, such
    // as a bound namespace shown as "net:[...]", are dropped here.
    if (entry.root.empty() || entry.root[0] != '/' || entry.mountPoint.empty() ||
        entry.mountPoint[0] != '/')
        return std::nullopt;
    return entry;
}

// Reads at most 4096 bytes, enough for a sysfs attribute, and strips the trailing newline so that
// callers can compare with "1" directly. A missing file and an empty one both give an empty text.
std::string readSmallFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    std::string text(4096, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\0'))
        text.pop_back();
    return text;
}

// Follows links, unlike pathExists, and leaves the last error alone.
bool fileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// "/a/b" gives "/a" and "/a" gives "/". The root is its own parent, so a loop that climbs with
// this must test for "/" itself.
std::string parentFolder(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string baseName(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::vector<MountEntry> parseMountInfo(std::string_view text) {
    std::vector<MountEntry> entries;
    std::size_t lines = 0;
    while (!text.empty() && lines < kMaxMountLines) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        // Counted before the line is examined, so malformed and overlong lines use up the line
        // limit too.
        ++lines;
        if (line.size() <= kMaxMountLine)
            if (std::optional<MountEntry> entry = parseLine(line))
                entries.push_back(std::move(*entry));
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return entries;
}

std::vector<MountEntry> readMountTable() {
    if (takeInjectedFault("readMountTable"))
        return {};
    std::ifstream in("/proc/self/mountinfo", std::ios::binary);
    if (!in) {
        setLastErrorFromErrno(errno);
        return {};
    }
    std::stringstream text;
    text << in.rdbuf();
    // The temporary string lives until the call returns, and the entries hold their own copies of
    // the text, so no view outlives it.
    return parseMountInfo(text.str());
}

bool isLocalDiskFileSystem(std::string_view fsType) {
    static constexpr std::array<std::string_view, 6> kLocal{"ext2", "ext3",  "ext4",
                                                            "xfs",  "btrfs", "f2fs"};
    return std::find(kLocal.begin(), kLocal.end(), fsType) != kLocal.end();
}

bool keepsUnixOwners(std::string_view fsType) {
    static constexpr std::array<std::string_view, 8> kOthers{
        "zfs", "overlay", "tmpfs", "bcachefs", "jfs", "reiserfs", "nilfs2", "ramfs"};
    return isLocalDiskFileSystem(fsType) ||
           std::find(kOthers.begin(), kOthers.end(), fsType) != kOthers.end();
}

// Works in one pass with one slot for each device number. A later mount of the whole file system
// takes over the slot of a partial one; otherwise the first stays. With 8:1 mounted from "/srv"
// and then from "/", the second is kept; with "/srv" and then "/home", the first.
std::vector<MountEntry> monitoredMounts(const std::vector<MountEntry>& table) {
    std::vector<MountEntry> chosen;
    for (const MountEntry& entry : table) {
        if (!isLocalDiskFileSystem(entry.fsType))
            continue;
        // fanotify refuses a file-system mark through a btrfs subvolume (EXDEV): only a mount
        // of the top of the volume can watch it.
        if (entry.fsType == "btrfs" && entry.root != "/")
            continue;
        auto same = std::find_if(chosen.begin(), chosen.end(), [&](const MountEntry& m) {
            return m.major == entry.major && m.minor == entry.minor;
        });
        if (same == chosen.end())
            chosen.push_back(entry);
        else if (same->root != "/" && entry.root == "/")
            *same = entry;
    }
    return chosen;
}

namespace {

// `path` at or below `folder` (both absolute, no trailing "/" except the root itself).
bool atOrBelow(std::string_view path, std::string_view folder) {
    if (folder == "/")
        return !path.empty() && path[0] == '/';
    // The character after the common prefix must be a "/", or "/home2" would count as lying below
    // "/home".
    return path.size() >= folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           (path.size() == folder.size() || path[folder.size()] == '/');
}

}  // namespace

bool monitorSeesPath(const std::vector<MountEntry>& table, std::string_view path,
                     const std::vector<DeviceNumbers>& unmarked) {
    // The mount that shows `path`: the deepest mount point above it, the later of equals (a
    // mount over another hides it).
    const MountEntry* holder = nullptr;
    for (const MountEntry& entry : table) {
        if (atOrBelow(path, entry.mountPoint) &&
            (holder == nullptr || entry.mountPoint.size() >= holder->mountPoint.size()))
            holder = &entry;
    }
    if (holder == nullptr || !isLocalDiskFileSystem(holder->fsType) ||
        std::find(unmarked.begin(), unmarked.end(), DeviceNumbers{holder->major, holder->minor}) !=
            unmarked.end())
        return false;
    // Translates the path into the file system's own naming: the mounted root plus what follows
    // the mount point. With "/srv/www" of a disk mounted at "/var/www", the path "/var/www/a"
    // becomes "/srv/www/a". A root of "/" is dropped before joining, or the result would start
    // with "//".
    std::string inFileSystem = holder->root;
    const std::string_view rest =
        holder->mountPoint == "/" ? path : path.substr(holder->mountPoint.size());
    if (!rest.empty() && rest != "/")
        inFileSystem = (inFileSystem == "/" ? std::string() : inFileSystem) + std::string(rest);
    // Both sides are now names inside the same file system, so the test holds even when the
    // watched mount lies elsewhere in the tree. No match at all means that the device has no
    // watchable mount, as with a btrfs volume mounted only through subvolumes.
    for (const MountEntry& watched : monitoredMounts(table)) {
        if (watched.major == holder->major && watched.minor == holder->minor)
            return atOrBelow(inFileSystem, watched.root);
    }
    return false;
}

std::vector<std::string> unseenMountsBelow(const std::vector<MountEntry>& table,
                                           std::string_view path,
                                           const std::vector<DeviceNumbers>& unmarked) {
    std::vector<std::string> unseen;
    for (const MountEntry& entry : table) {
        // Sight first: the drive type reads sysfs, and a mount out of sight is rare.
        if (entry.mountPoint.size() > path.size() && atOrBelow(entry.mountPoint, path) &&
            !monitorSeesPath(table, entry.mountPoint, unmarked) &&
            driveTypeOf(entry) != DRIVE_UNKNOWN)
            unseen.push_back(entry.mountPoint);
    }
    return unseen;
}

std::filesystem::path monitorUnmarkedListPath() {
    return runtimeDir() / (productCodeName() + "filter.unmarked");
}

std::vector<DeviceNumbers> readMonitorUnmarked() {
    std::string text;
    std::vector<DeviceNumbers> unmarked;
    if (!readSmallFile(monitorUnmarkedListPath().string(), text))
        return unmarked;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        unsigned major = 0;
        unsigned minor = 0;
        char colon = 0;
        std::istringstream fields(line);
        // "8:1" reads as 8, ':' and 1. A line that does not fit this form is skipped without
        // ending the loop, since each line has a stream of its own.
        if (fields >> major >> colon >> minor && colon == ':')
            unmarked.emplace_back(major, minor);
    }
    return unmarked;
}

bool writeMonitorUnmarked(const std::vector<DeviceNumbers>& unmarked) {
    std::string text;
    for (const auto& [major, minor] : unmarked)
        text += std::to_string(major) + ":" + std::to_string(minor) + "\n";
    // Mode 0600 keeps the list readable by its owner alone.
    return writeFileReplacing(monitorUnmarkedListPath().string(), text, 0600);
}

unsigned driveTypeOf(const MountEntry& mount, const std::string& sysRoot) {
    static constexpr std::array<std::string_view, 22> kPseudo{
        "proc",      "sysfs",          "devtmpfs",  "devpts",   "cgroup",
        "cgroup2",   "securityfs",     "debugfs",   "tracefs",  "bpf",
        "pstore",    "mqueue",         "hugetlbfs", "configfs", "fusectl",
        "autofs",    "binfmt_misc",    "efivarfs",  "nsfs",     "rpc_pipefs",
        "selinuxfs", "fuse.gvfsd-fuse"};
    static constexpr std::array<std::string_view, 16> kRemote{
        "nfs",    "nfs4",           "cifs",        "smb3",     "smbfs",      "ncpfs",
        "afs",    "ceph",           "glusterfs",   "9p",       "fuse.sshfs", "davfs",
        "lustre", "fuse.glusterfs", "fuse.rclone", "fuse.s3fs"};
    // The type name decides first, and sysfs is read only for what is left, so pseudo, network,
    // optical and memory file systems cost no file access. A type in no list falls through to the
    // device test and ends as fixed.
    const std::string_view type = mount.fsType;
    if (std::find(kPseudo.begin(), kPseudo.end(), type) != kPseudo.end())
        return DRIVE_UNKNOWN;
    if (std::find(kRemote.begin(), kRemote.end(), type) != kRemote.end())
        return DRIVE_REMOTE;
    if (type == "iso9660" || type == "udf" || mount.major == 11)
        return DRIVE_CDROM;
    if (type == "tmpfs" || type == "ramfs")
        return DRIVE_RAMDISK;
    // Major 0 marks a file system without a block device of its own in the table, for which sysfs
    // has no entry to follow. A failed lookup counts as not removable, though diskAttachment then
    // leaves its error as the last error.
    if (mount.major != 0) {
        std::optional<DiskAttachment> disk = diskAttachment(mount.major, mount.minor, sysRoot);
        if (disk && disk->removable)
            return DRIVE_REMOVABLE;
    }
    return DRIVE_FIXED;
}

namespace {

// The name in `folder` (udev's /dev/disk/by-uuid or by-label) of a link to the device; these
// links can be read without the right to read the device itself.
std::string udevLinkName(const char* folder, dev_t device) {
    DIR* dir = ::opendir(folder);
    if (dir == nullptr)
        return {};
    std::string found;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        struct stat st {};
        // Flags of 0 make fstatat follow the link, so st_rdev is the number of the device it
        // points to. The first match in directory order wins.
        if (::fstatat(dirfd(dir), entry->d_name, &st, 0) == 0 && S_ISBLK(st.st_mode) &&
            st.st_rdev == device) {
            found = entry->d_name;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

// udev escapes characters of labels as \xNN.
std::string unescapeHex(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits are checked before std::stoi, which would throw on a text without any.
        // "My\x20Disk" becomes "My Disk"; an incomplete escape is kept as it stands.
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 3]))) {
            out.push_back(static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16)));
            i += 3;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

}  // namespace

VolumeLabel readVolumeLabel(unsigned major, unsigned minor) {
    VolumeLabel result;
    if (major == 0)
        return result;
    // A UUID from the links ends the search even when no label was found. Without one the probe
    // below is still tried, and a label already found stays unless the probe finds another.
    if (::geteuid() != 0) {
        // Without the right to read the device, udev's links still tell.
        result.uuid = udevLinkName("/dev/disk/by-uuid", makedev(major, minor));
        result.label = unescapeHex(udevLinkName("/dev/disk/by-label", makedev(major, minor)));
        if (!result.uuid.empty())
            return result;
    }
    char* name = blkid_devno_to_devname(makedev(major, minor));
    if (name == nullptr)
        return result;
    blkid_probe probe = blkid_new_probe_from_filename(name);
    // libblkid allocates the name and the caller must free it; the probe has already opened the
    // device by then.
    free(name);
    if (probe == nullptr)
        return result;
    // The superblock flags choose which values the probe collects, so they must be set before it
    // runs.
    blkid_probe_enable_superblocks(probe, 1);
    blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_LABEL | BLKID_SUBLKS_UUID);
    // Safeprobe returns 0 only for one clear result. With nothing recognised, or with signatures
    // that contradict each other, the texts stay as they were rather than naming one of several
    // candidates.
    if (blkid_do_safeprobe(probe) == 0) {
        const char* value = nullptr;
        // The value points into the probe's memory, so it is copied into the result before the
        // probe is freed.
        if (blkid_probe_lookup_value(probe, "UUID", &value, nullptr) == 0 && value != nullptr)
            result.uuid = value;
        if (blkid_probe_lookup_value(probe, "LABEL", &value, nullptr) == 0 && value != nullptr)
            result.label = value;
    }
    blkid_free_probe(probe);
    return result;
}

unsigned deviceMajor(std::uint64_t device) {
    return major(static_cast<dev_t>(device));
}

unsigned deviceMinor(std::uint64_t device) {
    return minor(static_cast<dev_t>(device));
}

// The fallback, such as "8:1", follows the device numbers, which can change when disks are
// attached in another order; a UUID stays with the file system. The same volume can also give
// different answers to callers with different rights to read the device.
std::string volumeIdentity(unsigned major, unsigned minor) {
    std::string uuid = readVolumeLabel(major, minor).uuid;
    if (!uuid.empty())
        return uuid;
    return std::to_string(major) + ":" + std::to_string(minor);
}

std::optional<DiskAttachment> diskAttachment(unsigned major, unsigned minor,
                                             const std::string& sysRoot) {
    // The entry under dev/block is a link into the device tree. Resolving it gives the real
    // folder, whose ancestors are the controllers and buses the disk hangs on; without that the
    // climb below would find none of them.
    const std::string link =
        sysRoot + "/dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
    char resolved[PATH_MAX];
    if (realpath(link.c_str(), resolved) == nullptr) {
        setLastErrorFromErrno(errno);
        return std::nullopt;
    }
    DiskAttachment result;
    std::string diskDir = resolved;
    // Only a partition's folder holds a "partition" file, and it lies inside the disk's own: for
    // sdb1 this steps up to sdb, where "removable" and the disk's own device number are found.
    if (fileExists(diskDir + "/partition"))
        diskDir = parentFolder(diskDir);
    const std::string dev = readSmallFile(diskDir + "/dev");
    unsigned diskMajor = 0, diskMinor = 0;
    if (std::sscanf(dev.c_str(), "%u:%u", &diskMajor, &diskMinor) == 2)
        result.disk = makedev(diskMajor, diskMinor);
    result.removable = readSmallFile(diskDir + "/removable") == "1";
    // The first ancestor that is a bus device tells how the disk is attached.
    for (std::string dir = parentFolder(diskDir); dir.size() > sysRoot.size() && dir != "/";
         dir = parentFolder(dir)) {
        // The interface folders between the disk and the USB device lack these two files, so the
        // climb passes them. Stopping at the first match picks the device itself and not a hub
        // above it, which has the same files.
        if (fileExists(dir + "/idVendor") && fileExists(dir + "/busnum")) {
            result.busType = 7;
        } else if (fileExists(dir + "/guid") && dir.find("/fw") != std::string::npos) {
            result.busType = 4;
        } else if (baseName(dir).rfind("ata", 0) == 0) {
            // A SATA disk ends the climb here without a busDevicePath, so ejectDisk refuses it.
            result.busType = 11;
            result.serial = readSmallFile(diskDir + "/device/serial");
            if (result.serial.empty())
                result.serial = readSmallFile(diskDir + "/device/wwid");
            break;
        } else {
            // Not a bus device: climb on. This skips the shared tail below, which is meant for USB
            // and IEEE 1394. If no ancestor matches, the bus type stays 0 and the disk number and
            // removable flag are still returned.
            continue;
        }
        result.busDevicePath = dir;
        // A device without a serial is named by its sysfs folder, such as "1-2", which tells the
        // port and not the device: it changes when the device is plugged in elsewhere.
        result.parentId = readSmallFile(dir + (result.busType == 7 ? "/serial" : "/guid"));
        if (result.parentId.empty())
            result.parentId = baseName(dir);
        break;
    }
    return result;
}

bool ejectDisk(const DiskAttachment& disk, std::string* veto, const std::string& sysRoot) {
    // `veto` must not be null. It is cleared before anything can fail, so a text in it after FALSE
    // means that a mount was busy and not that the device could not be removed.
    veto->clear();
    if (takeInjectedFault("CM_Request_Device_EjectW"))
        return false;
    // A disk number of 0 means unknown and must stop here: it would equal the number of any mount
    // whose disk is unknown too, and unrelated file systems would be unmounted.
    if (disk.busDevicePath.empty() || disk.disk == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // Innermost mounts first, so that nested mounts of the disk do not keep outer ones busy.
    std::vector<MountEntry> mounts = readMountTable();
    for (auto mount = mounts.rbegin(); mount != mounts.rend(); ++mount) {
        if (mount->major == 0)
            continue;
        const std::optional<DiskAttachment> of =
            diskAttachment(mount->major, mount->minor, sysRoot);
        // Compares whole disks, not partitions, so every partition is caught: 8:17 and 8:18 both
        // lead to 8:16.
        if (!of || of->disk != disk.disk)
            continue;
        // EINVAL says that the path is no mount point any more, for instance because an earlier
        // unmount took it along, so the work goes on. On any other error the device is kept, but
        // the mounts already released stay unmounted.
        if (::umount2(mount->mountPoint.c_str(), 0) != 0 && errno != EINVAL) {
            setLastErrorFromErrno(errno);
            *veto = mount->mountPoint;
            return false;
        }
    }
    ::sync();
    // Writing here takes the device away at once, so it must stay after the unmounts and the sync.
    std::ofstream remove(disk.busDevicePath + "/remove");
    remove << "1\n";
    // The stream buffers the text, so a refusal by the kernel shows only after the flush. A file
    // that could not be opened leaves the stream failed as well, and both cases give the same
    // error below.
    remove.flush();
    if (!remove) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    return true;
}

bool fileSystemSpace(const std::string& path, std::uint64_t* total, std::uint64_t* free) {
    if (takeInjectedFault("GetDiskFreeSpaceExW"))
        return false;
    struct statvfs st {};
    // The counts are in units of f_frsize, not f_bsize, and are widened to 64 bits before
    // multiplying: 1000 blocks of 4096 give 4096000 bytes. The free figure uses f_bavail, which
    // leaves out the blocks reserved for root, so total minus free can exceed the space in use.
    // The outputs are written only on success.
    if (::statvfs(path.c_str(), &st) != 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    *total = static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
    *free = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
    return true;
}

bool deviceOfPath(const std::string& path, unsigned* major, unsigned* minor) {
    struct stat st {};
    // For a link this gives the file system that holds the link itself, which can differ from that
    // of its target.
    if (::lstat(path.c_str(), &st) != 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    *major = ::major(st.st_dev);
    *minor = ::minor(st.st_dev);
    return true;
}

bool isOnNetworkFileSystem(const std::string& path) {
    if (takeInjectedFault("GetDriveTypeW"))
        return false;
    struct statfs fs {};
    if (::statfs(path.c_str(), &fs) != 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    // f_type is signed on common platforms, and the constants above 0x7FFFFFFF would not match a
    // negative 32-bit value without the cast. FUSE mounts such as sshfs report FUSE's own number
    // and give false here, although driveTypeOf calls them remote.
    switch (static_cast<unsigned long>(fs.f_type)) {
        case 0x6969:      // NFS
        case 0x517B:      // SMB
        case 0xFF534D42:  // CIFS
        case 0xFE534D42:  // SMB2
            return true;
        default:
            return false;
    }
}

// The kernel keeps the last seen state of the table with each open descriptor, so opening sets the
// starting point and the descriptor must stay open for the object's life. A new one for each
// question would never report a change.
MountTableWatch::MountTableWatch() : m_fd(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)) {
    if (m_fd < 0)
        setLastErrorFromErrno(errno);
}

MountTableWatch::~MountTableWatch() {
    if (m_fd >= 0)
        ::close(m_fd);
}

bool MountTableWatch::changed() {
    if (m_fd < 0)
        return false;
    // The table reports a change once per poll that sees it (POLLPRI with POLLERR).
    struct pollfd entry {};
    entry.fd = m_fd;
    entry.events = POLLPRI;
    // The file always counts as readable, so only POLLPRI is asked for; POLLERR is reported
    // unasked. The timeout of 0 returns at once, and a failed poll reads as no change.
    return ::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLPRI | POLLERR)) != 0;
}

std::vector<TestVolume> testVolumes() {
    std::vector<TestVolume> volumes;
    const char* root = std::getenv(kLocationRootVariable);
    if (root == nullptr || *root != '/') {
        return volumes;
    }
    std::ifstream in(std::string(root) + "/test-volumes");
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t tab = line.find('\t');
        // The first tab ends the label, and the folder must be absolute; other lines are skipped.
        // "Backup\t/tmp/b" gives the label "Backup" and the folder "/tmp/b".
        if (tab == std::string::npos || tab + 1 >= line.size() || line[tab + 1] != '/') {
            continue;
        }
        volumes.push_back({line.substr(0, tab), line.substr(tab + 1)});
    }
    return volumes;
}

// A link whose target is gone still counts as existing. False can also mean that a folder on the
// way may not be searched, so a caller that must tell the two apart reads the last error.
bool pathExists(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0)
        return true;
    setLastErrorFromErrno(errno);
    return false;
}

std::vector<std::pair<unsigned, unsigned>> swapDevices() {
    std::vector<std::pair<unsigned, unsigned>> devices;
    std::ifstream in("/proc/swaps");
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name, type;
        fields >> name >> type;
        struct stat st {};
        // Blanks in the name are escaped in this file, so it reads as one word and is decoded only
        // for stat. A swap file that has since been deleted or moved is left out.
        if (name.empty() || ::stat(unescapeOctal(name).c_str(), &st) != 0)
            continue;
        // A partition's entry names a device node, whose own number is st_rdev; its st_dev would
        // be that of the file system holding /dev. For a swap file st_dev is the disk it lies on,
        // so two swap files on one file system give the same pair twice.
        const dev_t dev = type == "partition" ? st.st_rdev : st.st_dev;
        devices.emplace_back(::major(dev), ::minor(dev));
    }
    return devices;
}

}  // namespace platform
