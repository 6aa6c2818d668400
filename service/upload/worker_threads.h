// DoWorkerThreads: runs a backup job's prepare and send threads together, joined by a
// MinibackupQueue, and waits for both. A cancel of the job (its cancel event) cancels both and
// gives -9; a send thread that fails cancels the preparation and its code is the result; a
// failed preparation does not stop the sending of what was already queued, and its code is the
// result only when the sending succeeded.
//
// Called on the job's thread; blocks until both threads have ended. Nothing throws but
// std::bad_alloc.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "platform/types.h"
#include "service/db/history.h"
#include "service/settings/cancellablethread.h"
#include "service/upload/prepare_files_thread.h"
#include "service/upload/send_files_thread.h"

struct JobUploadLoan;
struct TransferStatistics;

// The backup job's upload (BackupJobServices::runUpload): the prepare and send threads over
// what the job lends, the send thread's storage connection a VeltanConnector of its own (the
// job's account wrapper signs and counts), the job's own files at their usual places. Called
// on the job's thread, whose cancel event stops both.
int RunUpload(JobUploadLoan& loan);

// Makes RunUpload the backup jobs' upload (service start-up), keeping the other job services.
void InstallBackupUpload();

// The daily progress report of a long backup (AdditionalBackupLogTransfer): while the worker
// threads run it wakes every `period` (at once when asked to stop) and, once
// "next_progress_logtransfer_time" has passed, sends a copy of the job's history entry as type
// 15 with the upload map's counts so far and the transfer statistics; an acknowledged report
// pushes the due time 24 hours ahead. The workers update what it reads: the file table (which
// locks itself), the statistics under the account wrapper's statistics lock (a snapshot).
class AdditionalBackupLogTransfer : public CancellableThread {
public:
    struct Job {
        const HistoryEntry* history = nullptr;
        const JobFiles* details = nullptr;
        // A copy of the job's transfer statistics taken under their lock.
        std::function<TransferStatistics()> statistics;
        // Sends the report; true when the account service acknowledged it. By default an
        // account wrapper of the thread's own sends it after a connection check.
        std::function<bool(const std::shared_ptr<HistoryEntry>&)> send;
        platform::DWORD periodMilliseconds = 60000;
    };
    explicit AdditionalBackupLogTransfer(Job job);

    // One report when it is due; true when one was sent and acknowledged.
    bool ReportIfDue();
    // The report as it would be sent now.
    std::shared_ptr<HistoryEntry> Report();

protected:
    ExitCode Body() override;

private:
    Job m_job;
};

// `prepare.queue` and `send.queue` are set here; `ended` callbacks are replaced. With `progress`
// (and its history entry) the daily progress report runs beside the workers.
int DoWorkerThreads(PrepareFilesThread::Job prepare, SendFilesThread::Job send,
                    platform::HANDLE cancelEvent,
                    const AdditionalBackupLogTransfer::Job* progress = nullptr);
