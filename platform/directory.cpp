/*
 * Provides Windows-style folder calls on top of stat and mkdir, and translates errno into Windows
 * error codes. Both calls take the same path: an injected fault, a check of the arguments and the
 * name's conversion, then the system call. ENOENT alone does not tell a missing name from a
 * missing folder above it, so the attribute look-up asks missingPathError, which examines the
 * parent.
 */
#include "platform/directory.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <string>

#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/file.h"
#include "platform/wide.h"

namespace platform {

DWORD missingPathError(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') {
        trimmed.pop_back();
    }
    // Trailing slashes are gone by now, so "/a/b/" has the parent "/a". "/b" keeps its one slash
    // and gives "/", and a bare "b" gives ".".
    auto slash = trimmed.find_last_of('/');
    std::string parent =
        slash == std::string::npos ? "." : trimmed.substr(0, slash == 0 ? 1 : slash);
    struct stat st;
    if (::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        return ERROR_FILE_NOT_FOUND;
    }
    return ERROR_PATH_NOT_FOUND;
}

DWORD GetFileAttributesW(const wchar_t* fileName) {
    if (takeInjectedFault("GetFileAttributesW")) {
        return INVALID_FILE_ATTRIBUTES;
    }
    std::string path;
    if (fileName == nullptr || !wideToName(fileName, path) || path.empty()) {
        SetLastError(fileName == nullptr ? ERROR_INVALID_PARAMETER : ERROR_INVALID_NAME);
        return INVALID_FILE_ATTRIBUTES;
    }
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        // Saved at once, because missingPathError calls stat itself and can change errno.
        int err = errno;
        SetLastError(err == ENOENT ? missingPathError(path) : errorFromErrno(err));
        return INVALID_FILE_ATTRIBUTES;
    }
    if (S_ISDIR(st.st_mode)) {
        return FILE_ATTRIBUTE_DIRECTORY;
    }
    return S_ISCHR(st.st_mode) ? FILE_ATTRIBUTE_DEVICE : FILE_ATTRIBUTE_NORMAL;
}

BOOL CreateDirectoryW(const wchar_t* pathName, const void* securityAttributes) {
    if (takeInjectedFault("CreateDirectoryW")) {
        return FALSE;
    }
    if (securityAttributes != nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    std::string path;
    if (pathName == nullptr || !wideToName(pathName, path) || path.empty()) {
        SetLastError(pathName == nullptr ? ERROR_INVALID_PARAMETER : ERROR_INVALID_NAME);
        return FALSE;
    }
    if (::mkdir(path.c_str(), 0777) != 0) {
        int err = errno;
        if (err == EEXIST) {
            SetLastError(ERROR_ALREADY_EXISTS);
        } else if (err == ENOENT) {
            // For mkdir, ENOENT means that something above the new name is missing, so the parent
            // needs no second look.
            SetLastError(ERROR_PATH_NOT_FOUND);
        } else {
            setLastErrorFromErrno(err);
        }
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

}  // namespace platform
