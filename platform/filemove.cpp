/*
 * Renames files, deletes them or opens up their read access, taking wide names and answering with
 * a BOOL and the last error. Control runs the same way in each call: a planned fault is asked for
 * first, the names then pass through toPath, and a system call follows whose errno is turned into
 * a last error. A delayed move leaves that path once its names are converted and goes to the
 * pending-replacement queue instead.
 */
#include "platform/filemove.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/pendingreplace.h"
#include "platform/wide.h"

namespace platform {

namespace {

// Sets the last error itself on a null, unconvertible or empty name, so callers just return FALSE.
bool toPath(const wchar_t* name, std::string& out) {
    if (name == nullptr || !wideToName(name, out) || out.empty()) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    return true;
}

}  // namespace

BOOL MoveFileExW(const wchar_t* existing, const wchar_t* newName, DWORD flags) {
    if (takeInjectedFault("MoveFileExW")) {
        return FALSE;
    }
    if ((flags & ~(MOVEFILE_REPLACE_EXISTING | MOVEFILE_DELAY_UNTIL_REBOOT)) != 0) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    std::string from;
    std::string to;
    if (!toPath(existing, from) || !toPath(newName, to)) {
        return FALSE;
    }
    if ((flags & MOVEFILE_DELAY_UNTIL_REBOOT) != 0) {
        return queueReplacementAtStart(from, to);
    }
    // RENAME_NOREPLACE makes the kernel test the target and rename in one step, so no other
    // process can slip a file in between.
    const unsigned mode = (flags & MOVEFILE_REPLACE_EXISTING) != 0 ? 0 : RENAME_NOREPLACE;
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), mode) != 0) {
        // Saved before the next call can change errno; the two cases below then overwrite the
        // general mapping.
        const int err = errno;
        setLastErrorFromErrno(err);
        if (err == EEXIST) {
            SetLastError(ERROR_ALREADY_EXISTS);
        } else if (err == EXDEV) {
            SetLastError(ERROR_NOT_SAME_DEVICE);
        }
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL DeleteFileW(const wchar_t* fileName) {
    if (takeInjectedFault("DeleteFileW")) {
        return FALSE;
    }
    std::string path;
    if (!toPath(fileName, path)) {
        return FALSE;
    }
    if (::unlink(path.c_str()) != 0) {
        const int err = errno;
        // Linux reports EISDIR when asked to unlink a folder, which is passed on as a refusal of
        // access.
        setLastErrorFromErrno(err == EISDIR ? EACCES : err);
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL makeFileReadableByAll(const wchar_t* fileName) {
    if (takeInjectedFault("SetNamedSecurityInfoW")) {
        return FALSE;
    }
    std::string path;
    if (!toPath(fileName, path)) {
        return FALSE;
    }
    // O_NONBLOCK keeps the open from waiting on a FIFO, and the descriptor ties the type check and
    // the mode change to one file even if the name is moved meanwhile.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        setLastErrorFromErrno(errno);
        return FALSE;
    }
    struct stat st {};
    int err = 0;
    if (::fstat(fd, &st) != 0) {
        err = errno;
    } else if (!S_ISREG(st.st_mode)) {
        err = EACCES;
    } else if (::fchmod(fd, 0644) != 0) {
        err = errno;
    }
    ::close(fd);
    if (err != 0) {
        setLastErrorFromErrno(err);
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

}  // namespace platform
