// The restore job: carries out one request of the restore queue. Every requested version is
// fetched from the storage service (or, later, from a local store that holds the same version),
// deciphered with the job's keys (trying the others when the padding or the size shows a wrong
// key), written to a part file beside its target with resume points, checked against its
// backup-time hash when one was recorded, and put in place in one rename. Progress goes to the
// clients over the pipe; the outcome of each file and of the request goes to the queue.
//
// Rights: targets are written as the requesting user (fs uid/gid on the job's thread, only
// around the calls that name files) from a folder descriptor opened without following links;
// administrators (uid 0 or the admin group) write as the service. Only administrators replace
// another user's file: for others such a target gets a copy name, as one that cannot be
// replaced. Part files are hidden by a leading dot; the existing target is never touched until
// the new content is whole and checked.
//
// Threads: the job runs on its own thread, which runs the job's I/O manager; the files are
// fibers of it, so the counters and the current key need no lock. A whole file's last write
// and hash check run on one of a few syncing threads (part files are made there too, with that
// write for a file downloaded in one buffer), and so does its flush where its file system's own
// flush may stop short of the disk; elsewhere one flush of the file system makes a batch
// durable, on a syncing thread, before it is placed. The folders of the next files are made
// and opened ahead on a thread of their own, a batch per visit, and the placing of a batch of
// durable files (names, record) on a thread of its own (the flusher), the fiber waiting meanwhile.
// Stop requests come through JobThread::SetStopCode from any thread. Nothing throws out of the job.
//
// Targets on a network share ("//server/share/..." or "\\server\share\..."): before any
// download the job connects each share its targets name, with the logon stored for it, through
// the installed ShareTargetOpener; the first that cannot be connected ends the job with
// kShareConnectFailed and nothing written. Such a file goes through the same part file, checks
// and flush in a private staging folder of the service's, and is then copied to the share
// under a part name and renamed into place there, on the flusher's thread (the one user of the
// share connections). The share's logon decides what may be written; a share keeps no owners,
// so only administrators replace an existing file there (others get a copy name). Their part
// files are not resumed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <wx/string.h>

#include "platform/errors.h"
#include "platform/userids.h"
#include "service/db/restore_item.h"
#include "service/pipe/job_controls.h"
#include "service/results/errorcodes.h"
#include "veltan/streams/stream.h"

namespace Cobrin {
class HalvexClient;
}
namespace localbackup {
class Destination;
}
namespace platform {
class TargetFolder;
}
namespace Veltan {
class FiberCondition;
class FiberMutex;
class IOManager;
}  // namespace Veltan

namespace brelloc::pipe {
class ThreadSafePipeMessageQueue;
}

class BackupTimeHashDatabase;
class ProgressPacer;
class ResumeDatabase;
class RestoreQueue;

namespace brelloc::restore {

// Keys of one job: -1 names the AES key, 0 and above the Blowfish keys in order (the request's
// or the stored user key, the legacy keys, the built-in key).
struct RestoreKeys {
    std::optional<std::string> aes;
    std::vector<std::string> blowfish;

    bool Has(int index) const {
        return index == -1 ? aes.has_value()
                           : index >= 0 && static_cast<std::size_t>(index) < blowfish.size();
    }
};

// The job's connection to the storage service. Open runs on the job's fiber before any
// download; Storage is valid between a successful Open and Close.
class RestoreDownloads {
public:
    virtual ~RestoreDownloads() = default;
    // 0, or the result code that ends the job. Once `cancelEvent` (the job's; may be null) is
    // set, the connection's waits end: its requests are aborted and none sleeps to retry.
    virtual std::int32_t Open(Veltan::IOManager& ioManager, platform::HANDLE cancelEvent) = 0;
    virtual Cobrin::HalvexClient& Storage() = 0;
    virtual void Close() noexcept = 0;
};
using RestoreDownloadsFactory = std::function<std::unique_ptr<RestoreDownloads>()>;

// Whether `plain` bytes are what the version `entry` names deciphers to: the entry carries the
// stored size, padding included, of either cipher's block (16 AES, 8 Blowfish); a reserved file
// is stored as it is.
bool PlainSizeFitsVersion(const RestoreFileEntry& entry, std::int64_t plain);

// A local store that may hold restored versions (the local backup). The job asks it per file
// and, when it holds that very version, reads the plain content from it instead of the
// storage service; everything else (part file, checks, placing) is the same.
class LocalRestoreSource {
public:
    virtual ~LocalRestoreSource() = default;
    // The plain content of the version, or null when the store does not hold it.
    virtual Veltan::Stream::ptr Open(const RestoreFileEntry& entry) = 0;
};

// Connects the share `share` ("//server/share") with the logon stored for it, as the folder
// the job writes below: null with the connection's Windows error as the last error. Start-up
// installs the share code's opener; with none every share target fails to connect.
using ShareTargetOpener =
    std::function<std::unique_ptr<localbackup::Destination>(const std::string& share)>;
void SetShareTargetOpener(ShareTargetOpener opener);

// The share ("//server/share", "/" separators) of a target written as a share path, and the
// path below it ("a/b/name"); both empty for a malformed one (never a local path); false for a
// local target.
bool SplitShareTarget(const std::string& target, std::string* share, std::string* below);

struct RestoreRequest {
    std::int64_t restoreId = 0;
    std::vector<RestoreFileEntry> files;
    RestoreKeys keys;
    int internalFlags = 0;
    uid_t requester = 0;
    gid_t requesterGroup = 0;
    std::vector<gid_t> requesterGroups;  // supplementary, the primary one included
    bool requesterIsAdmin = false;
};

// Result codes of this job, rows of the result table.
inline constexpr std::int32_t kRestoreCancelled = EC_CANCELLED;
inline constexpr std::int32_t kDiskFull = EC_DISK_FULL;
inline constexpr std::int32_t kShareConnectFailed = EC_SHARE_CONNECT_FAILED;
// The restore files held by no key, damaged, or not matching their backup-time hash.
inline constexpr std::int32_t kRestoreDecryptFailed = EC_RESTORE_DECRYPT_FAILED;
inline constexpr std::int32_t kRestoreDirectoryFailed = EC_RESTORE_DIRECTORY_FAILED;
inline constexpr std::int32_t kRestoreWriteFailed = EC_RESTORE_WRITE_FAILED;
inline constexpr std::int32_t kRestoreFilesSkipped = EC_RESTORE_FILES_SKIPPED;
// A request whose requester is not known is never carried out (the system's "access denied").
inline constexpr std::int32_t kRestoreAccessDenied = platform::ERROR_ACCESS_DENIED;

// Bits of a restored file's flags, as its history row and the files' end message carry them.
inline constexpr std::uint32_t kRestoredAsCopy = 1;         // the target kept; a copy name taken
inline constexpr std::uint32_t kSkippedPartialVersion = 2;  // a version stored only in part
inline constexpr std::uint32_t kRefusedToRequester = 4;     // the requester may not read the file

// Part files of files this large or larger keep a resume row and survive a failure.
inline constexpr std::int64_t kResumableSize = 1048576;

class RestoreAgent : public pipe::JobThread {
public:
    RestoreAgent(RestoreRequest request, pipe::JobToken& token,
                 pipe::ThreadSafePipeMessageQueue* queue, RestoreDownloadsFactory downloads,
                 std::shared_ptr<LocalRestoreSource> local = {});
    ~RestoreAgent() override;

    // The job's result once it has ended.
    std::int32_t Result() const { return m_result; }
    std::int64_t RequestId() const override { return m_request.restoreId; }
    // Runs the job on the calling thread (Body does this on the job's own thread).
    std::int32_t Entry();

protected:
    void Body() override;

private:
    struct FileWork;
    // A file whose part file is whole and checked, waiting to be placed with its batch: durable
    // and closed, or open until the batch's flush of its file system.
    struct WholeFile {
        RestoreFileEntry* entry;
        std::unique_ptr<FileWork> work;
    };

    void RestoreSingleFile(RestoreFileEntry& entry);
    // Makes whole files durable and places them a batch at a time (put in place, recorded):
    // while a batch is full, or with `all` until none is left; with `once`, one batch only.
    void PlaceWholeFiles(bool all, bool once = false);
    void PlaceNextBatch();
    // On the flusher's thread: names each file of the batch and records those placed in one
    // transaction. `results[i]` gets the failure of file i (0: placed).
    void PlaceBatch(std::vector<WholeFile>& batch, std::vector<std::int32_t>& results);
    // Runs `work` on the flusher's thread while the calling fiber waits (the other fibers go
    // on); an exception it throws is rethrown here.
    void OnFlusher(const std::function<void()>& work);
    // The same on a thread of `manager`; on the calling fiber when there is none.
    void OnThreadOf(Veltan::IOManager* manager, const std::function<void()>& work);
    // At most the pipeline depth of files download at once; the other fibers flush.
    void TakeDownloadSlot();
    void ReleaseDownloadSlot();
    // On a syncing thread: makes a deferred part file, writes the downloaded bytes the file
    // still holds, checks the whole against its backup-time hash and puts the metadata on; then,
    // unless its batch's flush will, makes the data durable and closes it. The failure's result
    // code, 0 when whole.
    std::int32_t MakeDurable(const RestoreFileEntry& entry, FileWork& work);
    // On a syncing thread: makes the batch's files that wait for their file system's flush
    // durable and closes them; `results[i]` gets the failure of file i. The longest flush, in
    // milliseconds.
    std::int64_t FlushBatch(std::vector<WholeFile>& batch, std::vector<std::int32_t>& results);
    // Counts slow file-system flushes; after two in a row the next files flush their own data.
    void NoteFlushTime(std::int64_t ms);
    // Records on the flusher's thread where a resumable file resumes: `written` bytes, made
    // durable first when `flush`. False, with the last error, when the data could not be
    // flushed.
    bool RecordResumePoint(const RestoreFileEntry& entry, const FileWork& work,
                           std::int64_t written, bool flush);
    // On the flusher's thread only: resume rows are written and removed through its connection
    // alone, in the order the files ask.
    ResumeDatabase& FlusherResume();
    // The one removal of a file's resume row from the job's fibers (on the flusher's thread).
    void RemoveResumePoint(const RestoreFileEntry& entry);
    // Notes a file's failure and removes its part file unless it is kept for resuming.
    void FailFile(RestoreFileEntry& entry, FileWork& work, std::int32_t result);
    // Marks the files from `from` to `to` that a non-administrator requester may not read; they
    // are not restored. The bytes of those marked that were neither skipped nor restored.
    std::int64_t RefuseUnreadableFiles(std::size_t from, std::size_t to);
    void NoteResult(std::int32_t result);
    // The target's folder, the local store's copy, the backup-time hash and the part file, ready
    // for the download; a failure's result code or 0.
    std::int32_t PreparePart(RestoreFileEntry& entry, FileWork& work);
    // Fills the part file (trying the other keys when the first does not fit) and checks it.
    std::int32_t FillPart(RestoreFileEntry& entry, FileWork& work);
    // Makes the part file, or leaves it to MakeDurable when the download fits in one buffer.
    void OpenPartFile(RestoreFileEntry& entry, FileWork& work);
    // On the calling thread, as the requester: a new part file for the work's target, its
    // name tried from `firstName` on; false with the last error.
    bool CreatePartFile(FileWork& work, unsigned firstName) const;
    // The backup-time hash of a file of the request (empty when none was taken); each is
    // handed out once.
    wxString BackupHashOf(const RestoreFileEntry& entry);
    // The part file a crash left, when its resume row names one of this target that is there;
    // a row that names none is removed.
    void TakeUpPartFile(const RestoreFileEntry& entry, FileWork& work);
    // As the requester: takes up the part file the row names; false when the row names none
    // that can be taken up (its part file, if ours, removed).
    bool TakeUpSavedPart(const RestoreFileEntry& entry, FileWork& work);
    // The target folder `path`, opened as the requester without following links; null with
    // the last error when it cannot be opened or made.
    std::shared_ptr<const platform::TargetFolder> FolderFor(const std::string& path);
    // Makes and opens, in one visit to the folder maker's thread, the folders that the files from
    // `index` on need and the cache does not hold, unless a batch covered that file already.
    void MakeFoldersAhead(std::size_t index);
    // The open folder `path` from the cache, now its latest; null when it is not there or was
    // removed since.
    std::shared_ptr<const platform::TargetFolder> CachedFolder(const std::string& path);
    // Keeps `folder` open as the latest, the least recent one closed beyond the cache's bound.
    void RememberFolder(const std::string& path,
                        std::shared_ptr<const platform::TargetFolder> folder);
    // Copies the chain into the part file from the work's offset; false on a wrong key. The
    // last buffer of a download is held for MakeDurable, so that a small file's write and hash
    // go with its flush, off the job's thread.
    bool Download(RestoreFileEntry& entry, FileWork& work, int key);
    // The key a file starts with: the job's current one, unless the stored size rules it out.
    int FirstKeyFor(const RestoreFileEntry& entry) const;
    // The key whose decipherment of the stored last chunk gives a valid padding, the object
    // having the stored size the manifest lists; none when no other key does.
    std::optional<int> FindFileKey(const RestoreFileEntry& entry, int used);
    // Re-ciphers the whole chunks written so far from `used` to `found`, in place.
    void RecipherPart(FileWork& work, int used, int found, std::int64_t upTo);
    bool MatchesBackupHash(FileWork& work);
    std::int32_t PlaceFile(RestoreFileEntry& entry, FileWork& work);
    // PlaceFile for a target on a share: the staged part file copied there and named.
    std::int32_t PlaceOnShare(RestoreFileEntry& entry, FileWork& work);
    // Connects every share the request's targets name; 0 or kShareConnectFailed.
    std::int32_t ConnectShares();
    // The private folder share targets are staged in, opened (made) on first use; null with
    // the last error when it cannot be.
    std::shared_ptr<const platform::TargetFolder> StagingFolder();
    // Whether the work's files are made and named with the requester's rights: a local
    // target of a requester who is no administrator.
    bool AsRequester(const FileWork& work) const;
    void Finish(std::int32_t result);
    bool Stopping() const { return StopRequested(); }

    RestoreRequest m_request;
    pipe::ThreadSafePipeMessageQueue* m_queue;
    // Bytes, names and files' ends at a pace the clients can follow; the job's thread only.
    std::unique_ptr<ProgressPacer> m_progress;
    RestoreDownloadsFactory m_downloadsFactory;
    std::shared_ptr<LocalRestoreSource> m_local;
    std::unique_ptr<RestoreDownloads> m_downloads;
    std::unique_ptr<ResumeDatabase> m_resume;
    // The flusher thread's own connection (one per thread): resume rows are written there.
    std::unique_ptr<ResumeDatabase> m_flusherResume;
    std::unique_ptr<RestoreQueue> m_restoreQueue;
    std::unique_ptr<BackupTimeHashDatabase> m_hashes;
    // The hashes of the request's files from m_hashesFrom on.
    std::vector<wxString> m_hashesAhead;
    std::size_t m_hashesFrom = 0;
    // The folders used last, the latest first, kept open for the next files.
    struct OpenFolder {
        std::string path;
        std::shared_ptr<const platform::TargetFolder> folder;
    };
    std::vector<OpenFolder> m_folderCache;
    // The shares of the request's targets, by their case-folded "//server/share"; used on the
    // flusher's thread once connected.
    std::map<std::string, std::unique_ptr<localbackup::Destination>> m_shares;
    std::string m_stagingPath;
    std::shared_ptr<const platform::TargetFolder> m_staging;
    // Files before this one had their folders made ahead; one batch at a time (the mutex).
    std::size_t m_foldersMadeTo = 0;
    std::unique_ptr<Veltan::FiberMutex> m_makingFolders;
    std::vector<WholeFile> m_whole;
    bool m_placedFirst = false;  // the job's first whole file was sent to its place
    // While the job's first file is restored alone, it reads ahead for itself only: the
    // hashes and folders of the others would hold it up.
    bool m_firstAlone = false;
    // Batches are named and recorded on the flusher's thread, so downloads go on
    // meanwhile; one batch at a time (m_placing), the next one's flush meanwhile (m_batchesOut).
    Veltan::IOManager* m_io = nullptr;
    Veltan::IOManager* m_flusher = nullptr;
    Veltan::IOManager* m_syncers = nullptr;
    Veltan::IOManager* m_folderMaker = nullptr;
    std::unique_ptr<Veltan::FiberMutex> m_placing;
    // Download slots taken, of m_downloadSlots (the pipeline depth).
    std::unique_ptr<Veltan::FiberMutex> m_slots;
    std::unique_ptr<Veltan::FiberCondition> m_slotFree;
    int m_downloading = 0;
    int m_downloadSlots = 1;
    // Set when file-system flushes proved slow (other programs' data to write): the files after
    // them flush their own data. The job's thread counts the slow ones in a row.
    std::atomic<bool> m_flushEachFile{false};
    int m_slowFlushes = 0;
    // Batches taken to be flushed and placed.
    std::unique_ptr<Veltan::FiberMutex> m_batches;
    std::unique_ptr<Veltan::FiberCondition> m_batchDone;
    int m_batchesOut = 0;
    // Counts part files as they are opened: the first opened of a flush round is the one whose
    // file-system flush reports every write-back failure of the others.
    mutable std::atomic<std::uint64_t> m_partsOpened{0};
    // Part-file names; seeded once per job.
    std::minstd_rand m_partNames;
    std::int64_t m_bytesRestored = 0;
    std::int32_t m_filesRestored = 0;
    std::int32_t m_filesSkipped = 0;
    int m_currentKey = 0;
    std::int32_t m_firstFailure = 0;
    std::int32_t m_result = 0;
};

}  // namespace brelloc::restore
