// Backuper: the per-file sender the send thread calls, on up to "pipelinedepth" fibers, for
// every prepared file of a batch. One call stores one new version with HalvexClient::put and
// records the outcome: in the prepared file (its manifest entry and kind bits), in resume.dat
// (resumable files of 1 MiB or more keep the address of their partial upload), in the file
// states, in the job's history details (or in the list of details changes the caller stores
// with the batch) and on the pipe.
//
// Large files (options "drp_enabled", "drp_threshold") go through a DrpSHAStream, whose saved
// hash contexts let an upload of a file that changed meanwhile resume; the blocks below the
// resume point that changed are then replaced by a second upload, a patch.
//
// A whole file is hashed again as it is sent: when the bytes sent are not those prepared (the
// file changed after its preparation), the version is recorded as invalid, the file is not
// recorded as stored and the next job sends it whole.
//
// All calls of a batch share one object on one thread (the send thread's fibers): no locks.
// Throws BrellocException with the batch's first error code when the batch must stop.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "service/db/history.h"
#include "service/db/job_files.h"
#include "service/results/errorcodes.h"

namespace Cobrin {
class HalvexClient;
struct NamedObject;
}  // namespace Cobrin
namespace brelloc::pipe {
class ThreadSafePipeMessageQueue;
}
class PreparedFile;
class ProgressPacer;
class ResumeDatabase;
class SendWaitNotice;

class Backuper {
public:
    Backuper(SendWaitNotice* notice, Cobrin::HalvexClient* storage, ResumeDatabase* resumeDb,
             std::vector<PreparedFile*>* sent, HistoryEntry* history, JobFiles* details,
             ProgressPacer* progress, std::uint64_t* uploadsWithData = nullptr,
             std::mutex* statisticsLock = nullptr,
             std::vector<JobFiles::Change>* sentDetails = nullptr);

    void operator()(PreparedFile* file);

    BrellocErrorCode Result() const { return m_result; }

private:
    struct Call;
    void Fail(PreparedFile& file, Call& call);

    SendWaitNotice* m_notice;
    Cobrin::HalvexClient* m_storage;
    ResumeDatabase* m_resumeDb;
    std::vector<PreparedFile*>* m_sent;
    HistoryEntry* m_history;
    JobFiles* m_details;
    ProgressPacer* m_progress;
    brelloc::pipe::ThreadSafePipeMessageQueue* m_pipeQueue;
    std::uint64_t* m_uploadsWithData;
    std::mutex* m_statisticsLock;  // guards *m_uploadsWithData when given
    // When given, a sent file's details change waits there for the batch's recording (all of
    // a batch in one pass in key order) instead of being stored as each file ends.
    std::vector<JobFiles::Change>* m_sentDetails;
    // The DRP settings, read once for the calls of a batch: a read of a setting cost more
    // than the rest of a small file's bookkeeping.
    std::optional<std::int32_t> m_drpThresholdMiB;
    double m_drpIncrement;
    std::int32_t m_drpMaxIncrement;
    BrellocErrorCode m_result = EC_SUCCESS;
    int m_failures = 0;
};

// Writes the signature of the stored version (the resume row's, else the prepared one) into
// the file's state row.
void MoveRdiffToStateDb(PreparedFile& file, ResumeDatabase* resumeDb, std::int64_t versionId);
// The newest version of `path` as the storage service lists it; false when it cannot be listed.
bool ListSingleObject(Cobrin::HalvexClient& storage, const std::string& path,
                      Cobrin::NamedObject& object);
// Inserts the 4096-byte blocks from `first` / 4096 to (`end` - 1) / 4096.
void AddChangedBlocks(std::set<std::uint64_t>& blocks, std::int64_t first, std::int64_t end);
