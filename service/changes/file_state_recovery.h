// File-state recovery after lost changes. A file backed up once waits in state 1 ("patch") for
// an upload of only the ranges changes.dat records for it. When the change log cannot be
// trusted (the monitor went blind, or rotation failed), this decides file by file whether the
// recorded ranges can stay, whether they can be rebuilt by comparing the file with the block
// digests of its last backup, or whether the file must go up whole (state 0).
//
// Runs on the thread that runs FilterHandler::Update, under FilterUpdateSemaphore; the recheck
// holds ChangeDatabaseLock throughout. Nothing throws but std::bad_alloc: failures are logged,
// and a failing change database ends the recovery without changing any file state.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/types.h"
#include "platform/userids.h"
#include "service/db/path_string.h"

namespace platform {
class UserFileOpener;
}

class FileStates;
class FilterLogUpdater;
class SqliteManifest;

// The folders walks start from (absolute byte paths: the selected sets' roots and the walked
// base folders) and the rows users added, by their uids.
struct RecoveryRoots {
    std::set<std::string> folders;
    std::map<std::string, uid_t> owners;
};
// Asked once by each recheck: files are read through the nearest of the folders, no link below
// it followed, and below a user's row with that user's file-system identity
// (platform::UserFileOpener). Installed by the service at start-up; without it files are
// opened by their paths, their last link not followed. Either way a FIFO or device in a file's
// place is refused without waiting, while the change database is held.
void SetRecoveryWalkRoots(std::function<RecoveryRoots()> roots);

// The manifest a recovery uses: `slot`'s with one more reference, else the default manifest
// opened into `slot`. Without one every file is rebased and changes.dat emptied, and the
// answer is false. The caller releases the slot's reference after the recovery.
bool GetRecoveryManifest(SqliteManifest*& slot);

// After the monitor went blind at `blindTime` (a Windows file time).
void RecoverFromBlindTimestamp(std::int64_t blindTime, SqliteManifest& manifest);
// After a failed rotation, or when "recoverfilestates" asks for it.
void RecoverAllFileStates(SqliteManifest& manifest);
// Rebuilds the ranges of each file of `recheck`; those it cannot are set to state 0. Clears
// "recoverfilestates" when it got through.
void RecheckPatchableFiles(SqliteManifest& manifest, std::vector<PathString>& recheck,
                           FileStates& states);

// 1: ranges rebuilt (the file keeps state 1); -1: another process holds the file; 0: rebase.
// `file` is an open handle to read through, or null to open `name` here through `opener`
// (none: by its path, as platform::UserFileOpener opens a file below no root).
int RecalculateChangedRanges(platform::HANDLE file, FilterLogUpdater& changes,
                             const PathString& name, SqliteManifest& manifest, FileStates& states,
                             platform::UserFileOpener* opener = nullptr);
