// Runs file-system calls of the calling thread with another user's rights (setfsuid and
// setfsgid, root only; other threads keep theirs) for the life of the object, so that files a
// user names or owns are opened, created and removed as that user could. Inactive: nothing
// changes.
#pragma once

#include <sys/fsuid.h>
#include <sys/types.h>

#include <vector>

namespace platform {

class FsIdentity {
public:
    FsIdentity(bool active, uid_t uid, gid_t gid) : FsIdentity(active, uid, gid, nullptr) {}
    // With `groups`, the thread's supplementary groups are the user's too (the raw call, this
    // thread alone): else the caller's groups (root's, in the service) would still open doors.
    FsIdentity(bool active, uid_t uid, gid_t gid, const std::vector<gid_t>* groups);
    ~FsIdentity();
    FsIdentity(const FsIdentity&) = delete;
    FsIdentity& operator=(const FsIdentity&) = delete;

private:
    bool m_active;
    bool m_groupsChanged = false;
    uid_t m_oldUid = 0;
    gid_t m_oldGid = 0;
    std::vector<gid_t> m_oldGroups;
};

// The primary group of `uid` (password database) and every group it belongs to, the primary
// one included; false when the user is unknown.
bool userGroupIds(uid_t uid, gid_t& primary, std::vector<gid_t>& groups);

// A user's whole file-system identity on the calling thread (root only): fs uid, fs gid and
// supplementary groups, so that the kernel decides each access as for that user (modes and
// ACLs; root's overriding capabilities go with the fs uid). The groups are set by the raw
// call, for this thread alone (the C library's setgroups changes every thread). ok() is false
// when the user is unknown or a call failed; nothing stays changed then. The destructor
// restores the thread's own identity and ends the process when it cannot: a thread left with
// another identity would go on to act for the wrong user.
class UserFsIdentity {
public:
    explicit UserFsIdentity(uid_t uid);
    ~UserFsIdentity();
    UserFsIdentity(const UserFsIdentity&) = delete;
    UserFsIdentity& operator=(const UserFsIdentity&) = delete;

    bool ok() const { return m_ok; }

private:
    void restore();

    bool m_ok = false;
    bool m_changed = false;
    uid_t m_oldUid = 0;
    gid_t m_oldGid = 0;
    std::vector<gid_t> m_oldGroups;
};

}  // namespace platform
