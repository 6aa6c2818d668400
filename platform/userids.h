// The system's id and mode types that interfaces above the layer name: users, groups and
// processes (uid_t, gid_t, pid_t) and file modes (mode_t). Code above platform/ includes this
// header rather than the system's own.
#pragma once

#include <sys/types.h>
