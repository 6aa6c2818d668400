/*
 * Prepares a backup job's files for upload on a worker thread, each as a patch against its stored
 * version or whole. Work takes files from the job's list in batches; PrepareBatch fetches states
 * and stored versions for a whole batch, PrepareFile opens each file, and PreparePatchOrWhole
 * weighs the evidence and builds the result, which goes to the upload queue. A batch is handed
 * over by PutBatch, and SetDone follows the last one. A file that fails is logged and counted and
 * the run goes on; a cancel ends it between steps. The counters, error tally and pending details
 * are members shared by these steps.
 */
#include "service/upload/prepare_files_thread.h"

#include <wx/log.h>
#include <wx/mstream.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>

#include "platform/efs.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/thread.h"
#include "service/db/changed_files.h"
#include "service/db/file_states.h"
#include "service/db/signature_store.h"
#include "service/db/sqlite_manifest.h"
#include "service/helpers/deltasignature.h"
#include "service/helpers/filetime.h"
#include "service/helpers/tempfolders.h"
#include "service/pipe/pipe_message.h"
#include "service/pipe/pipe_thread.h"
#include "service/results/errorcodes.h"
#include "service/selection/volume_location.h"
#include "service/settings/optionssettings.h"
#include "service/upload/backup_file.h"
#include "service/upload/minibackup_queue.h"
#include "service/upload/patch_choice.h"
#include "service/upload/upload_log.h"
#include "veltan/config.h"

using brelloc::pipe::PipeMessage;
using brelloc::pipe::PipeMessageId;
using upload::AttributeSize;
using upload::BackupLog;
using upload::kBlock;
using upload::PrepareLog;
using upload::RebaseThreshold;
using upload::Utf8;

namespace {

// What one batch may hold: bytes of file weight and number of files, whichever is reached first.
struct Limits {
    std::uint64_t size;
    unsigned int files;
};

// The two settings are looked up once and kept in statics, but their values are asked for on each
// call, so on each batch. The file count is at least 1, so a setting of 0 still gives batches of
// one file.
Limits BatchLimits() {
    static auto size = Veltan::Config::lookup<std::uint64_t>("minibackup.size", 209715200,
                                                             "Maximum size (data) of a minibackup");
    static auto files = Veltan::Config::lookup<unsigned int>(
        "minibackup.files", 1000u, "Maximum number of files in a minibackup");
    return {size->val(), std::max(1u, files->val())};
}

}  // namespace

// The progress counter is built from m_job, not from the parameter, which has been moved from by
// then. That needs m_job to be declared before m_progress in the class.
PrepareFilesThread::PrepareFilesThread(Job job)
    : m_job(std::move(job)),
      m_progress(m_job.pipeQueue, PipeMessageId::QM_PREPARE_DATA_PROCESSED) {}

// Only a manifest that Work opened itself is released; one that came with the job stays the
// caller's.
PrepareFilesThread::~PrepareFilesThread() {
    if (m_ownManifest && m_manifest != nullptr) {
        m_manifest->Release();
    }
}

// TestDestroy may only be called from the thread itself, so this is not for use by other threads.
bool PrepareFilesThread::Cancelled() {
    return TestDestroy();
}

// No exception leaves the thread: it becomes an error code. The ending steps run on every path,
// cancel and failure included, and in this order, so `ended` finds the result set and the progress
// flushed.
wxThread::ExitCode PrepareFilesThread::Body() {
    platform::setThreadName(platform::GetCurrentThreadId(), "PrepareFiles");
    try {
        m_result = Work();
    } catch (...) {
        VELTAN_LOG_ERROR(PrepareLog()) << "Unexpected exception in the prepare thread";
        m_result = EC_UNEXPECTED_EXCEPTION;
    }
    m_progress.Flush();
    if (m_job.ended) {
        m_job.ended();
    }
    return reinterpret_cast<ExitCode>(static_cast<std::intptr_t>(m_result));
}

bool PrepareFilesThread::UpdateDetails(const PathString& file,
                                       const std::function<void(HistoryDetailsEntry&)>& change) {
    return m_job.files->Update(file, change);
}

// Progress still held back is sent before the batch is handed over.
void PrepareFilesThread::PutBatch() {
    m_progress.Flush();
    m_job.queue->Put();
}

// Logs the first ten failures of a kind but counts them all, so that Work can report the rest as
// one number at the end.
void PrepareFilesThread::Count(int& counter, const wxString& line) {
    if (++counter <= 10) {
        wxLogError("%s", line);
    }
}

// Sets up the roots and the manifest, prepares the files in batches, then the job's own extra
// files, and last chooses the exit code. Each cancel returns at once, without the closing
// summaries and messages.
int PrepareFilesThread::Work() {
    m_states = std::make_unique<FileStates>();
    m_openFile = OptionsSettings::GetOpenFile();
    // Both forms of each root are kept, the plain one and the one it is read through, because
    // PrepareFile may open a file by either: it falls back to the plain path when the snapshot
    // does not have the file.
    if (m_job.walkRoots != nullptr) {
        m_readRoots = *m_job.walkRoots;
        if (m_job.readPath) {
            for (const wxString& root : *m_job.walkRoots) {
                m_readRoots.insert(m_job.readPath(root, m_openFile));
            }
        }
    }
    // Owners are entered under both forms of the root for the same reason.
    if (m_job.rootOwners != nullptr) {
        for (const auto& [root, owner] : *m_job.rootOwners) {
            m_readOwners[root] = owner;
            if (m_job.readPath) {
                m_readOwners[m_job.readPath(root, m_openFile)] = owner;
            }
        }
    }
    // The job's manifest is used when there is one. One opened here is marked as our own before
    // the check below, so the destructor releases it even if it did not open properly.
    if (m_job.manifest != nullptr) {
        m_manifest = m_job.manifest;
    } else {
        m_manifest = SqliteManifest::Open(nullptr, wxString(), false, false);
        m_ownManifest = true;
    }
    if (m_manifest == nullptr || !m_manifest->IsOpen()) {
        wxLogError("Unable to load manifest to prepare files.");
        return EC_DATABASE_ERROR;
    }
    auto push = [&](PipeMessageId id) {
        if (m_job.pipeQueue != nullptr) {
            m_job.pipeQueue->Push(PipeMessage(id));
        }
    };
    push(PipeMessageId::QM_END_AUTOTHROTTLED_PREPARE);
    if (Cancelled()) {
        return EC_CANCELLED;
    }
    JobFiles& files = *m_job.files;
    // First fit decreasing: each batch takes the largest files that still fit its budget.
    std::vector<JobFiles::Queued> batch;
    for (;;) {
        const Limits limits = BatchLimits();
        std::uint64_t taken = 0;
        batch.clear();
        // With a budget of 100 and weights 70, 40, 20 and 10, the first batch takes 70, then 20
        // and 10 from the remaining 30; the 40 waits for the next batch. The break at a full
        // budget keeps the subtraction from being asked for nothing.
        while (std::optional<JobFiles::Queued> candidate =
                   files.TakeHeaviestUpTo(limits.size - taken)) {
            taken += candidate->weight;
            batch.push_back(std::move(*candidate));
            if (taken >= limits.size || batch.size() >= limits.files) {
                break;
            }
        }
        // An empty batch means that no file fits even an untouched budget, so the list is empty or
        // holds only larger files.
        if (batch.empty()) {
            break;
        }
        // False means cancelled and nothing else; files that failed do not stop the loop.
        if (!PrepareBatch(batch)) {
            return EC_CANCELLED;
        }
        PutBatch();
        if (Cancelled()) {
            return EC_CANCELLED;
        }
    }
    // What is left is larger than a batch: one batch each, smallest first.
    while (std::optional<JobFiles::Queued> file = files.TakeLightest()) {
        batch.assign(1, std::move(*file));
        if (!PrepareBatch(batch)) {
            return EC_CANCELLED;
        }
        PutBatch();
    }
    if (Cancelled()) {
        return EC_CANCELLED;
    }
    // The job's own extras come after the files and share one last batch, handed over by the
    // PutBatch below. Their failures are not tallied and do not change the exit code.
    if (!m_job.configFile.empty()) {
        PrepareSpecial("conf.dat", m_job.configFile, true);
    }
    if (!Cancelled() && !m_job.logFile.empty()) {
        PrepareSpecial("client.log", m_job.logFile, true);
    }
    if (!Cancelled() && m_job.snapshot && m_job.snapshotPaths != nullptr &&
        !m_job.snapshotPaths->empty()) {
        // The snapshot's documents are stored under made-up names: a writer called W gives
        // VSS/W/WriterMetadata.xml.
        PrepareText("VSS/BackupComponents.xml", m_job.snapshot->backupComponents);
        for (const auto& [writer, document] : m_job.snapshot->writers) {
            PrepareText("VSS/" + writer + "/WriterMetadata.xml", document);
        }
    }
    if (Cancelled()) {
        return EC_CANCELLED;
    }
    if (!m_job.simpleMap.empty()) {
        PrepareSpecial("simple.map", m_job.simpleMap, false);
    }
    PutBatch();
    // Must follow the last PutBatch, since it tells the queue that no more batches come.
    m_job.queue->SetDone();
    if (Cancelled()) {
        return EC_CANCELLED;
    }
    // Count has already logged ten lines of each kind, so 13 failures give ten lines and "3 other
    // files" here, while ten or fewer give no summary.
    auto summary = [](int count, const char* text, bool warn) {
        if (count > 10) {
            if (warn) {
                wxLogWarning(text, count - 10);
            } else {
                wxLogError(text, count - 10);
            }
        }
    };
    summary(m_locked, "%d other files were locked during prepare phase.", true);
    summary(m_failedOpen, "%d other files failed to open.", false);
    summary(m_badType, "%d other files had a bad backup type.", false);
    summary(m_failedPrepare, "%d other files failed to prepare.", false);
    push(PipeMessageId::QM_END_AUTOTHROTTLED_PREPARE);
    push(PipeMessageId::QM_FINISH_PREPARE);
    // One code stands for the whole run: locked files come first, then files that failed to open,
    // then errors from preparing.
    if (m_anyLocked) {
        return EC_OPEN_FILES_SKIPPED;
    }
    if (m_anyFailedOpen) {
        return EC_FILES_FAILED_TO_OPEN;
    }
    if (!m_errors.empty()) {
        // Picks the error that occurred least often, and of equally rare ones the smaller code.
        // With code 5 seen three times and code 7 once, 7 is returned.
        auto least = std::min_element(m_errors.begin(), m_errors.end(), [](auto& a, auto& b) {
            return a.second < b.second || (a.second == b.second && a.first < b.first);
        });
        return least->first;
    }
    return 0;
}

// Finds the changed blocks by hashing the file and comparing with the digests in its stored
// signature. False means there is no usable evidence: no signature, one that does not match the
// stored version, or a file not read whole. On success `changed` holds kBlock-sized block numbers
// and `read` the finished read, which a patch can take over.
bool PrepareFilesThread::DiffAgainstSignature(const PrepareInput& input,
                                              std::set<std::uint64_t>& changed,
                                              const ManifestEntry& baseline, FileStates& states,
                                              WholeRead& read) {
    const wxString& path = input.name;
    SignatureHeader header;
    wxMemoryBuffer stored;
    if (!ReadAdsSignature(PathString(path), states, header, stored)) {
        return false;
    }
    const std::vector<std::string> conflicts = SignatureConflicts(header, baseline);
    if (!conflicts.empty()) {
        VELTAN_LOG_INFO(BackupLog())
            << "Rebasing " << Utf8(path) << " because of conflicting patch information.";
        for (const std::string& conflict : conflicts) {
            VELTAN_LOG_DEBUG(BackupLog()) << conflict;
        }
        return false;
    }
    // The file is hashed in the stored signature's block size; digests over any other size could
    // not be compared.
    const std::uint32_t block = header.BlockSize();
    if (!ReadWhole(input, block, read)) {
        return false;
    }
    const std::int64_t length = read.length;
    const std::string& fresh = read.digests;
    const auto* old = static_cast<const unsigned char*>(stored.GetData());
    // Turns a byte range, `to` excluded, into kBlock-sized block numbers. Going by the last byte,
    // to - 1, keeps a range that ends on a block boundary from taking in the next block: 0 to 4096
    // marks block 0 alone.
    auto mark = [&](std::int64_t from, std::int64_t to) {
        if (to <= from) {
            return;
        }
        for (std::int64_t b = from / kBlock; b <= (to - 1) / kBlock; ++b) {
            changed.insert(static_cast<std::uint64_t>(b));
        }
    };
    std::size_t i = 0;
    std::int64_t offset = 0;
    // Digests are 20 bytes each and are compared pairwise while both sides have a whole one. A
    // signature block may span several kBlock blocks: with 65536-byte blocks, a difference in the
    // second marks blocks 16 to 31, or only 16 and 17 if the file ends at 70000.
    for (; i + 20 <= stored.GetDataLen() && i + 20 <= fresh.size(); i += 20, offset += block) {
        if (std::memcmp(old + i, fresh.data() + i, 20) != 0) {
            mark(offset, std::min<std::int64_t>(offset + block, length));
        }
    }
    // Whatever lies past the last compared digest is new and counts as changed: two stored digests
    // of 65536 bytes leave everything from 131072 on. For a file that did not outgrow its
    // signature the range is empty and nothing is marked.
    mark(offset, length);
    VELTAN_LOG_INFO(BackupLog()) << "Did *not* rebase " << Utf8(path) << ".";
    return true;
}

// Looks up everything the batch's files need from the databases first, then prepares them one by
// one. Returns false only when cancelled.
bool PrepareFilesThread::PrepareBatch(const std::vector<JobFiles::Queued>& batch) {
    if (Cancelled()) {
        return false;
    }
    std::vector<PathString> paths;
    std::vector<wxString> names;
    paths.reserve(batch.size());
    names.reserve(batch.size());
    for (const JobFiles::Queued& file : batch) {
        paths.push_back(file.path);
        names.push_back(file.path.GetFullPath());
    }
    // Read once a batch: a setting read per file cost more than the small files' hashing.
    m_backupTimeHash = OptionsSettings::GetSaveBackupTimeHashes();
    m_openFile = OptionsSettings::GetOpenFile();
    const std::vector<int> states = m_states->GetStates(paths);
    // One hold and one read of the manifest for the batch: the send side's recording holds it
    // for a whole batch at a time, and each lookup would otherwise wait for it anew.
    std::vector<std::unique_ptr<ManifestEntry>> baselines;
    std::vector<std::int32_t> checksums;
    // The results are matched to the files by position, so names, baselines, checksums and states
    // must keep the batch's order.
    m_manifest->GetNewestVersions(names, baselines, checksums);
    std::vector<Known> known(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
        known[i].baseline = std::move(baselines[i]);
        known[i].checksum = checksums[i];
        known[i].state = states[i];
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
        // The files already prepared are in the queue, so their details are stored even when the
        // batch is cut short.
        if (Cancelled()) {
            ApplyPreparedDetails();
            return false;
        }
        PrepareFile(paths[i], names[i], known[i]);
    }
    ApplyPreparedDetails();
    return true;
}

// Stores the marks gathered by PrepareFile in one go. A file without a details entry is only
// logged, and the list is emptied for the next batch.
void PrepareFilesThread::ApplyPreparedDetails() {
    for (const PathString& missing : m_job.files->UpdateAll(m_preparedDetails)) {
        wxLogError("Unable to find a details entry for %s", missing.GetFullPath());
    }
    m_preparedDetails.clear();
}

// Takes one file from path to upload queue: picks where to read it, opens it, has it prepared and
// records the outcome. Failures are dealt with here, by log, counter and details flags, so the
// caller gets no result.
void PrepareFilesThread::PrepareFile(const PathString& file, const wxString& path, Known& known) {
    std::unique_ptr<ManifestEntry> baseline = std::move(known.baseline);
    // A newest version that records a deletion is no basis for a patch, so the file goes on as one
    // without a stored version, also for the checksum seed below.
    if (baseline && baseline->IsDeletion()) {
        baseline.reset();
    }
    std::uint32_t checksum =
        ChecksumSeed(path, baseline ? std::optional<std::int32_t>(known.checksum) : std::nullopt);
    // The path itself unless the file is read from a snapshot: no copy of the name per file.
    const wxString* source = &path;
    wxString snapshotPath;
    bool throughSnapshot = false;
    std::uint64_t snapshotTime = m_job.snapshot ? m_job.snapshot->time : 0;
    // An explicit mapping for this file wins; only without one is the readPath hook asked, and it
    // counts as a snapshot read only if it gives back a different path.
    if (m_job.snapshotPaths != nullptr) {
        auto mapped = m_job.snapshotPaths->find(path);
        if (mapped != m_job.snapshotPaths->end()) {
            source = &mapped->second;
            throughSnapshot = true;
            UpdateDetails(
                file, [](HistoryDetailsEntry& d) { d.flags |= details_flags::kThroughSnapshot; });
        }
    }
    if (!throughSnapshot && m_job.readPath) {
        snapshotPath = m_job.readPath(path, m_openFile);
        throughSnapshot = snapshotPath != path;
        if (throughSnapshot) {
            source = &snapshotPath;
        }
        // Asked only of a file read from a snapshot: a live read's version is the time it is read.
        snapshotTime = throughSnapshot && m_job.readPathTime ? m_job.readPathTime(path) : 0;
    }
    if (m_job.fileTaken) {
        m_job.fileTaken(path);
    }
    const std::set<wxString>* roots = m_readRoots.empty() ? nullptr : &m_readRoots;
    PrepareInput input;
    // Taken from the open file: they describe the very file that is read.
    platform::HANDLE handle = m_opener.Open(*source, roots, &input.attributes, &m_readOwners);
    platform::DWORD error = handle == platform::INVALID_HANDLE_VALUE ? platform::GetLastError() : 0;
    // The snapshot does not have the file, so the live path is tried. Clearing throughSnapshot
    // matters further down: errors are then judged as for a live read, pending changes are
    // flushed, and the version's time is the current time.
    if (handle == platform::INVALID_HANDLE_VALUE && throughSnapshot &&
        (error == platform::ERROR_FILE_NOT_FOUND || error == platform::ERROR_PATH_NOT_FOUND ||
         error == platform::ERROR_INVALID_FUNCTION)) {
        source = &path;
        throughSnapshot = false;
        handle = m_opener.Open(*source, roots, &input.attributes, &m_readOwners);
        error = handle == platform::INVALID_HANDLE_VALUE ? platform::GetLastError() : 0;
    }
    if (handle == platform::INVALID_HANDLE_VALUE) {
        // A live file on a local volume that another program holds open is skipped with a warning
        // and a flag of its own. The same error on a network path or in a snapshot counts as a
        // failed open below.
        if (error == platform::ERROR_SHARING_VIOLATION && !throughSnapshot &&
            !VolumeLocationHelper::IsUNCPath(path)) {
            if (++m_locked <= 10) {
                wxLogWarning("Skipping open file: %s", path);
            }
            UpdateDetails(file,
                          [](HistoryDetailsEntry& d) { d.flags |= details_flags::kLockedSkipped; });
            m_anyLocked = true;
            return;
        }
        // The file went away after it was listed: it leaves the job and is not counted as a
        // failure.
        if (error == platform::ERROR_FILE_NOT_FOUND && !throughSnapshot) {
            m_job.files->Erase(file);
            wxLogInfo("File does not exist to prepare: %s", path);
            return;
        }
        Count(m_failedOpen, wxString::Format("Failed to open file for backup: (%d: %s)",
                                             static_cast<int>(error), path));
        UpdateDetails(file, [](HistoryDetailsEntry& d) {
            d.flags = (d.flags & ~details_flags::kReadable) | details_flags::kUnreadable;
        });
        m_anyFailedOpen = true;
        return;
    }
    if (m_job.opened) {
        m_job.opened(path);
    }
    // Only a file that went by when a name was due is named, and its end follows.
    const bool named = m_progress.NameDue();
    if (named) {
        m_job.pipeQueue->Push(PipeMessage(PipeMessageId::QM_PREPARE_FILE, path.AfterLast('/')));
    }
    input.pipeQueue = m_job.pipeQueue;
    input.progress = &m_progress;
    input.keys = &m_job.keys;
    input.name = path;
    input.handle = handle;
    input.seed = m_job.seed;
    input.backupTimeHash = m_backupTimeHash;
    std::unique_ptr<PreparedFile> prepared;
    int result = 0;
    const std::uint64_t start = static_cast<std::uint64_t>(GetUnixTimeMs());
    {
        input.attributes.dwFileAttributes &= ~platform::FILE_ATTRIBUTE_ENCRYPTED;
        // Run before PreparePatchOrWhole reads the recorded changes, and before the version's time
        // is taken. A snapshot read skips it.
        if (!throughSnapshot && m_job.flushChanges) {
            m_job.flushChanges();
        }
        int type = known.state;
        // EvidenceFor expects this to be settled by its caller: a patch needs a stored version to
        // build on.
        if (type == 1 && !baseline) {
            wxLogWarning("Trying to do FS_PATCH on a NULL patch - rebasing file: (%s)", path);
            type = 0;
        }
        // Also passed to GetFileChanges as the time the recorded changes are read for, so for a
        // snapshot read it has to be the snapshot's time, not the current one.
        input.backupTime = throughSnapshot && snapshotTime != 0
                               ? snapshotTime
                               : static_cast<std::uint64_t>(GetSystemFileTime());
        // An unknown state is valid and leads to a whole upload. Any other value is counted here
        // and, since nothing gets prepared, again as a failed prepare below.
        if (type != 0 && type != 1 && type != FileStates::kUnknownState) {
            Count(m_badType, wxString::Format("Bad backup type for file: (%d: %s)", type, path));
            result = EC_UNEXPECTED_EXCEPTION;
        } else {
            result =
                PreparePatchOrWhole(file, path, type, baseline.get(), checksum, input, prepared);
        }
    }
    // Without a prepared file nothing has taken the handle over, so it is closed here, ahead of
    // the cancel check that may return.
    if (!prepared) {
        platform::CloseHandle(handle);
    }
    if (Cancelled()) {
        return;
    }
    if (named) {
        m_job.pipeQueue->Push(PipeMessage(PipeMessageId::QM_FINISH_PREPARE_FILE));
    }
    if (prepared) {
        const auto took =
            static_cast<std::int64_t>(static_cast<std::uint64_t>(GetUnixTimeMs()) - start);
        // Stored with the rest of the batch's: it changes bits and a field no other change
        // of the file touches, so it may land after the file's upload began.
        JobFiles::Marks marks;
        marks.set = details_flags::kPrepared;
        marks.prepareTime = took;
        m_preparedDetails.push_back({file, nullptr, marks});
        m_job.queue->Add(std::move(prepared));
        return;
    }
    // This result alone is kept out of the error tally, so it does not affect the exit code. The
    // file is marked to go whole next time, both in its details and in the stored state.
    if (result == EC_SERVER_14) {
        UpdateDetails(file,
                      [](HistoryDetailsEntry& d) { d.flags |= details_flags::kSendWholeNext; });
        m_states->SetFullState(file);
    } else {
        ++m_errors[result];
    }
    Count(m_failedPrepare, wxString::Format("Failed to prepare file for backup (0x%08x): %s",
                                            static_cast<unsigned>(result), path));
}

// Gathers the evidence, lets ChoosePatchOrWhole decide, passes the decision on to the announced
// sizes and the details, and then builds the patch or the whole file. `state` must already be 0
// when there is no stored version.
int PrepareFilesThread::PreparePatchOrWhole(const PathString& file, const wxString& path, int state,
                                            const ManifestEntry* baseline, std::uint32_t& checksum,
                                            PrepareInput& input,
                                            std::unique_ptr<PreparedFile>& prepared) {
    using upload::ChangeEvidence;
    FileChange change;
    if (state == 1) {
        {
            // The scope closes the changes database before the file is read and hashed.
            ChangedFilesDatabase changes;
            changes.GetFileChanges(VolumeLocationHelper::GetVolumeLocation(path), change,
                                   static_cast<std::int64_t>(input.backupTime));
        }
        // Blocks that cover the whole file narrow nothing down, so the list is dropped. Three
        // blocks are 12288 bytes: for a file of 10000 bytes they are discarded, for one of 20000
        // they are kept.
        if (change.kind == FileChange::blocksOnly &&
            static_cast<std::int64_t>(change.blocks.size()) * kBlock >=
                AttributeSize(input.attributes)) {
            change.kind = FileChange::unknownRanges;
            change.blocks.clear();
        }
    }
    // Asked only where the answer counts: the patch state is decided without it, and a file with
    // no stored version goes whole either way.
    const bool local = state == 0 && baseline != nullptr && VolumeLocationHelper::IsLocalPath(path);
    const ChangeEvidence evidence = upload::EvidenceFor(state, baseline != nullptr, local,
                                                        state == 1 && !change.NeedsFullUpload());
    std::set<std::uint64_t> changed;
    WholeRead read;
    // Only a signature comparison can fail to give evidence; for the other two cases this stays
    // true.
    bool found = true;
    if (evidence == ChangeEvidence::signature) {
        found = DiffAgainstSignature(input, changed, *baseline, *m_states, read);
    } else if (evidence == ChangeEvidence::journal) {
        for (std::int64_t b : change.blocks) {
            changed.insert(static_cast<std::uint64_t>(b));
        }
    }
    // The blocks are counted from a set, so a block recorded twice counts once. With 40960 bytes
    // stored and a threshold of 50, five changed blocks are 20480 bytes, exactly half and not
    // above it, so the file still goes as a patch.
    const upload::PatchChoice choice =
        upload::ChoosePatchOrWhole(evidence, state == 1, found, changed.size(),
                                   baseline != nullptr ? baseline->filesize : 0, RebaseThreshold());
    if (choice.sizeChange && m_job.pipeQueue != nullptr) {
        // The change can be negative. Cast to unsigned it wraps, so that adding it in 64 bits
        // lowers the total: -20480 is sent as 2^64 - 20480.
        const auto delta = static_cast<std::uint64_t>(*choice.sizeChange);
        m_job.pipeQueue->Push(PipeMessage(PipeMessageId::QM_CHANGE_PREPARE_SIZE, delta));
        m_job.pipeQueue->Push(PipeMessage(PipeMessageId::QM_CHANGE_SEND_SIZE, delta));
    }
    using From = upload::PatchChoice::PatchSizeFrom;
    // Skips the lookup of the details entry when the choice changes nothing in it.
    if (choice.clearFlags != 0 || choice.setFlags != 0 || choice.patchSizeFrom != From::unchanged) {
        UpdateDetails(file, [&](HistoryDetailsEntry& d) {
            d.flags = (d.flags & ~choice.clearFlags) | choice.setFlags;
            if (choice.patchSizeFrom == From::value) {
                d.patchSize = choice.patchSize;
            } else if (choice.patchSizeFrom == From::entryFileSize) {
                d.patchSize = d.fileSize;
            }
        });
    }
    if (!choice.patch) {
        return PrepareFull(input, checksum, prepared);
    }
    if (choice.takesRead && m_job.compared) {
        m_job.compared(path);
    }
    // A patch from the recorded blocks has no finished read to hand on, which the length of -1 and
    // the null pointer say.
    return PreparePatch(input, baseline, changed, choice.takesRead ? read.length : -1, checksum,
                        prepared, choice.takesRead ? &read : nullptr);
}

// Copies the stream to the file in pieces, deflated into one zlib stream if asked. `size` ends up
// as the number of bytes written, not read, and the file's position is left at the end.
bool PrepareFilesThread::CopyPacked(std::istream& in, platform::HANDLE handle, bool compress,
                                    std::uint64_t& size) {
    z_stream zip{};
    if (compress && deflateInit(&zip, Z_DEFAULT_COMPRESSION) != Z_OK) {
        return false;
    }
    // deflateBound needs the initialised stream, so the buffers come after deflateInit.
    std::vector<char> piece(kCopyPiece), packed(compress ? deflateBound(&zip, piece.size()) : 0);
    size = 0;
    bool ok = true;
    for (bool last = false; ok && !last;) {
        in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        // A short piece marks the end. An input of exactly one piece therefore takes a second
        // round that reads nothing, and it is that round which finishes the deflate stream.
        last = got < piece.size();
        // Reaching the end sets the stream's fail bit too, so only bad() tells a real read error.
        // The break still passes deflateEnd below.
        if (in.bad()) {
            ok = false;
            break;
        }
        if (!compress) {
            ok = AppendToFile(handle, piece.data(), got);
            size += got;
            continue;
        }
        zip.next_in = reinterpret_cast<Bytef*>(piece.data());
        zip.avail_in = static_cast<uInt>(got);
        int status = Z_OK;
        // A full output buffer may mean more is waiting, so deflate is called again until it
        // leaves room; on the last piece, until it reports the end of the stream. Only
        // Z_STREAM_ERROR counts as failure, since a call that finds nothing left to do returns
        // Z_BUF_ERROR harmlessly.
        do {
            zip.next_out = reinterpret_cast<Bytef*>(packed.data());
            zip.avail_out = static_cast<uInt>(packed.size());
            status = deflate(&zip, last ? Z_FINISH : Z_NO_FLUSH);
            const std::size_t out = packed.size() - zip.avail_out;
            ok = status != Z_STREAM_ERROR && AppendToFile(handle, packed.data(), out);
            size += out;
        } while (ok && (zip.avail_out == 0 || (last && status != Z_STREAM_END)));
    }
    if (compress) {
        deflateEnd(&zip);
    }
    return ok;
}

// Puts a copy of one of the job's own files in the queue under `name`, by way of a scratch file.
// If a step fails, the file is left out without a message.
void PrepareFilesThread::PrepareSpecial(const wxString& name, const wxString& path, bool compress) {
    // Read and packed a piece at a time: the log of a large backup runs to many megabytes.
    std::ifstream in(path.ToStdString(wxConvUTF8), std::ios::binary | std::ios::ate);
    if (!in) {
        return;
    }
    // The stream was opened at its end, so its position is the size. It only guides the choice of
    // temp folder; a failed tellg gives -1, which becomes 0.
    const std::uint64_t expected =
        static_cast<std::uint64_t>(std::max<std::streamoff>(in.tellg(), 0));
    in.seekg(0);
    const wxString temp = ChooseTempDirectory(wxString(), expected);
    if (temp.empty()) {
        return;
    }
    platform::HANDLE handle = CreateScratchFile(temp, std::string());
    if (handle == platform::INVALID_HANDLE_VALUE) {
        return;
    }
    std::uint64_t size = 0;
    const bool ok = CopyPacked(in, handle, compress, size);
    // Copying left the position at the end, and the scratch file is to be read from its start.
    if (!ok || !RewindFile(handle)) {
        platform::CloseHandle(handle);
        return;
    }
    PrepareScratch(name, handle, size);
}

// Like PrepareSpecial, but for text already in memory, which is stored uncompressed.
void PrepareFilesThread::PrepareText(const wxString& name, const std::string& text) {
    const wxString temp = ChooseTempDirectory(wxString(), text.size());
    if (temp.empty()) {
        return;
    }
    platform::HANDLE handle = CreateScratchFile(temp, text);
    if (handle == platform::INVALID_HANDLE_VALUE) {
        return;
    }
    PrepareScratch(name, handle, text.size());
}

// Prepares a scratch file as a whole upload and takes over its handle: on success it goes along
// with the prepared file, on failure it is closed here.
void PrepareFilesThread::PrepareScratch(const wxString& name, platform::HANDLE handle,
                                        std::uint64_t size) {
    PrepareInput input;
    input.pipeQueue = m_job.pipeQueue;
    input.progress = &m_progress;
    input.name = name;
    input.handle = handle;
    input.keepSignature = false;
    input.attributes.dwFileAttributes = platform::FILE_ATTRIBUTE_NORMAL;
    // The size is split into two 32-bit halves: 5368709120 bytes give a high part of 1 and a low
    // part of 1073741824.
    input.attributes.nFileSizeLow = static_cast<platform::DWORD>(size);
    input.attributes.nFileSizeHigh = static_cast<platform::DWORD>(size >> 32);
    // The stored checksum counts only if a version was found; otherwise the initial 0 would pass
    // for a real one.
    std::uint32_t checksum = ChecksumSeed(name, [&]() -> std::optional<std::int32_t> {
        std::int32_t stored = 0;
        auto latest = m_manifest->GetPatchInfo(&stored, name, -1);
        return latest ? std::optional<std::int32_t>(stored) : std::nullopt;
    }());
    std::unique_ptr<PreparedFile> prepared;
    if (PrepareFull(input, checksum, prepared) == 0) {
        m_job.queue->Add(std::move(prepared));
    } else {
        platform::CloseHandle(handle);
    }
}
