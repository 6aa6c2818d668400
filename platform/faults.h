// Fault injection for tests: makes a named call of the layer fail with a given Windows error,
// so that tests reach the callers' error paths that a healthy Linux machine never takes.
//
// A call of the layer that supports injection asks `takeInjectedFault` with its Windows name
// first; when a fault is pending it sets the last error, consumes one count and fails the way
// the real call fails. Thread safe; costs one relaxed atomic load when nothing is injected.
#pragma once

#include <string>

#include "platform/types.h"

namespace platform {

// Fails the next `count` calls of `function` (its Windows name, e.g. "CreateFileW") with
// `error`. A count of 0 removes the fault.
void injectFault(const std::string& function, DWORD error, unsigned count = 1);

// Removes every pending fault.
void clearInjectedFaults();

// True when a fault for `function` is pending: consumes it and stores its error as the
// thread's last error (and in *error when given).
bool takeInjectedFault(const char* function, DWORD* error = nullptr);

}  // namespace platform
