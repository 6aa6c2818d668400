/*
 * Maps privilege names to Linux capabilities, reads or changes them for the calling thread through
 * libcap, and answers questions about users and groups. Adjusting and querying take the same path:
 * look the name up in a fixed table, fetch a copy of the thread's capability state, then test or
 * alter flags in that copy. An alteration takes effect only when cap_set_proc writes the copy
 * back.
 */
#include "platform/privileges.h"

#include <grp.h>
#include <sys/capability.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/userprocess.h"

namespace platform {

namespace {

struct PrivilegeEntry {
    const char* name;
    std::vector<cap_value_t> capabilities;
};

// Built on first use, with C++ letting one thread run the initialization while others wait.
// findPrivilege hands out pointers into the table, which stay valid because it is never changed
// afterwards.
const std::vector<PrivilegeEntry>& privilegeTable() {
    static const std::vector<PrivilegeEntry> table = {
        {"SeBackupPrivilege", {CAP_DAC_READ_SEARCH}},
        {"SeRestorePrivilege", {CAP_DAC_OVERRIDE, CAP_CHOWN, CAP_FOWNER}},
        {"SeSecurityPrivilege", {CAP_FOWNER}},
        {"SeTcbPrivilege", {CAP_SETUID, CAP_SETGID}},
    };
    return table;
}

const PrivilegeEntry* findPrivilege(const std::string& name) {
    for (const auto& entry : privilegeTable())
        if (name == entry.name)
            return &entry;
    SetLastError(ERROR_NO_SUCH_PRIVILEGE);
    return nullptr;
}

// Owns the state cap_get_proc allocates and frees it on each return path. caps is null when that
// call failed, so callers test it first.
struct CapState {
    cap_t caps = cap_get_proc();
    ~CapState() {
        if (caps != nullptr)
            cap_free(caps);
    }
};

bool allSet(cap_t caps, const PrivilegeEntry& entry, cap_flag_t flag) {
    for (cap_value_t value : entry.capabilities) {
        cap_flag_value_t state = CAP_CLEAR;
        if (cap_get_flag(caps, value, flag, &state) != 0 || state != CAP_SET)
            return false;
    }
    return true;
}

}  // namespace

BOOL isKnownPrivilege(const std::string& name) {
    if (takeInjectedFault("LookupPrivilegeValueW"))
        return FALSE;
    return findPrivilege(name) != nullptr ? TRUE : FALSE;
}

BOOL adjustThreadPrivilege(const std::string& name, bool enable) {
    if (takeInjectedFault("AdjustTokenPrivileges"))
        return FALSE;
    const PrivilegeEntry* entry = findPrivilege(name);
    if (entry == nullptr)
        return FALSE;
    CapState state;
    if (state.caps == nullptr) {
        setLastErrorFromErrno(errno);
        return FALSE;
    }
    // The kernel refuses an effective capability that is not permitted, so without this test
    // cap_set_proc would fail instead. One gap is enough: if CAP_CHOWN is not permitted,
    // SeRestorePrivilege raises none of its three.
    if (enable && !allSet(state.caps, *entry, CAP_PERMITTED)) {
        SetLastError(ERROR_NOT_ALL_ASSIGNED);
        return TRUE;
    }
    // Privileges can share a capability: lowering SeSecurityPrivilege clears CAP_FOWNER, after
    // which SeRestorePrivilege reads as disabled too.
    if (cap_set_flag(state.caps, CAP_EFFECTIVE, static_cast<int>(entry->capabilities.size()),
                     entry->capabilities.data(), enable ? CAP_SET : CAP_CLEAR) != 0 ||
        cap_set_proc(state.caps) != 0) {
        setLastErrorFromErrno(errno);
        return FALSE;
    }
    // TRUE is also returned when nothing was raised, so the last error must be reset for callers
    // to tell the two apart.
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL isThreadPrivilegeEnabled(const std::string& name, bool* enabled) {
    if (takeInjectedFault("GetTokenInformation"))
        return FALSE;
    const PrivilegeEntry* entry = findPrivilege(name);
    if (entry == nullptr || enabled == nullptr) {
        if (entry != nullptr)
            SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    CapState state;
    if (state.caps == nullptr) {
        setLastErrorFromErrno(errno);
        return FALSE;
    }
    *enabled = allSet(state.caps, *entry, CAP_EFFECTIVE);
    return TRUE;
}

uid_t threadUser() {
    // An id that cannot be set changes nothing and returns the current one.
    return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1)));
}

BOOL isUserInGroup(uid_t uid, const std::string& group, bool* member) {
    if (takeInjectedFault("CheckTokenMembership"))
        return FALSE;
    if (member == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *member = false;
    // Uid 0 is answered before any lookup, so it counts as a member even of a group that does not
    // exist.
    if (uid == 0) {
        *member = true;
        return TRUE;
    }
    UserIdentity user;
    if (!lookupUser(uid, &user))
        return FALSE;
    gid_t wanted = 0;
    // A group that cannot be resolved is an answer rather than a failure: *member stays false.
    if (!groupIdOf(group, &wanted))
        return TRUE;
    for (gid_t gid : user.groups)
        if (gid == wanted)
            *member = true;
    *member = *member || user.gid == wanted;
    return TRUE;
}

BOOL groupIdOf(const std::string& group, gid_t* gid) {
    if (takeInjectedFault("LookupAccountNameW"))
        return FALSE;
    struct group entry {};
    struct group* found = nullptr;
    std::vector<char> buffer(16384);
    // ERANGE means the entry does not fit, so the buffer grows from 16384 to 32768 bytes and on
    // until it does.
    while (::getgrnam_r(group.c_str(), &entry, buffer.data(), buffer.size(), &found) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (found == nullptr) {
        SetLastError(ERROR_NONE_MAPPED);
        return FALSE;
    }
    *gid = entry.gr_gid;
    return TRUE;
}

}  // namespace platform
