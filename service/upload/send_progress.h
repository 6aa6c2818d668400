// BrellocSendProgress: what the per-file sender gives the storage client's put. It turns body
// bytes into progress messages on the pipe, keeps the file's resume rows in resume.dat as the
// upload gets, uses or loses a resumable address, and, when a DRP upload resumes, restores the
// saved hash context, computes the object id the stored object will have, splices the block
// signature of what the storage service will hold and finds the stale blocks below the resume
// point that a resume patch must replace.
//
// SendWaitNotice: the send thread's "waiting for the storage service" notice, shown when an
// answer takes more than two seconds after a body was sent (QM_WAIT_ACK, QM_FINISH_WAIT_ACK).
//
// Both run on the fibers of the send thread's one-thread I/O manager: no locks. A failed
// resume validation throws BrellocException -53 from `resuming` (the sender then starts the
// upload again from the beginning).
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cobrin/storage/halvexclient.h"
#include "service/upload/drp_sha_stream.h"
#include "veltan/timer.h"

namespace brelloc::pipe {
class ThreadSafePipeMessageQueue;
}
class PreparedFile;
class ProgressPacer;
class ResumeDatabase;
struct FileChangeRecord;

class SendWaitNotice {
public:
    explicit SendWaitNotice(brelloc::pipe::ThreadSafePipeMessageQueue* pipeQueue)
        : m_pipeQueue(pipeQueue) {}
    ~SendWaitNotice();
    SendWaitNotice(const SendWaitNotice&) = delete;
    SendWaitNotice& operator=(const SendWaitNotice&) = delete;

    void BeginWait();
    void EndWait();
    void OnWaitTimer();
    // A body starts: a pending notice timer is dropped.
    void CancelTimer();
    bool Shown() const { return m_waitShown; }

private:
    brelloc::pipe::ThreadSafePipeMessageQueue* m_pipeQueue;
    std::uint32_t m_waitCount = 0;
    bool m_waitShown = false;
    Veltan::Timer::ptr m_waitTimer;
};

using ResumeRanges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// The stale ranges below `resumePoint`: the changed blocks (else the record's blocks) at or
// below resumePoint / 4096, merged, the last clipped to `size` - 1; their total size.
std::uint64_t FindPatchForResume(std::uint64_t resumePoint, ResumeRanges& ranges,
                                 const std::set<std::uint64_t>& recordBlocks,
                                 const std::set<std::uint64_t>& changedBlocks, std::uint64_t size);

class BrellocSendProgress final : public Cobrin::HalvexClient::ProgressNotify {
public:
    // `resumeDb` null: the file keeps no resume rows. `verifier` (may be null) is the plain
    // hashing stream of an upload without DRP, restarted with each fresh attempt.
    // `progress`: the send thread's (null: nothing goes to the pipe).
    BrellocSendProgress(SendWaitNotice* notice, ProgressPacer* progress, PreparedFile* file,
                        ResumeDatabase* resumeDb, bool drp, DrpSHAStream::ptr drpStream,
                        bool changed, const std::set<std::uint64_t>* recordBlocks,
                        ResumeRanges* resumePatchRanges,
                        const std::set<std::uint64_t>* changedBlocks,
                        DrpSHAStream::ptr verifier = nullptr);
    ~BrellocSendProgress();

    void setSize(std::uint64_t size) override { m_sendSize = size; }
    void setResumeUri(const Veltan::URI& uri) override;
    void resuming(std::uint64_t resumePoint) override;
    void restart() override;
    std::string objectId() override { return m_hash; }
    void sendStart(std::uint64_t offset) override;
    void progress(std::uint32_t bytes) override;
    void sendFailed() override;
    void sendComplete() override;
    void retry() override;

    // Before the resume-patch put.
    void StartPatchPhase();
    // Closes an open answer wait (the end of the sender's call).
    void EndWaitIfOpen();

    std::uint64_t SentBytes() const { return m_sentBytes; }
    std::uint64_t StartTick() const { return m_startTime; }
    std::uint64_t EndTick() const { return m_endTick; }
    std::uint64_t ResumePoint() const { return m_resumePoint; }
    // Whether any attempt continued an earlier one above 0.
    bool Resumed() const { return m_resumed; }

private:
    [[noreturn]] void Refuse(const std::string& reason);
    void Push(std::uint64_t value, std::uint32_t int2);
    void SpliceSignature();

    SendWaitNotice* m_notice;
    ProgressPacer* m_progress;
    brelloc::pipe::ThreadSafePipeMessageQueue* m_pipeQueue;
    PreparedFile* m_file;
    ResumeDatabase* m_resumeDb;
    std::uint64_t m_startTime = 0;
    std::uint64_t m_endTick = 0;
    std::uint64_t m_sendSize = 0;
    std::uint64_t m_sentBytes = 0;
    std::uint64_t m_reported = 0;
    std::uint64_t m_attemptStart = 0;
    std::uint64_t m_lastReport = 0;
    std::uint64_t m_pending = 0;
    bool m_waiting = false;
    std::uint64_t m_resumePoint = 0;
    bool m_resumed = false;
    bool m_drp;
    DrpSHAStream::ptr m_drpStream;
    DrpSHAStream::ptr m_verifier;
    std::string m_hash;
    std::uint64_t m_patchSizeOfInvalidBaseline = 0;
    bool m_changed;
    const std::set<std::uint64_t>* m_recordBlocks;
    ResumeRanges* m_resumePatchRanges;
    const std::set<std::uint64_t>* m_changedBlocks;
    bool m_patchPhase = false;
};
