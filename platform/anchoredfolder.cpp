/*
 * Works on files and subfolders through an open folder descriptor instead of a path, so renaming
 * or replacing a folder along the path after opening cannot redirect later calls. A path is
 * resolved once, when the first folder is opened; from there on the methods take single names and
 * hand them to the *at system calls relative to the descriptor. A symbolic link found at such a
 * name is not followed. The device number noted at opening keeps subfolders, hard links and tree
 * removal on one file system. System call failures are turned into the thread's last error, and
 * tree removal also names the entry that stopped it.
 */
#include "platform/anchoredfolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/errors.h"
#include "platform/faults.h"

namespace platform {

namespace {

// Deeper trees than this are refused rather than walked with one descriptor per level.
constexpr int kMaxDepth = 256;

// Returns false so that a caller can record the error and leave in one statement. The errno is
// passed in because a close in between may overwrite it.
bool failFromErrno(int err) {
    setLastErrorFromErrno(err);
    return false;
}

}  // namespace

// Sets the last error itself, so callers just return. The NUL test matters because the names go on
// as c_str(): "a" followed by NUL and "b" would otherwise act on "a".
bool isSingleComponentName(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    return true;
}

namespace {

// Opens the folder `name` below `dirFd` without following a final link; -1 with the last error.
int openFolderAt(int dirFd, const std::string& name, dev_t* device) {
    // O_NOFOLLOW covers the last component only; links earlier in a longer path are still
    // followed.
    const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    // The device is read from the descriptor, so it belongs to the folder that was really opened,
    // whatever the name refers to by then.
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        setLastErrorFromErrno(errno);
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    *device = st.st_dev;
    return fd;
}

// Empties the open folder `fd` (which stays owned by the caller); `path` names it for reports.
bool emptyFolder(int fd, dev_t device, const std::string& path, int depth, std::string* failed,
                 bool* failedIsFolder) {
    // removeTree starts at depth 1, so a folder at level 256 is still emptied and one at level 257
    // is refused.
    if (depth > kMaxDepth) {
        *failed = path;
        *failedIsFolder = true;
        return failFromErrno(ELOOP);
    }
    // closedir closes the descriptor it was given, so it gets a duplicate and `fd` stays usable
    // for the deletions below.
    const int listFd = ::dup(fd);
    DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (dir == nullptr) {
        const int err = errno;
        if (listFd >= 0)
            ::close(listFd);
        *failed = path;
        *failedIsFolder = true;
        return failFromErrno(err);
    }
    // The names are gathered before anything is deleted, since changing a folder while reading it
    // may disturb the listing. It also lets the stream be closed before descending, which leaves
    // one descriptor open per level.
    std::vector<std::pair<std::string, bool>> entries;  // (name, is a folder)
    while (dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        struct stat st {};
        // A link to a folder counts as a plain entry here, so the link is unlinked and its target
        // is left alone.
        if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;  // vanished meanwhile
        entries.emplace_back(entry->d_name, S_ISDIR(st.st_mode));
    }
    ::closedir(dir);
    for (const auto& [name, isFolder] : entries) {
        // Reports are relative to the anchored folder: removing "logs" may name "logs/old/x".
        const std::string full = path + "/" + name;
        if (isFolder) {
            const int child =
                ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) {
                // An entry that is already gone is what was wanted, so ENOENT is no failure here
                // or at the unlinks below.
                if (errno == ENOENT)
                    continue;
                *failed = full;
                *failedIsFolder = true;
                return failFromErrno(errno);
            }
            struct stat st {};
            // A file system mounted inside the tree has another device number. It is refused with
            // EXDEV before its contents are touched.
            const bool same = ::fstat(child, &st) == 0 && st.st_dev == device;
            const bool emptied =
                same && emptyFolder(child, device, full, depth + 1, failed, failedIsFolder);
            ::close(child);
            if (!same) {
                *failed = full;
                *failedIsFolder = true;
                return failFromErrno(EXDEV);
            }
            // The deeper call has already set the last error and the failed entry, which must not
            // be overwritten with this level's name.
            if (!emptied)
                return false;
            if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
                *failed = full;
                *failedIsFolder = true;
                return failFromErrno(errno);
            }
        } else if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) {
            *failed = full;
            *failedIsFolder = false;
            return failFromErrno(errno);
        }
    }
    return true;
}

}  // namespace

AnchoredFolder::~AnchoredFolder() {
    if (m_fd >= 0)
        ::close(m_fd);
}

// The source is left at -1, which marks an object that owns nothing, so the descriptor is closed
// once.
AnchoredFolder::AnchoredFolder(AnchoredFolder&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_device(other.m_device) {}

// The folder held so far is closed before the new one is taken over. Without the self check, a
// move onto itself would close the descriptor it goes on using.
AnchoredFolder& AnchoredFolder::operator=(AnchoredFolder&& other) noexcept {
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
        m_device = other.m_device;
    }
    return *this;
}

// A relative path starts at the current directory. On failure the result is a default-constructed
// object.
AnchoredFolder AnchoredFolder::open(const std::string& path) {
    if (takeInjectedFault("CreateFileW"))
        return {};
    dev_t device = 0;
    const int fd = openFolderAt(AT_FDCWD, path, &device);
    return fd < 0 ? AnchoredFolder() : AnchoredFolder(fd, device);
}

AnchoredFolder AnchoredFolder::child(const std::string& name, bool create) const {
    if (!valid() || !isSingleComponentName(name))
        return {};
    if (create) {
        if (takeInjectedFault("CreateDirectoryW"))
            return {};
        // A name that exists is accepted and then opened, keeping its mode. If it is a file or a
        // link, openFolderAt refuses it.
        if (::mkdirat(m_fd, name.c_str(), 0755) != 0 && errno != EEXIST) {
            setLastErrorFromErrno(errno);
            return {};
        }
    }
    dev_t device = 0;
    const int fd = openFolderAt(m_fd, name, &device);
    // Keeps the rule that a child lies on the same device as its parent; a mount point at `name`
    // is refused.
    if (fd >= 0 && device != m_device) {
        ::close(fd);
        SetLastError(ERROR_NOT_SAME_DEVICE);
        return {};
    }
    return fd < 0 ? AnchoredFolder() : AnchoredFolder(fd, device);
}

// Writes a temporary file in the same folder, flushes it and renames it over `name`, so a reader
// finds either the old content or the complete new one. For "state" the temporary is ".state.", a
// number and ".new".
bool AnchoredFolder::replaceFile(const std::string& name, std::string_view bytes) const {
    if (!valid() || !isSingleComponentName(name))
        return false;
    if (takeInjectedFault("CreateFileW"))
        return false;
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        std::uint32_t suffix = 0;
        // The attempt number stands in when no random bytes come, so successive tries still
        // differ.
        if (::getrandom(&suffix, sizeof suffix, 0) != sizeof suffix)
            suffix = static_cast<std::uint32_t>(attempt);
        temporary = "." + name + "." + std::to_string(suffix) + ".new";
        fd = ::openat(m_fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0644);
        // A name already taken leads to another try, up to sixteen; other errors end the call at
        // once.
        if (fd < 0 && errno != EEXIST)
            return failFromErrno(errno);
    }
    if (fd < 0)
        return failFromErrno(EEXIST);
    bool written = !takeInjectedFault("WriteFile");
    // A write may take part of the data: if 4 of 10 bytes go out, the next round offers the other
    // 6. With empty input the loop does not run and an empty file is put in place.
    for (std::size_t done = 0; written && done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            written = failFromErrno(errno);
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // Flushed before the rename, or a crash could leave `name` pointing at a file whose data never
    // reached the disk.
    if (written && ::fsync(fd) != 0)
        written = failFromErrno(errno);
    // The file is closed on failure too, but a close error counts only if the earlier steps went
    // well, so the first error is the one reported.
    const int closeErr = ::close(fd) == 0 ? 0 : errno;
    if (written && closeErr != 0)
        written = failFromErrno(closeErr);
    // If `name` is a link, the link itself is replaced and not the file it points to.
    if (written && ::renameat(m_fd, temporary.c_str(), m_fd, name.c_str()) != 0)
        written = failFromErrno(errno);
    // The rename comes last, so after a failure `name` still has its former content and just the
    // temporary must go.
    if (!written) {
        const LastErrorPreserver keep;
        ::unlinkat(m_fd, temporary.c_str(), 0);
    }
    return written;
}

// Both names then share one file: a write in place shows through either, while replaceFile on one
// of them gives that name a new file and leaves the other as it was.
bool AnchoredFolder::linkFile(const AnchoredFolder& source, const std::string& sourceName,
                              const std::string& name) const {
    if (!valid() || !source.valid() || !isSingleComponentName(name) ||
        !isSingleComponentName(sourceName))
        return false;
    if (takeInjectedFault("CreateHardLinkW"))
        return false;
    if (source.m_device != m_device) {
        SetLastError(ERROR_NOT_SAME_DEVICE);
        return false;
    }
    struct stat st {};
    // The link itself is examined, so a symbolic link fails the regular-file test below.
    if (::fstatat(source.m_fd, sourceName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return failFromErrno(errno);
    if (!S_ISREG(st.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    // No AT_SYMLINK_FOLLOW: a link put there meanwhile is linked as itself, never followed.
    if (::linkat(source.m_fd, sourceName.c_str(), m_fd, name.c_str(), 0) != 0) {
        // An existing `name` is not overwritten, and callers can tell this case by its own error
        // code.
        if (errno == EEXIST) {
            SetLastError(ERROR_ALREADY_EXISTS);
            return false;
        }
        return failFromErrno(errno);
    }
    return true;
}

std::optional<std::string> AnchoredFolder::readFile(const std::string& name,
                                                    std::size_t maxBytes) const {
    if (!valid() || !isSingleComponentName(name) || takeInjectedFault("ReadFile"))
        return std::nullopt;
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; the file type test then
    // rejects it.
    const int fd = ::openat(m_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        setLastErrorFromErrno(errno);
        return std::nullopt;
    }
    struct stat st {};
    std::optional<std::string> result;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
    } else {
        // The buffer follows the file's size, not the bound: filling a bound of many MiB for a
        // file of a few bytes costs more than reading it. It grows should the file grow.
        std::string bytes(std::min<std::size_t>(static_cast<std::size_t>(st.st_size) + 1, maxBytes),
                          '\0');
        std::size_t got = 0;
        bool failed = false;
        while (got < maxBytes) {
            // The buffer starts one byte larger than the file, so a 100-byte file that does not
            // grow meets its end in the spare byte without a resize. If it does grow and maxBytes
            // is 150, the buffer goes from 101 to 150.
            if (got == bytes.size())
                bytes.resize(std::min(maxBytes, bytes.size() * 2));
            const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                setLastErrorFromErrno(errno);
                failed = true;
                break;
            }
            if (n == 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        if (!failed) {
            // Cut to what was read. A file longer than maxBytes gives its first maxBytes bytes and
            // no error.
            bytes.resize(got);
            result = std::move(bytes);
        }
    }
    ::close(fd);
    return result;
}

bool AnchoredFolder::removeTree(const std::string& name, std::string* failed,
                                bool* failedIsFolder) const {
    std::string ignoredPath;
    bool ignoredFolder = false;
    if (failed == nullptr)
        failed = &ignoredPath;
    if (failedIsFolder == nullptr)
        failedIsFolder = &ignoredFolder;
    *failed = name;
    *failedIsFolder = true;
    if (!valid() || !isSingleComponentName(name))
        return false;
    if (takeInjectedFault("DeleteFileW"))
        return false;
    struct stat st {};
    // A missing entry counts as removed.
    if (::fstatat(m_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? true : failFromErrno(errno);
    if (!S_ISDIR(st.st_mode)) {
        *failedIsFolder = false;
        return ::unlinkat(m_fd, name.c_str(), 0) == 0 || errno == ENOENT || failFromErrno(errno);
    }
    const int fd = ::openat(m_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? true : failFromErrno(errno);
    struct stat opened {};
    // Checked on the opened folder before anything in it is deleted, so a mount point at `name`
    // itself is refused as well.
    const bool same = ::fstat(fd, &opened) == 0 && opened.st_dev == m_device;
    const bool emptied = same && emptyFolder(fd, m_device, name, 1, failed, failedIsFolder);
    ::close(fd);
    if (!same)
        return failFromErrno(EXDEV);
    if (!emptied)
        return false;
    *failed = name;
    *failedIsFolder = true;
    // Removes an empty folder only, so an entry added since the listing makes this fail with the
    // folder as the one reported.
    return ::unlinkat(m_fd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT ||
           failFromErrno(errno);
}

}  // namespace platform
