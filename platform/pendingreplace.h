// Replacements of files that cannot be changed while the service runs, applied at the
// service's next start: the counterpart of delay-until-reboot moves (MoveFileExW with
// MOVEFILE_DELAY_UNTIL_REBOOT, platform/filemove.h) and of RegReplaceKeyW, whose hives are the
// registry's store files (platform/registry.h).
//
// Only the service's own store files are replaced this way: files below its configuration or
// data folder, and the per-user registry hives. The replacement waits as a file of the
// service's own in pendingReplacementFolder() (<data folder>/pending, 0700); the list of
// entries lives beside it ("pending.list", 0600). Applying checks every entry again at that
// time: the waiting file must be a regular file of the service's user in that folder (no
// link); the destination's folder is opened without following any link; the destination must
// be missing or a regular file (no link) whose owner is the one it had when the entry was
// queued. The new content is copied into a new file beside the destination, given that owner
// and the old file's mode, flushed, and renamed over it in one step; a hive's old file (and its
// journal) is kept under the name the caller gave. An entry that fails a check is dropped and
// its waiting file removed: nothing is replaced half.
//
// Thread safety: any thread; the service applies the list once at start-up, before it opens
// the registry. Nothing throws (std::bad_alloc aside).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/registry.h"

namespace platform {

// Where replacements wait (made 0700 when missing); empty when it cannot be had safely.
std::filesystem::path pendingReplacementFolder();

// Whether `path` is a store file of the service's that may be replaced at its next start.
bool isOwnStoreFile(const std::string& path);

// Queues `staged` (a regular file in pendingReplacementFolder()) to replace `destination` at
// the next start; a non-empty `keepOldAs` (a name in the destination's folder) keeps the
// replaced file. FALSE with the last error: ERROR_ACCESS_DENIED for a destination that is no
// store file of the service's or a staged file elsewhere, ERROR_FILE_NOT_FOUND for a missing
// staged file. ("MoveFileExW" injectable.)
BOOL queueReplacementAtStart(const std::string& staged, const std::string& destination,
                             const std::string& keepOldAs = {});

// The store file of the hive `key` names: HKEY_LOCAL_MACHINE with an empty sub-key, or
// HKEY_USERS with a uid as sub-key. Empty for any other key.
std::filesystem::path hiveFileOf(HKEY key, const std::string& subKey);

// Queues the hive of `key`\`subKey` to be replaced by `newFile` at the next start, its current
// file kept as `oldFile` (a name in the hive's folder, or a path there). An error code:
// ERROR_INVALID_PARAMETER for a key that names no hive, else as queueReplacementAtStart.
LONG RegReplaceKeyW(HKEY key, const std::string& subKey, const std::string& newFile,
                    const std::string& oldFile);

// Applies and clears the list; one line per entry saying what was done or why not.
std::vector<std::string> applyPendingReplacements();

}  // namespace platform
