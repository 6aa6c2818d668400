// The local backup's place in the service's jobs: InstallLocalBackup gives every backup job a
// local backup (BackupJobServices::setUpLocalBackup and finishLocalBackup), and
// PurgeArchiveThread is the archive purge job (pipe requests 129 and 130).
#pragma once

#include "service/pipe/job_controls.h"

namespace brelloc::pipe {
class ThreadSafePipeMessageQueue;
}

namespace localbackup {

// Makes the backup jobs' local backup part of the job services (service start-up), keeping the
// other services.
void InstallLocalBackup();

// Empties the local backup's archive of older versions, records a history row of type 16 with
// the files and bytes it deleted, and always ends with QM_FINISH_PURGE_ARCHIVE (130). A stop
// request ends it after the entry being deleted. Only the configured volume is touched.
class PurgeArchiveThread : public brelloc::pipe::JobThread {
public:
    PurgeArchiveThread(brelloc::pipe::JobToken& token,
                       brelloc::pipe::ThreadSafePipeMessageQueue* broadcast)
        : JobThread("The archive purge", token), m_broadcast(broadcast) {}

protected:
    void Body() override;

private:
    brelloc::pipe::ThreadSafePipeMessageQueue* m_broadcast;
};

}  // namespace localbackup
