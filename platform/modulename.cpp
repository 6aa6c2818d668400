/*
 * Gets the running program's file name by reading the /proc/self/exe link, keeping its last
 * component and converting it from UTF-8 to wide characters.
 */
#include "platform/modulename.h"

#include <errno.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/wide.h"

namespace platform {

DWORD GetModuleBaseNameW(HANDLE process, HMODULE module, wchar_t* baseName, DWORD size) {
    if (takeInjectedFault("GetModuleBaseNameW")) {
        return 0;
    }
    if (process != GetCurrentProcess() || module != nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    if (baseName == nullptr || size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    char target[PATH_MAX];
    // readlink does not terminate its result, so the string below is built from the returned
    // length.
    const ssize_t length = ::readlink("/proc/self/exe", target, sizeof target - 1);
    if (length <= 0) {
        setLastErrorFromErrno(length < 0 ? errno : ENOENT);
        return 0;
    }
    std::string path(target, static_cast<std::size_t>(length));
    std::wstring name;
    if (!utf8ToWide(path.substr(path.rfind('/') + 1).c_str(), name)) {
        SetLastError(ERROR_INVALID_NAME);
        return 0;
    }
    // Leaves room for the terminator: a 7-character name with `size` 4 gives 3 characters and
    // returns 3.
    const DWORD count = static_cast<DWORD>(std::min<std::size_t>(name.size(), size - 1));
    name.copy(baseName, count);
    baseName[count] = L'\0';
    // With `size` 1 the count is 0 on success too; the cleared last error tells that apart from a
    // failure.
    SetLastError(ERROR_SUCCESS);
    return count;
}

}  // namespace platform
