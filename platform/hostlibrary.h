// The launcher's loading of the library that runs its command line. A target of its own
// (platform_host): the launcher links nothing else of the project, so that a command line loads
// only the libraries its library needs.
//
// Thread safety: any thread. Nothing throws.
#pragma once

#include <string>

namespace platform {

using HostEntry = int (*)(int argc, char** argv);

// The function `symbol` of the library `name`, found as the loader finds a library the program
// links (the environment's path, the program's run path, then the system's) and loaded global
// and bound now, as a linked library is. Null with the loader's message in `error`.
HostEntry loadHostEntry(const char* name, const char* symbol, std::string& error);

}  // namespace platform
