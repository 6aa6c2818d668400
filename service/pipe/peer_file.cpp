#include "service/pipe/peer_file.h"

#include <fcntl.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include <cerrno>

namespace brelloc::pipe {

int OpenNewFileAsPeer(const std::string& path, uid_t uid, gid_t gid) {
    // setfsuid reports the previous value whether or not it succeeds; checking the new one
    // through a second call tells whether the switch took.
    const int previousGid = ::setfsgid(gid);
    const int previousUid = ::setfsuid(uid);
    int fd = -1;
    int err = EPERM;
    if (static_cast<uid_t>(::setfsuid(uid)) == uid && static_cast<gid_t>(::setfsgid(gid)) == gid) {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        err = errno;
    }
    ::setfsuid(static_cast<uid_t>(previousUid));
    ::setfsgid(static_cast<gid_t>(previousGid));
    if (fd < 0) {
        errno = err;
    }
    return fd;
}

}  // namespace brelloc::pipe
