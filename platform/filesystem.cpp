/*
 * Puts Windows-style file calls on top of POSIX ones, working on narrow paths. Most calls refuse
 * an unusable path through badPath, make the system call, and hand a failed errno to fail, which
 * sets the last error. Larger jobs are built from smaller ones: createPrivateFolder relies on
 * ensureOwnedFolder and createUniqueFolder, and removeFolderTree on a recursive walk. Where a
 * check and a change must concern the same object, the code opens it once and works on the
 * descriptor rather than on the name. No state is kept here between calls beyond the last error.
 */
#include "platform/filesystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/directory.h"
#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/uniquefolder.h"

namespace platform {

namespace {

// Returns false in every case so that a caller can write "return fail(...)". The path matters only
// for ENOENT, where missingPathError picks the code from it; callers with two paths must therefore
// pass the one that is at fault.
bool fail(const std::string& path, int err) {
    SetLastError(err == ENOENT ? missingPathError(path) : errorFromErrno(err));
    return false;
}

// True means the path was refused and the last error is set. A zero byte inside the string has to
// be caught here because c_str() would end at it, and the system call would then act on a shorter,
// different name.
bool badPath(const std::string& path) {
    if (!path.empty() && path.find('\0') == std::string::npos)
        return false;
    SetLastError(ERROR_INVALID_NAME);
    return true;
}

// mountinfo and /proc/swaps write blanks, tabs, new lines and backslashes as \ooo.
std::string unescapeOctal(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // The first digit stops at 3 so that the value fits a byte: \377 gives 3*64 + 7*8 + 7 =
        // 255. The usual case \040 gives 0 + 4*8 + 0 = 32, a blank. A backslash without three such
        // digits behind it is copied as it stands.
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '3' &&
            text[i + 2] >= '0' && text[i + 2] <= '7' && text[i + 3] >= '0' && text[i + 3] <= '7') {
            out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                                     (text[i + 3] - '0'));
            // Lands on the last digit; the loop's own step then moves past it.
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Compares whole path steps, not just characters: "/data" holds "/data" and "/data/x" but not
// "/database", whose next character is no slash. The root needs its own case because its slash is
// already the last character of the prefix.
bool isBelow(const std::string& path, const std::string& mountPoint) {
    if (mountPoint == "/")
        return true;
    return path.compare(0, mountPoint.size(), mountPoint) == 0 &&
           (path.size() == mountPoint.size() || path[mountPoint.size()] == '/');
}

}  // namespace

DWORD GetFileAttributesA(const std::string& path) {
    if (takeInjectedFault("GetFileAttributesW") || badPath(path))
        return INVALID_FILE_ATTRIBUTES;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        fail(path, errno);
        return INVALID_FILE_ATTRIBUTES;
    }
    DWORD attributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : 0x80;
    // Judges by the owner's mode bit alone, not by whether this process could write: mode 0444 is
    // read-only here even for root.
    if ((st.st_mode & S_IWUSR) == 0)
        attributes |= FILE_ATTRIBUTE_READONLY;
    return attributes;
}

BOOL SetFileAttributesA(const std::string& path, DWORD attributes) {
    if (takeInjectedFault("SetFileAttributesW") || badPath(path))
        return FALSE;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return fail(path, errno);
    // Drops the file type bits, which chmod does not take. Setting and then clearing read-only is
    // not a full round trip: 0664 becomes 0444 and comes back as 0644, without the group's write
    // bit.
    mode_t mode = st.st_mode & 07777;
    mode = (attributes & FILE_ATTRIBUTE_READONLY) ? (mode & ~mode_t{0222}) : (mode | S_IWUSR);
    if (::chmod(path.c_str(), mode) != 0)
        return fail(path, errno);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL DeleteFileA(const std::string& path) {
    if (takeInjectedFault("DeleteFileW") || badPath(path))
        return FALSE;
    if (::unlink(path.c_str()) != 0)
        return fail(path, errno == EISDIR ? EACCES : errno);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL MoveFileA(const std::string& source, const std::string& target) {
    if (takeInjectedFault("MoveFileW") || badPath(source) || badPath(target))
        return FALSE;
    // The no-replace flag leaves the check for an existing target to the kernel, with no gap
    // between test and rename.
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
        const int err = errno;
        if (err == EEXIST) {
            SetLastError(ERROR_ALREADY_EXISTS);
            return FALSE;
        }
        // A rename can fail with ENOENT because the source is missing or because the target's
        // folder is. The source is probed to decide which path fail should look at; err was saved
        // earlier since this probe may change errno.
        return fail(::access(source.c_str(), F_OK) == 0 ? target : source, err);
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL CopyFileA(const std::string& source, const std::string& target) {
    if (takeInjectedFault("CopyFileW") || badPath(source) || badPath(target))
        return FALSE;
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (in < 0)
        return fail(source, errno);
    // O_EXCL guarantees that a successful open created the target, which is what later permits
    // deleting it after a failed copy.
    const int out =
        ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        const int err = errno;
        ::close(in);
        if (err == EEXIST) {
            SetLastError(ERROR_FILE_EXISTS);
            return FALSE;
        }
        return fail(target, err);
    }
    int err = 0;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(in, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            err = got < 0 ? errno : 0;
            break;
        }
        // A write may take less than it was given: if 40000 of 65536 bytes go out, the next round
        // starts at offset 40000 with 25536 left. An interrupted write leaves done unchanged and
        // is simply tried again.
        for (ssize_t done = 0; done < got && err == 0;) {
            const ssize_t put = ::write(out, buffer + done, static_cast<size_t>(got - done));
            if (put < 0 && errno != EINTR)
                err = errno;
            done += put > 0 ? put : 0;
        }
        if (err != 0)
            break;
    }
    // Forces the data out before success is reported, so that a late disk error still fails the
    // copy.
    if (err == 0 && ::fsync(out) != 0)
        err = errno;
    ::close(in);
    // A close can report a write error too, but it must not hide an earlier one.
    if (::close(out) != 0 && err == 0)
        err = errno;
    if (err != 0) {
        ::unlink(target.c_str());
        return fail(target, err);
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL CreateDirectoryA(const std::string& path) {
    if (takeInjectedFault("CreateDirectoryW") || badPath(path))
        return FALSE;
    if (::mkdir(path.c_str(), 0777) != 0) {
        // The name may belong to a file as well as a folder; both end here, so this error does not
        // prove that a folder is there.
        if (errno == EEXIST) {
            SetLastError(ERROR_ALREADY_EXISTS);
            return FALSE;
        }
        return fail(path, errno == ENOENT ? ENOENT : errno);
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL RemoveDirectoryA(const std::string& path) {
    if (takeInjectedFault("RemoveDirectoryW") || badPath(path))
        return FALSE;
    // The kernel refuses a folder that still has entries, so no content can be lost through this
    // call.
    if (::rmdir(path.c_str()) != 0)
        return fail(path, errno);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL getFileSizeA(const std::string& path, std::int64_t* size, bool followLinks) {
    if (takeInjectedFault("GetFileSizeEx") || badPath(path))
        return FALSE;
    struct stat st {};
    // Measured without following, a link's size is the length of its target text.
    if ((followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0)
        return fail(path, errno);
    // Folders are refused because their st_size says nothing about content. On this and other
    // failures *size is left untouched.
    if (S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    *size = st.st_size;
    return TRUE;
}

BOOL GetDiskFreeSpaceExA(const std::string& path, std::uint64_t* availableToCaller) {
    if (takeInjectedFault("GetDiskFreeSpaceExW") || badPath(path))
        return FALSE;
    struct statvfs vfs {};
    // The result counts f_bavail, the blocks open to unprivileged users, in units of f_frsize:
    // 1000 blocks of 4096 bytes give 4096000. The count is widened to 64 bits before multiplying
    // so that the product is not cut on narrower types.
    if (::statvfs(path.c_str(), &vfs) != 0)
        return fail(path, errno);
    *availableToCaller = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    return TRUE;
}

// Works on text only, so the path need not exist. From the working folder "/srv/app", "../x//./y/"
// first becomes "/srv/app/../x//./y/"; ".." drops "app", the empty and "." steps are skipped, and
// the result is "/srv/x/y/".
BOOL GetFullPathNameA(const std::string& path, std::string* full) {
    if (takeInjectedFault("GetFullPathNameW") || badPath(path))
        return FALSE;
    std::string text = path;
    if (text[0] != '/') {
        char buffer[PATH_MAX];
        if (::getcwd(buffer, sizeof buffer) == nullptr) {
            setLastErrorFromErrno(errno);
            return FALSE;
        }
        text = std::string(buffer) + "/" + text;
    }
    std::vector<std::string> parts;
    std::stringstream stream(text);
    std::string part;
    while (std::getline(stream, part, '/')) {
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            // A ".." at the root has nothing to drop and is ignored, so "/../a" gives "/a".
            if (!parts.empty())
                parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    full->clear();
    for (const auto& p : parts)
        *full += "/" + p;
    // Keeps a trailing slash the caller wrote, and gives "/" when no steps are left; the single
    // test prevents a double slash for the root.
    if (full->empty() || text.back() == '/')
        *full += "/";
    return TRUE;
}

BOOL listFolder(const std::string& path, std::vector<FolderEntry>* entries) {
    if (takeInjectedFault("FindFirstFileW") || badPath(path))
        return FALSE;
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return fail(path, errno);
    // From here on the stream owns fd and closedir closes it; only when fdopendir fails must fd be
    // closed by hand.
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        const int err = errno;
        ::close(fd);
        return fail(path, err);
    }
    // Cleared only once the folder is open, so an earlier failure leaves the caller's list as it
    // was.
    entries->clear();
    while (dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        FolderEntry item;
        item.name = entry->d_name;
        struct stat st {};
        // Looks the name up relative to the open folder and does not follow links. An entry that
        // cannot be examined, for example because it has just vanished, is still listed with both
        // flags false.
        if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            item.isFolder = S_ISDIR(st.st_mode);
            item.isLink = S_ISLNK(st.st_mode);
        }
        entries->push_back(std::move(item));
    }
    ::closedir(dir);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL CreateSymbolicLinkA(const std::string& link, const std::string& target) {
    if (takeInjectedFault("CreateSymbolicLinkW") || badPath(link) || badPath(target))
        return FALSE;
    if (::symlink(target.c_str(), link.c_str()) != 0) {
        if (errno == EEXIST) {
            SetLastError(ERROR_ALREADY_EXISTS);
            return FALSE;
        }
        // Blames the link's path, because symlink does not require the target to exist; ENOENT
        // then concerns the place where the link should go.
        return fail(link, errno);
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL readSymbolicLink(const std::string& path, std::string* target) {
    if (takeInjectedFault("DeviceIoControl") || badPath(path))
        return FALSE;
    std::string buffer(PATH_MAX, '\0');
    // readlink adds no terminating zero, so the returned length is the only sign of where the text
    // ends, and the buffer is cut to it below.
    const ssize_t length = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (length < 0) {
        // EINVAL is how readlink reports a name that exists but is no link.
        if (errno == EINVAL) {
            SetLastError(ERROR_NOT_A_REPARSE_POINT);
            return FALSE;
        }
        return fail(path, errno);
    }
    buffer.resize(static_cast<size_t>(length));
    *target = std::move(buffer);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL ensureOwnedFolder(const std::string& path, unsigned mode) {
    if (takeInjectedFault("CreateDirectoryW") || badPath(path))
        return FALSE;
    // Starts at 0700 so that a new folder is never wider than that before the wanted mode is set.
    // EEXIST is no failure yet; the checks below decide whether the existing entry will do.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(path, errno);
    // Opening refuses links and anything but folders. Owner check and mode change then use this
    // descriptor, so swapping the name in between cannot redirect them.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        SetLastError(errno == ENOENT ? missingPathError(path) : ERROR_ACCESS_DENIED);
        return FALSE;
    }
    struct stat st {};
    const bool ours = ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid();
    // The owner is checked first, so a folder of another user is left unchanged even when the
    // process runs as root. fchmod is not subject to the umask, unlike the mode given to mkdir.
    const bool done = ours && ::fchmod(fd, mode) == 0;
    ::close(fd);
    if (!done) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL createUniqueFolder(const std::string& prefix, std::string* made) {
    if (takeInjectedFault("CreateDirectoryW") || badPath(prefix))
        return FALSE;
    std::string pattern = prefix + "XXXXXX";
    // mkdtemp writes the chosen letters over the six X characters in place, which is why it works
    // on a local copy, and it creates the folder with mode 0700.
    if (::mkdtemp(pattern.data()) == nullptr)
        return fail(prefix, errno);
    *made = pattern;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Prefers a fixed folder under runtimeDir and falls back to a uniquely named one under tempDir.
// *temporary tells the caller which it got; both outputs are written only on success.
BOOL createPrivateFolder(const std::string& runtimeDir, const std::string& tempDir,
                         const std::string& name, std::string* folder, bool* temporary) {
    // The name must be a single step, or joining it to a parent could lead out of that parent.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
        SetLastError(ERROR_INVALID_NAME);
        return FALSE;
    }
    // An empty or relative runtimeDir is passed over, and a failure of ensureOwnedFolder here is
    // not final: the last error it set gives way to the outcome of the fallback.
    if (!runtimeDir.empty() && runtimeDir.front() == '/' &&
        ensureOwnedFolder(runtimeDir + "/" + name, 0700)) {
        *folder = runtimeDir + "/" + name;
        *temporary = false;
        return TRUE;
    }
    std::string made;
    if (!createUniqueFolder(tempDir + "/" + name + "-", &made))
        return FALSE;
    // Made just now by mkdtemp; checked all the same before anything is written there.
    if (!ensureOwnedFolder(made, 0700))
        return FALSE;
    *folder = made;
    *temporary = true;
    return TRUE;
}

BOOL volumeOfPath(const std::string& path, std::string* mountPoint, std::string* device) {
    if (takeInjectedFault("GetVolumePathNameW") || badPath(path))
        return FALSE;
    char resolved[PATH_MAX];
    // Links are resolved first because mount points are compared as text, and a link may lead to
    // another file system.
    if (::realpath(path.c_str(), resolved) == nullptr)
        return fail(path, errno);
    struct stat st {};
    if (::stat(resolved, &st) != 0)
        return fail(path, errno);
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line, best;
    while (std::getline(mounts, line)) {
        // id parent major:minor root mount-point ...
        std::istringstream fields(line);
        std::string id, parent, numbers, root, point;
        if (!(fields >> id >> parent >> numbers >> root >> point))
            continue;
        // Decoded only after the line is split; an escaped blank decoded earlier would break the
        // mount point into two fields.
        point = unescapeOctal(point);
        // The longest match wins: for "/srv/data/x", "/srv/data" beats "/srv" and "/". On equal
        // length the later line wins, since a later mount on the same point covers the earlier
        // one.
        if (isBelow(resolved, point) && point.size() >= best.size())
            best = point;
    }
    if (best.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    *mountPoint = best;
    *device = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    return TRUE;
}

BOOL pagingFiles(std::vector<std::string>* paths) {
    if (takeInjectedFault("EnumPageFilesW"))
        return FALSE;
    std::ifstream swaps("/proc/swaps");
    if (!swaps) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    paths->clear();
    std::string line;
    std::getline(swaps, line);  // the heading
    while (std::getline(swaps, line)) {
        std::istringstream fields(line);
        std::string name, type;
        // Keeps entries whose second column is "file", and decodes the name after splitting for
        // the same reason as in volumeOfPath.
        if (fields >> name >> type && type == "file")
            paths->push_back(unescapeOctal(name));
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL isReadableRegularFile(const std::string& path) {
    if (takeInjectedFault("GetFileAttributesW") || badPath(path))
        return FALSE;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return fail(path, errno);
    // A folder, device or FIFO passes stat, so it is turned away here before its permissions are
    // asked about.
    if (!S_ISREG(st.st_mode))
        return fail(path, EACCES);
    if (::access(path.c_str(), R_OK) != 0)
        return fail(path, errno);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL giveFileTo(const std::string& path, uid_t uid, gid_t gid) {
    if (takeInjectedFault("SetNamedSecurityInfoW") || badPath(path))
        return FALSE;
    // Non-blocking so that a FIFO under this name cannot hold up the call; fchown then acts on the
    // very file that was opened.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return fail(path, errno);
    // The errno is taken before close can overwrite it.
    const int err = ::fchown(fd, uid, gid) == 0 ? 0 : errno;
    ::close(fd);
    if (err != 0)
        return fail(path, err);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

namespace {

void reportRemoval(const TreeRemovalHooks& hooks, const std::string& path, bool isFile,
                   std::int64_t size) {
    // Calling an empty std::function would throw, so an unset hook is skipped.
    if (hooks.removed)
        hooks.removed(path, isFile, size);
}

// Empties the open folder `fd` (owned: closed here); false when the walk was stopped.
bool emptyFolderTree(int fd, const std::string& path, const TreeRemovalHooks& hooks) {
    // Success hands fd to the stream. A folder that cannot be read counts as finished rather than
    // stopped, so the walk above it carries on.
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return true;
    }
    bool stopped = false;
    while (dirent* entry = ::readdir(dir)) {
        // Asked again at every level of the recursion, so a stop deep in the tree takes effect
        // there before the next entry is touched.
        if (hooks.stop && hooks.stop()) {
            stopped = true;
            break;
        }
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        const std::string full = path + "/" + name;
        struct stat st {};
        const bool known = ::fstatat(::dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) == 0;
        // An entry that could not be examined takes the other branch and is tried as a file with
        // size 0.
        if (known && S_ISDIR(st.st_mode)) {
            // Opened relative to its parent and without following links, so a folder exchanged for
            // a link after the check is not entered. Each level keeps one descriptor open until
            // its folder is done, so a deep tree needs as many.
            const int child =
                ::openat(::dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            // If the child cannot be opened, its removal is still tried below, which works when it
            // is empty. If the walk inside was stopped, the break skips both removal and report
            // for this folder, and each level closes its stream on the way out.
            if (child >= 0 && !emptyFolderTree(child, full, hooks)) {
                stopped = true;
                break;
            }
            ::unlinkat(::dirfd(dir), name, AT_REMOVEDIR);
            reportRemoval(hooks, full, false, 0);
        } else {
            const std::int64_t size = known && S_ISREG(st.st_mode) ? st.st_size : 0;
            ::unlinkat(::dirfd(dir), name, 0);
            reportRemoval(hooks, full, true, size);
        }
    }
    ::closedir(dir);
    return !stopped;
}

}  // namespace

BOOL removeFolderTree(const std::string& path, const TreeRemovalHooks& hooks) {
    if (takeInjectedFault("RemoveDirectoryW"))
        return FALSE;
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Only a stop leads to this failure; entries that could not be deleted do not make
    // emptyFolderTree return false.
    if (fd >= 0 && !emptyFolderTree(fd, path, hooks)) {
        SetLastError(ERROR_OPERATION_ABORTED);
        return FALSE;
    }
    ::rmdir(path.c_str());
    reportRemoval(hooks, path, false, 0);
    return TRUE;
}

}  // namespace platform
