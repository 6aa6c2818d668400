// Where the system keeps its files on Linux, in one place so that one environment variable can
// move all of them (tests give each test its own root).
//
//   BRELLOC_ROOT unset:  /etc/<code>, /var/lib/<code>, /run/<code>
//   BRELLOC_ROOT=R:      R/etc/<code>, R/var/lib/<code>, R/run/<code>
//
// The service's places are the same for every process, whoever runs it: a desktop user's
// program or command line reaches the service where the installed service keeps its files.
//
// A user's own configuration folder (the per-user settings layer, user keys) is
// $XDG_CONFIG_HOME/<code> of that user's home, or R/home/<uid>/<code> under BRELLOC_ROOT.
// <code> is the product code name, "brelloc" until the branding bundle sets another at start-up.
// Nothing here creates a folder. A location that cannot be decided (no home for a user, relative
// XDG values, an empty root) is an empty path, which callers must refuse; never "/".
// Thread safety: any thread; setProductCodeName belongs to start-up, before other threads run.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace platform {

inline constexpr const char* kLocationRootVariable = "BRELLOC_ROOT";

const std::string& productCodeName();
// Throws std::invalid_argument for a name that is empty or holds anything but [A-Za-z0-9_-].
void setProductCodeName(const std::string& name);

std::filesystem::path serviceConfigDir();  // machine settings, machine secrets key
std::filesystem::path serviceDataDir();    // databases; logs/ below it
std::filesystem::path serviceLogDir();     // serviceDataDir() / "logs"
std::filesystem::path runtimeDir();        // the pipe's socket, control sockets
std::filesystem::path userConfigDir(uid_t uid);
// The calling user's cache folder for the programs' disposable files: $XDG_CACHE_HOME/<code>
// (default ~/.cache), or R/home/<uid>/cache/<code> under BRELLOC_ROOT.
std::filesystem::path userCacheDir();
// A user's runtime folder, where the desktop programs' per-user sockets lie:
// /run/user/<uid> (logind's), or R/run/user/<uid> under BRELLOC_ROOT.
std::filesystem::path userRuntimeDir(uid_t uid);
// logind's records of the login sessions: /run/systemd/sessions, also under BRELLOC_ROOT
// unless R/run/systemd/sessions is a folder (records a test made).
std::filesystem::path loginSessionsDir();

}  // namespace platform
