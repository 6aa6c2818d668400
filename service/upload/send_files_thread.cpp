/*
 * Runs the sending half of a backup on a thread of its own. Body starts an I/O manager and
 * schedules Work on it; Work connects, runs the deletion pass, then takes batches from the queue,
 * uploads each and hands what was sent to a BatchRecorder. The recorder calls RecordVersions and
 * RecordStates beside the next upload, so the manifest, the FileStates object and
 * m_simpleMapStored are written away from Work's own flow. The end-of-run clean-ups read those
 * results and therefore have to wait for the recorder's Finish.
 */
#include "service/upload/send_files_thread.h"

#include <wx/log.h>

#include <boost/exception/diagnostic_information.hpp>

#include <algorithm>
#include <unordered_set>

#include "cobrin/storage/halvexclient.h"
#include "platform/thread.h"
#include "service/changes/filter_log_updater.h"
#include "service/db/backup_time_hashes.h"
#include "service/db/crc32c.h"
#include "service/db/file_states.h"
#include "service/db/resume_database.h"
#include "service/db/set_contents.h"
#include "service/db/sqlite_manifest.h"
#include "service/pipe/pipe_message.h"
#include "service/pipe/pipe_thread.h"
#include "service/results/translate.h"
#include "service/selection/volume_location.h"
#include "service/settings/optionssettings.h"
#include "service/settings/rootsettings.h"
#include "service/settings/statesettings.h"
#include "service/upload/backuper.h"
#include "service/upload/batch_recorder.h"
#include "service/upload/minibackup_queue.h"
#include "service/upload/prepared_file.h"
#include "service/upload/upload_log.h"
#include "veltan/config.h"
#include "veltan/iomanager_iocp.h"
#include "veltan/parallel.h"

using brelloc::pipe::PipeMessage;
using brelloc::pipe::PipeMessageId;
using upload::SendLog;
using upload::Utf8;

namespace {

// Drops the files' logged changes up to their times. Their names in the log's terms (a volume
// look-up each) are worked out only when the log holds any file: a first backup's seldom does.
void ClearChanges(const std::vector<std::pair<const wxString*, std::int64_t>>& files) {
    if (files.empty()) {
        return;
    }
    try {
        FilterLogUpdater changes;
        if (!changes.HasFileChanges()) {
            return;
        }
        ChangeClearMap located;
        for (const auto& [name, time] : files) {
            // emplace keeps the first time when two names lead to the same location.
            located.emplace(VolumeLocationHelper::GetVolumeLocation(*name), time);
        }
        changes.ClearFileChanges(located);
    } catch (const wxSQLite3Exception& e) {
        // A failure is only logged and the caller goes on; the changes may then stay in the log.
        wxLogError("Error clearing file changes: %s", e.GetMessage());
    } catch (const FilterLogUpdaterException& e) {
        wxLogError("%s", e.GetMessage());
    }
}

unsigned int DeleteBatchSize() {
    // The setting is looked up once, but its value is read on each call, so a change applies from
    // the next marker on. A value of 0 counts as 1.
    static auto var = Veltan::Config::lookup<unsigned int>(
        "minibackup.delete", 25000u, "Maximum deletes to send in a single batch request.");
    return std::max(1u, var->val());
}

bool IsNetworkName(const wxString& name) {
    return !VolumeLocationHelper::IsLocalPath(name);
}

std::int64_t NowFileTime() {
    // Whole seconds since 1970 become 100-nanosecond ticks since 1601, the FILETIME scale: second
    // 0 gives 116444736000000000 and second 1 gives 10000000 more. The fraction of the current
    // second is dropped.
    return static_cast<std::int64_t>(std::time(nullptr)) * 10000000ll + 116444736000000000ll;
}

// The hash given to deletion markers: 40 hex digits in the manifest entry, 20 bytes once Unhex has
// converted it.
constexpr const char* kEmptyHash = "da39a3ee5e6b4b0d3255bfef95601890afd80709";

// The deletion functor: one per batch of markers, shared by the batch's fibers.
struct Deleter {
    Cobrin::HalvexClient* storage;
    std::vector<PreparedFile*>* deleted;
    std::vector<PreparedFile*>* absent;
    // The batch's outcome: 0 while nothing failed, else the first failure, which a cancel
    // overrides.
    int result = 0;

    void operator()(PreparedFile* marker) {
        wxThread* thread = wxThread::This();
        // Tested before each request: once a stop is asked for, the markers not yet begun return
        // without one. They land in neither list, so the caller leaves their states as they are.
        if (thread != nullptr && !wxThread::IsMain() && thread->TestDestroy()) {
            result = EC_CANCELLED;
            return;
        }
        int code = 0;
        try {
            std::int64_t versionId = 0;
            storage->_delete(Utf8(marker->GetName()), &versionId);
            // Set before the marker joins the deleted list, because the caller writes the listed
            // entries to the manifest.
            marker->Entry().backuptime = static_cast<std::uint32_t>(versionId);
            deleted->push_back(marker);
            return;
        } catch (...) {
            // Has to be called inside the handler, while the exception is still the current one.
            code = TranslateCurrentException("_delete");
        }
        if (code == EC_NOT_FOUND) {
            // The service holds no such object: there is nothing left to delete.
            absent->push_back(marker);
            return;
        }
        // Later failures don't replace the first code, and a failure does not keep the other
        // markers from being tried.
        if (result == 0) {
            result = code;
        }
    }
};

}  // namespace

// The notice and the progress pacer take the pipe queue from m_job, since the parameter has been
// moved from by then. This needs m_job to stay declared before them in the class.
SendFilesThread::SendFilesThread(Job job)
    : m_job(std::move(job)),
      m_resumeDb(std::make_unique<ResumeDatabase>()),
      m_notice(m_job.pipeQueue),
      m_progress(m_job.pipeQueue, PipeMessageId::QM_SEND_DATA_PROCESSED) {}

// Defined here because the header only forward-declares ResumeDatabase, and the unique_ptr needs
// the complete type to delete it.
SendFilesThread::~SendFilesThread() = default;

void SendFilesThread::Push(int id) {
    if (m_job.pipeQueue != nullptr) {
        m_job.pipeQueue->Push(PipeMessage(static_cast<PipeMessageId>(id)));
    }
}

wxThread::ExitCode SendFilesThread::Body() {
    platform::setThreadName(platform::GetCurrentThreadId(), "SendFiles");
    // Starts as a failure, so a run in which Work never assigns its result cannot end as a
    // success.
    int result = EC_UNEXPECTED_EXCEPTION;
    try {
        Veltan::IOManager ioManager;
        ioManager.schedule([&] { result = Work(ioManager); });
        // Work's fiber uses result and ioManager by reference, so Body relies on it having ended
        // once stop returns.
        ioManager.stop();
    } catch (...) {
        VELTAN_LOG_ERROR(SendLog()) << "Caught unknown exception in SendFileThread.";
        result = EC_UNEXPECTED_EXCEPTION;
    }
    // Outside the try block, so progress still held back is told after a failed run too.
    m_progress.Flush();
    // Stored before the ended callback, which can then already read Result().
    m_result = result;
    if (m_job.ended) {
        m_job.ended();
    }
    return reinterpret_cast<ExitCode>(static_cast<std::intptr_t>(result));
}

int SendFilesThread::Work(Veltan::IOManager& ioManager) {
    int result = EC_UNEXPECTED_EXCEPTION;
    // Declared outside the try block, so that the code after the handlers can still shut it down.
    std::unique_ptr<Connection> connection;
    try {
        int code = 0;
        connection = m_job.connect(ioManager, *this, code);
        if (!connection) {
            // A null connection with code 0 would read as a success, so it is turned into a
            // failure.
            return code != 0 ? code : EC_UNEXPECTED_EXCEPTION;
        }
        // Declared before the recorder, whose second step holds a reference to it: on every way
        // out the recorder is destroyed first.
        FileStates states;
        Push(static_cast<int>(PipeMessageId::QM_END_AUTOTHROTTLED_SEND));
        Push(static_cast<int>(PipeMessageId::QM_DELETING_HALVEX));
        result = DeleteFiles(connection->Storage(), states);
        // A failed deletion pass ends the run before the first batch is taken from the queue.
        if (result != 0) {
            connection->Shutdown();
            return result;
        }
        BatchRecorder recorder(
            {[this](const std::vector<PreparedFile*>& batch, const std::vector<PreparedFile*>& sent,
                    const std::vector<JobFiles::Change>&) { RecordVersions(batch, sent); },
             [this, &states](const std::vector<PreparedFile*>& batch,
                             const std::vector<PreparedFile*>&,
                             const std::vector<JobFiles::Change>& details) {
                 RecordStates(batch, details, states);
             }},
            {"RecordVersions", "RecordStates"});
        for (;;) {
            // An empty batch means that no more will come or that the thread was asked to stop;
            // the TestDestroy check after the loop tells the two apart.
            MinibackupQueue::Batch owned = m_job.queue->Take();
            if (owned.empty()) {
                break;
            }
            // batch and sent hold bare pointers to files that owned keeps alive, which is why
            // owned has to go to the recorder together with sent.
            std::vector<PreparedFile*> batch;
            for (const auto& file : owned) {
                batch.push_back(file.get());
            }
            std::vector<PreparedFile*> sent;
            sent.reserve(batch.size());
            std::vector<JobFiles::Change> details;
            Backuper backuper(&m_notice, &connection->Storage(), m_resumeDb.get(), &sent,
                              m_job.history, m_job.details, &m_progress, m_job.uploadsWithData,
                              m_job.statisticsLock, &details);
            VELTAN_LOG_TRACE(SendLog())
                << "SendFilesThread begin sending pipelined files to halvex";
            // Read for each batch, so a changed setting applies from the next one. A depth of 0
            // becomes 1 and one of 1000 becomes 500.
            const int depth = std::clamp(OptionsSettings::GetPipelineDepth(), 1, 500);
            bool ok = true;
            try {
                // std::ref makes all the calls share this one Backuper, whose Result is read
                // below.
                Veltan::parallel_for(batch.begin(), batch.end(), std::ref(backuper), depth);
            } catch (const BrellocException& e) {
                ok = false;
                if (e.code() != EC_CANCELLED) {
                    wxLogError("Minibackup ends with error %d.", static_cast<int>(e.code()));
                }
            }
            m_progress.Flush();
            VELTAN_LOG_DEBUG(SendLog()) << "SendFilesThread end sending files. ok = " << ok;
            // Comes before the check of ok: files the service has already taken must be recorded
            // even if the batch broke off, or the manifest would lack versions that the service
            // holds. If a stop hits a batch of four while the last file waits for its answer, the
            // other three are still recorded.
            if (!sent.empty() &&
                !recorder.Hand(std::move(owned), std::move(sent), std::move(details))) {
                connection->Shutdown();
                return EC_UNEXPECTED_EXCEPTION;
            }
            // From here on the pointers in batch must not be followed: the files belong to the
            // recorder or, if nothing was sent, are freed by this call.
            owned.clear();
            if (!ok) {
                connection->Shutdown();
                return backuper.Result();
            }
            // A failure that did not break off the batch lets the run go on, but its code is kept.
            // Batches ending with 0, a failure and 0 return that failure, after the clean-ups
            // below have run; of several failing batches the last one's code counts.
            if (backuper.Result() != EC_SUCCESS) {
                result = backuper.Result();
            }
        }
        VELTAN_LOG_DEBUG(SendLog()) << "SendFileThread: no more batches of files to send";
        connection->Shutdown();
        // Waits for the recording of all that was handed over. The clean-ups below need it: they
        // read the states of files just sent and m_simpleMapStored, which the recording steps
        // write.
        if (!recorder.Finish()) {
            return EC_UNEXPECTED_EXCEPTION;
        }
        if (TestDestroy()) {
            // Stopped while waiting for a batch: the end-of-job clean-ups (which read every
            // file's state) wait for a job that ends whole.
            return EC_CANCELLED;
        }
        Push(static_cast<int>(PipeMessageId::QM_END_AUTOTHROTTLED_SEND));
        try {
            FilterLogUpdater changes;
            changes.ClearSynchronizedFileChanges();
        } catch (const wxSQLite3Exception& e) {
            // Failing to clear these changes is logged and leaves the run's result as it is.
            wxLogError("Error clearing files without changes: %s", e.GetMessage());
        } catch (const FilterLogUpdaterException& e) {
            wxLogError("%s", e.GetMessage());
        }
        CleanUpResumeRows(states);
        if (m_simpleMapStored) {
            StateSettings::SetLastSimpleMap(wxDateTime::Now());
        }
        VELTAN_LOG_DEBUG(SendLog()) << "SendFileThread: finished. Returning: " << std::hex
                                    << static_cast<std::uint32_t>(result) << std::dec;
        return result;
    } catch (const BrellocException& e) {
        // The first handler that matches is taken, so the exception type that carries a code comes
        // before the general ones.
        VELTAN_LOG_ERROR(SendLog())
            << "Caught BrellocException in SendFileThread: " << e.what()
            << " e.m_err = " << std::hex << static_cast<std::uint32_t>(e.code()) << std::dec;
    } catch (const boost::exception& e) {
        VELTAN_LOG_ERROR(SendLog())
            << "Caught boost::exception in SendFileThread: " << boost::diagnostic_information(e);
    } catch (const std::exception& e) {
        VELTAN_LOG_ERROR(SendLog()) << "Caught std::exception in SendFileThread: " << e.what();
    } catch (...) {
        VELTAN_LOG_ERROR(SendLog()) << "Caught unknown exception in SendFileThread.";
    }
    if (connection) {
        // Can be a second call, when the exception came after the loop's connection was already
        // shut down, so a Connection has to bear being shut down twice.
        connection->Shutdown();
    }
    // Whatever code was held, the run did not end normally: the job must not report success.
    return EC_UNEXPECTED_EXCEPTION;
}

void SendFilesThread::CleanUpResumeRows(FileStates& states) {
    try {
        // Each resume row's file is looked up: resume rows are few, the files of a job many.
        const wxArrayString names = m_resumeDb->GetFileNames();
        for (const wxString& name : names) {
            // Whole and patched files (states 0 and 1) keep theirs; deleted and unknown go.
            if (states.GetState(PathString(name)) >= 2) {
                m_resumeDb->RemoveBackupInfo(name);
                m_resumeDb->RemoveRdiff(name);
                m_resumeDb->RemoveShaCtx(name);
            }
        }
    } catch (const std::exception& e) {
        // Rows left behind by a failure are looked at again by the next run that gets this far, as
        // the names are listed afresh each time.
        VELTAN_LOG_ERROR(SendLog()) << "Error cleaning up resume info: " << e.what();
    }
}

// Takes the files in state 2 and skips them, settles them without a request, or turns them into
// deletion markers sent in batches. Settled names collect in handled and lose their state, logged
// changes and resume rows at the end. Skipped files and those whose delete failed keep state 2, so
// the next run finds them again.
int SendFilesThread::DeleteFiles(Cobrin::HalvexClient& storage, FileStates& states) {
    std::unordered_set<PathString> candidates;
    states.GetFilesInState(2, candidates);
    // Taken before the first request: ClearChanges drops changes only up to this time, so one
    // logged while the deletes run, such as for a file created anew, is kept.
    const std::int64_t start = NowFileTime();
    // One entry is the pattern for all markers of the pass, so its text is formatted once. The
    // fields have to be set before that, as each marker's checksum covers the text.
    ManifestEntry markerEntry;
    markerEntry.mtime = static_cast<std::uint32_t>(std::time(nullptr));
    markerEntry.ctime = 1;
    markerEntry.filesize = -1;
    markerEntry.compressedsize = 0;
    markerEntry.hash = kEmptyHash;
    const std::string markerText = FormatFileMetadata(markerEntry);
    const std::string emptyHash = upload::Unhex(kEmptyHash);

    std::vector<std::unique_ptr<PreparedFile>> markers;
    wxArrayString handled;
    bool absentSeen = false;
    int code = 0;
    // Sends the collected markers and books what was achieved even if some failed. With three
    // deleted, one absent and one failed, three versions enter the manifest, four names are
    // handled and code holds the fifth marker's failure.
    auto process = [&] {
        code = 0;
        std::vector<PreparedFile*> batch, deleted, absent;
        for (const auto& m : markers) {
            batch.push_back(m.get());
        }
        // Room for every marker up front: Deleter adds to this list inside its try block, where a
        // failed allocation would make a finished delete count as a failed one.
        deleted.reserve(batch.size());
        Deleter deleter{&storage, &deleted, &absent};
        const int depth = std::clamp(OptionsSettings::GetPipelineDepth(), 1, 500);
        Veltan::parallel_for(batch.begin(), batch.end(), std::ref(deleter), depth);
        PreparedFile::AddToManifest(deleted, *m_job.manifest);
        for (PreparedFile* marker : deleted) {
            handled.Add(marker->GetName());
        }
        for (PreparedFile* marker : absent) {
            handled.Add(marker->GetName());
            absentSeen = true;
        }
        code = deleter.result;
        if (code == EC_BAD_REQUEST) {
            StateSettings::SetRedownloadManifest(true);
        }
        // Only now may the markers go, since batch, deleted and absent point to them.
        markers.clear();
    };
    for (const PathString& candidate : candidates) {
        const wxString name = candidate.GetFullPath();
        if (IsReservedDataFileName(name)) {
            continue;
        }
        // An unmounted volume looks empty: its files are absent, not deleted.
        if (IsOnUnmountedVolume(name)) {
            VELTAN_LOG_DEBUG(SendLog())
                << "Not deleting a file of an unmounted volume: " << Utf8(name);
            continue;
        }
        // Told before the manifest check and before any request, so also for a file the manifest
        // lacks, and again in the next run if the delete fails in this one.
        if (m_job.fileDeleted) {
            m_job.fileDeleted(name);
        }
        // With no version listed there is nothing to delete on the service, but the local rows
        // still have to go.
        if (!m_job.manifest->HasFile(name)) {
            handled.Add(name);
            continue;
        }
        std::int32_t stored = 0;
        m_job.manifest->GetPatchInfo(&stored, name, -1);
        // Continues the file's CRC-32C over the marker text, as if that text followed what the
        // stored checksum covers. Swapping the bytes and inverting brings back the running
        // register; the new checksum below is inverted and swapped the other way round. A stored 0
        // gives the register 0xFFFFFFFF, the usual CRC-32C start value, so the chain begins
        // afresh; 0x01000000 swaps to 1 and gives 0xFFFFFFFE.
        std::uint32_t reg = ~__builtin_bswap32(static_cast<std::uint32_t>(stored));
        reg = crc32cUpdate(reg, markerText.data(), markerText.size());
        markers.push_back(std::make_unique<PreparedFile>(
            name, Cobrin::DirtyRanges{}, emptyHash, markerEntry, static_cast<std::uint64_t>(start),
            __builtin_bswap32(~reg), nullptr, nullptr, wxString(), nullptr, std::string(),
            std::string(), false, nullptr));
        // With the default of 25000, 60000 markers go out as two full batches here and the last
        // 10000 after the loop. A batch that ends with a code stops the pass.
        if (markers.size() >= DeleteBatchSize()) {
            process();
            if (code != 0) {
                break;
            }
        }
    }
    if (code == 0 && !markers.empty()) {
        process();
    }
    markers.clear();
    if (absentSeen) {
        // The local manifest listed objects the service does not hold: fetch the real one.
        StateSettings::SetRedownloadManifest(true);
    }
    // Also reached after a failed batch, so that deletes which did succeed are not repeated by the
    // next run.
    if (!handled.empty()) {
        states.RemoveStates(handled);
        // Holds pointers into handled, which must not change until ClearChanges returns.
        std::vector<std::pair<const wxString*, std::int64_t>> clear;
        clear.reserve(handled.size());
        for (const wxString& name : handled) {
            clear.emplace_back(&name, start);
        }
        ClearChanges(clear);
        // The names are listed once, so a file without resume rows costs a look-up in memory
        // instead of three database calls.
        const wxArrayString names = m_resumeDb->GetFileNames();
        wxArrayString network;
        for (const wxString& name : handled) {
            if (IsNetworkName(name)) {
                network.Add(name);
            }
            if (names.Index(name) != wxNOT_FOUND) {
                m_resumeDb->RemoveBackupInfo(name);
                m_resumeDb->RemoveRdiff(name);
                m_resumeDb->RemoveShaCtx(name);
            }
        }
        if (!network.empty()) {
            SetContents cache;
            cache.RemoveFiles(network);
        }
    }
    Push(static_cast<int>(PipeMessageId::QM_FINISH_DELETING_HALVEX));
    // This code alone empties the local manifest; after other failures it keeps its rows,
    // including the deletions just added.
    if (code == EC_SERVER_5) {
        wxLogError("Couldn't delete files on servers; clearing manifest.");
        m_job.manifest->Clear();
    } else if (code != 0) {
        wxLogError("Couldn't delete all old files on servers.");
    }
    return code;
}

void SendFilesThread::RecordVersions(const std::vector<PreparedFile*>& batch,
                                     const std::vector<PreparedFile*>& sent) {
    Push(static_cast<int>(PipeMessageId::QM_UPDATING_DATABASE));
    PreparedFile::AddToManifest(sent, *m_job.manifest);
    for (PreparedFile* file : sent) {
        // Stays set once any batch has sent the listing. Work reads it only after the recorder has
        // finished.
        m_simpleMapStored = m_simpleMapStored || file->GetName() == "simple.map";
    }
    // A setting read per file cost the recording thread more than the rows it writes.
    if (!OptionsSettings::GetSaveBackupTimeHashes()) {
        return;
    }
    std::vector<BackupTimeHashDatabase::Record> hashes;
    for (PreparedFile* file : batch) {
        // A backuptime of 0 means the file got no version in this batch, so there is nothing to
        // tie a hash to. Reset files and files without a hash are left out as well.
        if ((file->Kind() & PreparedFile::kReset) == 0 && file->Entry().backuptime != 0 &&
            !file->GetBackupTimeHash().empty()) {
            hashes.push_back(
                {file->GetName(), file->Entry().backuptime, file->GetBackupTimeHash()});
        }
    }
    if (!hashes.empty()) {
        BackupTimeHashDatabase store;
        store.AddHash(hashes);
    }
}

// Sorts the batch's files into three groups, each written with one call: reset files go to state
// 0, stored local files to state 1 and stored network files to state 0, the last two with the time
// of their version. Files that got no version are passed over and keep their state and logged
// changes, so a later backup can still find them.
void SendFilesThread::RecordStates(const std::vector<PreparedFile*>& batch,
                                   const std::vector<JobFiles::Change>& details,
                                   FileStates& states) {
    std::vector<PathString> reset;
    std::vector<FileStates::UploadRecord> local, network;
    std::vector<std::pair<const wxString*, std::int64_t>> clear;
    clear.reserve(batch.size());
    for (PreparedFile* file : batch) {
        const wxString& name = file->GetName();
        // Two times are in play: this one limits which logged changes are dropped, while patchTime
        // below is the stored version and goes into the state row.
        const std::int64_t backupTime = static_cast<std::int64_t>(file->BackupTime());
        if ((file->Kind() & PreparedFile::kReset) != 0) {
            reset.emplace_back(name);
            clear.emplace_back(&name, backupTime);
            continue;
        }
        if (file->Entry().backuptime == 0 || IsReservedDataFileName(name)) {
            continue;
        }
        const std::int64_t patchTime = file->Entry().backuptime;
        // The batch's names, which outlive the records.
        const std::wstring_view path(name.wx_str(), name.length());
        if (!IsNetworkName(name)) {
            local.push_back({path, patchTime});
            // An incomplete patch left part of the file unsent, so its logged changes stay and the
            // file still counts as changed.
            if ((file->Kind() & PreparedFile::kIncompletePatch) != 0) {
                VELTAN_LOG_TRACE(SendLog()) << "Incomplete patch for " << Utf8(name);
            } else {
                clear.emplace_back(&name, backupTime);
            }
        } else {
            network.push_back({path, patchTime});
        }
    }
    // In name order, the order of the states' rows: a batch's files come in the order of
    // their sizes, which sends each update to a page of its own.
    auto byName = [](const FileStates::UploadRecord& a, const FileStates::UploadRecord& b) {
        return a.path < b.path;
    };
    std::stable_sort(local.begin(), local.end(), byName);
    std::stable_sort(network.begin(), network.end(), byName);
    std::stable_sort(reset.begin(), reset.end(), [](const PathString& a, const PathString& b) {
        return PathString::Compare(a, b) < 0;
    });
    states.SetFileStatesAndPatchTimes(local, 1);
    states.SetFileStatesAndPatchTimes(network, 0);
    if (!reset.empty()) {
        states.SetStates(reset, 0, true);
    }
    // Comes after the states are written: if writing them throws, the logged changes are still
    // there and the files are not lost to the next backup.
    ClearChanges(clear);
    if (m_job.details != nullptr && !details.empty()) {
        // UpdateAll returns the names it found no entry for; they are logged and the run goes on.
        for (const PathString& missing : m_job.details->UpdateAll(details)) {
            wxLogError("Unable to find a details entry for %s", missing.GetFullPath());
        }
    }
    // The next batch's RecordVersions may already have pushed its QM_UPDATING_DATABASE by now,
    // since the two steps run on separate threads; the messages of neighbouring batches can
    // therefore overlap.
    Push(static_cast<int>(PipeMessageId::QM_FINISH_UPDATING_DATABASE));
}
