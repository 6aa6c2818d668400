// The service's last-chance crash handler: a fatal signal writes a dump
// "<code>backup-<time>.dmp" (platform/crashdump.h) and a line in the service log, and the
// process dies with the signal.
//
// Call InstallCrashHandler once at start-up, after InitializeServiceLogging, on the main thread
// before other threads run; threads that want stack overflows reported call
// platform::prepareThreadForCrashDump at their start. Nothing throws.
#pragma once

#include <string>

// Dumps go to `folder`; empty means the service log's folder. False when the handler could not
// be installed (logged).
bool InstallCrashHandler(const std::string& folder = std::string());
