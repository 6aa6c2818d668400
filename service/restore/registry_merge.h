// The keys a system-state restore keeps from the running system. The restored machine hive
// (a copy of the registry's machine store file, waiting to replace the live one) names, like
// the running system, the keys that must not be restored in
// "SYSTEM\CurrentControlSet\Control\BackupRestore\KeysNotToRestore" (every value a list of
// texts). Each listed key or value is copied from the live hive into the restored copy before
// the copy replaces the live hive, so these keep the running system's values.
//
// A text names, relative to the hive's SYSTEM key (or SOFTWARE key, when it begins with
// "HKEY_LOCAL_MACHINE\SOFTWARE\"): a whole key when it ends in "\", every subkey of a key when
// it ends in "\*" (a service key present in both is replaced only when the running system
// starts it earlier), else one value (key path, "\", value name). Texts come from a backup and
// from the running system alike, so a text that names another root ("HKEY_..."), begins with
// "\", has an empty, "." or ".." component, or names a hive's SYSTEM or SOFTWARE key itself is
// refused (logged, and nothing copied for it).
//
// Our registry has no control-set links: "CurrentControlSet" is a key of its own. When the
// restored hive has a "SYSTEM\Select" key, its "Current" value names the "ControlSet%03d" key
// that texts beginning "CurrentControlSet" are mapped to in the restored copy.
#pragma once

#include <set>
#include <string>

#include "platform/registry.h"

namespace brelloc::restore {

using KeyTexts = std::set<std::string>;

// Adds the texts of every value of `key`\`path` to the SOFTWARE set (without the
// "HKEY_LOCAL_MACHINE\SOFTWARE\" prefix) or the SYSTEM set; a missing key adds nothing.
void ReadKeysNotToRestore(platform::HKEY key, const std::string& path, KeyTexts& software,
                          KeyTexts& system);

// `key` with a leading "CurrentControlSet" replaced by `controlSet` (when not empty).
std::string MapControlSet(const std::string& key, const std::string& controlSet);

// Copies what `set` names from `source` (the running system's hive key) into `destination`
// (the restored copy's); false, logged, when a copy failed.
bool MergeKeys(const KeyTexts& set, platform::HKEY source, platform::HKEY destination,
               const std::string& controlSet);

// The whole merge into the restored machine hive file `restoredHive`: false (logged) when the
// copy cannot be opened as a hive, its control set cannot be read, or a merge failed.
bool MergeKeysNotToRestore(const std::string& restoredHive);

}  // namespace brelloc::restore
