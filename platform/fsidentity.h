// Runs file-system calls of the calling thread with another user's rights (setfsuid and
// setfsgid, root only; other threads keep theirs) for the life of the object, so that files a
// user names or owns are opened, created and removed as that user could. Inactive: nothing
// changes.
#pragma once

#include <sys/fsuid.h>
#include <sys/types.h>

namespace platform {

class FsIdentity {
public:
    FsIdentity(bool active, uid_t uid, gid_t gid) : m_active(active) {
        if (m_active) {
            m_oldGid = static_cast<gid_t>(::setfsgid(gid));
            m_oldUid = static_cast<uid_t>(::setfsuid(uid));
        }
    }
    ~FsIdentity() {
        if (m_active) {
            ::setfsuid(m_oldUid);
            ::setfsgid(m_oldGid);
        }
    }
    FsIdentity(const FsIdentity&) = delete;
    FsIdentity& operator=(const FsIdentity&) = delete;

private:
    bool m_active;
    uid_t m_oldUid = 0;
    gid_t m_oldGid = 0;
};

}  // namespace platform
