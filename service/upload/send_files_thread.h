// SendFilesThread: the consumer half of a backup job's upload pipeline. Before the first batch
// it deletes on the storage service the files that disappeared since the last backup (the
// deletion pass); then it takes the prepare thread's batches from the MinibackupQueue one at a
// time, uploads the files of a batch concurrently (one Backuper call per file, up to
// "pipelinedepth" fibers) and records each batch's outcome in the manifest, the file states
// and the change database. Its exit code is the run's result.
//
// All its fibers run on one I/O manager whose only worker is this thread. The connection to
// the storage service comes from the job (`Connect`), built on that I/O manager with this
// thread as the owner whose cancel event aborts its connections. A sent batch is recorded on
// two more threads of the run (its versions, then its files' states) while the next batch
// uploads, one batch at a time on each and in the order sent; the run ends only when everything
// sent is recorded.
//
// An exception that nothing inside handles ends the run with -252 (so that the job fails and
// its agent cancels the prepare thread), never with a success.
//
// Ownership: borrows the queue, the manifest, the pipe queue, the history record and the
// details map from the job, which outlive the thread. Created, run and joined by the job.
#pragma once

#include <wx/string.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "service/db/history.h"
#include "service/db/job_files.h"
#include "service/pipe/progress_pacer.h"
#include "service/settings/cancellablethread.h"
#include "service/upload/send_progress.h"

namespace Cobrin {
class HalvexClient;
}
namespace Veltan {
class IOManager;
}
namespace brelloc::pipe {
class ThreadSafePipeMessageQueue;
}
class FileStates;
class MinibackupQueue;
class PreparedFile;
class ResumeDatabase;
class SqliteManifest;

// A file's recorded changes to drop, by volume location, up to a time.
using ChangeClearMap = std::map<std::pair<wxString, wxString>, std::int64_t>;

class SendFilesThread : public CancellableThread {
public:
    // A job's connection to the storage service, alive for one run.
    class Connection {
    public:
        virtual ~Connection() = default;
        virtual Cobrin::HalvexClient& Storage() = 0;
        // Never throws.
        virtual void Shutdown() = 0;
    };
    // Builds the connection on the run's I/O manager for `owner`; a null connection with the
    // code in `code` when it cannot.
    using Connect = std::function<std::unique_ptr<Connection>(Veltan::IOManager& ioManager,
                                                              SendFilesThread& owner, int& code)>;

    struct Job {
        Connect connect;
        MinibackupQueue* queue = nullptr;
        SqliteManifest* manifest = nullptr;
        brelloc::pipe::ThreadSafePipeMessageQueue* pipeQueue = nullptr;
        HistoryEntry* history = nullptr;
        // The files' details (shared with the prepare thread); may be null.
        JobFiles* details = nullptr;
        // Counts uploads that sent data (the account statistics'); may be null.
        std::uint64_t* uploadsWithData = nullptr;
        std::mutex* statisticsLock = nullptr;  // guards *uploadsWithData when given
        // Told about each deleted file (the local backup); may be empty.
        std::function<void(const wxString&)> fileDeleted;
        // Called on the thread as its body ends (whatever the result).
        std::function<void()> ended;
    };

    explicit SendFilesThread(Job job);
    ~SendFilesThread() override;

    // The result of the last run (-252 until a run ended).
    int Result() const { return m_result; }

protected:
    ExitCode Body() override;

private:
    int Work(Veltan::IOManager& ioManager);
    // The deletion pass: 0 or the code that ends the run.
    int DeleteFiles(Cobrin::HalvexClient& storage, FileStates& states);
    // The recording of a sent batch, in two steps that run on threads of their own: its
    // versions (manifest rows and backup-time hashes), then its files' states, the change
    // database and the sent files' details.
    void RecordVersions(const std::vector<PreparedFile*>& batch,
                        const std::vector<PreparedFile*>& sent);
    void RecordStates(const std::vector<PreparedFile*>& batch,
                      const std::vector<JobFiles::Change>& details, FileStates& states);
    void CleanUpResumeRows(FileStates& states);
    void Push(int id);

    Job m_job;
    std::unique_ptr<ResumeDatabase> m_resumeDb;
    SendWaitNotice m_notice;
    ProgressPacer m_progress;
    int m_result = -252;
    // "lastsimplemap" follows the listing's upload, not the job's end.
    bool m_simpleMapStored = false;
};
