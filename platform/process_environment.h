// The environment another process started with, for a service that acts on behalf of the user
// at the other end of a pipe (its locale and proxy variables).
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/types.h"

namespace platform {

using EnvironmentList = std::vector<std::pair<std::string, std::string>>;

// /proc/<pid>/environ, in its order, read only while the process belongs to `owner`: once the
// pid is reused by another user's process the answer is ERROR_ACCESS_DENIED, never that
// process's environment. At most 1 MiB is read (ERROR_INSUFFICIENT_BUFFER beyond).
BOOL readProcessEnvironment(pid_t pid, uid_t owner, EnvironmentList* out);

// The value of `name` in `list`, or null.
const std::string* findEnvironmentValue(const EnvironmentList& list, const std::string& name);

}  // namespace platform
