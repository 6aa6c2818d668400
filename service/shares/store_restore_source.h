// Restores from the local backup's store: the restore job reads a file's version from the
// store instead of the storage service when the store holds that very version (same size and
// modification time as the version asked for); everything after the source (part file, key
// checks, placing the file with the requester's rights) is the restore job's usual road.
//
// A source exists only while local backup is enabled and its store is on the configured
// volume; otherwise the restore status says why (DISABLED, HIDDEN or DRIVE_MISSING) and the
// job fetches every file from the storage service.
//
// The local restore's status and bytes (LocalBackupStatus) reach the clients through the
// queue given: the bytes of each stored copy as it is read, its end as the status (IDLE when
// read whole, FILES_FAILED when its read failed).
//
// Threads: Open may be called from the restore job's fibers; the store serialises its own
// operations. Nothing throws but std::bad_alloc.
#pragma once

#include <memory>

#include "service/restore/restore_agent.h"

class LocalBackup;
namespace brelloc::pipe {
class ThreadSafePipeMessageQueue;
}

namespace shares {

class StoreRestoreSource : public brelloc::restore::LocalRestoreSource {
public:
    ~StoreRestoreSource() override;
    // The source of one restore job, telling the clients through `clients` (not owned; it
    // outlives the source; null: no one); null when the store cannot be used now.
    static std::shared_ptr<StoreRestoreSource> ForRestore(
        brelloc::pipe::ThreadSafePipeMessageQueue* clients = nullptr);

    // The stored copy's plain content when it is the version `entry` asks for; null otherwise.
    Veltan::Stream::ptr Open(const RestoreFileEntry& entry) override;

private:
    explicit StoreRestoreSource(std::unique_ptr<LocalBackup> controller);

    std::unique_ptr<LocalBackup> m_controller;
};

}  // namespace shares
