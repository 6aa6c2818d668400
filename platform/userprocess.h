// Starting a program, under the caller's identity or as another user of the machine, in place
// of CreateProcessW and CreateProcessAsUserW. The new process is detached (started through an
// intermediate child that ends at once, so no zombie is left for a caller that never waits),
// inherits no descriptor beyond standard input, output and error, and starts with every signal
// unblocked.
//
// Each call asks fault injection under the Windows name in its comment first. Thread safety:
// any thread. Nothing throws (std::bad_alloc aside).
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "platform/types.h"

namespace platform {

struct UserIdentity {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name;
    std::string home;
    std::string shell;
    std::vector<gid_t> groups;  // the user's supplementary groups, as initgroups gives them
};

// "LookupAccountSidW": the password database's entry of `uid` and its group list;
// ERROR_NONE_MAPPED when there is none.
inline constexpr DWORD ERROR_NONE_MAPPED = 1332;
BOOL lookupUser(uid_t uid, UserIdentity* user);

// "CreateProcessW" (user null) or "CreateProcessAsUserW": runs argv[0] (looked up in PATH when
// it has no "/") with argv. With a user, the process takes the user's groups, gid and uid (in
// that order, so it cannot regain root) and the user's environment: HOME, USER, LOGNAME,
// SHELL, a standard PATH, LANG from the caller, XDG_RUNTIME_DIR when /run/user/<uid> exists,
// and `extraEnvironment`; without one it keeps the caller's identity and environment. TRUE
// once the program is running; FALSE with the error of the failing step (ERROR_FILE_NOT_FOUND
// for a missing program, ERROR_ACCESS_DENIED when the identity cannot be taken). With
// `quiet` its standard input, output and error are /dev/null in place of the caller's (a
// program that outlives a script keeps no pipe of the script's caller open).
BOOL startDetachedProcess(const std::vector<std::string>& argv, const UserIdentity* user,
                          const std::map<std::string, std::string>& extraEnvironment = {},
                          bool quiet = false);

// Replaces the running program with a fresh start of its own file, without arguments (a
// program that restarts itself, its single-instance socket closed first). Returns only on
// failure: FALSE with the error.
BOOL restartThisProgram();

}  // namespace platform
