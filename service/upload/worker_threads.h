// DoWorkerThreads: runs a backup job's prepare and send threads together, joined by a
// MinibackupQueue, and waits for both. A cancel of the job (its cancel event) cancels both and
// gives -9; a send thread that fails cancels the preparation and its code is the result; a
// failed preparation does not stop the sending of what was already queued, and its code is the
// result only when the sending succeeded.
//
// Called on the job's thread; blocks until both threads have ended. Nothing throws but
// std::bad_alloc.
#pragma once

#include "platform/types.h"
#include "service/upload/prepare_files_thread.h"
#include "service/upload/send_files_thread.h"

// `prepare.queue` and `send.queue` are set here; `ended` callbacks are replaced.
int DoWorkerThreads(PrepareFilesThread::Job prepare, SendFilesThread::Job send,
                    platform::HANDLE cancelEvent);

struct JobUploadLoan;

// The backup job's upload (BackupJobServices::runUpload): the prepare and send threads over
// what the job lends, the send thread's storage connection a VeltanConnector of its own (the
// job's account wrapper signs and counts), the job's own files at their usual places. Called
// on the job's thread, whose cancel event stops both.
int RunUpload(JobUploadLoan& loan);

// Makes RunUpload the backup jobs' upload (service start-up), keeping the other job services.
void InstallBackupUpload();

struct TransferStatistics;
struct HistoryEntry;
// Completes a job's history entry from its transfer statistics: end date, result, the rates
// (0 without a sample), the byte counts (send and receive sleep times are not measured here).
void FillFromTransferStatistics(HistoryEntry& entry, const TransferStatistics& statistics,
                                int result);
