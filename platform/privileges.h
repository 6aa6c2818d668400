// Privileges of the calling thread, under the names the callers use ("SeBackupPrivilege"), on
// Linux capabilities. A privilege stands for one or more capabilities; it is enabled when all of
// them are in the thread's effective set. Capabilities belong to each thread on Linux, as an
// impersonation token belongs to a Windows thread, so enabling one here changes the calling
// thread only.
//
//   SeBackupPrivilege    CAP_DAC_READ_SEARCH
//   SeRestorePrivilege   CAP_DAC_OVERRIDE, CAP_CHOWN, CAP_FOWNER
//   SeSecurityPrivilege  CAP_FOWNER (change the ACL of a file one does not own)
//   SeTcbPrivilege       CAP_SETUID, CAP_SETGID (act as another user)
//
// Also the caller's identity: effective uid and group membership, as the "token user" and the
// administrators' group stand for them.
//
// Each call asks fault injection (platform/faults.h) under the Windows name given. Thread
// safety: any thread. Nothing throws (std::bad_alloc aside).
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/types.h"

namespace platform {

inline constexpr DWORD ERROR_NOT_ALL_ASSIGNED = 1300;
inline constexpr DWORD ERROR_NO_SUCH_PRIVILEGE = 1313;

// "LookupPrivilegeValueW": TRUE when the name is one of the table's; FALSE with
// ERROR_NO_SUCH_PRIVILEGE otherwise.
BOOL isKnownPrivilege(const std::string& name);

// "AdjustTokenPrivileges": raises or lowers the privilege's capabilities in the calling thread's
// effective set. Raising a capability that is not in the permitted set succeeds with last error
// ERROR_NOT_ALL_ASSIGNED (as the Windows call does), and changes nothing. TRUE with last error
// 0 when done.
BOOL adjustThreadPrivilege(const std::string& name, bool enable);

// "GetTokenInformation": *enabled is whether every capability of the privilege is effective.
BOOL isThreadPrivilegeEnabled(const std::string& name, bool* enabled);

// The user the calling thread acts as: its file-system uid, which differs from the process's
// effective uid while the thread works with a user's rights (setfsuid), as an impersonating
// thread's token differs from the process token.
uid_t threadUser();

// "CheckTokenMembership": *member is true when `uid` is 0 or the named group is the user's
// primary group or one of its supplementary groups in the group database. A group that does
// not exist has no members. FALSE with ERROR_NONE_MAPPED when the uid has no entry.
BOOL isUserInGroup(uid_t uid, const std::string& group, bool* member);

// "LookupAccountNameW": the gid of a group; ERROR_NONE_MAPPED when there is no such group.
BOOL groupIdOf(const std::string& group, gid_t* gid);

}  // namespace platform
