/*
 * Turns the callbacks of a resumable upload into progress messages on a pipe, and keeps in a
 * database what a later resume needs. resuming() checks the saved hash records, hashes the rest of
 * the file and joins old and new block signatures. sendStart() then sets the counters, progress()
 * gathers bytes, and sendComplete() hands over the remainder and opens a wait, which the next
 * sendStart() or the destructor closes. sendFailed() takes back what was reported. SendWaitNotice
 * counts open waits, so several uploads can share it.
 */
#include "service/upload/send_progress.h"

#include <wx/buffer.h>
#include <wx/mstream.h>

#include <algorithm>
#include <cstring>

#include "platform/systemstate.h"
#include "service/db/resume_database.h"
#include "service/helpers/deltasignature.h"
#include "service/pipe/pipe_message.h"
#include "service/pipe/pipe_thread.h"
#include "service/pipe/progress_pacer.h"
#include "service/results/errorcodes.h"
#include "service/upload/prepared_file.h"
#include "service/upload/upload_log.h"
#include "veltan/scheduler.h"
#include "veltan/streams/null.h"
#include "veltan/streams/transfer.h"

using brelloc::pipe::PipeMessage;
using brelloc::pipe::PipeMessageId;
using upload::SendLog;
using upload::Utf8;

namespace {

// Two seconds. If the last open wait ends sooner, the timer is cancelled and the pipe sees no
// notice.
constexpr std::uint64_t kWaitNoticeMicros = 2000000;

std::uint64_t Now() {
    return platform::GetTickCount64();
}

// "docs/a/b.txt" gives "b.txt"; a name without a slash comes back whole.
wxString ShortName(const wxString& name) {
    return name.AfterLast('/');
}

std::string Bytes(const wxMemoryOutputStream& stream) {
    std::string out(stream.GetLength(), '\0');
    stream.CopyTo(out.data(), out.size());
    return out;
}

}  // namespace

// The timer callback holds a bare this pointer, so a pending timer must not outlive the object.
SendWaitNotice::~SendWaitNotice() {
    CancelTimer();
}

// Stops a notice still to come but closes no wait: m_waitCount and m_waitShown stay as they are.
void SendWaitNotice::CancelTimer() {
    if (m_waitTimer) {
        m_waitTimer->cancel();
        m_waitTimer.reset();
    }
}

// The wait is counted before the timer manager is looked up, so EndWait() stays balanced even
// under a scheduler that has none.
void SendWaitNotice::BeginWait() {
    ++m_waitCount;
    auto* timers = dynamic_cast<Veltan::TimerManager*>(Veltan::Scheduler::currentScheduler());
    if (timers == nullptr) {
        return;
    }
    // One timer serves the open waits. If it can't be reset, its handle is dropped and a new timer
    // is registered below.
    if (m_waitTimer && !m_waitTimer->reset(kWaitNoticeMicros, true)) {
        m_waitTimer.reset();
    }
    if (!m_waitTimer) {
        m_waitTimer = timers->registerTimer(kWaitNoticeMicros, [this] { OnWaitTimer(); });
    }
}

// m_waitShown lets EndWait() pair the notice with a finish message. The fired timer's handle is
// dropped so that the next BeginWait() registers a new one.
void SendWaitNotice::OnWaitTimer() {
    m_waitShown = true;
    if (m_pipeQueue != nullptr) {
        m_pipeQueue->Push(PipeMessage(PipeMessageId::QM_WAIT_ACK));
        m_pipeQueue->Push(PipeMessage(PipeMessageId::QM_SEND_FILE));
    }
    m_waitTimer.reset();
}

// A surplus call is ignored, which keeps the count from passing below zero. With two waits open,
// the first call takes 2 to 1 and sends nothing; the second may send the finish message.
void SendWaitNotice::EndWait() {
    if (m_waitCount == 0) {
        return;
    }
    if (--m_waitCount == 0) {
        CancelTimer();
        if (m_waitShown) {
            m_waitShown = false;
            if (m_pipeQueue != nullptr) {
                m_pipeQueue->Push(PipeMessage(PipeMessageId::QM_FINISH_WAIT_ACK));
            }
        }
    }
}

// Collects the 4096-byte blocks up to the resume point as inclusive byte ranges and returns their
// total size. A non-empty changedBlocks replaces recordBlocks altogether. With resume point 10000,
// size 50000 and blocks {0, 2, 5}, the limit is block 2, the ranges are 0-4095 and 8192-12287, and
// the result is 8192.
std::uint64_t FindPatchForResume(std::uint64_t resumePoint, ResumeRanges& ranges,
                                 const std::set<std::uint64_t>& recordBlocks,
                                 const std::set<std::uint64_t>& changedBlocks, std::uint64_t size) {
    VELTAN_LOG_TRACE(SendLog())
        << "Looking for a patch for the resuming put if the file's changed since last time upload";
    ranges.clear();
    const std::set<std::uint64_t>& source = changedBlocks.empty() ? recordBlocks : changedBlocks;
    for (std::uint64_t b : source) {
        // The set is sorted, so the first block past the limit ends the search. The block holding
        // the resume point still counts.
        if (b > resumePoint / 4096) {
            break;
        }
        const std::uint64_t first = b * 4096;
        if (!ranges.empty() && ranges.back().second + 1 == first) {
            ranges.back().second += 4096;
        } else {
            ranges.emplace_back(first, first + 4095);
        }
    }
    if (ranges.empty()) {
        return 0;
    }
    VELTAN_LOG_TRACE(SendLog()) << "blocks found - patching needed";
    // The file's last block can be short: with size 10000, an end of 12287 becomes 9999. For size
    // 0 the subtraction would wrap.
    if (size > 0) {
        ranges.back().second = std::min(ranges.back().second, size - 1);
    }
    std::uint64_t total = 0;
    for (const auto& [first, last] : ranges) {
        total += last - first + 1;
    }
    VELTAN_LOG_TRACE(SendLog()) << "DRP baseline patchSize = " << total;
    return total;
}

// The raw pointers are not owned. The notice must outlive this object, whose destructor may call
// it. Without a pacer there is no queue, and Push() does nothing.
BrellocSendProgress::BrellocSendProgress(SendWaitNotice* notice, ProgressPacer* progress,
                                         PreparedFile* file, ResumeDatabase* resumeDb, bool drp,
                                         DrpSHAStream::ptr drpStream, bool changed,
                                         const std::set<std::uint64_t>* recordBlocks,
                                         ResumeRanges* resumePatchRanges,
                                         const std::set<std::uint64_t>* changedBlocks,
                                         DrpSHAStream::ptr verifier)
    : m_notice(notice),
      m_progress(progress),
      m_pipeQueue(progress != nullptr ? progress->Queue() : nullptr),
      m_file(file),
      m_resumeDb(resumeDb),
      m_drp(drp),
      m_drpStream(std::move(drpStream)),
      m_verifier(std::move(verifier)),
      m_changed(changed),
      m_recordBlocks(recordBlocks),
      m_resumePatchRanges(resumePatchRanges),
      m_changedBlocks(changedBlocks) {}

BrellocSendProgress::~BrellocSendProgress() {
    EndWaitIfOpen();
}

// m_waiting limits this object to one open wait in the shared count; a second call does nothing.
void BrellocSendProgress::EndWaitIfOpen() {
    if (m_waiting) {
        m_waiting = false;
        if (m_notice != nullptr) {
            m_notice->EndWait();
        }
    }
}

// value is a change in bytes, not a total. int2 is the time it took in progress(), and 0 for the
// other callers.
void BrellocSendProgress::Push(std::uint64_t value, std::uint32_t int2) {
    if (m_pipeQueue != nullptr) {
        m_pipeQueue->Push(PipeMessage(PipeMessageId::QM_SEND_DATA_PROCESSED,
                                      ShortName(m_file->GetName()), value, int2));
    }
}

// Stores the location with the file's hash and, for DRP, the signature that SpliceSignature()
// needs; a resume that finds no stored signature is refused there.
void BrellocSendProgress::setResumeUri(const Veltan::URI& uri) {
    // A new upload location: the data goes from its beginning, so does its hash.
    for (const DrpSHAStream::ptr& stream : {m_drpStream, m_verifier}) {
        if (stream) {
            stream->RestoreResumeRecord(ResumeRecord{});
        }
    }
    if (m_resumeDb == nullptr) {
        return;
    }
    m_resumeDb->StoreBackupInfo(m_file->GetName(), m_file->GetHash(), uri.toString());
    if (m_drp && m_file->Header() != nullptr && m_file->Signature() != nullptr) {
        SignatureHeader header = *m_file->Header();
        const ManifestEntry& e = m_file->Entry();
        // Works on a copy, so the file's own header keeps its values.
        SetSignatureVersion(header, 0, e.mtime, e.filesize, e.patchsize, m_file->GetHash());
        std::string bytes = Bytes(*m_file->Signature());
        if (bytes.size() >= static_cast<std::size_t>(kSignaturePrefixLength)) {
            // The four bytes in front hold the magic number and stay untouched.
            std::memcpy(bytes.data() + 4, header.bytes.data(), header.bytes.size());
            wxMemoryBuffer buffer;
            buffer.AppendData(bytes.data(), bytes.size());
            m_resumeDb->StoreRdiff(m_file->GetName(), buffer);
        }
    }
}

// Location, signature and hash records are removed together, so a later resume can't mix leftovers
// of different attempts.
void BrellocSendProgress::restart() {
    for (const DrpSHAStream::ptr& stream : {m_drpStream, m_verifier}) {
        if (stream) {
            stream->RestoreResumeRecord(ResumeRecord{});
        }
    }
    m_hash.clear();
    if (m_resumeDb != nullptr) {
        m_resumeDb->RemoveBackupInfo(m_file->GetName());
        m_resumeDb->RemoveRdiff(m_file->GetName());
        m_resumeDb->RemoveShaCtx(m_file->GetName());
    }
}

// Always throws. resuming() relies on this when it uses match after the null check, and sets
// m_resumePoint first because the log prints it.
void BrellocSendProgress::Refuse(const std::string& reason) {
    VELTAN_LOG_ERROR(SendLog()) << "Unable to resume transfer of file " << Utf8(m_file->GetName())
                                << " at position " << m_resumePoint << reason;
    throw BrellocException(EC_RESUME_FAILED);
}

// Prepares to continue at p; 0 and the all-ones value count as a start from the beginning. Without
// DRP or a database, the resume is merely noted.
void BrellocSendProgress::resuming(std::uint64_t p) {
    m_resumePoint = p;
    if (p == 0 || p == ~0ull) {
        for (const DrpSHAStream::ptr& stream : {m_drpStream, m_verifier}) {
            if (stream) {
                stream->RestoreResumeRecord(ResumeRecord{});
            }
        }
        return;
    }
    m_resumed = true;
    if (!m_drp || m_resumeDb == nullptr || m_file == nullptr) {
        return;
    }
    if (!m_drpStream) {
        Refuse(". The DrpSHAStream is null.");
    }
    wxMemoryBuffer saved;
    std::vector<ResumeRecord> records;
    if (!m_resumeDb->GetShaCtx(m_file->GetName(), saved) || saved.GetDataLen() == 0 ||
        !ParseResumeRecords(saved.GetData(), saved.GetDataLen(), records)) {
        Refuse(". Could not find the saved hash information for this file.");
    }
    const ResumeRecord* match = nullptr;
    // Runs to the end, so the last of several records with the same position wins.
    for (const ResumeRecord& r : records) {
        if (r.position == p) {
            match = &r;
        }
    }
    if (!records.empty()) {
        m_drpStream->NoteKnownResumePoint(records.back().position);
    }
    if (match == nullptr) {
        Refuse(". Could not find the saved hash information for this resume point.");
    }
    const std::uint64_t size = static_cast<std::uint64_t>(m_file->Entry().filesize);
    const std::uint64_t latest = m_drpStream->LatestKnownResumePoint();
    VELTAN_LOG_TRACE(SendLog()) << "Comparing filesize to streamedSize (" << size << "," << latest
                                << ")";
    // The file must reach more than ten intervals past the latest known point: with that point at
    // 3 intervals, a size of 13 is refused and one byte more passes.
    if (size <= latest + 10 * DrpSHAStream::kInterval) {
        VELTAN_LOG_ERROR(SendLog())
            << "Truncating the file before streamed size " << latest << " new filesize " << size;
        Refuse("");
    }
    VELTAN_LOG_TRACE(SendLog()) << "Found saved hash information. Calculating the new hash.";
    const ResumeRecord record = *match;
    // Starting from the state saved at p, reading to the end yields one hash over the bytes
    // already sent and the present rest of the file.
    if (!m_drpStream->RestoreResumeRecord(record)) {
        Refuse(". Could not find the saved hash information for this resume point.");
    }
    m_drpStream->seek(static_cast<std::int64_t>(p), Veltan::Stream::BEGIN);
    Veltan::transferStream(*m_drpStream, Veltan::NullStream::get());
    m_hash = m_drpStream->hash();
    VELTAN_LOG_TRACE(SendLog()) << "franken hash = " << upload::Hex(m_hash);
    // The pass above left hash state and read position at the end. Both must return to p, or the
    // upload would find no data to send.
    m_drpStream->RestoreResumeRecord(record);
    m_drpStream->seek(static_cast<std::int64_t>(p), Veltan::Stream::BEGIN);
    VELTAN_LOG_DEBUG(SendLog()) << "Attempting to resume transfer of file "
                                << Utf8(m_file->GetName()) << " at position " << p;
    // Must follow the hashing, since the new signature header carries m_hash.
    if (m_file->Header() != nullptr && m_file->Signature() != nullptr) {
        SpliceSignature();
    }
    // A changed file needs a non-null m_resumePatchRanges; either block set may be null and then
    // counts as empty.
    if (m_changed) {
        static const std::set<std::uint64_t> none;
        m_patchSizeOfInvalidBaseline =
            FindPatchForResume(p, *m_resumePatchRanges, m_recordBlocks ? *m_recordBlocks : none,
                               m_changedBlocks ? *m_changedBlocks : none, size);
    }
}

// Joins stored digests up to the resume point with current ones after it. Storing comes last, so a
// refusal leaves the old record in place.
void BrellocSendProgress::SpliceSignature() {
    const wxString& name = m_file->GetName();
    auto refuse = [&](const char* reason) {
        VELTAN_LOG_ERROR(SendLog()) << "Resume rdiff for file " << Utf8(name) << reason;
        throw BrellocException(EC_RESUME_FAILED);
    };
    wxMemoryBuffer storedBytes;
    SignatureHeader storedHeader;
    wxMemoryBuffer storedDigests;
    // Without the signature of the interrupted attempt nothing tells which blocks the storage
    // service holds: the upload starts again rather than record a signature that may be wrong.
    if (!m_resumeDb->GetRdiff(name, storedBytes) || storedBytes.GetDataLen() == 0) {
        refuse(" is missing.");
    }
    {
        wxMemoryInputStream in(storedBytes.GetData(), storedBytes.GetDataLen());
        if (!ReadRdiffSignature(storedHeader, &in, storedDigests, -1, -1)) {
            refuse(" has an incorrect or corrupt version.");
        }
    }
    const std::uint64_t block = storedHeader.BlockSize();
    const std::string current = Bytes(*m_file->Signature());
    std::uint32_t magic = 0;
    if (current.size() >= 4) {
        std::memcpy(&magic, current.data(), 4);
    }
    if (magic != kSignatureMagic) {
        refuse(" has an incorrect or corrupt version.");
    }
    if (current.size() < static_cast<std::size_t>(kSignaturePrefixLength)) {
        refuse(" is shorter than expected.");
    }
    const std::uint64_t size = static_cast<std::uint64_t>(m_file->Entry().filesize);
    const std::uint64_t digestBytes = current.size() - kSignaturePrefixLength;
    // Twenty bytes per block, with a short last block counted whole: 10000 bytes in 4096-byte
    // blocks give 3 digests, or 60 bytes. The condition below tests block for zero before calling
    // this.
    auto count = [&](std::uint64_t s) { return s == 0 ? 0 : ((s - 1) / block + 1) * 20; };
    if (block == 0 ||
        (digestBytes != count(size) && (size < 17 || digestBytes != count(size - 16)))) {
        refuse(" has unexpected hash size.");
    }
    // Rounds up, so a block cut by the resume point keeps its stored digest: 5000 with 4096-byte
    // blocks gives 2, hence 40 stored bytes. The next check also keeps substr() in range.
    const std::uint64_t k = (m_resumePoint + block - 1) / block;
    if (digestBytes < k * 20 || storedDigests.GetDataLen() < k * 20) {
        refuse(" has unexpected hash size.");
    }
    SignatureHeader header = storedHeader;
    const ManifestEntry& e = m_file->Entry();
    SetSignatureVersion(header, e.backuptime, e.mtime, e.filesize, e.patchsize, m_hash);
    std::string spliced(current.substr(0, 4));
    spliced.append(reinterpret_cast<const char*>(header.bytes.data()), header.bytes.size());
    spliced.append(static_cast<const char*>(storedDigests.GetData()), k * 20);
    spliced.append(current.substr(kSignaturePrefixLength + k * 20));
    wxMemoryBuffer buffer;
    buffer.AppendData(spliced.data(), spliced.size());
    m_resumeDb->StoreRdiff(name, buffer);
}

void BrellocSendProgress::sendStart(std::uint64_t v) {
    EndWaitIfOpen();
    // Cancels the shared timer even if other uploads still wait; their count is unchanged.
    if (m_notice != nullptr) {
        m_notice->CancelTimer();
    }
    if (m_progress != nullptr && m_progress->NameDue()) {
        m_pipeQueue->Push(PipeMessage(PipeMessageId::QM_SEND_FILE, ShortName(m_file->GetName()),
                                      static_cast<std::uint64_t>(m_file->Entry().patchsize), 0));
    }
    VELTAN_LOG_TRACE(SendLog()) << "sendStart() resumePoint =" << v
                                << " m_start_time = " << m_startTime
                                << " m_patchSizeOfInvalidBaseline = "
                                << m_patchSizeOfInvalidBaseline;
    if (v == 0 && !m_patchPhase) {
        // A body from the start (a new attempt, or a retried plain PUT): so is its hash.
        for (const DrpSHAStream::ptr& stream : {m_drpStream, m_verifier}) {
            if (stream) {
                stream->RestoreResumeRecord(ResumeRecord{});
            }
        }
    }
    const bool first = m_startTime == 0;
    if (first || m_patchPhase) {
        m_attemptStart = v;
    }
    // Bytes to be patched later don't count as done: v = 10000 and ps = 4096 give 5904. In the
    // patch phase of a 100000-byte file, v = 0 gives 95904, so the patch ends at 100000.
    const std::uint64_t ps = m_patchSizeOfInvalidBaseline;
    if (first) {
        m_sentBytes = (m_drp && ps <= v) ? v - ps : v;
    } else if (m_drp && m_patchPhase) {
        m_sentBytes = static_cast<std::uint64_t>(m_file->Entry().filesize) - ps + v;
    } else if (m_drp) {
        m_sentBytes = ps <= v ? v - ps : v;
    } else {
        m_sentBytes = v > m_attemptStart ? v - m_attemptStart : 0;
    }
    if (m_sentBytes > m_reported) {
        Push(m_sentBytes - m_reported, 0);
        m_reported = m_sentBytes;
    }
    const std::uint64_t now = Now();
    // Zero in m_startTime means not started, so a tick of 0 is stored as 1. A body continuing past
    // m_attemptStart keeps the earlier clock.
    if (first || v == m_attemptStart) {
        m_startTime = now == 0 ? 1 : now;
        m_endTick = 0;
    }
    m_lastReport = now;
}

// m_reported grows by what is pushed, so sendFailed() can take back exactly that; the rest waits
// in m_pending.
void BrellocSendProgress::progress(std::uint32_t n) {
    m_sentBytes += n;
    m_pending += n;
    const std::uint64_t now = Now();
    const std::uint64_t elapsed = now - m_lastReport;
    // A long upload reports under its own name as it goes; the rest of it goes with the
    // thread's progress.
    if (elapsed >= ProgressPacer::kIntervalMs) {
        Push(m_pending, static_cast<std::uint32_t>(elapsed));
        m_reported += m_pending;
        m_pending = 0;
        m_lastReport = now;
    }
}

void BrellocSendProgress::sendFailed() {
    if (m_reported != 0) {
        // What the thread holds of this attempt goes first: the amount taken back never
        // passes what was shown.
        if (m_progress != nullptr) {
            m_progress->Flush();
        }
        // The negative amount travels as unsigned: 5904 becomes 2^64 - 5904, which subtracts when
        // added in 64-bit arithmetic.
        Push(static_cast<std::uint64_t>(-static_cast<std::int64_t>(m_reported)), 0);
        m_reported = 0;
    }
    m_pending = 0;
}

void BrellocSendProgress::sendComplete() {
    const std::uint64_t now = Now();
    if (m_pending != 0) {
        // Bytes handed to the pacer count as reported although it may still hold them, hence the
        // flush in sendFailed().
        if (m_progress != nullptr) {
            m_progress->Add(m_pending);
        }
        m_reported += m_pending;
        m_pending = 0;
        m_lastReport = now;
    }
    m_endTick = now;
    if (!m_waiting) {
        m_waiting = true;
        if (m_notice != nullptr) {
            m_notice->BeginWait();
        }
    }
}

// Writes the hash state out before the retry, as resuming() refuses a DRP upload without a saved
// record for its position.
void BrellocSendProgress::retry() {
    if (m_drp && m_drpStream) {
        VELTAN_LOG_TRACE(SendLog()) << "In retry - drpShaStream->WriteSHACtxToDB()";
        m_drpStream->WriteSHACtxToDB();
    }
}

// From here sendStart() counts v from the start of the patch and keeps the running hash at v = 0.
// With m_reported at zero, it next pushes the whole position.
void BrellocSendProgress::StartPatchPhase() {
    m_patchPhase = true;
    m_reported = 0;
}
