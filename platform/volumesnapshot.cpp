/*
 * Makes, deletes and lists read-only btrfs snapshots, and prepares the private folder that holds
 * them. The calls that change something ask for an injected fault first, then check their input,
 * then act, and return 0 or a Windows error code. Snapshot ioctls run on the descriptor of the
 * parent folder, with the snapshot given as a plain name inside it.
 */
#include "platform/volumesnapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/errors.h"
#include "platform/faults.h"

namespace platform {

namespace {

// Owns one descriptor and closes it on every return path; a negative value means the open failed.
// Copying is deleted because two owners would close the same number twice.
class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() {
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

int openFolder(const std::string& path) {
    return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// A snapshot name is one plain component.
bool plainName(const std::string& name) {
    // The length limit also protects the memcpy into the fixed name arrays of the ioctl arguments,
    // leaving room for the terminating zero.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.size() <= BTRFS_SUBVOL_NAME_MAX;
}

}  // namespace

bool isBtrfsPath(const std::string& path) {
    struct statfs fs {};
    // O_PATH together with O_NOFOLLOW opens a link itself, so the answer is about where the link
    // lies, and no read permission on the file is needed.
    Fd fd(open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    return fd.get() >= 0 && fstatfs(fd.get(), &fs) == 0 &&
           static_cast<unsigned long>(fs.f_type) == BTRFS_SUPER_MAGIC;
}

DWORD createBtrfsSnapshot(const std::string& subvolume, const std::string& parent,
                          const std::string& name) {
    DWORD fault = 0;
    if (takeInjectedFault("createBtrfsSnapshot", &fault)) {
        return fault;
    }
    if (!plainName(name)) {
        return ERROR_INVALID_NAME;
    }
    Fd source(openFolder(subvolume));
    if (source.get() < 0) {
        return setLastErrorFromErrno(errno);
    }
    Fd target(openFolder(parent));
    // errno is converted before the destructor of `source` runs, whose close could overwrite it.
    if (target.get() < 0) {
        return setLastErrorFromErrno(errno);
    }
    btrfs_ioctl_vol_args_v2 args{};
    args.fd = source.get();
    args.flags = BTRFS_SUBVOL_RDONLY;
    // The arguments were zero-initialised, so the copied name is already terminated.
    std::memcpy(args.name, name.data(), name.size());
    if (ioctl(target.get(), BTRFS_IOC_SNAP_CREATE_V2, &args) != 0) {
        return setLastErrorFromErrno(errno);
    }
    return 0;
}

DWORD deleteBtrfsSnapshot(const std::string& parent, const std::string& name) {
    DWORD fault = 0;
    if (takeInjectedFault("deleteBtrfsSnapshot", &fault)) {
        return fault;
    }
    if (!plainName(name)) {
        return ERROR_INVALID_NAME;
    }
    Fd target(openFolder(parent));
    if (target.get() < 0) {
        return setLastErrorFromErrno(errno);
    }
    btrfs_ioctl_vol_args args{};
    std::memcpy(args.name, name.data(), name.size());
    if (ioctl(target.get(), BTRFS_IOC_SNAP_DESTROY, &args) != 0) {
        return setLastErrorFromErrno(errno);
    }
    return 0;
}

DWORD createSnapshotFolder(const std::string& path) {
    DWORD fault = 0;
    if (takeInjectedFault("createSnapshotFolder", &fault)) {
        return fault;
    }
    // An existing entry is not an error yet: the checks below decide whether it is acceptable.
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        return setLastErrorFromErrno(errno);
    }
    struct stat st {};
    // lstat describes a link itself, so a link to a suitable folder still fails the S_ISDIR test.
    if (lstat(path.c_str(), &st) != 0) {
        return setLastErrorFromErrno(errno);
    }
    // Any group or other permission refuses the folder: 0750 & 077 leaves 050, while 0700 & 077
    // leaves 0.
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return ERROR_ACCESS_DENIED;
    }
    return 0;
}

std::vector<std::string> listSnapshotNames(const std::string& path) {
    std::vector<std::string> names;
    int fd = openFolder(path);
    if (fd < 0) {
        return names;
    }
    DIR* dir = fdopendir(fd);
    // fdopendir takes over the descriptor only when it succeeds, after which closedir closes it;
    // hence a plain int here, since an Fd would close it a second time.
    if (!dir) {
        close(fd);
        return names;
    }
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(dir);
    return names;
}

}  // namespace platform
