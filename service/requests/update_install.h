// The service's install starter for client updates: a oneshot unit of its own
// ("brelloc-update@.service", shipped with the package) runs the package manager on the
// verified copy. The package's scripts stop the backup service while they run; a unit of its
// own is not the service's process group, so the installation outlives that stop.
//
// Threads: any. Nothing throws but bad_alloc.
#pragma once

#include <filesystem>
#include <string>

namespace brelloc::app {

// The template instance for `package`: its absolute path escaped as the service manager names
// path instances (the unit reads it back whole as "%f").
std::string UpdateInstallUnit(const std::filesystem::path& package);

// Starts that unit without waiting for it (argument vector, no shell); false, logged, when
// the service manager refused it.
bool StartUpdateInstallUnit(const std::filesystem::path& package);

}  // namespace brelloc::app
