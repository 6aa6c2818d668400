// PrepareFilesThread: the producer half of a backup job's upload pipeline. It takes the job's
// files to prepare (largest estimated upload first), opens each one (through the snapshot's
// path when the job has one), decides between a whole upload and a patch against the version
// the storage service holds, prepares it and packs the prepared files into batches that it
// hands to the send thread through the MinibackupQueue: first-fit-decreasing within
// "minibackup.size" bytes and "minibackup.files" files, then every larger file in a batch of
// its own. The job's own files (conf.dat, client.log, the snapshot documents, simple.map) end
// the last batch. Its exit code is the result of the preparation.
//
// Files are opened without following a link in their place and only when they are regular
// files (platform::openFileForBackup), below the nearest walk root: a file the job's snapshot
// holds is read from the snapshot, below that root's path inside it.
//
// Ownership: borrows everything in Job from the job, which outlives the thread. The details
// map is written by this thread alone while it runs.
#pragma once

#include <wx/string.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "service/db/history.h"
#include "service/job/scan_data.h"
#include "service/pipe/progress_pacer.h"
#include "service/settings/cancellablethread.h"
#include "service/upload/backup_file.h"
#include "service/upload/prepared_file.h"

namespace brelloc::pipe {
class ThreadSafePipeMessageQueue;
}
class FileStates;
class MinibackupQueue;
class SqliteManifest;

// The job's snapshot as the prepare thread needs it.
struct SnapshotInfo {
    std::string backupComponents;
    std::vector<std::pair<wxString, std::string>> writers;  // (writer id, metadata document)
    std::uint64_t time = 0;                                 // FILETIME
};

class PrepareFilesThread : public CancellableThread {
public:
    struct Job {
        // The files to take, by weight, and their details (shared with the send thread).
        JobFiles* files = nullptr;
        MinibackupQueue* queue = nullptr;
        UploadKeys keys;
        brelloc::pipe::ThreadSafePipeMessageQueue* pipeQueue = nullptr;
        // Logical path to the path to read instead (the snapshot's); may be null.
        const SnapshotPathMap* snapshotPaths = nullptr;
        // The folders live files are opened below (OpenFileForBackup); may be null.
        const std::set<wxString>* walkRoots = nullptr;
        // The walk roots users added to the selection, with their uids: files below one are
        // opened with that user's rights. May be null.
        const std::map<wxString, std::uint32_t>* rootOwners = nullptr;
        // The path a file (or a walk root) is read from: inside the job's snapshot of its
        // volume, or the path itself when the volume is read live. `openFile`: options
        // "openfile", read once a batch. Empty: all read live.
        std::function<wxString(const wxString& path, bool openFile)> readPath;
        // FILETIME of the snapshot `readPath` reads a file from (its own volume's): the backup
        // time of what it reads; 0 or none: the time it is read.
        std::function<std::uint64_t(const wxString&)> readPathTime;
        std::optional<SnapshotInfo> snapshot;
        // The manifest to read baselines from; null: the default manifest.
        SqliteManifest* manifest = nullptr;
        // Told about each file (the local backup); may be empty.
        std::function<void(const wxString&)> fileTaken;
        // The change monitor's log is flushed into the change database before a file's
        // recorded changes are read; may be empty.
        std::function<void()> flushChanges;
        // The job's own files; empty paths skip them (tests).
        wxString configFile, logFile, simpleMap;
        // Called on the thread as its body ends (whatever the result).
        std::function<void()> ended;
        // The job's seeding; null without.
        seeding::DataSeedManager* seed = nullptr;
        // Called with a file's path between the comparison of its blocks with its stored
        // signature and its patch (tests write to the file there); may be empty.
        std::function<void(const wxString&)> compared;
        // Called with a file's path once it is open and its size taken, before anything of it
        // is read (tests write to the file there); may be empty.
        std::function<void(const wxString&)> opened;
    };

    explicit PrepareFilesThread(Job job);
    ~PrepareFilesThread() override;

    int Result() const { return m_result; }

    // True with the changed 4096-byte blocks when the stored signature matches the baseline
    // row and the file was read whole into `read` (which the patch then takes); false (a
    // whole upload) otherwise.
    static bool DiffAgainstSignature(const PrepareInput& input, std::set<std::uint64_t>& changed,
                                     const ManifestEntry& baseline, FileStates& states,
                                     WholeRead& read);

    // Copies `in` to the end of `handle`, deflated into one zlib stream with `compress`, a piece
    // of kCopyPiece bytes at a time; `size` the bytes written. False on a read or write failure.
    static bool CopyPacked(std::istream& in, platform::HANDLE handle, bool compress,
                           std::uint64_t& size);

    // The job's files are copied at the end of the upload, while its last batches are sent:
    // pieces of 1 MiB (and their packed form) raised a first backup's peak by 1.5 MiB.
    static constexpr std::size_t kCopyPiece = 128 << 10;

protected:
    ExitCode Body() override;

private:
    int Work();
    bool Cancelled();
    // What the stores hold about a file to prepare, read for a whole batch at once: its newest
    // version (none, or a deletion: a whole upload) with that version's checksum, and its
    // state. Read ahead safely: only this thread's own preparation changes a batch's files.
    struct Known {
        std::unique_ptr<ManifestEntry> baseline;
        std::int32_t checksum = 0;
        int state = 0;
    };
    // Prepares `batch` in its order; false when the thread was asked to end.
    bool PrepareBatch(const std::vector<JobFiles::Queued>& batch);
    // `path` is `file`'s full path.
    void PrepareFile(const PathString& file, const wxString& path, Known& known);
    // Prepares the opened file in `input`, in state `state` (0, 1 or unknown), as a patch
    // against `baseline` or whole, as upload::ChoosePatchOrWhole decides; its result code.
    int PreparePatchOrWhole(const PathString& file, const wxString& path, int state,
                            const ManifestEntry* baseline, std::uint32_t& checksum,
                            PrepareInput& input, std::unique_ptr<PreparedFile>& prepared);
    void PrepareSpecial(const wxString& name, const wxString& path, bool compress);
    void PrepareText(const wxString& name, const std::string& text);
    // Prepares a scratch file of `size` bytes (deleted when its handle closes) as `name`.
    void PrepareScratch(const wxString& name, platform::HANDLE handle, std::uint64_t size);
    void Count(int& counter, const wxString& line);
    // Applies `change` to the file's details entry under the details lock; false when the
    // file has none.
    bool UpdateDetails(const PathString& file,
                       const std::function<void(HistoryDetailsEntry&)>& change);

    // Stores the batch's prepared files' details changes, in one pass in the order of the
    // entries' keys: one change per file in the batch's order (by size) read and spilled a
    // page of the scratch table each.
    void ApplyPreparedDetails();
    // Sends what the progress holds and hands the batch over.
    void PutBatch();

    Job m_job;
    ProgressPacer m_progress;
    // The walk roots and their read paths inside the snapshot: a file is opened below the
    // nearest of them above its read path.
    std::set<wxString> m_readRoots;
    // Job::rootOwners with each root's read path too.
    std::map<wxString, std::uint32_t> m_readOwners;
    BackupFileOpener m_opener;
    std::unique_ptr<FileStates> m_states;
    std::vector<JobFiles::Change> m_preparedDetails;
    SqliteManifest* m_manifest = nullptr;
    bool m_ownManifest = false;
    std::optional<bool> m_backupTimeHash;
    bool m_openFile = true;
    int m_result = -252;
    bool m_anyLocked = false, m_anyFailedOpen = false;
    int m_locked = 0, m_failedOpen = 0, m_badType = 0, m_failedPrepare = 0;
    std::map<int, int> m_errors;
};
