/*
 * Runs an upload as two threads, one preparing files and one sending them, with a shared queue
 * between them and an optional third thread that reports progress. RunUpload turns a job's loan
 * into the jobs of these threads, and DoWorkerThreads starts them, waits for their ends or a
 * cancel, and picks the result. The queue and the end events live on the stack of DoWorkerThreads,
 * so the workers must be joined before it returns. The report thread sleeps on its cancel event
 * and sends a filled copy of the history entry once the due time in the state settings has passed.
 */
#include "service/upload/worker_threads.h"

#include <wx/datetime.h>

#include <array>

#include "platform/errors.h"
#include "platform/event.h"
#include "platform/handle.h"
#include "platform/thread.h"
#include "platform/wait.h"
#include "service/backup/backup_agent.h"
#include "service/backup/scan.h"
#include "service/connect/qvl.h"
#include "service/connect/veltan_connector.h"
#include "service/db/history.h"
#include "service/job/upload_loan.h"
#include "service/localbackup/local_backup.h"
#include "service/log/servicelog.h"
#include "service/results/errorcodes.h"
#include "service/settings/rootsettings.h"
#include "service/settings/statesettings.h"
#include "service/snapshot/vss_helper.h"
#include "service/upload/minibackup_queue.h"
#include "service/upload/upload_log.h"
#include "veltan/iomanager_iocp.h"

using upload::BackupLog;

namespace {

constexpr long kReportIntervalHours = 24;  // between two progress reports of one backup

// A manual-reset event that starts unset: once set it stays set, so a thread that ends before the
// wait begins is still noticed. The handle is null when creation failed, which the user must
// check. Do not copy it, as both copies would close the same handle.
struct Event {
    Event() : handle(platform::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~Event() {
        if (handle != nullptr) {
            platform::CloseHandle(handle);
        }
    }
    platform::HANDLE handle;
};

}  // namespace

// Blocks until the workers are done. A null cancelEvent means that only the ends of the threads
// wake the loop, and a null progress means no report thread. A cancel returns EC_CANCELLED
// whatever the workers' own results were.
int DoWorkerThreads(PrepareFilesThread::Job prepareJob, SendFilesThread::Job sendJob,
                    platform::HANDLE cancelEvent,
                    const AdditionalBackupLogTransfer::Job* progress) {
    // The daily report runs beside the workers and is stopped (at once) whichever way they end.
    struct Reporter {
        std::unique_ptr<AdditionalBackupLogTransfer> thread;
        ~Reporter() {
            // Null when no report was wanted or its thread did not start. The reporter is declared
            // before the queue and the workers, so it is destroyed after them.
            if (thread) {
                thread->Delete();
            }
        }
    } reporter;
    if (progress != nullptr && progress->history != nullptr) {
        // Set before the thread starts, so a due time left by an earlier backup cannot trigger a
        // report at once. The first report is due 24 hours from now.
        StateSettings::SetNextProgressLogtransferTime(wxDateTime::Now() +
                                                      wxTimeSpan::Hours(kReportIntervalHours));
        reporter.thread = std::make_unique<AdditionalBackupLogTransfer>(*progress);
        if (reporter.thread->Create() != wxTHREAD_NO_ERROR ||
            reporter.thread->Run() != wxTHREAD_NO_ERROR) {
            // The report is optional: without its thread the upload goes on.
            reporter.thread.reset();
        }
    }
    // The queue and the events are declared before the thread objects that use them, so they are
    // destroyed later.
    MinibackupQueue queue;
    Event prepareEnded, sendEnded;
    if (prepareEnded.handle == nullptr || sendEnded.handle == nullptr) {
        return EC_UNEXPECTED_EXCEPTION;
    }
    prepareJob.queue = &queue;
    sendJob.queue = &queue;
    // Captures the handle's value and not the Event, which stays the only owner. The callbacks
    // must be in place before the jobs are moved into the threads.
    prepareJob.ended = [h = prepareEnded.handle] { platform::SetEvent(h); };
    sendJob.ended = [h = sendEnded.handle] { platform::SetEvent(h); };
    PrepareFilesThread prepare(std::move(prepareJob));
    SendFilesThread send(std::move(sendJob));
    // Both threads are created before either runs, so a failed creation returns before any file is
    // prepared or sent.
    if (prepare.Create() != wxTHREAD_NO_ERROR || send.Create() != wxTHREAD_NO_ERROR) {
        return EC_UNEXPECTED_EXCEPTION;
    }
    prepare.Run();
    send.Run();
    bool prepareRunning = true, sendRunning = true;
    int result = 0;
    while (prepareRunning || sendRunning) {
        VELTAN_LOG_TRACE(BackupLog())
            << "DoWorkerThreads: Waiting for " << (prepareRunning + sendRunning) << " threads";
        // Rebuilt on each round with only the threads still running. An end event stays set, so
        // leaving it in the list would wake the loop again at once.
        std::array<platform::HANDLE, 3> handles{};
        platform::DWORD count = 0;
        if (cancelEvent != nullptr) {
            handles[count++] = cancelEvent;
        }
        const platform::DWORD prepareSlot = prepareRunning ? count : ~0u;
        if (prepareRunning) {
            handles[count++] = prepareEnded.handle;
        }
        // With a cancel event, prepare has slot 1 and send slot 2; once prepare has ended, send
        // moves to slot 1. Without a cancel event the slots start at 0.
        const platform::DWORD sendSlot = sendRunning ? count : ~0u;
        if (sendRunning) {
            handles[count++] = sendEnded.handle;
        }
        // FALSE waits for any one handle. When several are set the lowest index is returned, so a
        // cancel, always in slot 0, wins over a thread that ended at the same time.
        const platform::DWORD which =
            platform::WaitForMultipleObjects(count, handles.data(), FALSE, platform::INFINITE) -
            platform::WAIT_OBJECT_0;
        if (cancelEvent != nullptr && which == 0) {
            VELTAN_LOG_DEBUG(BackupLog()) << "DoWorkerThreads: Canceled event signaled";
            // Both are asked to stop before either is joined, so they wind down side by side.
            prepare.RequestCancel();
            send.RequestCancel();
            VELTAN_LOG_DEBUG(BackupLog())
                << "DoWorkerThreads: Canceled and waiting for prepare thread";
            prepare.Wait();
            VELTAN_LOG_DEBUG(BackupLog())
                << "DoWorkerThreads: Canceled and waiting for send thread";
            send.Wait();
            return EC_CANCELLED;
        }
        if (which == prepareSlot) {
            VELTAN_LOG_DEBUG(BackupLog()) << "DoWorkerThreads: prepare thread completed";
            // The event comes from the thread's end callback, while the thread may still be
            // finishing. Wait joins it, so its result can be read later.
            prepare.Wait();
            // An error in prepare does not stop the sender here: the loop keeps waiting until the
            // sender ends by itself.
            prepareRunning = false;
        } else if (which == sendSlot) {
            VELTAN_LOG_DEBUG(BackupLog()) << "DoWorkerThreads: send thread completed";
            send.Wait();
            sendRunning = false;
            // Preparing more files is of no use once sending has failed, so prepare is cancelled
            // as well.
            if (send.Result() != 0 && prepareRunning) {
                VELTAN_LOG_DEBUG(BackupLog())
                    << "DoWorkerThreads: canceling prepare thread. sendResult =" << std::hex
                    << static_cast<std::uint32_t>(send.Result()) << std::dec;
                prepare.RequestCancel();
                // A thread cancelled before it ran never runs its body (nor its end
                // callback): join it rather than wait for its event.
                prepare.Wait();
                prepareRunning = false;
            }
        } else {
            // A failed wait: stop both rather than spin.
            prepare.RequestCancel();
            send.RequestCancel();
            prepare.Wait();
            send.Wait();
            return EC_UNEXPECTED_EXCEPTION;
        }
    }
    // The sender's error comes first, since a failed send also cancels prepare, whose own result
    // may then show only that cancel. If send gives 0 and prepare gives 7, the result is 7.
    result = send.Result() != 0 ? send.Result() : prepare.Result();
    return result;
}

namespace {

// Owns the connector for as long as the send thread needs it. Storage dereferences the connector's
// client pointer, and the connect function in RunUpload hands the connection out only after Init
// has returned 0.
class ConnectorConnection : public SendFilesThread::Connection {
public:
    explicit ConnectorConnection(Veltan::IOManager& ioManager)
        : m_connector(&ioManager, true, false) {}
    VeltanConnector& Connector() { return m_connector; }
    Cobrin::HalvexClient& Storage() override { return *m_connector.GetStorageClient(); }
    void Shutdown() override { m_connector.Shutdown(); }

private:
    VeltanConnector m_connector;
};

}  // namespace

// The jobs keep pointers taken from the loan, so what they point to must stay alive until this
// returns. That is long enough, because DoWorkerThreads joins the workers and the report thread
// first.
int RunUpload(JobUploadLoan& loan) {
    PrepareFilesThread::Job prepare;
    prepare.files = loan.files;
    // The AES key wins when the loan has both. With neither, both key fields keep their defaults.
    if (loan.aesKey != nullptr) {
        prepare.keys.aes = loan.aesKey->key;
    } else if (loan.blowfishKey != nullptr) {
        prepare.keys.blowfish = loan.blowfishKey->key;
    }
    prepare.pipeQueue = loan.pipeQueue;
    prepare.snapshotPaths = loan.snapshotPaths;
    prepare.walkRoots = loan.walkRoots;
    prepare.rootOwners = loan.rootOwners;
    if (const VSSHelper* snapshot = loan.snapshot) {
        // Files are read as the scan saw them: from the snapshot of their volume.
        static const SnapshotPathMap kNoPaths;
        // The lambda below keeps this pointer, so the fallback map is static and outlives this
        // block.
        const SnapshotPathMap* paths = loan.snapshotPaths ? loan.snapshotPaths : &kNoPaths;
        prepare.readPath = [paths, snapshot](const wxString& path, bool openFile) {
            return GetReadPath(*paths, path, snapshot, openFile);
        };
        // Each volume's own time: a set's volumes are taken one after the other.
        const std::int64_t latest = loan.snapshot->GetSnapshotTime(wxString());
        // The volume's own time is used when positive, otherwise the latest one, otherwise 0. An
        // own time of 0 with a latest of 500 gives 500.
        prepare.readPathTime = [snapshot, latest](const wxString& path) {
            const std::int64_t own = snapshot->SnapshotTimeOf(path);
            const std::int64_t time = own > 0 ? own : latest;
            return time > 0 ? static_cast<std::uint64_t>(time) : 0;
        };
    }
    prepare.manifest = loan.manifest;
    prepare.configFile = GetConfigFilePath(0);
    prepare.logFile = GetDataFilePath(1);
    prepare.simpleMap = GetDataFilePath(5);
    prepare.seed = loan.seedManager;

    SendFilesThread::Job send;
    QVL* qvl = loan.qvl;
    brelloc::pipe::ThreadSafePipeMessageQueue* pipeQueue = loan.pipeQueue;
    // Captures the pointers it needs and not the loan. On failure it returns null and leaves the
    // reason in code, and the half-made connection is destroyed.
    send.connect = [qvl, pipeQueue, networkCheck = loan.networkCheck](
                       Veltan::IOManager& ioManager, SendFilesThread& owner,
                       int& code) -> std::unique_ptr<SendFilesThread::Connection> {
        auto connection = std::make_unique<ConnectorConnection>(ioManager);
        code = connection->Connector().Init(&owner, true, pipeQueue, qvl, networkCheck);
        if (code != 0) {
            return nullptr;
        }
        return connection;
    };
    send.manifest = loan.manifest;
    send.pipeQueue = loan.pipeQueue;
    send.history = loan.history;
    send.details = loan.files;
    // The counter and its lock come from the same QVL, so they are either both set or both null.
    send.uploadsWithData = qvl != nullptr ? &qvl->Statistics().uploadsWithData : nullptr;
    send.statisticsLock = qvl != nullptr ? &qvl->StatisticsLock() : nullptr;
    // Taken files are reported through the prepare job and deletions through the send job, so one
    // LocalBackup is handed to both threads.
    if (LocalBackup* local = loan.localBackup) {
        prepare.fileTaken = [local](const wxString& path) { local->AddFile(path); };
        send.fileDeleted = [local](const wxString& path) { local->AddDeletedFile(path); };
    }

    platform::HANDLE cancel = nullptr;
    // The cast gives null on a thread of another kind, or on one the toolkit does not know. The
    // upload then runs without a cancel event.
    if (auto* thread = dynamic_cast<CancellableThread*>(wxThread::This())) {
        cancel = thread->GetCancelEvent();
    }
    AdditionalBackupLogTransfer::Job progress;
    progress.history = loan.history;
    progress.details = loan.files;
    if (qvl != nullptr) {
        // A function and not a value, so each report takes the figures of its own moment.
        progress.statistics = [qvl] { return qvl->StatisticsSnapshot(); };
    }
    return DoWorkerThreads(std::move(prepare), std::move(send), cancel, &progress);
}

void InstallBackupUpload() {
    // Works on a copy of the current services and puts the whole set back, so the others keep
    // their values.
    BackupJobServices services = GetBackupJobServices();
    services.runUpload = RunUpload;
    SetBackupJobServices(std::move(services));
}

namespace {

// Uses its own I/O manager and QVL, apart from those the running upload was given. It returns true
// only when LogTransfers has put something in reported; no connection, an exception or an empty
// answer gives false.
bool SendWithOwnWrapper(const std::shared_ptr<HistoryEntry>& entry) {
    bool acknowledged = false;
    try {
        Veltan::IOManager ioManager;
        ioManager.schedule([&] {
            try {
                QVL qvl(&ioManager, true);
                // The job's stop (Delete) must not wait for the report's retries.
                if (auto* thread = dynamic_cast<CancellableThread*>(wxThread::This())) {
                    qvl.StopOn(thread->GetCancelEvent());
                }
                if (!qvl.CheckConnection()) {
                    return;
                }
                ReportedTransfers reported;
                qvl.LogTransfers({entry}, RootSettings::GetMachineId(), reported);
                qvl.DropIdleConnections();
                acknowledged = !reported.empty();
            } catch (...) {
                VELTAN_LOG_DEBUG(BackupLog()) << "The progress report failed";
            }
        });
        // The scheduled work sets acknowledged by reference, so it must have ended before the
        // value is returned.
        ioManager.stop();
    } catch (...) {
        acknowledged = false;
    }
    return acknowledged;
}

}  // namespace

AdditionalBackupLogTransfer::AdditionalBackupLogTransfer(Job job)
    : CancellableThread(wxTHREAD_JOINABLE), m_job(std::move(job)) {
    // A caller may bring its own send function. Filling in the default here lets ReportIfDue call
    // it without a check.
    if (!m_job.send) {
        m_job.send = SendWithOwnWrapper;
    }
}

std::shared_ptr<HistoryEntry> AdditionalBackupLogTransfer::Report() {
    // Each report starts from a new copy, so the running backup's entry is not changed and sums do
    // not build up from one report to the next. The history pointer must not be null, which
    // DoWorkerThreads checks before it makes the thread.
    auto entry = std::make_shared<HistoryEntry>(*m_job.history);
    entry->type = 15;
    FillFromTransferStatistics(*entry, m_job.statistics ? m_job.statistics() : TransferStatistics(),
                               0);
    if (m_job.details == nullptr) {
        return entry;
    }
    m_job.details->ForEachDetail([&](const HistoryDetailsEntry& d) {
        // Bit 0x1 counts a file as encoded, 0x2 as transferred and 0x4 as whole. A whole file
        // counts as not sent in one of two ways: encoded without 0x2, or with both 0x2 and 0x20.
        // The two exclude each other, so no file is counted twice. Flags 0x5 with size 100 add 100
        // to the encoded, full encoded and full not sent sizes; flags 0x27 add it to those and to
        // the transferred size.
        const bool whole = (d.flags & 0x4u) != 0;
        if ((d.flags & 0x1u) != 0) {
            entry->filesEncoded += 1;
            entry->sizeEncoded += d.fileSize;
            entry->totalPrepareTime += d.prepareTime;
            if (whole) {
                entry->fullFilesEncoded += 1;
                entry->fullSizeEncoded += d.fileSize;
                if ((d.flags & 0x2u) == 0) {
                    entry->fullFilesNotSent += 1;
                    entry->fullSizeNotSent += d.fileSize;
                }
            }
        }
        if ((d.flags & 0x2u) != 0) {
            entry->filesTransferred += 1;
            entry->sizeTransferred += d.fileSize;
            entry->totalSendTime += d.sendTime;
            if (whole && (d.flags & 0x20u) != 0) {
                entry->fullFilesNotSent += 1;
                entry->fullSizeNotSent += d.fileSize;
            }
        }
    });
    return entry;
}

bool AdditionalBackupLogTransfer::ReportIfDue() {
    if (wxDateTime::Now() < StateSettings::GetNextProgressLogtransferTime()) {
        return false;
    }
    if (!m_job.send(Report())) {
        return false;  // tried again after the next wait: the due time stays
    }
    // Counted from the end of this send and not from the old due time. A report due at 10:00 and
    // sent at 10:20 makes the next one due at 10:20 the day after.
    StateSettings::SetNextProgressLogtransferTime(wxDateTime::Now() +
                                                  wxTimeSpan::Hours(kReportIntervalHours));
    return true;
}

wxThread::ExitCode AdditionalBackupLogTransfer::Body() {
    platform::setThreadName(platform::GetCurrentThreadId(), "BackupLogSend");
    AttachThreadToServiceLog();
    platform::HANDLE cancel = GetCancelEvent();
    while (!TestDestroy()) {
        // The cancel event serves as the sleep, so a stop cuts the pause short. Any outcome but a
        // timeout ends the loop, as does a missing event. The wait comes before the check, so the
        // first check is one full period after the start.
        if (cancel == nullptr || platform::WaitForSingleObject(cancel, m_job.periodMilliseconds) !=
                                     platform::WAIT_TIMEOUT) {
            break;
        }
        ReportIfDue();
    }
    return nullptr;
}
