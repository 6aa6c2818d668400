/*
 * Reads file information with statx and lists folders, giving both in Windows structures, and also
 * holds small helpers for permission checks by mode bits and for reading, replacing and deleting
 * files. The statx results pass through statEntry, which serves the FindFirstFileW family, the
 * folder listings and the lookups of one path or descriptor. WalkRoot opens names relative to a
 * held descriptor, with openat2 first and a component-by-component descent as fallback, and feeds
 * the result to the same getdents64 loop that listFolder uses. Inside, failures travel as errno
 * and become the thread's last error at the outer calls, so errno has to be read or saved before
 * another system call can change it. ReplacingFile must be written first and committed last;
 * destroying it without a commit removes its temporary file.
 */
#include "platform/findfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <grp.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "platform/directory.h"
#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/file.h"
#include "platform/fsidentity.h"
#include "platform/handle.h"
#include "platform/wide.h"

namespace platform {

namespace {

// Seconds become 100 ns units and nanoseconds are cut down to them: 1 s and 500 ns after 1970
// gives 116444736000000000 + 10000000 + 5 = 116444736010000005. A time before 1970 has a negative
// tv_sec, and the unsigned sum wraps round to the right smaller value.
FILETIME toFileTime(const struct statx_timestamp& t) {
    std::uint64_t value =
        kFileTimeOf1970 + static_cast<std::uint64_t>(t.tv_sec) * 10000000ULL + t.tv_nsec / 100;
    return FILETIME{static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
}

DWORD attributesOf(const struct statx& st, const char* name) {
    DWORD attributes = 0;
    if (S_ISDIR(st.stx_mode))
        attributes |= FILE_ATTRIBUTE_DIRECTORY;
    if (S_ISLNK(st.stx_mode))
        attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    // Pipes, sockets and device nodes: reading one may block or never end.
    if (!S_ISDIR(st.stx_mode) && !S_ISLNK(st.stx_mode) && !S_ISREG(st.stx_mode))
        attributes |= FILE_ATTRIBUTE_DEVICE;
    // Any one of the three write bits keeps a file from being read-only: mode 0444 sets the
    // attribute, mode 0464 does not.
    if ((st.stx_mode & 0222) == 0)
        attributes |= FILE_ATTRIBUTE_READONLY;
    if (name[0] == '.')
        attributes |= FILE_ATTRIBUTE_HIDDEN;
    return attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
}

// statx of `name` below `dirFd` without following a final link.
// An empty `name` is the open file `dirFd` itself.
bool statEntry(int dirFd, const char* name, const char* baseName, WIN32_FILE_ATTRIBUTE_DATA& out) {
    struct statx st;
    // With AT_EMPTY_PATH the call describes dirFd itself; without that flag an empty name would
    // fail with ENOENT.
    const int how = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (name[0] == 0 ? AT_EMPTY_PATH : 0);
    if (::statx(dirFd, name, how, STATX_BASIC_STATS | STATX_BTIME, &st) != 0)
        return false;
    out.dwFileAttributes = attributesOf(st, baseName);
    // A file system without birth times leaves STATX_BTIME out of the returned mask, and stx_btime
    // then holds nothing to convert.
    out.ftCreationTime = (st.stx_mask & STATX_BTIME) ? toFileTime(st.stx_btime) : FILETIME{0, 0};
    out.ftLastAccessTime = toFileTime(st.stx_atime);
    out.ftLastWriteTime = toFileTime(st.stx_mtime);
    // Folders report size 0 whatever the file system says. Other sizes are split into two 32-bit
    // halves: 5 GiB (0x140000000) gives high 1 and low 0x40000000.
    std::uint64_t size = S_ISDIR(st.stx_mode) ? 0 : st.stx_size;
    out.nFileSizeHigh = static_cast<DWORD>(size >> 32);
    out.nFileSizeLow = static_cast<DWORD>(size);
    return true;
}

// Reads the entries of the open folder `fd` in large batches and hands each to `visit`.
// Reads the names of the open folder `fd` in large batches and hands each, with the type the
// listing gives it (DT_*), to `visit` until it returns false.
bool listOpenFolderNames(int fd,
                         const std::function<bool(const char* name, unsigned type)>& visit) {
    // getdents64 straight into a buffer that holds a typical folder whole: one call for its
    // entries and one for the end, no fstat or fcntl as opendir would make.
    constexpr std::size_t kBufferSize = 64 * 1024;
    // Kept for the thread's next folder (a walk lists thousands; a fresh 64 KiB each time came
    // back from the system page by page); a listing nested in a visit takes one of its own.
    thread_local std::unique_ptr<char[]> kept;
    thread_local bool keptInUse = false;
    std::unique_ptr<char[]> own;
    char* buffer = nullptr;
    // The flag is set only after the allocation, so a failed allocation cannot leave the kept
    // buffer marked as taken. A visit that lists another folder on this thread finds the flag set
    // and would otherwise overwrite the entries its caller is still stepping through.
    if (keptInUse) {
        own.reset(new char[kBufferSize]);
        buffer = own.get();
    } else {
        if (!kept)
            kept.reset(new char[kBufferSize]);
        buffer = kept.get();
        keptInUse = true;
    }
    // Gives the kept buffer back on each way out, an exception from visit included. A nested
    // listing has its own buffer and must leave the flag alone, since the outer one still needs
    // it.
    struct Release {
        bool active;
        ~Release() {
            if (active)
                keptInUse = false;
        }
    } release{!own};
    for (bool more = true; more;) {
        const long got = ::syscall(SYS_getdents64, fd, buffer, kBufferSize);
        if (got < 0) {
            setLastErrorFromErrno(errno);
            return false;
        }
        if (got == 0)
            break;
        for (long at = 0; at < got && more;) {
            const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
            // Records vary in length, so the step comes from the record itself, and it is taken
            // before the continue below so that a skipped "." or ".." still moves on.
            at += entry->d_reclen;
            const char* name = entry->d_name;
            if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
                continue;
            more = visit(name, entry->d_type);
        }
    }
    // A stop asked for by visit also ends here with true; false is kept for a listing that failed.
    return true;
}

// Reads the entries of the open folder `fd` in large batches and hands each to `visit`.
bool listOpenFolder(int fd,
                    const std::function<bool(std::string_view name,
                                             const WIN32_FILE_ATTRIBUTE_DATA& data)>& visit) {
    // An entry that statEntry cannot read, such as one deleted since the batch was fetched, is
    // passed over and the listing goes on. The name is looked up relative to fd, so renaming the
    // folder meanwhile does no harm.
    return listOpenFolderNames(fd, [&](const char* name, unsigned) {
        WIN32_FILE_ATTRIBUTE_DATA data;
        return !statEntry(fd, name, name, data) || visit(std::string_view(name), data);
    });
}

void setFolderOpenError(int err) {
    SetLastError(err == ENOENT || err == ENOTDIR ? ERROR_PATH_NOT_FOUND : errorFromErrno(err));
}

// Folders on the way down are held as O_PATH descriptors: passing through needs search rights
// only, as a path does.
constexpr int kStepFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;

// `below` one component at a time from `rootFd`, none of them followed when it is a link (the
// kernels without openat2). -1 with errno set.
int openComponentsBelow(int rootFd, std::string_view below, int flags) {
    int fd = rootFd;
    // Moves fd one component down and closes the folder just left, except rootFd, which belongs to
    // the caller. The close may change errno, so the result of openat is put back. After a failed
    // step fd is -1 and nothing is left to close.
    auto step = [&](const std::string& name, int stepFlags) {
        const int next = ::openat(fd, name.c_str(), stepFlags);
        const int err = errno;
        if (fd != rootFd)
            ::close(fd);
        fd = next;
        errno = err;
        return next >= 0;
    };
    std::size_t at = 0;
    while (true) {
        const std::size_t slash = below.find('/', at);
        const std::string name(
            below.substr(at, slash == std::string_view::npos ? below.npos : slash - at));
        // An empty name comes from "a//b" or a trailing slash. ".." has to be refused here because
        // a plain openat would climb out of the root with it.
        if (name.empty() || name == "." || name == "..") {
            if (fd != rootFd)
                ::close(fd);
            errno = EINVAL;
            return -1;
        }
        // Only the last component gets the caller's flags. For "a/b/c", a and b are opened with
        // kStepFlags and checked to be folders, then c is opened with flags.
        if (slash == std::string_view::npos)
            return step(name, flags) ? fd : -1;
        if (!step(name, kStepFlags))
            return -1;
        // An O_PATH descriptor of a link is the link itself: refuse it as openat2 does.
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
            const int err = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
            ::close(fd);
            errno = err;
            return -1;
        }
        at = slash + 1;
    }
}

// State of one search: the open directory stream, which the object owns, and the pattern its names
// must match. The position lives in the stream, so each call of next carries on after the previous
// match.
class FindObject : public HandleObject {
public:
    ~FindObject() override {
        if (dir)
            ::closedir(dir);
    }
    DIR* dir = nullptr;
    std::string pattern;

    // The next matching entry into `data`; false at the end.
    bool next(WIN32_FIND_DATAW* data) {
        while (struct dirent* entry = ::readdir(dir)) {
            const char* name = entry->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
                continue;
            // Without FNM_PERIOD a leading dot is an ordinary character, so "*" also finds
            // ".profile".
            if (::fnmatch(pattern.c_str(), name, 0) != 0)
                continue;
            WIN32_FILE_ATTRIBUTE_DATA info;
            if (!statEntry(::dirfd(dir), name, name, info))
                continue;
            const std::wstring wide = nameToWide(name);
            // cFileName has 260 places including the terminator, so a name of up to 259 wide
            // characters fits and a longer one is skipped rather than cut.
            if (wide.size() >= std::size(data->cFileName))
                continue;
            // Cleared only once an entry is accepted, so the caller's structure is untouched when
            // nothing more matches. It also zeroes the reserved fields and the alternate name,
            // which are not filled in.
            std::memset(data, 0, sizeof *data);
            data->dwFileAttributes = info.dwFileAttributes;
            data->ftCreationTime = info.ftCreationTime;
            data->ftLastAccessTime = info.ftLastAccessTime;
            data->ftLastWriteTime = info.ftLastWriteTime;
            data->nFileSizeHigh = info.nFileSizeHigh;
            data->nFileSizeLow = info.nFileSizeLow;
            std::wmemcpy(data->cFileName, wide.c_str(), wide.size() + 1);
            return true;
        }
        return false;
    }
};

bool inGroups(uid_t uid, gid_t gid) {
    gid_t primary = 0;
    std::vector<gid_t> groups;
    if (!userGroupIds(uid, primary, groups))
        return false;
    return primary == gid || std::find(groups.begin(), groups.end(), gid) != groups.end();
}

// Only the first class that fits the user counts, as in the kernel's mode check: an owner without
// the bit is refused even if the group or others have it. ownerBit is the owner's form of the
// permission and is shifted for the rest: S_IRUSR 0400 becomes 0040 for the group and 0004 for
// others. With mode 0640 a group member may read and others may not.
bool permits(uid_t uid, const struct stat& st, mode_t ownerBit) {
    if (st.st_uid == uid)
        return st.st_mode & ownerBit;
    if (inGroups(uid, st.st_gid))
        return st.st_mode & (ownerBit >> 3);
    return st.st_mode & (ownerBit >> 6);
}

}  // namespace

HANDLE FindFirstFileW(const wchar_t* fileName, WIN32_FIND_DATAW* findData) {
    if (takeInjectedFault("FindFirstFileW"))
        return INVALID_HANDLE_VALUE;
    std::string path;
    if (fileName == nullptr || findData == nullptr || !wideToName(fileName, path) || path.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    auto object = std::make_unique<FindObject>();
    std::size_t slash = path.find_last_of('/');
    std::string folder = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    object->pattern = slash == std::string::npos ? path : path.substr(slash + 1);
    object->dir = ::opendir(folder.c_str());
    if (!object->dir) {
        int err = errno;
        SetLastError(err == ENOENT || err == ENOTDIR ? ERROR_PATH_NOT_FOUND : errorFromErrno(err));
        return INVALID_HANDLE_VALUE;
    }
    // The first match is fetched before the handle is registered. When there is none, the
    // unique_ptr still owns the object and closes the directory stream.
    if (!object->next(findData)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    return registerHandle(std::move(object));
}

BOOL FindNextFileW(HANDLE findFile, WIN32_FIND_DATAW* findData) {
    if (takeInjectedFault("FindNextFileW"))
        return FALSE;
    auto* object = lookupHandleAs<FindObject>(findFile);
    if (!object || !findData) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!object->next(findData)) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    return TRUE;
}

BOOL FindClose(HANDLE findFile) {
    // A handle of another kind is refused here, before CloseHandle could close it.
    if (!lookupHandleAs<FindObject>(findFile)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return CloseHandle(findFile);
}

bool listFolder(const std::string& path,
                const std::function<bool(std::string_view name,
                                         const WIN32_FILE_ATTRIBUTE_DATA& data)>& visit) {
    if (takeInjectedFault("FindFirstFileW"))
        return false;
    const int fd =
        ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        setFolderOpenError(errno);
        return false;
    }
    const bool result = listOpenFolder(fd, visit);
    ::close(fd);
    return result;
}

WalkRoot::~WalkRoot() {
    if (m_fd >= 0)
        ::close(m_fd);
}

// The source is left at -1, so its destructor does not close the descriptor that now belongs to
// this object.
WalkRoot::WalkRoot(WalkRoot&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}

WalkRoot& WalkRoot::operator=(WalkRoot&& other) noexcept {
    // Without this test a move onto itself would close the descriptor and then go on holding its
    // number.
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

WalkRoot WalkRoot::open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        // O_PATH gives ENOTDIR for a link as the last component: say it is a link.
        struct stat st {};
        const bool link = err == ENOTDIR && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
        setFolderOpenError(link ? ELOOP : err);
        return {};
    }
    return WalkRoot(fd);
}

int WalkRoot::openBelow(std::string_view below, int flags) const {
    const int fd = openBelowOnce(below, flags);
    // The second look is needed only where ENOTDIR is ambiguous, that is when a folder was asked
    // for. Requests with O_PATH get the plain ENOTDIR.
    if (fd >= 0 || errno != ENOTDIR || (flags & O_DIRECTORY) == 0 || (flags & O_PATH) != 0)
        return fd;
    // O_DIRECTORY says ENOTDIR of a link in the last place: a folder swapped for a link is
    // refused as a link, never taken for a folder that went away.
    const int link = openBelowOnce(below, O_PATH);
    struct stat st {};
    const bool isLink = link >= 0 && ::fstat(link, &st) == 0 && S_ISLNK(st.st_mode);
    if (link >= 0)
        ::close(link);
    // The second open, fstat and close may each have changed errno, so the answer is set again
    // here.
    errno = isLink ? ELOOP : ENOTDIR;
    return -1;
}

int WalkRoot::openBelowOnce(std::string_view below, int flags) const {
    // A default-constructed or moved-from object holds -1 and fails here.
    if (m_fd < 0) {
        errno = EBADF;
        return -1;
    }
    flags |= O_NOFOLLOW | O_CLOEXEC;
    // The root is held as O_PATH, which cannot be read, so listing the root itself takes a fresh
    // descriptor of ".".
    if (below.empty())
        return ::openat(m_fd, ".", flags & ~O_NOFOLLOW);
    // An injected fault does not make the open fail here; it skips openat2 and so exercises the
    // component-by-component fallback.
    if (!takeInjectedFault("openat2")) {
        // Zeroed as a whole because openat2 rejects a nonzero mode when no file is being created.
        open_how how{};
        how.flags = static_cast<std::uint64_t>(flags);
        how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH;
        // A string_view need not end in a zero byte, which the system call requires.
        const std::string relative(below);
        for (int attempt = 0; attempt < 8; ++attempt) {
            const long fd = ::syscall(SYS_openat2, m_fd, relative.c_str(), &how, sizeof how);
            if (fd >= 0)
                return static_cast<int>(fd);
            // EAGAIN: a rename raced the lookup; ENOSYS, E2BIG and EINVAL: an older kernel.
            if (errno != EAGAIN)
                break;
        }
        // Other errors, such as ENOENT or ELOOP, are the real answer and are returned. Eight
        // lookups in a row ending in EAGAIN fall through to the component-by-component descent,
        // like a kernel that does not know the call.
        if (errno != ENOSYS && errno != E2BIG && errno != EINVAL && errno != EAGAIN)
            return -1;
    }
    return openComponentsBelow(m_fd, below, flags);
}

namespace {

// The kernel's check with the thread's file-system ids and capabilities (AT_EACCESS: not the
// real ids), of the entry itself.
bool mayReadAt(int folder, const char* name) {
    return ::faccessat(folder, name, R_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

namespace {

// The folder `below` `root` opened for a listing (fault injection under "FindFirstFileW"); -1
// with the last error set.
int openToList(const WalkRoot& root, std::string_view below) {
    if (takeInjectedFault("FindFirstFileW"))
        return -1;
    const int fd = root.openBelow(below, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
    if (fd < 0)
        setFolderOpenError(errno);
    return fd;
}

}  // namespace

bool WalkRoot::list(
    std::string_view below,
    const std::function<bool(std::string_view name, const WIN32_FILE_ATTRIBUTE_DATA& data)>& visit,
    bool onlyReadable) const {
    const int fd = openToList(*this, below);
    if (fd < 0)
        return false;
    bool result = false;
    if (onlyReadable) {
        std::string name;
        result =
            listOpenFolder(fd, [&](std::string_view entry, const WIN32_FILE_ATTRIBUTE_DATA& data) {
                name.assign(entry);
                // Folders are passed on even when unreadable; only other entries are filtered.
                // Returning true drops the entry and keeps the listing going.
                if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
                    !mayReadAt(fd, name.c_str())) {
                    return true;
                }
                return visit(entry, data);
            });
    } else {
        result = listOpenFolder(fd, visit);
    }
    ::close(fd);
    return result;
}

bool WalkRoot::listFirstFiles(
    std::string_view below, std::size_t count,
    const std::function<bool(std::string_view name, const WIN32_FILE_ATTRIBUTE_DATA& data)>& visit)
    const {
    const int fd = openToList(*this, below);
    if (fd < 0)
        return false;
    // The `count` smallest names so far, the largest of them on top.
    std::vector<std::string> first;
    const bool listed = listOpenFolderNames(fd, [&](const char* name, unsigned type) {
        if (type != DT_REG && type != DT_UNKNOWN)
            return true;
        if (first.size() == count) {
            // With count 0 the vector is empty and already full, so this test must come before
            // front(). strcmp and the string comparison used by the heap both order by unsigned
            // bytes, so they agree.
            if (count == 0 || std::strcmp(name, first.front().c_str()) >= 0)
                return true;
            std::pop_heap(first.begin(), first.end());
            first.back() = name;
        } else {
            first.emplace_back(name);
        }
        // Both branches leave the new name in the last place, where push_heap expects it; pop_heap
        // has just moved the largest name there to be overwritten.
        std::push_heap(first.begin(), first.end());
        return true;
    });
    std::sort_heap(first.begin(), first.end());
    for (const std::string& name : first) {
        WIN32_FILE_ATTRIBUTE_DATA data;
        // After a failed listing nothing is visited, since the names gathered may not be the
        // smallest. A chosen file that has vanished since is left out and not replaced, so fewer
        // than count may be visited.
        if (listed && statEntry(fd, name.c_str(), name.c_str(), data) && !visit(name, data))
            break;
    }
    ::close(fd);
    return listed;
}

bool WalkRoot::mayRead(std::string_view below) const {
    // "a/b.txt" is checked as "b.txt" in folder "a", and a bare "b.txt" in the root itself. The
    // file is not opened, so a FIFO cannot make the check wait.
    const std::size_t slash = below.rfind('/');
    const std::string_view folder =
        slash == std::string_view::npos ? std::string_view() : below.substr(0, slash);
    const std::string name(slash == std::string_view::npos ? below : below.substr(slash + 1));
    const int fd = openBelow(folder, O_PATH | O_DIRECTORY);
    if (fd < 0)
        return false;
    const bool readable = mayReadAt(fd, name.c_str());
    ::close(fd);
    return readable;
}

bool attributesOfOpenFile(int fd, const char* baseName, WIN32_FILE_ATTRIBUTE_DATA& out) {
    return statEntry(fd, "", baseName, out);
}

BOOL GetFileAttributesExW(const wchar_t* fileName, GET_FILEEX_INFO_LEVELS level,
                          void* fileInformation) {
    if (takeInjectedFault("GetFileAttributesExW"))
        return FALSE;
    std::string path;
    if (fileName == nullptr || fileInformation == nullptr || level != GetFileExInfoStandard ||
        !wideToName(fileName, path) || path.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::size_t slash = path.find_last_of('/');
    // The hidden attribute depends on the last component only: for "/home/u/.bashrc" this points
    // at ".bashrc", where the whole path would begin with "/".
    const char* base = path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
    if (!statEntry(AT_FDCWD, path.c_str(), base,
                   *static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(fileInformation))) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR) {
            SetLastError(missingPathError(path));
        } else {
            setLastErrorFromErrno(err);
        }
        return FALSE;
    }
    return TRUE;
}

bool userMayWriteInto(uid_t uid, const std::string& path) {
    if (uid == 0)
        return true;
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && permits(uid, st, S_IWUSR);
}

// Checks one prefix after another: for "/a/b", "/a" must be a folder that uid may search, then
// "/a/b" must be readable. A relative path is refused because the folders above it are not known
// here.
bool userMayReadPath(uid_t uid, const std::string& path) {
    if (uid == 0)
        return true;
    if (path.empty() || path[0] != '/')
        return false;
    std::string walked;
    std::size_t at = 0;
    while (true) {
        const std::size_t next = path.find('/', at + 1);
        walked = next == std::string::npos ? path : path.substr(0, next);
        struct stat st {};
        if (::lstat(walked.empty() ? "/" : walked.c_str(), &st) != 0 || S_ISLNK(st.st_mode))
            return false;
        // A single trailing slash does not start another component: in "/a/" the slash at 2 is the
        // last character, so "/a" is the target itself.
        const bool last = next == std::string::npos || next + 1 >= path.size();
        if (!last && (!S_ISDIR(st.st_mode) || !permits(uid, st, S_IXUSR)))
            return false;
        if (last)
            return permits(uid, st, S_IRUSR) && (!S_ISDIR(st.st_mode) || permits(uid, st, S_IXUSR));
        at = next;
    }
}

bool pathOwner(const std::string& path, uid_t& owner) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return false;
    owner = st.st_uid;
    return true;
}

bool userHome(uid_t uid, std::string& home) {
    struct passwd pw;
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    // getpwuid_r returns 0 for an unknown user too and reports it only through a null found. The
    // strings of pw point into buffer, so the home folder is copied out before the function ends.
    if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || !found || !pw.pw_dir ||
        !*pw.pw_dir)
        return false;
    home = pw.pw_dir;
    return true;
}

bool readSmallFile(const std::string& path, std::string& out, std::size_t limit) {
    if (takeInjectedFault("ReadFile"))
        return false;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    out.clear();
    char buffer[4096];
    // Whole chunks are read, so out can pass limit and is cut afterwards: with limit 5000 two full
    // reads give 8192 bytes, trimmed to 5000. A longer file is therefore shortened and still
    // returns true.
    while (out.size() < limit) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            setLastErrorFromErrno(errno);
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (out.size() > limit)
        out.resize(limit);
    return true;
}

bool writeFileReplacing(const std::string& path, const std::string& bytes, mode_t mode) {
    ReplacingFile file(path, mode);
    // If write fails, commit is not reached and the destructor removes the temporary file.
    return file.write(bytes) && file.commit();
}

namespace {

// Threshold at which write flushes. The buffer may grow beyond it by the last piece, and content
// below it is written in one go by commit.
constexpr std::size_t kReplacingBuffer = 64 * 1024;

}  // namespace

// The temporary name is built from m_path, not from the moved-from parameter, so m_path must stay
// declared before m_temporary. Being in the same folder keeps the later rename within one file
// system.
ReplacingFile::ReplacingFile(std::string path, mode_t mode)
    : m_path(std::move(path)), m_temporary(m_path + ".XXXXXX") {
    if (takeInjectedFault("WriteFile"))
        return;
    std::size_t slash = m_path.find_last_of('/');
    std::string folder =
        slash == std::string::npos ? "." : m_path.substr(0, slash == 0 ? 1 : slash);
    // Creates the folders from the top down: for "/a/b" first "/a", then "/a/b". Results are
    // ignored because most levels usually exist already; a folder that is really missing makes
    // mkstemp fail below.
    for (std::size_t at = 1; at <= folder.size(); ++at)
        if (at == folder.size() || folder[at] == '/')
            ::mkdir(folder.substr(0, at).c_str(), 0700);
    m_fd = ::mkstemp(m_temporary.data());
    if (m_fd < 0) {
        setLastErrorFromErrno(errno);
        return;
    }
    m_ok = true;
    // mkstemp creates the file with mode 0600, and fchmod sets the wanted mode without the umask
    // taking part. On failure m_fd stays open, so the destructor still removes the file.
    if (::fchmod(m_fd, mode) != 0)
        fail(errno);
}

ReplacingFile::~ReplacingFile() {
    // A descriptor still held here means that commit did not get as far as the rename, so the
    // temporary file is dropped.
    if (m_fd >= 0) {
        ::close(m_fd);
        ::unlink(m_temporary.c_str());
    }
}

// Once m_ok is false it stays so, and later calls to write, flush and commit do nothing more and
// return false.
void ReplacingFile::fail(int error) {
    m_ok = false;
    setLastErrorFromErrno(error);
}

bool ReplacingFile::flush() {
    // write may accept only part of the data, so done advances until the buffer is out. A result
    // of 0 sets no errno and is reported as EIO, which also keeps the loop from spinning.
    for (std::size_t done = 0; m_ok && done < m_buffer.size();) {
        ssize_t n = ::write(m_fd, m_buffer.data() + done, m_buffer.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            fail(n < 0 ? errno : EIO);
        else
            done += static_cast<std::size_t>(n);
    }
    m_buffer.clear();
    return m_ok;
}

bool ReplacingFile::write(std::string_view bytes) {
    if (!m_ok)
        return false;
    m_buffer.append(bytes);
    return m_buffer.size() < kReplacingBuffer || flush();
}

bool ReplacingFile::commit() {
    if (!flush())
        return false;
    // The contents must reach the disk before the rename; otherwise a crash could leave the final
    // name on an empty or partial file.
    if (::fsync(m_fd) != 0) {
        fail(errno);
        return false;
    }
    // Given up before close, so the destructor cannot close the same number again, even when close
    // reports an error. The destructor then no longer unlinks either, which is why the failure
    // branch does it, after errno has been passed to fail.
    const int fd = m_fd;
    m_fd = -1;
    if (::close(fd) != 0 || ::rename(m_temporary.c_str(), m_path.c_str()) != 0) {
        fail(errno);
        ::unlink(m_temporary.c_str());
        return false;
    }
    m_ok = false;  // committed once
    return true;
}

bool deleteFileNoFollow(const std::string& path) {
    if (takeInjectedFault("DeleteFileW"))
        return false;
    if (::unlink(path.c_str()) != 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    return true;
}

}  // namespace platform
