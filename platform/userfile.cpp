/*
 * Reads, writes and deletes small files, either with a requester's rights or as private files of
 * the process. The calls ending in `As` take on the requester's identity only around the system
 * call that resolves the path; reading and writing then go through the open descriptor. The
 * private calls check owner, mode and size on that descriptor, or build a new file under a
 * temporary name and then link or rename it into place. Errors travel inside as errno values and
 * leave as Windows codes.
 */
#include "platform/userfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/fsidentity.h"

namespace platform {

namespace {

// With no requester the flag is false and the two zeros are fillers, not a request for root's
// identity.
FsIdentity identityOf(const std::optional<FileRequester>& requester) {
    return FsIdentity(requester.has_value(), requester ? requester->uid : 0,
                      requester ? requester->gid : 0);
}

// Sets the last error on success too, so that a code left by an earlier call is not taken for this
// one's.
DWORD succeed() {
    SetLastError(ERROR_SUCCESS);
    return ERROR_SUCCESS;
}

}  // namespace

namespace {

// Reads at most `maxBytes` of the open file `fd` (closed here) into `bytes` when it is a regular
// file that `accept` takes (ERROR_ACCESS_DENIED otherwise).
template <typename Accept>
DWORD readOpenFile(int fd, std::size_t maxBytes, std::string& bytes, Accept accept) {
    struct stat st;
    // fstat looks at the file already open, so a rename at the path cannot change what was
    // checked. A failed fstat counts as a refusal too.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !accept(st)) {
        ::close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return ERROR_ACCESS_DENIED;
    }
    bytes.resize(maxBytes);
    std::size_t have = 0;
    // read may give less than asked for, so it goes on to the cap or the end of the file. With a
    // cap of 4 and ten bytes in the file, `have` ends at 4 and the rest is left unread without an
    // error.
    while (have < maxBytes) {
        ssize_t got = ::read(fd, bytes.data() + have, maxBytes - have);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            // close may change errno, so it is kept first.
            int err = errno;
            ::close(fd);
            bytes.clear();
            return setLastErrorFromErrno(err);
        }
        if (got == 0)
            break;
        have += static_cast<std::size_t>(got);
    }
    ::close(fd);
    bytes.resize(have);
    return succeed();
}

}  // namespace

DWORD readFileAs(const std::string& path, const std::optional<FileRequester>& requester,
                 std::size_t maxBytes, std::string& bytes) {
    bytes.clear();
    DWORD injected = 0;
    if (takeInjectedFault("ReadFile", &injected))
        return injected;
    int fd;
    {
        // The identity lasts for this block only: the rights to the path are checked by the open,
        // and the reads need no more than the descriptor.
        FsIdentity identity = identityOf(requester);
        // O_NONBLOCK: opening a FIFO must not wait for a writer.
        fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    }
    if (fd < 0)
        return setLastErrorFromErrno(errno);
    return readOpenFile(fd, maxBytes, bytes, [](const struct stat&) { return true; });
}

DWORD readPrivateFile(const std::string& path, std::size_t size, std::string& bytes) {
    bytes.clear();
    DWORD injected = 0;
    if (takeInjectedFault("ReadFile", &injected))
        return injected;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return setLastErrorFromErrno(errno);
    // With a `size` of 4, a file of mode 0640 leaves 040 under the mask 077 and is refused,
    // whatever its length. The cap equals the size, so at most that many bytes are read.
    const DWORD result = readOpenFile(fd, size, bytes, [size](const struct stat& st) {
        return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0 &&
               st.st_size == static_cast<off_t>(size);
    });
    if (result == ERROR_SUCCESS && bytes.size() != size) {  // cut while it was read
        bytes.clear();
        SetLastError(ERROR_ACCESS_DENIED);
        return ERROR_ACCESS_DENIED;
    }
    return result;
}

namespace {

// Writes all of `bytes` to `fd` and flushes it to the disk: 0 or the errno.
int writeAllAndSync(int fd, const std::string& bytes) {
    // A write may take only a part: when 6 of 10 bytes went out, the next one starts at byte 6
    // with 4 left. Empty `bytes` skips the loop and is still synced.
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        done += static_cast<std::size_t>(n);
    }
    return ::fsync(fd) == 0 ? 0 : errno;
}

// Writes `bytes` to a new owner-only temporary file beside `path` and hands the finished file to
// `place` (0 or an errno); the temporary name is gone afterwards (a rename took it, or it is
// removed, never a name another writer made since).
DWORD writeThroughTemporary(const std::string& path, const std::string& bytes,
                            int (*place)(const char* temp, const char* path), bool placeMoves) {
    DWORD injected = 0;
    if (takeInjectedFault("CreateFileW", &injected))
        return injected;
    // In the same folder as `path`, since neither link nor rename crosses file systems. mkostemp
    // fills in the six X in place, so `temp` then holds the real name.
    std::string temp = path + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return setLastErrorFromErrno(errno);
    // From here `err` is 0, a positive errno, or -1 for an injected fault whose code waits in
    // `injected`. Writing and placing happen only while it is 0; the close happens regardless.
    int err = ::fchmod(fd, 0600) == 0 ? 0 : errno;
    if (err == 0 && takeInjectedFault("WriteFile", &injected))
        err = -1;
    if (err == 0)
        err = writeAllAndSync(fd, bytes);
    // A close that fails may have lost what the sync did not report.
    if (::close(fd) != 0 && err == 0)
        err = errno;
    if (err == 0)
        err = place(temp.c_str(), path.c_str());
    // After a link the temporary name is a second name of the finished file and has to go. After a
    // rename it is free again, and an unlink could hit a file made there since.
    if (err != 0 || !placeMoves)
        ::unlink(temp.c_str());
    if (err < 0) {
        SetLastError(injected);
        return injected;
    }
    return err == 0 ? succeed() : setLastErrorFromErrno(err);
}

}  // namespace

DWORD publishPrivateFile(const std::string& path, const std::string& bytes) {
    return writeThroughTemporary(
        path, bytes,
        [](const char* temp, const char* target) { return ::link(temp, target) == 0 ? 0 : errno; },
        false);
}

DWORD replacePrivateFile(const std::string& path, const std::string& bytes) {
    return writeThroughTemporary(
        path, bytes,
        [](const char* temp, const char* target) {
            return ::rename(temp, target) == 0 ? 0 : errno;
        },
        true);
}

DWORD writeNewFileAs(const std::string& path, const std::optional<FileRequester>& requester,
                     const std::string& bytes) {
    DWORD injected = 0;
    if (takeInjectedFault("CreateFileW", &injected))
        return injected;
    int fd;
    {
        FsIdentity identity = identityOf(requester);
        // With O_EXCL a successful open has made the file, so the removal after a failed write
        // does not cost anyone a file that was there before.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    if (fd < 0)
        return setLastErrorFromErrno(errno);
    int err = 0;
    if (takeInjectedFault("WriteFile", &injected)) {
        err = -1;
    }
    if (err == 0)
        err = writeAllAndSync(fd, bytes);
    ::close(fd);
    if (err == 0)
        return succeed();
    {
        // The path is resolved anew here, so the requester's rights must apply again: with the
        // process's own, a folder exchanged on the way could lead to a file the requester may not
        // delete.
        FsIdentity identity = identityOf(requester);
        ::unlink(path.c_str());
    }
    if (err < 0) {
        SetLastError(injected);
        return injected;
    }
    return setLastErrorFromErrno(err);
}

DWORD deleteFileAs(const std::string& path, const std::optional<FileRequester>& requester) {
    DWORD injected = 0;
    if (takeInjectedFault("DeleteFileW", &injected))
        return injected;
    int result;
    {
        FsIdentity identity = identityOf(requester);
        result = ::unlink(path.c_str());
    }
    return result == 0 ? succeed() : setLastErrorFromErrno(errno);
}

}  // namespace platform
