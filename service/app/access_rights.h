// Least-privilege access to the installation, and whole registry key trees.
//
// SecureServiceInstallation makes the program, configuration and data folders root-owned
// and writable by root alone (0755: the programs read the machine settings and the stores
// that are meant for them; each store file keeps its own 0640 or 0600). Nothing becomes
// writable by other users: their values live in their own settings layer, and the programs
// change service state through checked pipe requests. Secrets in the machine settings are
// sealed with the root-only machine key, so no per-key access list is needed.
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

platform::LONG CopyKeyTree(platform::HKEY sourceRoot, const std::string& sourceKey,
                           platform::HKEY destinationRoot, const std::string& destinationKey,
                           bool copySubkeys, bool copyValues, bool allowExisting);
platform::LONG DeleteKeyTree(platform::HKEY parent, const std::string& key);

}  // namespace brelloc::app
