/*
 * Uploads prepared files to the storage service, one per call, and records the outcome in the job
 * details, the resume database and the messages to the pipe. A call looks up an interrupted
 * attempt, wraps the data in a hashing stream where the content can be checked, runs the put and,
 * if an older attempt was resumed over changed data, sends a second put with the changed ranges.
 * The state of one upload lives in Call, which is handed to Fail on an error. The failure count
 * and the first error last across calls, and they decide when an exception ends the batch.
 */
#include "service/upload/backuper.h"

#include <wx/log.h>
#include <wx/mstream.h>
#include <wx/thread.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "cobrin/storage/halvexclient.h"
#include "cobrin/storage/upload_body.h"
#include "platform/systemstate.h"
#include "service/db/file_states.h"
#include "service/db/invalid_files.h"
#include "service/db/job_files.h"
#include "service/db/resume_database.h"
#include "service/db/signature_store.h"
#include "service/helpers/deltasignature.h"
#include "service/job/scan_data.h"
#include "service/pipe/pipe_message.h"
#include "service/pipe/pipe_thread.h"
#include "service/pipe/progress_pacer.h"
#include "service/results/translate.h"
#include "service/settings/optionssettings.h"
#include "service/settings/rootsettings.h"
#include "service/settings/statesettings.h"
#include "service/upload/drp_sha_stream.h"
#include "service/upload/prepared_file.h"
#include "service/upload/send_progress.h"
#include "service/upload/upload_log.h"
#include "veltan/config.h"
#include "veltan/streams/null.h"
#include "veltan/streams/transfer.h"

using brelloc::pipe::PipeMessage;
using brelloc::pipe::PipeMessageId;
using upload::RebaseThreshold;
using upload::SendCtxLog;
using upload::SendLog;
using upload::StopRequested;
using upload::Utf8;

namespace {

// Smallest data size, 1 MiB, for which resume state is looked up and kept: 1048576 bytes qualify,
// 1048575 do not.
constexpr std::int64_t kResumableSize = 0x100000;

// The three rows describe the same attempt and are dropped together, so that a later run cannot
// pair the token of one attempt with the signature or hash state of another. A null database makes
// this a no-op.
void RemoveResumeRows(ResumeDatabase* db, const wxString& name) {
    if (db != nullptr) {
        db->RemoveBackupInfo(name);
        db->RemoveRdiff(name);
        db->RemoveShaCtx(name);
    }
}

// Gives the stream's content as one contiguous block, which the pointer-and-length readers and
// writers below need. The stream itself is not consumed and can be copied again.
std::string SignatureBytes(const wxMemoryOutputStream& stream) {
    std::string out(stream.GetLength(), '\0');
    stream.CopyTo(out.data(), out.size());
    return out;
}

// A storage service answer the result table has no row of its own for.
constexpr std::int32_t kServer109 = 109;

// Errors after which a partial upload is worth continuing: a cancel, or trouble with the
// connection or the service. Fail handles a system shutdown before it asks here, and for the
// remaining errors it deletes the resume rows.
bool SavesResumeState(BrellocErrorCode error) {
    switch (error) {
        case EC_CANCELLED:
        case EC_SERVICE_UNAVAILABLE:
        case EC_SEND_FAILED:
        case EC_RECEIVE_FAILED:
        case EC_NETWORK_UNREACHABLE:
        case EC_CONNECTION_TIMED_OUT:
        case EC_CONNECTION_FAILED:
            return true;
        default:
            return false;
    }
}

// Errors that would hit the next file just the same, such as a full quota or a lost network, so
// going on is pointless. A single EC_SEND_FAILED or EC_RECEIVE_FAILED is not among them and only
// adds to the count of failures in a row. The switch works on the integer value because kServer109
// is no enumerator.
bool StopsBatch(BrellocErrorCode error) {
    switch (static_cast<std::int32_t>(error)) {
        case EC_USER_NOT_FOUND:
        case EC_AUTHENTICATION_FAILED:
        case EC_INSUFFICIENT_QUOTA:
        case EC_MACHINE_NOT_FOUND:
        case EC_CLIENT_UPGRADE_REQUIRED:
        case kServer109:
        case EC_CANCELLED:
        case EC_CERTIFICATE_INVALID:
        case EC_SYSTEM_SHUTDOWN:
        case EC_DISK_FULL:
        case EC_OUT_OF_MEMORY:
        case EC_NETWORK_UNREACHABLE:
        case EC_CONNECTION_TIMED_OUT:
        case EC_CONNECTION_FAILED:
            return true;
        default:
            return false;
    }
}

}  // namespace

// Adds the 4096-byte blocks touched by the half-open byte range from first to end. A range of 4000
// to 8193 gives blocks 0, 1 and 2, since its last byte is 8192; with an end of 8192 block 2 would
// stay out. An empty or reversed range adds nothing, and the set absorbs blocks added twice.
void AddChangedBlocks(std::set<std::uint64_t>& blocks, std::int64_t first, std::int64_t end) {
    if (end <= first) {
        return;
    }
    for (std::int64_t b = first / 4096; b <= (end - 1) / 4096; ++b) {
        blocks.insert(static_cast<std::uint64_t>(b));
    }
}

// Fetches the entry for one path with at most one version. False means either that nothing was
// listed or that the listing failed, and the caller cannot tell which; object is only assigned
// when an entry arrives.
bool ListSingleObject(Cobrin::HalvexClient& storage, const std::string& path,
                      Cobrin::NamedObject& object) {
    try {
        Cobrin::HalvexClient::ListOptions options;
        options.fullPaths = {path};
        options.recurse = true;
        options.includeVersions = true;
        options.reverseVersionOrder = true;
        options.includeDirectories = false;
        options.includeObjectId = true;
        options.includeMetadata = true;
        options.versionLimit = 1;
        bool found = false;
        // The listing recurses and may call back more than once, so only the first entry is taken.
        storage.list(options, [&](const Cobrin::NamedObject& o) {
            if (!found) {
                object = o;
                found = true;
            }
        });
        return found;
    } catch (...) {
        // The translated code is dropped on purpose of the return type: a failed lookup counts as
        // not found and does not replace the error the caller is already handling.
        TranslateCurrentException("halvex list");
        return false;
    }
}

// Stores the file's block signature in the state database, stamped with the version just uploaded.
// The signature saved in the resume database is preferred over the one held in memory. A standard
// exception is only logged, because the upload itself has already succeeded; other exception types
// pass to the caller.
void MoveRdiffToStateDb(PreparedFile& file, ResumeDatabase* resumeDb, std::int64_t versionId) {
    try {
        FileStates states;
        const PathString path(file.GetName());
        const std::uint32_t backupTime = static_cast<std::uint32_t>(versionId);
        wxMemoryBuffer stored;
        if (resumeDb != nullptr && resumeDb->GetRdiff(file.GetName(), stored) &&
            stored.GetDataLen() != 0) {
            SignatureHeader header;
            wxMemoryBuffer digests;
            wxMemoryInputStream in(stored.GetData(), stored.GetDataLen());
            // Parsing serves to get the header and to prove the blob readable. The digests are not
            // used here; the stored bytes are written out whole, with the changed header passed
            // beside them.
            if (ReadRdiffSignature(header, &in, digests, -1, -1)) {
                SetSignatureBackupTime(header, backupTime);
                wxMemoryOutputStream out;
                out.Write(stored.GetData(), stored.GetDataLen());
                StoreSignature(out, path, states, header);
            }
            // The row goes even when its signature could not be read, and the return means the
            // signature in memory is not tried as a second choice in that case.
            resumeDb->RemoveRdiff(file.GetName());
            return;
        }
        if (file.Header() != nullptr && file.Signature() != nullptr) {
            // A copy, so that stamping the version leaves the header held by the file as it was.
            SignatureHeader header = *file.Header();
            const ManifestEntry& e = file.Entry();
            SetSignatureVersion(header, backupTime, e.mtime, e.filesize, e.patchsize,
                                file.GetHash());
            wxMemoryOutputStream out;
            const std::string bytes = SignatureBytes(*file.Signature());
            out.Write(bytes.data(), bytes.size());
            StoreSignature(out, path, states, header);
        }
    } catch (const std::exception& e) {
        VELTAN_LOG_TRACE(SendLog()) << "Unable to move rdiff from resume db to state db for file "
                                    << Utf8(file.GetName()) << ". Exception: " << e.what();
    }
}

// State of a single upload. It is created afresh for each file, so nothing of one file's resume or
// patch leaks into the next.
struct Backuper::Call {
    BrellocErrorCode error = EC_SUCCESS;
    bool drp = false;
    bool resumable = false;
    // Used in two stages. Before the put it says that the file's hash differs from that of the
    // interrupted attempt; Fail then clears it and sets it anew to say whether the hash state
    // should be written for a later resume.
    bool saveShaCtx = false;
    bool patching = false;
    DrpSHAStream::ptr drpStream;
    std::set<std::uint64_t> changedBlocks;
    std::set<std::uint64_t> recordBlocks;
    // Lowest changed block in units of 4096 bytes, or -1 when no change is known.
    std::int64_t firstDirtyBlock = -1;
    ResumeRanges resumePatchRanges;
    // Receives pointers to the sets and ranges above. As the last member it is destroyed first, so
    // those pointers stay valid for its whole life.
    std::unique_ptr<BrellocSendProgress> progress;
};

// The pointers are kept as given, so what they point to must outlive this object. The storage
// client and the sent list are used without a null check, while the resume database, history,
// details, progress, counter, lock and sentDetails may be null. The largest increment is capped at
// INT32_MAX so that narrowing it cannot overflow.
Backuper::Backuper(SendWaitNotice* notice, Cobrin::HalvexClient* storage, ResumeDatabase* resumeDb,
                   std::vector<PreparedFile*>* sent, HistoryEntry* history, JobFiles* details,
                   ProgressPacer* progress, std::uint64_t* uploadsWithData,
                   std::mutex* statisticsLock, std::vector<JobFiles::Change>* sentDetails)
    : m_notice(notice),
      m_storage(storage),
      m_resumeDb(resumeDb),
      m_sent(sent),
      m_history(history),
      m_details(details),
      m_progress(progress),
      m_pipeQueue(progress != nullptr ? progress->Queue() : nullptr),
      m_uploadsWithData(uploadsWithData),
      m_statisticsLock(statisticsLock),
      m_sentDetails(sentDetails),
      m_drpThresholdMiB(OptionsSettings::GetDrpThresholdMiB()),
      m_drpIncrement(OptionsSettings::GetDrpIncrement()),
      m_drpMaxIncrement(static_cast<std::int32_t>(
          std::min<std::int64_t>(OptionsSettings::GetDrpMaxIncrement(), INT32_MAX))) {}

// Runs one upload from resume lookup to bookkeeping. A failed file normally ends in a plain return
// with its error kept in m_result; an exception leaves here only when the whole batch should stop.
// A caller therefore cannot take a normal return as proof that this file was sent.
void Backuper::operator()(PreparedFile* filePointer) {
    PreparedFile& file = *filePointer;
    // Whatever the outcome, the file is not read again in this job.
    struct Release {
        PreparedFile& file;
        ~Release() { file.ReleaseStreams(); }
    } release{file};
    const wxString& name = file.GetName();
    const std::string path = Utf8(name);
    VELTAN_LOG_TRACE(SendLog()) << "Entering Backuper thread for file " << path;
    // A stop found before any work skips Fail, so the file's resume rows and details entry stay
    // untouched. It also replaces an earlier error in m_result.
    if (StopRequested()) {
        m_result = EC_CANCELLED;
        throw BrellocException(EC_CANCELLED);
    }
    // Declared after release, so the progress object and the hashing stream are destroyed before
    // the file's own streams are released.
    Call call;
    const bool seeded = (file.Kind() & PreparedFile::kSeeded) != 0;
    const std::int64_t dataSize = file.Data() ? file.Data()->size() : 0;
    // Only a whole-file upload qualifies, and only when a threshold is set. The size is rounded
    // down to full MiB: with a threshold of 100, a file of 104857600 bytes qualifies and one of
    // 104857599 counts as 99 and does not.
    call.drp = file.Ranges().empty() && m_drpThresholdMiB &&
               static_cast<std::int32_t>(dataSize / 1048576) >= *m_drpThresholdMiB;
    Veltan::URI resumeUri;
    std::string resumeText;

    // Resume lookup.
    try {
        // A seeded upload never resumes, so rows left by an earlier attempt are cleared and
        // resumable stays false.
        if (seeded) {
            RemoveResumeRows(m_resumeDb, name);
        } else if (dataSize >= kResumableSize && m_resumeDb != nullptr) {
            // Set even when no token is found, because this attempt may itself be interrupted and
            // should then leave state behind.
            call.resumable = true;
            if (!call.drp) {
                // Without DRP the token is looked up by name and hash together. With DRP the name
                // alone is enough and the stored hash is compared here, which is how a file that
                // has changed since can still be resumed.
                resumeText = m_resumeDb->GetResumeToken(name, file.GetHash());
            } else {
                std::string storedHash;
                if (m_resumeDb->GetBackupInfo(name, resumeText, storedHash)) {
                    call.saveShaCtx = storedHash != file.GetHash();
                }
            }
            if (!resumeText.empty()) {
                VELTAN_LOG_TRACE(SendLog()) << "Resumable URI found in database for " << path;
            }
        }
        // The file changed since the interrupted attempt: the resume stays only when the
        // signatures of both show few changed blocks (they are patched afterwards).
        if (call.drp && call.saveShaCtx && !resumeText.empty()) {
            VELTAN_LOG_TRACE(SendLog()) << "changes have occurred since last backup ";
            // Resuming has to be earned: a missing signature on either side, an unreadable one or
            // too many changes leaves this false, and the old attempt is discarded below.
            bool keep = false;
            wxMemoryBuffer stored;
            if (file.Signature() != nullptr && m_resumeDb->GetRdiff(name, stored) &&
                stored.GetDataLen() != 0) {
                SignatureHeader oldHeader, newHeader;
                wxMemoryBuffer oldDigests, newDigests;
                wxMemoryInputStream oldIn(stored.GetData(), stored.GetDataLen());
                const std::string current = SignatureBytes(*file.Signature());
                wxMemoryInputStream newIn(current.data(), current.size());
                const std::int64_t size = file.Entry().filesize;
                // The old signature is read first because its block size is then used for the new
                // one. Only with equal block sizes do digests at the same index cover the same
                // bytes.
                if (!ReadRdiffSignature(oldHeader, &oldIn, oldDigests, -1, -1)) {
                    VELTAN_LOG_DEBUG(SendLog())
                        << "Unable to load/parse the rdiff from resume db for " << path;
                } else if (!ReadRdiffSignature(newHeader, &newIn, newDigests, size,
                                               oldHeader.BlockSize())) {
                    VELTAN_LOG_DEBUG(SendLog()) << "Unable to parse rdiff stream for " << path;
                } else {
                    const std::int64_t block = oldHeader.BlockSize();
                    std::int64_t offset = 0;
                    const auto* a = static_cast<const unsigned char*>(oldDigests.GetData());
                    const auto* b = static_cast<const unsigned char*>(newDigests.GetData());
                    std::size_t i = 0;
                    auto noteFirst = [&](std::int64_t at) {
                        if (call.firstDirtyBlock == -1 || at / 4096 < call.firstDirtyBlock) {
                            call.firstDirtyBlock = at / 4096;
                        }
                    };
                    // Digests are 20 bytes each and are compared in pairs up to the end of the
                    // shorter list, with offset following in the file. A pair that differs marks
                    // its whole signature block as changed.
                    for (; i + 20 <= oldDigests.GetDataLen() && i + 20 <= newDigests.GetDataLen();
                         i += 20, offset += block) {
                        if (std::memcmp(a + i, b + i, 20) != 0) {
                            AddChangedBlocks(call.changedBlocks, offset,
                                             std::min(offset + block, size));
                            noteFirst(offset);
                        }
                    }
                    // Whatever lies past the last compared pair counts as changed, which covers a
                    // file that has grown. With signature blocks of 65536 bytes, two pairs and a
                    // size of 200000, offset is 131072 and blocks 32 to 48 are added.
                    if (offset < size) {
                        AddChangedBlocks(call.changedBlocks, offset, size);
                        noteFirst(offset);
                    }
                    // Percentage of the file to be patched, counted in whole 4096-byte blocks: 17
                    // blocks in 200000 bytes give about 34.8. A share equal to the threshold still
                    // keeps the resume, and an empty file is given 0 to avoid dividing by zero.
                    const double share = size == 0
                                             ? 0.0
                                             : static_cast<double>(call.changedBlocks.size()) *
                                                   4096.0 * 100.0 / static_cast<double>(size);
                    keep = !(share > RebaseThreshold());
                    if (keep) {
                        VELTAN_LOG_TRACE(SendLog())
                            << "will use rdiff to patch file after resume completes ";
                    }
                }
            }
            // All traces of the comparison go along with the rows. Leftover blocks or a first
            // dirty block would otherwise be handed to the progress object and to put, although
            // the upload now starts from the beginning.
            if (!keep) {
                RemoveResumeRows(m_resumeDb, name);
                resumeText.clear();
                call.saveShaCtx = false;
                call.changedBlocks.clear();
                call.firstDirtyBlock = -1;
                VELTAN_LOG_TRACE(SendLog())
                    << "Rebasing dynamic resume because file changed too much since last attempt.";
            }
        }
        if (!resumeText.empty()) {
            resumeUri = Veltan::URI(resumeText);
        }
    } catch (...) {
        // The error is kept instead of thrown: put is then skipped and the file still goes through
        // the common ending and Fail.
        call.error = TranslateCurrentException("put preparation");
    }

    // The upload stream and its progress.
    Veltan::Stream::ptr upload = file.Data();
    DrpSHAStream::ptr verifier;
    if (call.drp) {
        VELTAN_LOG_DEBUG(SendLog()) << "Using DRP for file " << path;
        // This stream can also save its hash state under the file's name, which Fail relies on
        // when the upload is interrupted. The verifier below has no database and serves only to
        // compare hashes.
        call.drpStream = std::make_shared<DrpSHAStream>(file.Data(), m_resumeDb, name);
        upload = call.drpStream;
    } else {
        VELTAN_LOG_DEBUG(SendLog()) << "NOT Using DRP for file " << path;
        // Range uploads, seeded files and files whose data is held get no verifier, so the check
        // for changes during sending does not apply to them.
        if (file.Ranges().empty() && !seeded && !file.DataHeld()) {
            verifier = std::make_shared<DrpSHAStream>(file.Data(), nullptr, wxString(), 1);
            upload = verifier;
        }
    }
    // The resume database is passed only for resumable files. The two sets and the patch ranges
    // are shared by address: the ranges read after the put are the ones in this Call.
    call.progress = std::make_unique<BrellocSendProgress>(
        m_notice, m_progress, &file, call.resumable ? m_resumeDb : nullptr, call.drp,
        call.drpStream, call.saveShaCtx, &call.recordBlocks, &call.resumePatchRanges,
        &call.changedBlocks, verifier);

    std::int64_t versionId = 0;
    std::string returnedHash;
    if (call.error == EC_SUCCESS) {
        try {
            VELTAN_LOG_TRACE(SendLog()) << "calling put() for " << path;
            VELTAN_LOG_TRACE(SendLog()) << "current file hash: " << file.GetHashHex();
            const Cobrin::DirtyRanges* ranges = file.Ranges().empty() ? nullptr : &file.Ranges();
            // At most two rounds: only EC_RESUME_FAILED in the first one leads to another, and any
            // other error, or a second failure, goes to the outer handler.
            for (int attempt = 0;; ++attempt) {
                try {
                    m_storage->put(path, upload, ranges, file.Metadata(), file.GetBaselineHash(),
                                   resumeUri, &versionId, &returnedHash, true, file.RangeText(),
                                   call.progress.get(), ~0ull, seeded, call.drp, m_drpIncrement,
                                   m_drpMaxIncrement, call.firstDirtyBlock, 4096);
                    break;
                } catch (const BrellocException& e) {
                    // A resume whose saved state does not check starts again from the
                    // beginning, once.
                    if (e.code() != EC_RESUME_FAILED || attempt > 0) {
                        throw;
                    }
                    RemoveResumeRows(m_resumeDb, name);
                    // An empty URI makes the next put a new upload, and the progress object is
                    // restarted so that it does not carry over what the failed attempt reported.
                    resumeUri = Veltan::URI();
                    call.saveShaCtx = false;
                    call.progress->restart();
                }
            }
            VELTAN_LOG_TRACE(SendLog()) << "hash returned to us: " << returnedHash;
            // What was sent is what was prepared, unless the file changed meanwhile.
            DrpSHAStream* sentHash = call.drpStream ? call.drpStream.get() : verifier.get();
            // The hash can be compared only when the whole content passed through this stream in
            // this call. A resumed upload is therefore left out, as is one where no bytes were
            // sent and the hash says nothing about the file.
            if (sentHash != nullptr && !call.progress->Resumed() && !seeded &&
                call.progress->SentBytes() != 0 && sentHash->hash() != file.GetHash()) {
                VELTAN_LOG_WARN(SendLog()) << "File changed while it was sent: " << path;
                InvalidFilesHelper invalid;
                // The put has succeeded, so a version with mixed content now exists and is listed
                // as invalid by its id. Clearing resumable keeps Fail from saving state for it,
                // and the error set here makes the file count as failed.
                invalid.Add(name, wxString::Format("%lld", static_cast<long long>(versionId)));
                RemoveResumeRows(m_resumeDb, name);
                call.resumable = false;
                file.Kind() |= PreparedFile::kReset;
                call.error = EC_OPEN_FILES_SKIPPED;
            }
            if (call.error == EC_SUCCESS) {
                if (!call.resumePatchRanges.empty()) {
                    // Set before the patch is tried and cleared only after its put returns, so a
                    // failure in between leaves the mark on the file.
                    file.Kind() |= PreparedFile::kIncompletePatch;
                }
                // The file's state and patch time are written with the batch's manifest rows
                // (SendFilesThread::RecordStates), in one transaction for the whole batch: a
                // commit per file cost more than the upload of a small file.
                file.Entry().backuptime = static_cast<std::uint32_t>(versionId);
                if (call.resumable) {
                    MoveRdiffToStateDb(file, m_resumeDb, versionId);
                    RemoveResumeRows(m_resumeDb, name);
                }
                // Neither 0 nor the all-ones value means a real resume. The history field gets 1
                // for a resumed file that had changed, which also overwrites a 2; the plain resume
                // writes 2 only while the field is still 0.
                if (call.progress->ResumePoint() != 0 && call.progress->ResumePoint() != ~0ull &&
                    m_history != nullptr) {
                    if (call.drp && call.saveShaCtx) {
                        m_history->drpUsed = 1;
                    } else if (m_history->drpUsed == 0) {
                        m_history->drpUsed = 2;
                    }
                }
                if (call.resumePatchRanges.empty()) {
                    VELTAN_LOG_TRACE(SendLog()) << "No patching necessary for " << path;
                } else {
                    VELTAN_LOG_TRACE(SendLog())
                        << "Prepare uploading the patch after resuming a put";
                    // From here on the full upload is complete, so Fail must not save its hash
                    // state as if it could be continued.
                    call.patching = true;
                    {
                        // Listed before the patch is sent: until the patch arrives this version
                        // mixes old and new content, and the record has to exist even if the
                        // second put fails.
                        InvalidFilesHelper invalid;
                        invalid.Add(name,
                                    wxString::Format("%lld", static_cast<long long>(versionId)));
                    }
                    const std::uint64_t size = static_cast<std::uint64_t>(file.Entry().filesize);
                    const std::string text =
                        Cobrin::legacyPatchHeader(call.resumePatchRanges, size);
                    auto patchHash =
                        std::make_shared<DrpSHAStream>(file.Data(), nullptr, wxString(), 1);
                    // The hash covers the header text first and then the bytes of each range, in
                    // the order of the ranges. The same text and ranges go to put, so a change to
                    // one side must be made on the other.
                    patchHash->updateHash(text.data(), text.size());
                    // Both ends of a range are inclusive, so 4096 to 8191 is 4096 bytes. Reading
                    // into the null stream has no purpose but to pass the bytes through the hash.
                    for (const auto& [first, last] : call.resumePatchRanges) {
                        patchHash->seek(static_cast<std::int64_t>(first), Veltan::Stream::BEGIN);
                        Veltan::transferStream(*patchHash, Veltan::NullStream::get(),
                                               last - first + 1);
                    }
                    // A copy, because the patch's hash must not replace the one in the file's own
                    // metadata.
                    Cobrin::Metadata metadata = file.Metadata();
                    metadata["filehash"] = patchHash->hash();
                    call.progress->StartPatchPhase();
                    // The baseline is the hash returned by the first put, so the patch applies to
                    // the version just created. It starts without a resume URI or DRP, and
                    // versionId is overwritten with the patch's version.
                    m_storage->put(path, file.Data(), &call.resumePatchRanges, metadata,
                                   returnedHash, Veltan::URI(), &versionId, nullptr, true, text,
                                   call.progress.get(), ~0ull, seeded, false, 0.0, 0, -1, 1);
                    file.Kind() &= ~PreparedFile::kIncompletePatch;
                    file.Entry().backuptime = static_cast<std::uint32_t>(versionId);
                    // Done again after the patch because the version id has changed and the stored
                    // signature must carry the new one.
                    if (call.resumable) {
                        MoveRdiffToStateDb(file, m_resumeDb, versionId);
                        RemoveResumeRows(m_resumeDb, name);
                    }
                }
            }
        } catch (...) {
            // This also catches errors from the bookkeeping after a put, so a file can end up as
            // failed although its upload went through.
            call.error = TranslateCurrentException("put");
        }
    }

    // Finish.
    VELTAN_LOG_TRACE(SendLog()) << "Finished sending " << path;
    if (call.error != EC_SUCCESS) {
        VELTAN_LOG_DEBUG(SendLog()) << "Error encountered while sending file: " << std::hex
                                    << static_cast<std::uint32_t>(call.error) << std::dec;
    }
    // On this answer the storage is asked what it holds. If the listed version carries the same
    // object id as this file's hash, the upload counts as done and takes over that version's id.
    // Otherwise the error stands and a new download of the manifest is requested.
    if (call.error == EC_SERVER_105) {
        Cobrin::NamedObject object;
        if (ListSingleObject(*m_storage, path, object) && !object.versions.empty()) {
            const auto& version = *object.versions.begin();
            auto id = version.metadata.find("cobrin.objectid");
            if (id != version.metadata.end() && id->second == file.Entry().hash) {
                VELTAN_LOG_INFO(SendLog()) << "Skipping file which was already uploaded - " << path;
                call.error = EC_SUCCESS;
                versionId = std::strtoll(version.versionId.c_str(), nullptr, 10);
            }
        }
        if (call.error != EC_SUCCESS) {
            StateSettings::SetRedownloadManifest(true);
        }
    }
    // Runs before the outcomes part, so a wait still open is closed for failed files too.
    call.progress->EndWaitIfOpen();
    if (call.error != EC_SUCCESS) {
        Fail(file, call);
        return;
    }
    // Needed here as well, since a file accepted as already uploaded never reached the assignment
    // after put.
    file.Entry().backuptime = static_cast<std::uint32_t>(versionId);
    // Only the pointer is stored, so the PreparedFile must live until the list has been processed.
    m_sent->push_back(&file);
    // For a file accepted as already uploaded this is the first removal; after a normal put the
    // rows are already gone.
    if (call.resumable) {
        RemoveResumeRows(m_resumeDb, name);
    }
    const std::uint64_t sentBytes = call.progress->SentBytes();
    if (m_details != nullptr && !IsReservedDataFileName(name)) {
        const std::uint64_t start = call.progress->StartTick();
        const std::uint64_t end = call.progress->EndTick();
        if (sentBytes != 0) {
            // A start of 0 means sending never began and gives 0. A missing end is replaced by the
            // current tick: start 5000, no end and a clock at 7500 give 2500 ms.
            const std::int64_t sendTime =
                start == 0 ? 0
                           : static_cast<std::int64_t>(
                                 (end != 0 ? end : platform::GetTickCount64()) - start);
            JobFiles::Marks marks;
            marks.clear = details_flags::kSendInterrupted;
            marks.set = details_flags::kSent;
            marks.sendTime = sendTime;
            // With a list supplied, the marks are collected for the caller to write together;
            // otherwise they are written at once, and a non-empty result means the entry was not
            // found.
            if (m_sentDetails != nullptr) {
                m_sentDetails->push_back({PathString(name), nullptr, marks});
            } else if (!m_details->UpdateAll({{PathString(name), nullptr, marks}}).empty()) {
                wxLogError("Unable to find a details entry for %s", name);
            }
        } else {
            // The put succeeded without sending data. The entry is marked as not sent, and the
            // file's patch size is reported negated so that the amount to send shrinks by it.
            const bool found = m_details->Update(PathString(name), [&](HistoryDetailsEntry& d) {
                d.sendTime = 0;
                d.flags |= seeded ? details_flags::kNotSentSeeded : details_flags::kNotSentWhole;
            });
            if (!found) {
                wxLogError("Unable to find a details entry for %s", name);
            } else if (m_progress != nullptr) {
                m_progress->Post(PipeMessage(PipeMessageId::QM_CHANGE_SEND_SIZE,
                                             static_cast<std::uint64_t>(-file.Entry().patchsize)));
            }
        }
    }
    if (sentBytes != 0 && m_uploadsWithData != nullptr) {
        // The lock starts out empty and is filled only when a mutex was given; it holds until the
        // counter has been raised.
        std::unique_lock<std::mutex> lock;
        if (m_statisticsLock != nullptr) {
            lock = std::unique_lock<std::mutex>(*m_statisticsLock);
        }
        ++*m_uploadsWithData;
    }
    if (m_progress != nullptr) {
        m_progress->Post(PipeMessage(PipeMessageId::QM_FINISH_SEND_FILE, name,
                                     static_cast<std::uint64_t>(file.Entry().patchsize), 0));
    }
    // Only failures in a row count, so one success gives the batch a full allowance again.
    m_failures = 0;
}

// Decides what remains of a failed upload and whether the batch goes on. It settles the resume
// rows first, then the details entry, then the failure count, and throws last so that the records
// are complete by then.
void Backuper::Fail(PreparedFile& file, Call& call) {
    const wxString& name = file.GetName();
    bool stop = false;
    if (call.resumable) {
        call.saveShaCtx = false;
        // For a resumable file these two errors keep the rows and end the batch at once, whatever
        // the failure count.
        if (call.error == EC_SYSTEM_SHUTDOWN || call.error == EC_UNEXPECTED_SYSTEM_ERROR) {
            VELTAN_LOG_TRACE(SendLog())
                << "The sytem is shutting down. Don't remove resumable URI for " << Utf8(name)
                << " error = " << std::hex << static_cast<std::uint32_t>(call.error) << std::dec;
            stop = true;
            call.saveShaCtx = true;
        } else if (SavesResumeState(call.error)) {
            call.saveShaCtx = true;
        } else {
            VELTAN_LOG_TRACE(SendLog())
                << "Remove resumable URI for = " << Utf8(name) << " error = " << std::hex
                << static_cast<std::uint32_t>(call.error) << std::dec;
            RemoveResumeRows(m_resumeDb, name);
        }
        VELTAN_LOG_TRACE(SendCtxLog()) << "Trying to save CTX for" << Utf8(name);
        VELTAN_LOG_TRACE(SendCtxLog())
            << "drpIsEnabled, saveShaCtx, patching, drpShaStream (" << call.drp << ","
            << call.saveShaCtx << "," << call.patching << "," << !call.drpStream << ")";
        // Writing needs the DRP stream and an upload that can still be continued. During the patch
        // phase the full upload has already finished, so there is no state worth saving.
        if (call.drp && call.drpStream && call.saveShaCtx && !call.patching) {
            VELTAN_LOG_TRACE(SendLog()) << "drpShaStream->WriteSHACtxToDB() for" << Utf8(name);
            call.drpStream->WriteSHACtxToDB();
        }
    }
    if (m_pipeQueue != nullptr) {
        m_pipeQueue->Push(PipeMessage(PipeMessageId::QM_SEND_FILE));
    }
    if (m_details != nullptr) {
        // After these two answers the entry is marked so that the file is sent whole next time,
        // and the interrupted mark is not set.
        const bool reset = call.error == EC_SERVER_14 || call.error == EC_SERVER_106;
        const bool found = m_details->Update(PathString(name), [&](HistoryDetailsEntry& d) {
            if (reset) {
                d.flags |= details_flags::kSendWholeNext;
                return;
            }
            switch (call.error) {
                case EC_SEND_FAILED:
                case EC_RECEIVE_FAILED:
                case EC_NETWORK_UNREACHABLE:
                case EC_CONNECTION_TIMED_OUT:
                case EC_CONNECTION_FAILED:
                case EC_REQUEST_TIMEOUT:
                    d.flags |= details_flags::kSendInterrupted;
                    break;
                default:
                    break;
            }
        });
        if (!found) {
            if (!IsReservedDataFileName(name)) {
                wxLogError("Unable to find a details entry for %s", name);
            }
        } else if (reset) {
            // Reached only when a details entry was found, so without one the file is not marked
            // for a reset.
            file.Kind() |= PreparedFile::kReset;
        }
    }
    // An error that stops the batch is not counted. Of the others, the fifth in a row stops it:
    // four failures, a success and four more failures let it continue.
    if (StopsBatch(call.error)) {
        stop = true;
    } else if (++m_failures >= 5) {
        stop = true;
    }
    // The first error of the batch is kept, and it is the one thrown below. If one file failed
    // with EC_SEND_FAILED and a later one stops the batch with EC_DISK_FULL, the exception carries
    // EC_SEND_FAILED.
    if (m_result == EC_SUCCESS) {
        m_result = call.error;
    }
    if (stop) {
        throw BrellocException(m_result);
    }
}
