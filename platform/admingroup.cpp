#include "platform/admingroup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/locations.h"
#include "platform/privileges.h"
#include "platform/registry.h"

namespace platform {

namespace {

// A name as useradd accepts it: nothing that could be read as a number or a path.
bool plainGroupName(const std::string& name) {
    if (name.empty() || name.size() > 32 || name[0] == '-' || (name[0] >= '0' && name[0] <= '9'))
        return false;
    for (unsigned char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
        if (!ok)
            return false;
    }
    return true;
}

std::string readAdminGroupSetting() {
    HKEY key = nullptr;
    const std::string path = "Software\\" + productCodeName();
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, path, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return kDefaultAdminGroup;
    DWORD type = 0;
    std::string value;
    const LONG read = RegQueryValueEx(key, "AdminGroup", &type, &value);
    RegCloseKey(key);
    if (read != ERROR_SUCCESS || type != REG_SZ || !plainGroupName(value))
        return kDefaultAdminGroup;
    return value;
}

}  // namespace

const std::string& adminGroupName() {
    static std::once_flag once;
    static std::string name;
    std::call_once(once, [] { name = readAdminGroupSetting(); });
    return name;
}

bool adminGroupId(gid_t* gid) {
    static std::once_flag once;
    static bool found = false;
    static gid_t id = 0;
    std::call_once(once, [] { found = groupIdOf(adminGroupName(), &id) != FALSE; });
    *gid = id;
    return found;
}

BOOL shareWithAdministrators(const std::string& path, unsigned wanted) {
    if (takeInjectedFault("SetFileSecurityW"))
        return FALSE;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        setLastErrorFromErrno(errno);
        return FALSE;
    }
    struct stat st {};
    int err = ::fstat(fd, &st) != 0 ? errno : 0;
    const bool folder = S_ISDIR(st.st_mode);
    if (err == 0 && !folder && !S_ISREG(st.st_mode))
        err = EACCES;
    const mode_t mode = static_cast<mode_t>(wanted);
    bool chowned = false;
    if (err == 0 && ::geteuid() == 0) {
        // A folder someone else made may have been prepared for us: it is not adopted. A store
        // file is: the administrators' programs may have created it in the shared folder.
        if (folder && st.st_uid != 0) {
            ::close(fd);
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        gid_t group = 0;
        if (!adminGroupId(&group))
            group = 0;  // no such group: root's alone
        if (st.st_uid != 0 || st.st_gid != group) {
            chowned = true;
            if (::fchown(fd, 0, group) != 0)
                err = errno;
        }
    } else if (err == 0 && st.st_uid != ::geteuid()) {
        err = (st.st_mode & 07777) == mode ? 0 : EPERM;
        ::close(fd);
        if (err != 0) {
            setLastErrorFromErrno(err);
            return FALSE;
        }
        return TRUE;
    }
    // After the owner: a change of owner may clear the setgid bit.
    if (err == 0 && (chowned || (st.st_mode & 07777) != mode) && ::fchmod(fd, mode) != 0)
        err = errno;
    ::close(fd);
    if (err != 0) {
        setLastErrorFromErrno(err);
        return FALSE;
    }
    return TRUE;
}

}  // namespace platform
