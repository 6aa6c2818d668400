/*
 * Lends the calling thread another user's file-system uid, gid and supplementary groups, and puts
 * the old ones back on destruction. FsIdentity takes the ids from its caller, while UserFsIdentity
 * looks them up through userGroupIds and checks that the change took effect. Both keep the old
 * identity in the object, so it must be destroyed on the thread that made it, and nested objects
 * in reverse order.
 */
#include "platform/fsidentity.h"

#include <grp.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace platform {

namespace {

bool setThreadGroups(const std::vector<gid_t>& groups) {
    return ::syscall(SYS_setgroups, groups.size(), groups.empty() ? nullptr : groups.data()) == 0;
}

// setfsuid and setfsgid answer the previous id whether or not they changed it: asking with an
// invalid id reads the current one.
uid_t currentFsUid() {
    return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1)));
}
gid_t currentFsGid() {
    return static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1)));
}

}  // namespace

FsIdentity::FsIdentity(bool active, uid_t uid, gid_t gid, const std::vector<gid_t>* groups)
    : m_active(active) {
    if (!m_active) {
        return;
    }
    if (groups != nullptr && ::geteuid() == 0) {
        const int count = ::getgroups(0, nullptr);
        m_oldGroups.resize(count > 0 ? count : 0);
        if (count >= 0 && ::getgroups(count, m_oldGroups.data()) == count) {
            // Without the user's groups, none: never the caller's.
            m_groupsChanged = setThreadGroups(*groups) || setThreadGroups({});
        }
        // Still false when the old list could not be read or both calls failed; going on would act
        // for the user with the caller's groups.
        if (!m_groupsChanged) {
            std::fputs("fatal: a thread could not take a user's groups\n", stderr);
            std::abort();
        }
    }
    m_oldGid = static_cast<gid_t>(::setfsgid(gid));
    m_oldUid = static_cast<uid_t>(::setfsuid(uid));
}

FsIdentity::~FsIdentity() {
    if (!m_active) {
        return;
    }
    ::setfsuid(m_oldUid);
    ::setfsgid(m_oldGid);
    if (m_groupsChanged && !setThreadGroups(m_oldGroups)) {
        std::fputs("fatal: a thread could not take back its own groups\n", stderr);
        std::abort();
    }
}

bool userGroupIds(uid_t uid, gid_t& primary, std::vector<gid_t>& groups) {
    struct passwd pw;
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || !found)
        return false;
    primary = pw.pw_gid;
    int count = 64;
    groups.assign(count, 0);
    // With too little room getgrouplist fails and stores the needed size in count: for 70 groups
    // the first call, with room for 64, leaves 70 there and the second fits. On success count is
    // the number found, to which the list is then cut.
    if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) {
        groups.assign(count, 0);
        if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0)
            return false;
    }
    groups.resize(count);
    return true;
}

UserFsIdentity::UserFsIdentity(uid_t uid) {
    gid_t gid = 0;
    std::vector<gid_t> groups;
    if (!userGroupIds(uid, gid, groups))
        return;
    const int count = ::getgroups(0, nullptr);
    if (count < 0)
        return;
    m_oldGroups.resize(count);
    if (::getgroups(count, m_oldGroups.data()) != count)
        return;
    m_oldUid = currentFsUid();
    m_oldGid = currentFsGid();
    // Set before the first change, so that a failure below can go through restore(), which clears
    // it and so keeps the destructor from restoring again.
    m_changed = true;
    if (!setThreadGroups(groups)) {
        restore();
        return;
    }
    ::setfsgid(gid);
    ::setfsuid(uid);
    // Neither call above reports a failure, so the ids are read back.
    m_ok = currentFsUid() == uid && currentFsGid() == gid;
    if (!m_ok)
        restore();
}

UserFsIdentity::~UserFsIdentity() {
    if (m_changed)
        restore();
}

void UserFsIdentity::restore() {
    m_changed = false;
    ::setfsuid(m_oldUid);
    ::setfsgid(m_oldGid);
    if (currentFsUid() != m_oldUid || currentFsGid() != m_oldGid || !setThreadGroups(m_oldGroups)) {
        std::fputs("fatal: a thread could not take back its own file-system identity\n", stderr);
        std::abort();
    }
}

}  // namespace platform
