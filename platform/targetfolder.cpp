/*
 * Works on files and folders through a held folder descriptor, so that renaming or replacing a
 * parent path after opening does not redirect later calls. A folder is opened once from an
 * absolute path without following links; further folders are derived from its descriptor, and
 * entries are then reached by a single name below it. The file descriptors handed out go to the
 * free functions, which write, read, flush and set metadata; a few functions at the end judge
 * plain paths instead. System call failures are generally turned into the last error by `fail`,
 * and many operations first ask whether a fault is to be injected.
 */
#include "platform/targetfolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/anchoredfolder.h"
#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/fsidentity.h"

namespace platform {

namespace {

// The *at calls need a single component: an absolute name would make them ignore the folder
// descriptor, and with a slash in the name O_NOFOLLOW would cover the last component only.
bool validName(const std::string& name) {
    return isSingleComponentName(name);
}

// Returns false so that a call can end in `result == 0 || fail(errno)`; the short circuit means
// errno is read only after a failure.
bool fail(int err) {
    setLastErrorFromErrno(err);
    return false;
}

// Folders are held as O_PATH descriptors: walking needs search rights only, as a path does.
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Resolves the whole path in one system call. O_NOFOLLOW alone covers just the last component; the
// resolve flags refuse a link anywhere. On failure it leaves errno for the caller, which chooses
// its fallback by it, and does not set the last error.
int openWhole(const std::string& path) {
    open_how how{};
    how.flags = kFolderFlags;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
}

// One component at a time from the folder `start` (not taken over), each opened without
// following a link; missing folders are made when `create` is set. -1 with the last error set.
int openByComponents(int start, const std::string* parts, std::size_t count, bool create) {
    // The folder reached so far. Intermediate descriptors are closed on the way, and the
    // comparisons with `start` keep the caller's own descriptor open.
    int fd = start;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string& part = parts[i];
        int next = ::openat(fd, part.c_str(), kFolderFlags);
        if (next < 0 && errno == ENOENT && create) {
            if (takeInjectedFault("CreateDirectoryW")) {
                if (fd != start)
                    ::close(fd);
                return -1;
            }
            // EEXIST is accepted because another process may have made the folder since the first
            // open; the second open then decides whether it really is a folder.
            if (::mkdirat(fd, part.c_str(), 0755) != 0 && errno != EEXIST) {
                const int err = errno;
                if (fd != start)
                    ::close(fd);
                setLastErrorFromErrno(err);
                return -1;
            }
            next = ::openat(fd, part.c_str(), kFolderFlags);
        }
        // Saved before close, which may change errno.
        const int err = errno;
        if (fd != start)
            ::close(fd);
        if (next < 0) {
            setLastErrorFromErrno(err);
            return -1;
        }
        fd = next;
    }
    // With no components the start folder itself is the answer. A duplicate is returned so that
    // the caller owns the result in either case and can still close `start`.
    return fd == start ? ::fcntl(start, F_DUPFD_CLOEXEC, 0) : fd;
}

// The components of a relative path; false when one is "." or ".." or holds a NUL.
bool splitComponents(const std::string& path, std::size_t at, std::vector<std::string>* parts) {
    // Running up to and including size() handles a trailing slash as one more empty part, and
    // empty parts are dropped: "a//b" gives a, b. When false is returned the list may already hold
    // earlier parts.
    while (at <= path.size()) {
        std::size_t end = path.find('/', at);
        if (end == std::string::npos)
            end = path.size();
        std::string part = path.substr(at, end - at);
        if (part == "." || part == ".." || part.find('\0') != std::string::npos)
            return false;
        if (!part.empty())
            parts->push_back(std::move(part));
        at = end + 1;
    }
    return true;
}

}  // namespace

// A negative descriptor is the empty state, left by a failed open or a move.
TargetFolder::~TargetFolder() {
    if (m_fd >= 0)
        ::close(m_fd);
}

TargetFolder::TargetFolder(TargetFolder&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}

TargetFolder& TargetFolder::operator=(TargetFolder&& other) noexcept {
    // Without this test a self-assignment would close the descriptor and then keep its number.
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

// Tries one lookup of the full path first. If it is missing and may be created, the deepest
// existing ancestor is found and the rest is made below it; if the kernel lacks openat2, the path
// is walked from "/".
TargetFolder TargetFolder::open(const std::string& path, bool create) {
    std::vector<std::string> parts;
    if (path.empty() || path[0] != '/' || !splitComponents(path, 1, &parts)) {
        SetLastError(ERROR_INVALID_NAME);
        return {};
    }
    if (takeInjectedFault("CreateFileW"))
        return {};
    int fd = openWhole(path);
    if (fd >= 0)
        return TargetFolder(fd);
    if (errno == ENOENT && create) {
        // Made below the deepest folder that is there: one lookup of it in place of a walk
        // from "/".
        std::size_t have = parts.size();
        std::string prefix;
        // The full path has just failed, so the search starts one component shorter. For /a/b/c it
        // tries /a/b, /a and /; if /a opens, `have` is 1 and b and c are created below it.
        while (have > 0 && fd < 0) {
            --have;
            prefix.assign(1, '/');
            for (std::size_t i = 0; i < have; ++i) {
                if (i > 0)
                    prefix.push_back('/');
                prefix.append(parts[i]);
            }
            fd = openWhole(prefix);
            // Another error, such as a link or a denied folder on the way, ends the search: going
            // further up would hide it.
            if (fd < 0 && errno != ENOENT)
                break;
        }
        if (fd >= 0) {
            // Sets the last error itself when it fails, so the result is passed on without further
            // handling.
            const int below = openByComponents(fd, parts.data() + have, parts.size() - have, true);
            ::close(fd);
            return TargetFolder(below);
        }
    }
    // ENOSYS is the answer of a kernel without openat2. The walk keeps the rule against links by
    // opening each component with O_NOFOLLOW.
    if (errno == ENOSYS || (errno == ENOENT && create)) {
        const int root = ::open("/", kFolderFlags);
        if (root < 0) {
            setLastErrorFromErrno(errno);
            return {};
        }
        const int below = openByComponents(root, parts.data(), parts.size(), create);
        ::close(root);
        return TargetFolder(below);
    }
    setLastErrorFromErrno(errno);
    return {};
}

// Refuses ".." in the text and then walks, because openat2 cannot create folders on its way.
// Existing components are opened without following links.
TargetFolder TargetFolder::below(const std::string& relative, bool create) const {
    std::vector<std::string> parts;
    if (m_fd < 0 || relative.empty() || relative[0] == '/' ||
        !splitComponents(relative, 0, &parts) || parts.empty()) {
        SetLastError(ERROR_INVALID_NAME);
        return {};
    }
    return TargetFolder(openByComponents(m_fd, parts.data(), parts.size(), create));
}

// Leaves the checking to the kernel: the lookup may not leave this folder, follow a link or cross
// into another mount. Unlike `below` it creates nothing, accepts ".." that stays inside, and has
// no fallback where openat2 is missing.
TargetFolder TargetFolder::within(const std::string& relative) const {
    if (m_fd < 0 || relative.empty() || relative[0] == '/') {
        SetLastError(ERROR_INVALID_NAME);
        return {};
    }
    open_how how{};
    how.flags = kFolderFlags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
    const int fd =
        static_cast<int>(::syscall(SYS_openat2, m_fd, relative.c_str(), &how, sizeof how));
    if (fd < 0)
        setLastErrorFromErrno(errno);
    return TargetFolder(fd);
}

// An open descriptor outlives the removal of its folder; a link count of 0 shows that the folder
// no longer has a name.
bool TargetFolder::linked() const {
    struct stat st {};
    return m_fd >= 0 && ::fstat(m_fd, &st) == 0 && st.st_nlink > 0;
}

// Any failure reads as missing, an invalid name or a denied lookup included, and the last error is
// not set. A link is reported as `other`, never as its target.
TargetFolder::Entry TargetFolder::entry(const std::string& name, std::int64_t* size) const {
    struct stat st {};
    if (!validName(name) || ::fstatat(m_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return Entry::missing;
    // Filled for whatever kind exists and left alone when the entry is missing.
    if (size)
        *size = st.st_size;
    if (S_ISREG(st.st_mode))
        return Entry::file;
    if (S_ISDIR(st.st_mode))
        return Entry::folder;
    return Entry::other;
}

// O_EXCL fails on any existing name, even a dangling link, so the caller gets a file made by this
// call. Mode 0600 keeps it private until other metadata is set. The caller closes the descriptor.
int TargetFolder::createFile(const std::string& name) const {
    if (!validName(name) || takeInjectedFault("CreateFileW"))
        return -1;
    const int fd =
        ::openat(m_fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        setLastErrorFromErrno(errno);
    return fd;
}

// The type is checked on the open descriptor, not by name, so the file checked is the file
// returned.
int TargetFolder::openRegularFile(const std::string& name, int access) const {
    if (!validName(name) || takeInjectedFault("CreateFileW"))
        return -1;
    const int fd = ::openat(m_fd, name.c_str(), access | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // An entry that opened but is not a regular file is reported as EINVAL.
        const int err = fd < 0 ? errno : EINVAL;
        if (fd >= 0)
            ::close(fd);
        setLastErrorFromErrno(err);
        return -1;
    }
    return fd;
}

int TargetFolder::openFile(const std::string& name) const {
    return openRegularFile(name, O_RDWR);
}

bool TargetFolder::rename(const std::string& from, const std::string& to, bool replace) const {
    if (!validName(from) || !validName(to) || takeInjectedFault("MoveFileExW"))
        return false;
    if (replace) {
        // Only a regular file is replaced: a folder or a link put there stays and fails.
        const Entry existing = entry(to);
        if (existing == Entry::folder || existing == Entry::other)
            return fail(EEXIST);
    }
    // RENAME_NOREPLACE has the kernel refuse an existing target within the rename itself, leaving
    // no gap between a check and the move.
    const unsigned flags = replace ? 0 : RENAME_NOREPLACE;
    if (::renameat2(m_fd, from.c_str(), m_fd, to.c_str(), flags) != 0)
        return fail(errno);
    return true;
}

bool TargetFolder::remove(const std::string& name) const {
    if (!validName(name) || takeInjectedFault("DeleteFileW"))
        return false;
    // Without AT_REMOVEDIR this refuses folders, and a link is removed itself, not its target.
    if (::unlinkat(m_fd, name.c_str(), 0) != 0)
        return fail(errno);
    return true;
}

namespace {

std::int64_t nanoseconds(const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The inverse of `nanoseconds`. C++ division rounds toward zero, but tv_nsec must be 0 to
// 999,999,999, so times before 1970 borrow a second: -1 ns gives 0 and -1, corrected to second -1
// and 999,999,999 ns.
timespec timespecOf(std::int64_t ns) {
    std::int64_t seconds = ns / 1000000000;
    std::int64_t rest = ns % 1000000000;
    if (rest < 0) {
        rest += 1000000000;
        seconds -= 1;
    }
    return {static_cast<time_t>(seconds), static_cast<long>(rest)};
}

TargetFolder::Entry kindOf(mode_t mode) {
    if (S_ISREG(mode))
        return TargetFolder::Entry::file;
    if (S_ISDIR(mode))
        return TargetFolder::Entry::folder;
    return TargetFolder::Entry::other;
}

}  // namespace

// The mask keeps the permission, set-id and sticky bits and drops the file type, which goes into
// `kind`: 0100644 becomes 0644.
void factsOfStat(const struct stat& st, TargetFolder::Facts* facts) {
    facts->kind = kindOf(st.st_mode);
    facts->size = st.st_size;
    facts->atimeNs = nanoseconds(st.st_atim);
    facts->mtimeNs = nanoseconds(st.st_mtim);
    facts->owner = st.st_uid;
    facts->group = st.st_gid;
    facts->mode = st.st_mode & 07777;
    facts->device = st.st_dev;
}

bool TargetFolder::facts(const std::string& name, Facts* facts) const {
    struct stat st {};
    if (name != "." && !validName(name))
        return false;
    // "." stands for the held folder itself: an empty name with AT_EMPTY_PATH makes the call
    // describe the descriptor.
    const int flags = name == "." ? AT_EMPTY_PATH : AT_SYMLINK_NOFOLLOW;
    if (::fstatat(m_fd, name == "." ? "" : name.c_str(), &st, flags) != 0)
        return fail(errno);
    factsOfStat(st, facts);
    return true;
}

// An existing folder is opened and keeps its mode; `mode` is applied only to one made here.
TargetFolder TargetFolder::child(const std::string& name, bool create, unsigned mode) const {
    if (!validName(name))
        return {};
    int fd = ::openat(m_fd, name.c_str(), kFolderFlags);
    if (fd < 0 && errno == ENOENT && create) {
        if (takeInjectedFault("CreateDirectoryW"))
            return {};
        // mkdirat takes the umask off: 0770 under umask 022 comes out as 0750, which is why the
        // mode is set again below.
        if (::mkdirat(m_fd, name.c_str(), mode) == 0) {
            fd = ::openat(m_fd, name.c_str(), kFolderFlags);
            // Exactly `mode`, whatever the umask; O_PATH descriptors cannot fchmod.
            if (fd >= 0)
                ::fchmodat(m_fd, name.c_str(), mode, 0);
        } else if (errno == EEXIST) {
            // Another process made the folder first; it is taken as it is.
            fd = ::openat(m_fd, name.c_str(), kFolderFlags);
        }
    }
    if (fd < 0)
        setLastErrorFromErrno(errno);
    return TargetFolder(fd);
}

// Gives a second, separately owned descriptor of the same folder, so either object can be
// destroyed without affecting the other.
TargetFolder TargetFolder::again() const {
    const int fd = ::openat(m_fd, ".", kFolderFlags);
    if (fd < 0)
        setLastErrorFromErrno(errno);
    return TargetFolder(fd);
}

bool TargetFolder::shareWithGroup(gid_t group, unsigned mode) const {
    if (takeInjectedFault("SetFileSecurityW"))
        return false;
    // The descriptor kept is O_PATH, which takes no fchown or fchmod: the same folder opened
    // through it, never by name.
    const int fd = ::openat(m_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return fail(errno);
    struct stat st {};
    int err = ::fstat(fd, &st) != 0 ? errno : 0;
    // Applies only to a folder owned by root while the process runs as root; otherwise nothing
    // changes and the call still succeeds.
    if (err == 0 && st.st_uid == 0 && ::geteuid() == 0) {
        // Remembered because a change of group forces the chmod even when the mode already
        // matched.
        const bool regroup = st.st_gid != group;
        if (regroup && ::fchown(fd, 0, group) != 0)
            err = errno;
        // After the group: a change of owner or group may clear the set-id bits.
        if (err == 0 && (regroup || (st.st_mode & 07777) != mode) && ::fchmod(fd, mode) != 0)
            err = errno;
    }
    ::close(fd);
    return err == 0 || fail(err);
}

// The list is cleared first. If reading breaks off, the call returns false and the entries read
// until then remain in it.
bool TargetFolder::list(std::vector<Listed>* entries) const {
    entries->clear();
    if (takeInjectedFault("FindFirstFileW"))
        return false;
    const int fd = ::openat(m_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return fail(errno);
    // On success the stream owns the descriptor and closedir closes it; only on failure must it be
    // closed here.
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        const int err = errno;
        ::close(fd);
        return fail(err);
    }
    // readdir returns null both at the end and on an error. errno tells them apart, so it is
    // zeroed before each read, also because the fstatat below can set it.
    errno = 0;
    while (dirent* d = ::readdir(dir)) {
        const std::string name = d->d_name;
        if (name == "." || name == "..")
            continue;
        Listed entry;
        entry.name = name;
        if (d->d_type == DT_REG) {
            entry.kind = Entry::file;
        } else if (d->d_type == DT_DIR) {
            entry.kind = Entry::folder;
        } else if (d->d_type == DT_UNKNOWN) {
            // Some file systems do not fill in the type, so it is looked up. An entry that
            // vanished since then is listed as missing. Links and devices with a known type keep
            // the default kind of `Listed`.
            struct stat st {};
            entry.kind = ::fstatat(m_fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0
                             ? kindOf(st.st_mode)
                             : Entry::missing;
        }
        entries->push_back(std::move(entry));
        errno = 0;
    }
    const int err = errno;
    ::closedir(dir);
    return err == 0 || fail(err);
}

bool TargetFolder::removeFolder(const std::string& name) const {
    if (!validName(name) || takeInjectedFault("RemoveDirectoryW"))
        return false;
    // Removes empty folders only; one with contents fails.
    return ::unlinkat(m_fd, name.c_str(), AT_REMOVEDIR) == 0 || fail(errno);
}

int TargetFolder::openForReading(const std::string& name) const {
    return openRegularFile(name, O_RDONLY);
}

// Like `rename`, but between two held folders. The kernel does not rename across file systems and
// there is no copy instead, so both must be on the same one.
bool TargetFolder::moveTo(const std::string& from, const TargetFolder& folder,
                          const std::string& to, bool replace) const {
    if (!validName(from) || !validName(to) || takeInjectedFault("MoveFileExW"))
        return false;
    if (replace) {
        const Entry existing = folder.entry(to);
        if (existing == Entry::folder || existing == Entry::other)
            return fail(EEXIST);
    }
    const unsigned flags = replace ? 0 : RENAME_NOREPLACE;
    return ::renameat2(m_fd, from.c_str(), folder.m_fd, to.c_str(), flags) == 0 || fail(errno);
}

bool TargetFolder::freeSpace(std::uint64_t* available) const {
    if (takeInjectedFault("GetDiskFreeSpaceExW"))
        return false;
    // f_bavail counts the blocks open to unprivileged users, without the reserve for root, in
    // units of f_frsize: 1,000 blocks of 4,096 bytes are 4,096,000 bytes.
    struct statvfs st {};
    if (::fstatvfs(m_fd, &st) != 0)
        return fail(errno);
    *available = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
    return true;
}

// Looks at the read-only flag of the mount only. Folder permissions and free space play no part,
// so a later create can still fail.
bool TargetFolder::writable() const {
    if (takeInjectedFault("GetVolumeInformationW"))
        return false;
    struct statvfs st {};
    if (::fstatvfs(m_fd, &st) != 0)
        return fail(errno);
    if ((st.f_flag & ST_RDONLY) != 0) {
        SetLastError(ERROR_WRITE_PROTECT);
        return false;
    }
    return true;
}

bool TargetFolder::setCompression() const {
    if (takeInjectedFault("DeviceIoControl"))
        return false;
    const int fd = ::openat(m_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return fail(errno);
    int flags = 0;
    int err = 0;
    // The flags are read first because setting replaces the whole set; writing the compression bit
    // alone would clear the folder's other attributes.
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
        err = errno;
    } else if ((flags & FS_COMPR_FL) == 0) {
        flags |= FS_COMPR_FL;
        if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0)
            err = errno;
    }
    ::close(fd);
    // These are the answers of file systems without such flags or without compression. They become
    // one error, so a caller can tell "not supported" from a real failure.
    if (err == ENOTTY || err == EOPNOTSUPP || err == EINVAL) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return false;
    }
    return err == 0 || fail(err);
}

// Meant for after the content is written, since a later write would move the modification time
// again. A failure partway leaves the earlier steps in force.
bool setFileMetadata(int fd, bool setOwner, uid_t owner, gid_t group, unsigned mode,
                     std::int64_t atimeNs, std::int64_t mtimeNs) {
    if (takeInjectedFault("SetFileTime"))
        return false;
    // The owner first: fchown clears set-id bits, which fchmod then gives back.
    if (setOwner && ::fchown(fd, owner, group) != 0)
        return fail(errno);
    if (::fchmod(fd, mode & 07777) != 0)
        return fail(errno);
    const timespec times[2] = {timespecOf(atimeNs), timespecOf(mtimeNs)};
    return ::futimens(fd, times) == 0 || fail(errno);
}

bool allocateFile(int fd, std::int64_t size) {
    if (takeInjectedFault("SetEndOfFile"))
        return false;
    // posix_fallocate rejects a length of 0, so an empty file needs no call.
    if (size <= 0)
        return true;
    // Returns its error number and does not set errno. The file also grows to `size`, so shorter
    // content has to be cut with truncateFile.
    const int err = ::posix_fallocate(fd, 0, size);
    return err == 0 || fail(err);
}

bool writeFileAt(int fd, const void* data, std::size_t length, std::int64_t offset) {
    if (takeInjectedFault("WriteFile"))
        return false;
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        // pwrite may take only part: if 60 of 100 bytes are written, the next round sends 40 from
        // an offset 60 higher. The descriptor's own position is neither used nor moved.
        const ssize_t n = ::pwrite(fd, p, length, offset);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(errno);
        }
        // Without this a write that makes no progress would loop forever.
        if (n == 0)
            return fail(ENOSPC);
        p += n;
        length -= static_cast<std::size_t>(n);
        offset += n;
    }
    return true;
}

// Collects short reads until the buffer is full or the file ends. Reaching the end is a success,
// so callers must look at `*read`: asking for 64 bytes with 10 left returns true and 10. After an
// error it holds what was read before.
bool readFileAt(int fd, void* data, std::size_t length, std::int64_t offset, std::size_t* read) {
    *read = 0;
    if (takeInjectedFault("ReadFile"))
        return false;
    char* p = static_cast<char*>(data);
    while (*read < length) {
        const ssize_t n = ::pread(fd, p + *read, length - *read, offset + *read);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(errno);
        }
        if (n == 0)
            break;
        *read += static_cast<std::size_t>(n);
    }
    return true;
}

bool truncateFile(int fd, std::int64_t size) {
    if (takeInjectedFault("SetEndOfFile"))
        return false;
    // Also lengthens a shorter file, with zeros.
    return ::ftruncate(fd, size) == 0 || fail(errno);
}

bool flushFileData(int fd) {
    if (takeInjectedFault("FlushFileBuffers"))
        return false;
    // fdatasync writes the data and the metadata needed to read it back, such as the size, but may
    // leave the timestamps for later.
    return ::fdatasync(fd) == 0 || fail(errno);
}

bool fileSystemOf(int fd, FileSystemFacts* facts) {
    struct stat st {};
    struct statfs fs {};
    if (::fstat(fd, &st) != 0 || ::fstatfs(fd, &fs) != 0)
        return fail(errno);
    facts->device = st.st_dev;
    // Only the listed types get flushesWhole; any other file system is reported as false.
    switch (static_cast<unsigned long>(fs.f_type)) {
        case EXT4_SUPER_MAGIC:
        case XFS_SUPER_MAGIC:
        case BTRFS_SUPER_MAGIC:
        case F2FS_SUPER_MAGIC:
        case TMPFS_MAGIC:
            facts->flushesWhole = true;
            break;
        default:
            facts->flushesWhole = false;
    }
    return true;
}

bool flushFileSystem(int fd) {
    if (takeInjectedFault("FlushFileBuffers"))
        return false;
    // Flushes the entire file system that holds `fd`, other files and other processes' data
    // included, so it can cost far more than flushFileData.
    return ::syncfs(fd) == 0 || fail(errno);
}

bool fileSizeOf(int fd, std::int64_t* size) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return fail(errno);
    *size = st.st_size;
    return true;
}

// A descriptor that cannot be examined counts as not owned.
bool fileOwnedBy(int fd, uid_t uid) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_uid == uid;
}

bool setFileTimeAndWritable(int fd, std::int64_t mtime, bool writable) {
    if (takeInjectedFault("SetFileTime"))
        return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return fail(errno);
    // Not symmetric: clearing removes write permission for everyone, setting gives it back to the
    // owner only, so 0664 becomes 0444 and then 0644.
    const mode_t mode = writable ? (st.st_mode | S_IWUSR) : (st.st_mode & ~mode_t(0222));
    if ((mode & 07777) != (st.st_mode & 07777) && ::fchmod(fd, mode & 07777) != 0)
        return fail(errno);
    // `mtime` is in whole seconds; zero or less leaves the time unchanged.
    if (mtime > 0) {
        // UTIME_OMIT leaves the access time as it is.
        const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(mtime), 0}};
        if (::futimens(fd, times) != 0)
            return fail(errno);
    }
    return true;
}

void closeFile(int fd) {
    if (fd >= 0)
        ::close(fd);
}

// lstat describes a link itself, so `link` can be true and the owner is the link's.
bool factsOf(const std::string& path, PathFacts* facts) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return fail(errno);
    facts->owner = st.st_uid;
    facts->mode = st.st_mode & 07777;
    facts->folder = S_ISDIR(st.st_mode);
    facts->link = S_ISLNK(st.st_mode);
    facts->regular = S_ISREG(st.st_mode);
    facts->mtime = st.st_mtime;
    return true;
}

// Judges the path, or its nearest existing ancestor when it is not there. If only /srv exists,
// /srv/a/b is tried, then /srv/a, then /srv, whose permissions decide.
bool identityMayRead(const std::string& path) {
    if (takeInjectedFault("AccessCheck"))
        return false;
    if (path.empty() || path[0] != '/')
        return fail(EINVAL);
    std::string at = path;
    for (;;) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) == 0) {
            // A folder needs search permission as well, since reading alone lists the names but
            // does not reach the entries.
            const int wanted = S_ISDIR(st.st_mode) ? (R_OK | X_OK) : R_OK;
            // AT_EACCESS: checked with the file-system ids, not the real ones.
            if (::faccessat(AT_FDCWD, at.c_str(), wanted, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0)
                return fail(errno);
            return true;
        }
        // Both errors mean that nothing is at this path, ENOTDIR because a file stands where a
        // folder was expected. Others, such as a denied search, are final.
        if (errno != ENOENT && errno != ENOTDIR)
            return fail(errno);
        const std::size_t slash = at.find_last_of('/');
        if (at == "/" || slash == std::string::npos)
            return fail(ENOENT);
        // For "/a" the slash is at 0 and cutting there would leave an empty string, so the root is
        // named explicitly.
        at = slash == 0 ? std::string("/") : at.substr(0, slash);
    }
}

bool userMayRecover(uid_t uid, const std::string& path) {
    if (takeInjectedFault("AccessCheck"))
        return false;
    if (uid == 0 || !isPlainAbsolutePath(path))
        return fail(EINVAL);
    // The lookups below run while `as` is alive, so lstat also fails where this user may not
    // search a folder.
    UserFsIdentity as(uid);
    if (!as.ok())
        return fail(EPERM);
    // AT_EACCESS: checked with the file-system ids and groups just taken.
    const auto readable = [](const std::string& at, int wanted) {
        return ::faccessat(AT_FDCWD, at.c_str(), wanted, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0;
    };
    const auto parentOf = [](const std::string& at) {
        const std::size_t slash = at.find_last_of('/');
        return slash == 0 ? std::string("/") : at.substr(0, slash);
    };
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode) || !readable(path, R_OK))
            return fail(EACCES);
        // Someone else's file needs only to be readable. The user's own file must also lie in a
        // folder the user owns, which is checked next.
        if (st.st_uid != uid)
            return true;
        struct stat folder {};
        if (::lstat(parentOf(path).c_str(), &folder) != 0 || folder.st_uid != uid)
            return fail(EACCES);
        return true;
    }
    std::string at = path;
    // errno here comes from the latest lstat, first the one on the full path and then the one at
    // the loop's end, so no call that changes errno may be put in between.
    while (errno == ENOENT || errno == ENOTDIR) {
        if (at == "/")
            return fail(ENOENT);
        at = parentOf(at);
        if (::lstat(at.c_str(), &st) == 0) {
            // The nearest existing ancestor decides: it must be a real folder, owned by the user,
            // readable and searchable.
            if (!S_ISDIR(st.st_mode) || st.st_uid != uid || !readable(at, R_OK | X_OK))
                return fail(EACCES);
            return true;
        }
    }
    return fail(errno);
}

bool makePrivateFolder(const std::string& path, unsigned mode) {
    if (takeInjectedFault("CreateDirectoryW"))
        return false;
    // An existing entry is not an error yet; the checks below decide whether it can be used.
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
        return fail(errno);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return fail(errno);
    // lstat does not follow links, so a link is refused here even when it leads to a folder, and
    // so is a folder of another owner.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return fail(ENOTDIR);
    // Corrects both a new folder narrowed by the umask and an existing one with another mode.
    if ((st.st_mode & 07777) != mode && ::chmod(path.c_str(), mode) != 0)
        return fail(errno);
    return true;
}

bool isPlainAbsolutePath(const std::string& path) {
    const std::filesystem::path p(path);
    // A trailing slash leaves an empty filename, so "/a/b/" is refused, and so is "/" itself.
    if (!p.is_absolute() || p.filename().empty()) {
        return false;
    }
    for (const std::filesystem::path& part : p) {
        if (part == "." || part == "..") {
            return false;
        }
    }
    return true;
}

bool userPrimaryGroup(uid_t uid, gid_t* gid) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // An unknown user gives return value 0 with a null `found`, so both must be tested. Lookup
    // errors and absent users end in the same last error.
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
        SetLastError(ERROR_NOT_FOUND);
        return false;
    }
    *gid = found->pw_gid;
    return true;
}

}  // namespace platform
