// Least-privilege access to the installation, and whole registry key trees.
//
// SecureServiceInstallation makes the program folder root's alone (0755) and shares the
// configuration and data folders with the administrators (ShareServiceStores). Other users
// write nothing there: their values live in their own settings layer, and their programs change
// service state through checked pipe requests. Secrets in the machine settings are sealed with
// the root-only machine key, so no per-key access list is needed.
//
// ShareServiceStores gives the configuration folder (searchable by all: the status program's
// banners lie there), the data folder and the stores the programs open (the machine settings,
// conf.dat, state.dat, changes.dat, the backup-time hashes, the manifest copies, and journals
// left beside them) to root and the administrators' group (platform/admingroup.h). The service
// calls it at every start, so an installation from before, or a store put back while it was
// stopped, is shared again; the folders' setgid bit gives what is created later the group.
//
// CopyKeyTree copies a key with its values and sub-keys; DeleteKeyTree deletes a key with its
// sub-keys. Windows error codes; the registry here has no security descriptors, so the
// security flags of the copy are accepted and do nothing.
//
// Threads: any. Nothing throws except std::bad_alloc.
#pragma once

#include <string>

#include "platform/registry.h"

namespace brelloc::app {

bool SecureServiceInstallation();
bool ShareServiceStores();

platform::LONG CopyKeyTree(platform::HKEY sourceRoot, const std::string& sourceKey,
                           platform::HKEY destinationRoot, const std::string& destinationKey,
                           bool copySubkeys, bool copyValues, bool allowExisting);
platform::LONG DeleteKeyTree(platform::HKEY parent, const std::string& key);

}  // namespace brelloc::app
