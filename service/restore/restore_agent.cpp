#include "service/restore/restore_agent.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <exception>
#include <iterator>
#include <mutex>
#include <random>
#include <set>

#include <wx/log.h>

#include "cobrin/storage/aes_blocks.h"
#include "cobrin/storage/cipherstream.h"
#include "cobrin/storage/halvexclient.h"
#include "platform/errors.h"
#include "platform/fsidentity.h"
#include "platform/service.h"
#include "platform/smbclient.h"
#include "platform/systemstate.h"
#include "platform/targetfolder.h"
#include "platform/thread.h"
#include "service/db/backup_time_hashes.h"
#include "service/db/invalid_files.h"
#include "service/db/invalid_files_listing.h"
#include "service/db/restore_queue.h"
#include "service/db/resume_database.h"
#include "service/helpers/filesystem.h"
#include "service/helpers/tempfolders.h"
#include "service/localbackup/destination.h"
#include "service/log/servicelog.h"
#include "service/log/textutils.h"
#include "service/pipe/pipe_thread.h"
#include "service/pipe/progress_pacer.h"
#include "service/restore/restorestream.h"
#include "service/results/translate.h"
#include "service/settings/optionssettings.h"
#include "service/settings/rootsettings.h"
#include "veltan/exception.h"
#include "veltan/fibersynchronization.h"
#include "veltan/http/http.h"
#include "veltan/iomanager_iocp.h"
#include "veltan/parallel.h"
#include "veltan/scheduler.h"
#include "veltan/streams/null.h"

namespace brelloc::restore {

namespace {

using pipe::PipeMessage;
using pipe::PipeMessageId;

constexpr std::int64_t kChunk = 4096;
constexpr std::size_t kCopyBuffer = 256 * 1024;
// A resume point (data flushed, extent recorded) after this many bytes.
constexpr std::int64_t kResumeInterval = 8 * 1048576;
constexpr int kMaxCopyNames = 1000;
// Whole files are written, checked and made durable on a few syncing threads while the
// downloads go on. Beside the downloads, this many files may be there, each holding its
// descriptor.
constexpr int kSyncThreads = 8;
constexpr int kSyncingFiles = 32;
// A file-system flush also writes every other program's unsaved data there: one that takes
// longer than this (on a busy machine it took seconds) leaves the next files to their own.
constexpr std::int64_t kSlowFlushMs = 250;
// Whole files wait for their names in batches: one flush of each file system makes a batch
// durable (a disk flush per file would cap a restore of small files at the disk's flush rate),
// one transaction records it. Each file keeps its folder, and until that flush its part file,
// open: the batches out and the one filling are bounded.
constexpr std::size_t kPlaceBatchFiles = 64;
// Batches flushing or being placed at once: one's flush runs while another is placed.
constexpr int kBatchesOut = 2;
constexpr unsigned kMaxPartNames = 1000;
// A part file's name is "." + the target's name (cut to fit) + ".xxxx.part": the longest name a
// folder entry takes (255 bytes on the file systems we write to) must still get one.
constexpr std::size_t kMaxNameBytes = 255;
constexpr std::size_t kPartSuffixBytes = 10;  // ".xxxx.part"
// Odd, so that successive part names go through every one of the 0x8000.
constexpr unsigned kPartNameStep = 7919;
constexpr std::uint32_t kReadOnlyAttribute = 0x1;
// Target folders kept open (a descriptor each) for the files that follow.
constexpr std::size_t kCachedFolders = 128;
// Backup-time hashes read at once, from the file that asks on.
constexpr std::size_t kHashesAhead = 256;
// Making a folder waits on the disk (on a file system that just freed many inodes, a mkdir took
// about 150 us of the job's thread): the folders the next files need are made and opened on a
// thread of their own, this many files' or this many folders' worth in one visit.
constexpr std::size_t kFilesAhead = 256;
constexpr std::size_t kFoldersAhead = 32;

// Raised inside a file's work with the result it ends with; the message is logged already.
struct FileFailure {
    std::int32_t code;
};

// The name shown to the clients: the manifest path after its last separator.
wxString ShownName(const wxString& manifestPath) {
    const int slash = manifestPath.Find('/', true);
    return slash == wxNOT_FOUND ? manifestPath : manifestPath.Mid(slash + 1);
}

std::int32_t Translate(const char* operation) {
    return static_cast<std::int32_t>(TranslateCurrentException(operation));
}

std::int32_t WriteFailureCode(platform::DWORD error) {
    return error == platform::ERROR_DISK_FULL ? kDiskFull : kRestoreWriteFailed;
}

std::unique_ptr<Cobrin::CryptoStream> Decipherer(const RestoreKeys& keys, int key,
                                                 Veltan::Stream::ptr parent, std::int64_t offset) {
    if (key == -1) {
        return std::make_unique<Cobrin::AESStream>(std::move(parent), *keys.aes, false, offset);
    }
    return std::make_unique<Cobrin::BlowfishStream>(
        std::move(parent), keys.blowfish[static_cast<std::size_t>(key)], false, offset);
}

// The stored length of `size` plain bytes under a cipher of `block` bytes (padding included).
std::int64_t StoredLength(std::int64_t size, std::int64_t block) {
    return (size / block + 1) * block;
}

// The cipher block of a key: 16 for the AES key (-1), 8 for the Blowfish ones.
std::int64_t BlockOf(int key) {
    return key == -1 ? 16 : 8;
}

// Whether `plain` bytes are what a version the manifest lists with `stored` bytes deciphers to:
// the manifest gives the stored size, padding included, never the plain one.
bool PlainFitsStored(std::int64_t plain, std::int64_t stored, std::int64_t block) {
    return plain >= 0 && StoredLength(plain, block) == stored;
}

std::int64_t LastChunkStart(std::int64_t length) {
    return length <= 0 ? 0 : (length - 1) / kChunk * kChunk;
}

// The digest in lower-case hexadecimal.
wxString HexDigest(EVP_MD_CTX* md) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(md, digest, &size);
    return wxString::FromAscii(BytesToHex(digest, size).c_str());
}

// Splits an absolute target path into its folder and its name; false when it names no file.
bool SplitTarget(const std::string& target, std::string* folder, std::string* name) {
    const std::size_t slash = target.rfind('/');
    if (target.empty() || target[0] != '/' || slash == std::string::npos ||
        slash + 1 == target.size()) {
        return false;
    }
    *folder = slash == 0 ? std::string("/") : target.substr(0, slash);
    *name = target.substr(slash + 1);
    return true;
}

// The folder `path` opened from its open `parent`, made when missing; a parent not given is
// opened (made) from the root into `parent` first. "/" itself has no parent.
std::shared_ptr<const platform::TargetFolder> MakeFolder(
    const std::string& path, std::shared_ptr<const platform::TargetFolder>& parent) {
    const std::size_t slash = path.rfind('/');
    const std::string leaf = path.substr(slash + 1);
    if (!leaf.empty() && !parent) {
        parent = std::make_shared<platform::TargetFolder>(platform::TargetFolder::open(
            slash == 0 ? std::string("/") : path.substr(0, slash), true));
    }
    return std::make_shared<platform::TargetFolder>(parent && parent->valid()
                                                        ? parent->below(leaf, true)
                                                        : platform::TargetFolder::open(path, true));
}

// The part of a target's name its part file's name carries: the whole name when it fits, else
// its longest start that ends on a whole UTF-8 character (the name recorded for resuming must
// stay text).
std::string PartStem(const std::string& name) {
    const std::size_t room = kMaxNameBytes - 1 - kPartSuffixBytes;
    if (name.size() <= room) {
        return name;
    }
    std::size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return name.substr(0, cut);
}

std::string ParentOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::mutex g_shareOpenerLock;
ShareTargetOpener g_shareOpener;

// The key of a share among the job's: Windows names shares without regard to case.
std::string ShareKey(const std::string& share) {
    std::string key = share;
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return key;
}

// Names a whole file: `own` tries the target's own name; when that fails, `copy` tries the copy
// names "base (n).ext" in turn while they are taken. The name taken (`asCopy` set for a copy
// name), or empty with the last error.
std::string TakeName(const std::string& name, const std::function<bool()>& own,
                     const std::function<bool(const std::string&)>& copy, bool* asCopy) {
    if (own()) {
        return name;
    }
    std::string base = name;
    std::string extension;
    const std::size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) {
        base = name.substr(0, dot);
        extension = name.substr(dot);
    }
    for (int n = 1; n <= kMaxCopyNames; ++n) {
        const std::string candidate = base + " (" + std::to_string(n) + ")" + extension;
        if (copy(candidate)) {
            *asCopy = true;
            return candidate;
        }
        if (platform::GetLastError() != platform::ERROR_FILE_EXISTS) {
            break;
        }
    }
    return {};
}

// Records where a file was placed; a copy name taken in place of a target to overwrite is
// told.
void NotePlaced(RestoreFileEntry& entry, const wxString& placed, bool asCopy) {
    entry.SetTargetPath(placed);
    if (asCopy && entry.overwrite) {
        wxLogWarning("File could not be overwritten, renamed as a copy (%s)", entry.targetPath);
        entry.flags |= kRestoredAsCopy;
    }
}

// "a/b" and "name" joined; `folder` may be empty (the share's root).
std::string BelowShare(const std::string& folder, const std::string& name) {
    return folder.empty() ? name : folder + "/" + name;
}

}  // namespace

void SetShareTargetOpener(ShareTargetOpener opener) {
    std::lock_guard lock(g_shareOpenerLock);
    g_shareOpener = std::move(opener);
}

bool SplitShareTarget(const std::string& target, std::string* share, std::string* below) {
    if (!platform::isSmbPath(target)) {
        return false;
    }
    platform::SmbPath parts;
    if (!platform::parseSmbPath(target, &parts)) {
        share->clear();
        below->clear();
        return true;
    }
    *share = "//" + parts.server + "/" + parts.share;
    *below = parts.rest;
    return true;
}

bool PlainSizeFitsVersion(const RestoreFileEntry& entry, std::int64_t plain) {
    if (IsReservedDataFileName(entry.serverName)) {
        return plain == entry.size;
    }
    return PlainFitsStored(plain, entry.size, BlockOf(0)) ||
           PlainFitsStored(plain, entry.size, BlockOf(-1));
}

// What one file's work holds between its steps.
struct RestoreAgent::FileWork {
    // For a share target: the staging folder and its path. The share's connection, the share
    // ("//server/share") and the target's folder below it ("" for its root).
    std::shared_ptr<const platform::TargetFolder> folder;
    std::string folderPath;
    localbackup::Destination* share = nullptr;
    std::string shareName;
    std::string shareFolder;
    std::string name;
    std::string partName;
    int fd = -1;
    // Where the part file was opened among the job's (m_partsOpened).
    std::uint64_t openOrder = 0;
    // Its file system: a whole file still open waits for its batch's flush of that file
    // system (FlushBatch).
    dev_t device = 0;
    std::int64_t offset = 0;
    std::int64_t written = 0;
    int key = 0;
    bool resumable = false;
    bool fromLocal = false;
    // Bytes already written were turned over to another key and may not be on the disk yet.
    bool rewritten = false;
    // The part file is made only when the download is whole (MakeDurable), its name from
    // `firstName` on.
    bool deferred = false;
    unsigned firstName = 0;
    std::int64_t start = 0;
    std::int64_t end = 0;
    // The backup-time hash (empty when none was taken), and its digest of the bytes written
    // from the file's start by the last download, when that one began at the start.
    wxString expectedHash;
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md{nullptr, EVP_MD_CTX_free};
    // Downloaded bytes not yet written: `held` of them from the buffer's start, which go at
    // `written`. Writes go a whole buffer at a time.
    std::unique_ptr<char[]> buffer;
    std::size_t bufferSize = 0;
    std::size_t held = 0;

    ~FileWork() { platform::closeFile(fd); }
    void Close() {
        platform::closeFile(fd);
        fd = -1;
    }
    std::string PartPath() const { return folderPath + "/" + partName; }

    // Writes and hashes the held bytes; false with the last error.
    bool WriteHeld() {
        if (held == 0) {
            return true;
        }
        if (!platform::writeFileAt(fd, buffer.get(), held, written)) {
            return false;
        }
        if (md) {
            EVP_DigestUpdate(md.get(), buffer.get(), held);
        }
        written += static_cast<std::int64_t>(held);
        held = 0;
        return true;
    }
};

RestoreAgent::RestoreAgent(RestoreRequest request, pipe::JobToken& token,
                           pipe::ThreadSafePipeMessageQueue* queue,
                           RestoreDownloadsFactory downloads,
                           std::shared_ptr<LocalRestoreSource> local)
    : JobThread("The restore job", token),
      m_request(std::move(request)),
      m_queue(queue),
      m_progress(std::make_unique<ProgressPacer>(queue, PipeMessageId::QM_RESTORE_DATA_PROCESSED)),
      m_downloadsFactory(std::move(downloads)),
      m_local(std::move(local)),
      m_resume(std::make_unique<ResumeDatabase>()),
      m_restoreQueue(std::make_unique<RestoreQueue>()),
      m_makingFolders(std::make_unique<Veltan::FiberMutex>()),
      m_placing(std::make_unique<Veltan::FiberMutex>()),
      m_slots(std::make_unique<Veltan::FiberMutex>()),
      m_slotFree(std::make_unique<Veltan::FiberCondition>(*m_slots)),
      m_batches(std::make_unique<Veltan::FiberMutex>()),
      m_batchDone(std::make_unique<Veltan::FiberCondition>(*m_batches)),
      m_partNames(std::random_device()()) {
    // The account's key comes first: the AES key when the account uses one.
    m_currentKey = m_request.keys.aes ? -1 : 0;
}

RestoreAgent::~RestoreAgent() {
    Wait();
}

int RestoreAgent::FirstKeyFor(const RestoreFileEntry& entry) const {
    // A stored size that is no whole number of AES blocks was never enciphered with AES.
    if (m_currentKey == -1 && entry.size % BlockOf(-1) != 0 && m_request.keys.Has(0)) {
        return 0;
    }
    return m_currentKey;
}

void RestoreAgent::Body() {
    AttachThreadToServiceLog();
    platform::setThreadName(platform::GetCurrentThreadId(), "RestoreAgent");
    m_result = Entry();
}

void RestoreAgent::Finish(std::int32_t result) {
    m_result = result;
    m_progress->Flush();
    PostToClients(m_queue, PipeMessage(PipeMessageId::QM_UPDATING_DATABASE));
    m_restoreQueue->MarkRestoreComplete(m_request.restoreId, result);
    PostToClients(m_queue, PipeMessage(PipeMessageId::QM_FINISH_UPDATING_DATABASE));
    PostToClients(m_queue,
                  PipeMessage(PipeMessageId::QM_FINISH_RESTORE, static_cast<std::uint32_t>(result),
                              static_cast<std::uint64_t>(m_bytesRestored),
                              static_cast<std::uint32_t>(m_filesRestored), wxString()));
}

std::int32_t RestoreAgent::Entry() {
    const std::int64_t id = m_request.restoreId;
    if (!OptionsSettings::GetConfRestores() && OptionsSettings::GetDisableShellNse()) {
        Finish(kRestoreCancelled);
        return kRestoreCancelled;
    }
    // The machine stays awake for the job; every way out releases this thread's request.
    platform::SetThreadExecutionState(platform::ES_CONTINUOUS | platform::ES_SYSTEM_REQUIRED);
    struct AwakeRelease {
        ~AwakeRelease() { platform::SetThreadExecutionState(platform::ES_CONTINUOUS); }
    } awake;
    wxLogMessage("Starting restore id %lld", static_cast<long long>(id));
    PostToClients(m_queue, PipeMessage(PipeMessageId::QM_BEGIN_RESTORE, 0,
                                       static_cast<std::uint32_t>(m_request.internalFlags)));
    if (!m_request.requesterIsAdmin && m_request.requester == 0) {
        wxLogError("Restore %lld names no requester; refused", static_cast<long long>(id));
        Finish(kRestoreAccessDenied);
        return kRestoreAccessDenied;
    }
    // The first file is looked at now, the others once it is restored: the whole request looked
    // at first held up its first file.
    RefuseUnreadableFiles(0, 1);
    if (ConnectShares() != 0) {
        wxLogError("Can't connect destination share(s); restore canceled");
        Finish(kShareConnectFailed);
        return kShareConnectFailed;
    }

    std::int32_t result = 0;
    // Declared first, so that they stop after the job's manager has nothing left for them.
    Veltan::IOManager flusher(1, false);
    m_flusher = &flusher;
    Veltan::IOManager syncers(kSyncThreads, false);
    m_syncers = &syncers;
    // Apart from the syncing threads: a batch of folders queued behind their flushes would hold
    // up the files that wait for it.
    Veltan::IOManager folderMaker(1, false);
    m_folderMaker = &folderMaker;
    // Someone waits for a restore, and this thread, which runs every download, decides how long:
    // started at the service's background priority, it runs at normal priority, while the job's
    // helpers, started above, keep the background one and give way to it. Its own priority
    // comes back at the end.
    struct NormalPriority {
        const int was = platform::getThreadNice();
        NormalPriority() {
            if (was > 0) {
                platform::setThreadNice(0);
            }
        }
        ~NormalPriority() {
            if (was > 0) {
                platform::setThreadNice(was);
            }
        }
    } normalPriority;
    Veltan::IOManager ioManager(1, true);
    m_io = &ioManager;
    ioManager.schedule([&] {
        DelimitedList invalid;
        m_downloads = m_downloadsFactory ? m_downloadsFactory() : nullptr;
        const std::int32_t opened =
            m_downloads ? m_downloads->Open(ioManager, CancelEvent()) : kRestoreWriteFailed;
        if (opened != 0) {
            // Finishing the request keeps the restores thread from taking it again at once,
            // in a loop against a server that refuses.
            wxLogError("Unable to connect for restore %lld: 0x%08x", static_cast<long long>(id),
                       static_cast<unsigned>(opened));
            result = opened;
            m_downloads.reset();
            return;
        }
        try {
            InvalidFilesHelper helper;
            helper.UpdateInvalidList(InvalidVersionsListing(m_downloads->Storage()));
            helper.Get(invalid);
        } catch (const std::exception& e) {
            wxLogError("Unknown Exception getting invalid files list in restoreagent: %s",
                       e.what());
        }
        std::int64_t total = 0;
        const bool anyInvalid = !invalid.Empty();  // no name to format for each file then
        for (RestoreFileEntry& entry : m_request.files) {
            if ((entry.flags & kRefusedToRequester) != 0) {
                continue;
            }
            if (anyInvalid && invalid.Contains(entry.serverName,
                                               wxString::Format("%lld", static_cast<long long>(
                                                                            entry.timestamp)))) {
                entry.flags |= kSkippedPartialVersion;
                ++m_filesSkipped;
                wxLogError("Cannot restore partial file %s version %lld", entry.serverName,
                           static_cast<long long>(entry.timestamp));
            } else {
                total += entry.size;
            }
        }
        const auto announceSize = [&] {
            PostToClients(m_queue, PipeMessage(PipeMessageId::QM_RESTORE_SIZE,
                                               static_cast<std::uint64_t>(total),
                                               static_cast<std::uint32_t>(m_request.files.size())));
        };
        announceSize();
        m_downloadSlots = std::clamp<int>(OptionsSettings::GetRestorePipelineDepth(), 1, 32);
        try {
            // The first file alone, the others after it: started beside it, their downloads,
            // part files and flushes held it up (a request of 1,000 files showed its first file
            // 35 ms after a request of one).
            auto rest = m_request.files.begin();
            if (rest != m_request.files.end()) {
                m_firstAlone = true;
                RestoreSingleFile(*rest++);
                m_firstAlone = false;
                // The others' refusals correct the size announced.
                if (const std::int64_t refused = RefuseUnreadableFiles(1, m_request.files.size())) {
                    total -= refused;
                    announceSize();
                }
            }
            // The fibers beyond the downloads' depth are those whose data is being flushed.
            Veltan::parallel_for(
                rest, m_request.files.end(),
                [this](RestoreFileEntry& entry) { RestoreSingleFile(entry); },
                m_downloadSlots + kSyncingFiles);
        } catch (...) {
            NoteResult(Translate("get"));
        }
        // Files already whole are put in place even when the job stops early.
        PlaceWholeFiles(true);
        result = m_firstFailure;
        m_downloads->Close();
        m_downloads.reset();
    });
    ioManager.stop();
    m_io = nullptr;
    m_flusher = nullptr;
    m_syncers = nullptr;
    m_folderMaker = nullptr;
    m_flusherResume.reset();
    m_folderCache.clear();
    m_shares.clear();
    if (m_staging) {
        // Every staged file was placed or removed with its file.
        m_staging.reset();
        const std::size_t slash = m_stagingPath.rfind('/');
        platform::TargetFolder::open(m_stagingPath.substr(0, slash), false)
            .removeFolder(m_stagingPath.substr(slash + 1));
    }

    if (result == kRestoreCancelled && StopRequested()) {
        result = StopCode();
    }
    if (m_filesSkipped > 0) {
        wxLogWarning("%d files for restore skipped.", m_filesSkipped);
        if (result == 0) {
            result = kRestoreFilesSkipped;
        }
    }
    Finish(result);
    if (result != 0) {
        wxLogError("Restore failed with code 0x%08x", static_cast<unsigned>(result));
    } else {
        m_resume->CleanupRestores();
    }
    wxLogMessage("Restore completed.");
    return result;
}

std::int32_t RestoreAgent::ConnectShares() {
    // Each share once, in the order of their names.
    std::map<std::string, std::string> wanted;
    for (const RestoreFileEntry& entry : m_request.files) {
        std::string share;
        std::string below;
        if (!entry.restored && SplitShareTarget(PathBytes(entry.targetPath), &share, &below) &&
            !share.empty()) {
            wanted.emplace(ShareKey(share), share);
        }
    }
    if (wanted.empty()) {
        return 0;
    }
    ShareTargetOpener opener;
    {
        std::lock_guard lock(g_shareOpenerLock);
        opener = g_shareOpener;
    }
    for (const auto& [key, share] : wanted) {
        std::unique_ptr<localbackup::Destination> connected;
        if (opener) {
            connected = opener(share);
        } else {
            platform::SetLastError(platform::ERROR_NOT_SUPPORTED);
        }
        if (!connected) {
            wxLogError("Failed to connect to network share %s: %d", wxString::FromUTF8(share),
                       platform::GetLastError());
            m_shares.clear();
            return kShareConnectFailed;
        }
        m_shares.emplace(key, std::move(connected));
    }
    return 0;
}

std::shared_ptr<const platform::TargetFolder> RestoreAgent::StagingFolder() {
    if (m_staging) {
        return m_staging;
    }
    const std::string temp = PathBytes(GetSystemTempDirectory());
    if (temp.empty()) {
        platform::SetLastError(platform::ERROR_PATH_NOT_FOUND);
        return nullptr;
    }
    const std::string name = "restore-share-" + std::to_string(m_request.restoreId);
    auto staging = std::make_shared<platform::TargetFolder>(
        platform::TargetFolder::open(temp, false).child(name, true, 0700));
    if (!staging->valid()) {
        return nullptr;
    }
    // What a stopped run of this request left is never taken up.
    std::vector<platform::TargetFolder::Listed> left;
    if (staging->list(&left)) {
        for (const auto& entry : left) {
            staging->remove(entry.name);
        }
    }
    m_stagingPath = (temp.back() == '/' ? temp : temp + "/") + name;
    m_staging = std::move(staging);
    return m_staging;
}

bool RestoreAgent::AsRequester(const FileWork& work) const {
    return !m_request.requesterIsAdmin && work.share == nullptr;
}

std::int64_t RestoreAgent::RefuseUnreadableFiles(std::size_t from, std::size_t to) {
    std::int64_t counted = 0;
    if (m_request.requesterIsAdmin) {
        return counted;
    }
    // A user gets back only what that user may read where the file was backed up from (or,
    // where it is gone, the folder it was in): never another user's private files. On this
    // thread only, and nothing here lets another fiber run meanwhile.
    platform::FsIdentity as(true, m_request.requester, m_request.requesterGroup,
                            &m_request.requesterGroups);
    for (std::size_t i = from; i < std::min(to, m_request.files.size()); ++i) {
        RestoreFileEntry& entry = m_request.files[i];
        if (!entry.restored && !platform::identityMayRead(PathBytes(entry.serverName))) {
            if ((entry.flags & kSkippedPartialVersion) != 0) {
                // Refused rather than skipped, as when it was looked at before the skips.
                entry.flags &= ~kSkippedPartialVersion;
                --m_filesSkipped;
            } else {
                counted += entry.size;
            }
            entry.flags |= kRefusedToRequester;
            wxLogError("Restore %lld: user %lu may not read %s; not restored",
                       static_cast<long long>(m_request.restoreId),
                       static_cast<unsigned long>(m_request.requester), entry.serverName);
            NoteResult(kRestoreAccessDenied);
        }
    }
    return counted;
}

void RestoreAgent::NoteResult(std::int32_t result) {
    if (m_firstFailure == 0) {
        m_firstFailure = result;
    }
}

void RestoreAgent::RestoreSingleFile(RestoreFileEntry& entry) {
    if (entry.restored || (entry.flags & (kSkippedPartialVersion | kRefusedToRequester)) != 0) {
        return;
    }
    if (Stopping()) {
        NoteResult(kRestoreCancelled);
        return;
    }
    auto work = std::make_unique<FileWork>();
    std::int32_t result = 0;
    bool downloading = false;
    try {
        // The folder and the part file are ready before the file takes one of the downloads'
        // places; a file downloaded in one buffer gets its part file with its write.
        result = PreparePart(entry, *work);
        if (result == 0) {
            TakeDownloadSlot();
            downloading = true;
            result = FillPart(entry, *work);
        }
    } catch (const FileFailure& failure) {
        result = failure.code;
    } catch (const Veltan::OperationAbortedException&) {
        result = kRestoreCancelled;
    } catch (...) {
        // A download the stop cut short fails with whatever its aborted connection raised.
        result = Stopping() ? kRestoreCancelled : Translate("get");
    }
    if (downloading) {
        ReleaseDownloadSlot();
    }
    if (result == 0) {
        result = MakeDurable(entry, *work);
    }
    if (result != 0) {
        FailFile(entry, *work, result);
        return;
    }
    m_whole.push_back({&entry, std::move(work)});
    // The job's first whole file takes its place at once, with whatever else is whole then: a
    // request of many files shows its first file as soon as a request of one. Full batches
    // follow.
    if (!m_placedFirst) {
        m_placedFirst = true;
        PlaceWholeFiles(true, true);
    } else if (m_whole.size() >= kPlaceBatchFiles) {
        PlaceWholeFiles(false);
    }
}

void RestoreAgent::TakeDownloadSlot() {
    Veltan::FiberMutex::ScopedLock lock(*m_slots);
    while (m_downloading >= m_downloadSlots) {
        m_slotFree->wait();
    }
    ++m_downloading;
}

void RestoreAgent::ReleaseDownloadSlot() {
    Veltan::FiberMutex::ScopedLock lock(*m_slots);
    --m_downloading;
    m_slotFree->broadcast();
}

std::int32_t RestoreAgent::MakeDurable(const RestoreFileEntry& entry, FileWork& work) {
    bool whole = false;
    bool matches = false;
    bool flushed = false;
    platform::DWORD stampError = 0;
    platform::DWORD error = 0;
    bool created = !work.deferred;
    OnThreadOf(m_syncers, [&] {
        if (!created) {
            created = CreatePartFile(work, work.firstName);
            if (!created) {
                error = platform::GetLastError();
                return;
            }
        }
        // Reserved to the stored size: cut to the bytes written.
        whole = work.WriteHeld() && platform::truncateFile(work.fd, work.written);
        if (!whole) {
            error = platform::GetLastError();
            return;
        }
        matches = MatchesBackupHash(work);
        if (!matches) {
            return;
        }
        // The metadata goes on through the open file, before it has its name: nothing can be
        // put in its place between the two.
        if (!platform::setFileTimeAndWritable(work.fd, entry.mtime,
                                              (entry.attributes & kReadOnlyAttribute) == 0)) {
            stampError = platform::GetLastError();
        }
        platform::FileSystemFacts fileSystem;
        const bool withBatch = !m_flushEachFile && platform::fileSystemOf(work.fd, &fileSystem) &&
                               fileSystem.flushesWhole;
        work.device = fileSystem.device;
        if (withBatch) {
            flushed = true;
            return;
        }
        flushed = platform::flushFileData(work.fd);
        if (!flushed) {
            error = platform::GetLastError();
            return;
        }
        // Durable now: it waits for its name without a descriptor. Closing waits on the file
        // system too.
        work.Close();
    });
    work.buffer.reset();
    if (!created) {
        wxLogError("Unable to open file %s for writing restore file %s: %d",
                   PathFromBytes(work.PartPath()), entry.serverName, error);
        work.partName.clear();
        return kRestoreWriteFailed;
    }
    if (!whole) {
        wxLogError("Unable to write restored data to %s: %d", PathFromBytes(work.PartPath()),
                   error);
        return WriteFailureCode(error);
    }
    if (!matches) {
        wxLogError("Restored content of %s does not match its backup-time hash", entry.targetPath);
        return kRestoreDecryptFailed;
    }
    if (stampError != 0) {
        wxLogError("Unable to update timestamps for %s: %d", entry.targetPath, stampError);
    }
    if (!flushed) {
        wxLogError("Unable to complete %s: %d", PathFromBytes(work.PartPath()), error);
        return WriteFailureCode(error);
    }
    return 0;
}

std::int64_t RestoreAgent::FlushBatch(std::vector<WholeFile>& batch,
                                      std::vector<std::int32_t>& results) {
    std::int64_t slowest = 0;
    // One flush for each file system of the batch, through its first part file opened: that
    // flush reports a failed write-back of any file opened after it.
    std::vector<std::size_t> waiting;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (batch[i].work->fd >= 0) {
            waiting.push_back(i);
        }
    }
    while (!waiting.empty()) {
        const dev_t device = batch[waiting.front()].work->device;
        std::vector<std::size_t> group;
        std::vector<std::size_t> others;
        for (const std::size_t i : waiting) {
            (batch[i].work->device == device ? group : others).push_back(i);
        }
        waiting.swap(others);
        const std::size_t first =
            *std::min_element(group.begin(), group.end(), [&](std::size_t a, std::size_t b) {
                return batch[a].work->openOrder < batch[b].work->openOrder;
            });
        const auto began = std::chrono::steady_clock::now();
        const bool flushed = platform::flushFileSystem(batch[first].work->fd);
        const platform::DWORD error = flushed ? 0 : platform::GetLastError();
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - began)
                              .count();
        if (!flushed) {
            wxLogWarning(
                "Unable to flush the file system of %zu restored files: %d; each is "
                "flushed on its own",
                group.size(), error);
        }
        slowest = std::max<std::int64_t>(slowest, took);
        for (const std::size_t i : group) {
            FileWork& work = *batch[i].work;
            // Which files a failed write-back hit, their own flushes tell.
            if (!flushed && !platform::flushFileData(work.fd)) {
                const platform::DWORD failure = platform::GetLastError();
                wxLogError("Unable to complete %s: %d", PathFromBytes(work.PartPath()), failure);
                results[i] = WriteFailureCode(failure);
                continue;
            }
            work.Close();
        }
    }
    return slowest;
}

void RestoreAgent::NoteFlushTime(std::int64_t ms) {
    // Slow twice running: other programs keep much to write there.
    m_slowFlushes = ms > kSlowFlushMs ? m_slowFlushes + 1 : 0;
    if (m_slowFlushes == 2 && !m_flushEachFile) {
        m_flushEachFile = true;
        wxLogMessage(
            "Flushing the file system of restored files took %lld ms; the next files "
            "are flushed on their own",
            static_cast<long long>(ms));
    }
}

void RestoreAgent::FailFile(RestoreFileEntry& entry, FileWork& work, std::int32_t result) {
    NoteResult(result);
    if (!work.partName.empty()) {
        // A resumable file keeps its part file for the next run only when it was cut
        // short; content that proved wrong is never resumed.
        const bool keep = work.resumable && result != kRestoreDecryptFailed;
        if (!keep) {
            {
                platform::FsIdentity as(AsRequester(work), m_request.requester,
                                        m_request.requesterGroup, &m_request.requesterGroups);
                work.folder->remove(work.partName);
            }
            if (work.resumable) {
                RemoveResumePoint(entry);
            }
        }
    }
}

void RestoreAgent::OnFlusher(const std::function<void()>& work) {
    OnThreadOf(m_flusher, work);
}

void RestoreAgent::OnThreadOf(Veltan::IOManager* manager, const std::function<void()>& work) {
    if (m_io == nullptr || manager == nullptr) {
        work();
        return;
    }
    // The armed event is one of the job's manager's pending operations: the manager does not
    // stop while the work runs, and the other files go on meanwhile. Its packet is the last
    // thing the other thread does, so the fiber resumes only once the work has ended: `work`,
    // the event and the failure may live on its stack.
    Veltan::AsyncEvent done;
    std::exception_ptr failure;
    Veltan::IOManager* const io = m_io;
    io->registerEvent(&done);
    manager->schedule([io, &done, &failure, &work] {
        AttachThreadToServiceLog();
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
        io->postEvent(&done);
    });
    Veltan::Scheduler::yieldTo();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

void RestoreAgent::RemoveResumePoint(const RestoreFileEntry& entry) {
    OnFlusher([&] { FlusherResume().RemoveRestoreInfo(entry.serverName, entry.timestamp); });
}

ResumeDatabase& RestoreAgent::FlusherResume() {
    if (!m_flusherResume) {
        m_flusherResume = std::make_unique<ResumeDatabase>();
    }
    return *m_flusherResume;
}

bool RestoreAgent::RecordResumePoint(const RestoreFileEntry& entry, const FileWork& work,
                                     std::int64_t written, bool flush) {
    // Each row is a committed transaction: the job's thread goes on with the other files
    // while the disk takes it.
    bool recorded = false;
    platform::DWORD error = 0;
    OnFlusher([&] {
        if (flush && !platform::flushFileData(work.fd)) {
            error = platform::GetLastError();
            return;
        }
        FlusherResume().StoreRestoreInfo(entry.serverName, entry.timestamp,
                                         PathFromBytes(work.PartPath()), work.key, written);
        recorded = true;
    });
    if (!recorded) {
        platform::SetLastError(error);
    }
    return recorded;
}

void RestoreAgent::PlaceBatch(std::vector<WholeFile>& batch, std::vector<std::int32_t>& results) {
    // Every file here is durable already: a crash leaves part files, never a short file under a
    // target's name.
    std::vector<const RestoreFileEntry*> placed;
    placed.reserve(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
        RestoreFileEntry& entry = *batch[i].entry;
        FileWork& work = *batch[i].work;
        if (results[i] != 0) {
            continue;
        }
        try {
            results[i] = PlaceFile(entry, work);
        } catch (...) {
            results[i] = Translate("get");
        }
        if (results[i] != 0) {
            continue;
        }
        // Until it has its name, a crash resumes the file from its last resume point.
        if (work.resumable) {
            FlusherResume().RemoveRestoreInfo(entry.serverName, entry.timestamp);
        }
        entry.origin = work.fromLocal ? 1 : 0;
        entry.restored = true;
        entry.restoreTime = work.end > work.start ? work.end - work.start : 0;
        placed.push_back(&entry);
    }
    // One transaction records the batch.
    m_restoreQueue->MarkFilesComplete(placed);
}

void RestoreAgent::PlaceWholeFiles(bool all, bool once) {
    for (;;) {
        {
            // The batches out are bounded: beyond them, the fibers wait here with their files.
            Veltan::FiberMutex::ScopedLock lock(*m_batches);
            while (m_batchesOut >= kBatchesOut) {
                m_batchDone->wait();
            }
            // Another fiber may have taken the files meanwhile.
            if (m_whole.empty() || (!all && m_whole.size() < kPlaceBatchFiles)) {
                return;
            }
            ++m_batchesOut;
        }
        PlaceNextBatch();
        Veltan::FiberMutex::ScopedLock lock(*m_batches);
        --m_batchesOut;
        m_batchDone->broadcast();
        if (once) {
            return;
        }
    }
}

void RestoreAgent::PlaceNextBatch() {
    // The files that became whole first, within the bounds of a batch.
    const std::size_t count = std::min(m_whole.size(), kPlaceBatchFiles);
    std::vector<WholeFile> batch(std::make_move_iterator(m_whole.begin()),
                                 std::make_move_iterator(m_whole.begin() + count));
    m_whole.erase(m_whole.begin(), m_whole.begin() + count);
    std::vector<std::int32_t> results(batch.size(), 0);
    try {
        // A batch's flush runs while the one before is being placed.
        std::int64_t slowest = 0;
        OnThreadOf(m_syncers, [&] { slowest = FlushBatch(batch, results); });
        NoteFlushTime(slowest);
        Veltan::FiberMutex::ScopedLock one(*m_placing);
        OnFlusher([&] { PlaceBatch(batch, results); });
    } catch (...) {
        // Only what has no name yet fails: a file placed keeps its name.
        const std::int32_t failure = Translate("get");
        for (std::size_t i = 0; i < batch.size(); ++i) {
            if (!batch[i].entry->restored) {
                results[i] = failure;
            }
        }
    }
    // One end for the batch: the files restored so far and every flag of its files.
    std::uint64_t flags = 0;
    bool placed = false;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        RestoreFileEntry& entry = *batch[i].entry;
        if (results[i] != 0) {
            FailFile(entry, *batch[i].work, results[i]);
            continue;
        }
        m_bytesRestored += entry.size;
        ++m_filesRestored;
        flags |= static_cast<std::uint64_t>(entry.flags);
        placed = true;
    }
    if (placed) {
        m_progress->Post(PipeMessage(PipeMessageId::QM_FINISH_RESTORE_FILE, flags,
                                     static_cast<std::uint32_t>(m_filesRestored)));
    }
}

wxString RestoreAgent::BackupHashOf(const RestoreFileEntry& entry) {
    const auto index = static_cast<std::size_t>(&entry - m_request.files.data());
    if (index < m_hashesFrom || index >= m_hashesFrom + m_hashesAhead.size()) {
        // Files start in the request's order: the hashes of the next ones are read with this
        // one, in one transaction.
        if (!m_hashes) {
            m_hashes = std::make_unique<BackupTimeHashDatabase>();
        }
        const std::size_t end =
            std::min(m_request.files.size(), index + (m_firstAlone ? 1 : kHashesAhead));
        std::vector<BackupTimeHashDatabase::Version> versions;
        versions.reserve(end - index);
        for (std::size_t i = index; i < end; ++i) {
            versions.emplace_back(m_request.files[i].serverName, m_request.files[i].timestamp);
        }
        m_hashes->GetBackupHashes(versions, m_hashesAhead);
        m_hashesFrom = index;
    }
    return std::move(m_hashesAhead[index - m_hashesFrom]);
}

std::int32_t RestoreAgent::PreparePart(RestoreFileEntry& entry, FileWork& work) {
    // First, before anything that lets another file's fiber run: files ask in order.
    wxString expectedHash = BackupHashOf(entry);
    std::string share;
    std::string below;
    if (SplitShareTarget(PathBytes(entry.targetPath), &share, &below)) {
        const auto connected = m_shares.find(ShareKey(share));
        const std::size_t slash = below.rfind('/');
        if (below.empty() || connected == m_shares.end()) {
            wxLogError("Unable to restore %s: the target %s names no file on a share",
                       entry.serverName, entry.targetPath);
            return kRestoreDirectoryFailed;
        }
        work.share = connected->second.get();
        work.shareName = share;
        work.shareFolder = slash == std::string::npos ? std::string() : below.substr(0, slash);
        work.name = below.substr(slash + 1);
        work.folder = StagingFolder();
        if (!work.folder) {
            wxLogError("Unable to create the staging folder to restore %s: %d", entry.serverName,
                       platform::GetLastError());
            return kRestoreDirectoryFailed;
        }
        work.folderPath = m_stagingPath;
    } else if (!SplitTarget(PathBytes(entry.targetPath), &work.folderPath, &work.name)) {
        wxLogError("Unable to restore %s: the target %s is not an absolute file path",
                   entry.serverName, entry.targetPath);
        return kRestoreDirectoryFailed;
    }
    // A share's part file lies in the staging folder until placed: nothing to resume there.
    work.resumable = entry.size >= kResumableSize && !work.share;
    MakeFoldersAhead(static_cast<std::size_t>(&entry - m_request.files.data()));
    if (!work.folder) {
        work.folder = FolderFor(work.folderPath);
    }
    if (!work.folder) {
        wxLogError("Unable to create directory to restore %s: %d", PathFromBytes(work.folderPath),
                   platform::GetLastError());
        return kRestoreDirectoryFailed;
    }

    Veltan::Stream::ptr local;
    if (m_local) {
        try {
            local = m_local->Open(entry);
        } catch (...) {
            wxLogError(
                "Unknown Exception checking local backup store, local backup will not be used "
                "for restore");
            local.reset();
        }
    }
    if (local) {
        work.fromLocal = true;
        work.resumable = false;
    }
    work.key = FirstKeyFor(entry);
    work.expectedHash = std::move(expectedHash);
    OpenPartFile(entry, work);
    return 0;
}

std::int32_t RestoreAgent::FillPart(RestoreFileEntry& entry, FileWork& work) {
    if (work.offset == 0) {
        // A file that starts now takes a key another file has found meanwhile.
        work.key = FirstKeyFor(entry);
    }
    if (work.fromLocal) {
        Download(entry, work, -2);
    } else if (!Download(entry, work, IsReservedDataFileName(entry.serverName) ? -2 : work.key)) {
        const int used = work.key;
        std::optional<int> found = FindFileKey(entry, used);
        if (!found) {
            wxLogError("Could not decrypt %s: no key fits, or the stored data is damaged",
                       entry.targetPath);
            return kRestoreDecryptFailed;
        }
        m_currentKey = *found;
        if (*found == -1) {
            wxLogVerbose("AES key is able to decrypt %s", entry.targetPath);
        } else {
            wxLogVerbose("Blowfish(%d) is able to decrypt %s", *found, entry.targetPath);
        }
        // The whole chunks already written are turned over in place; the rest comes again.
        // Until they are, a resume row must not claim them under either key.
        const std::int64_t whole = work.written / kChunk * kChunk;
        if (work.resumable && whole > 0 && !RecordResumePoint(entry, work, 0, false)) {
            wxLogError("Unable to record where %s resumes", entry.targetPath);
            return kRestoreWriteFailed;
        }
        RecipherPart(work, used, *found, whole);
        work.key = *found;
        work.offset = whole;
        if (!Download(entry, work, *found)) {
            wxLogError("Could not decrypt %s: the stored data is damaged", entry.targetPath);
            return kRestoreDecryptFailed;
        }
    }
    return 0;
}

std::shared_ptr<const platform::TargetFolder> RestoreAgent::CachedFolder(const std::string& path) {
    const auto found = std::find_if(m_folderCache.begin(), m_folderCache.end(),
                                    [&](const OpenFolder& open) { return open.path == path; });
    if (found == m_folderCache.end()) {
        return nullptr;
    }
    // A folder removed after it was opened is opened again: nothing put in it would keep a
    // name.
    if (!found->folder->linked()) {
        m_folderCache.erase(found);
        return nullptr;
    }
    std::rotate(m_folderCache.begin(), found, found + 1);
    return m_folderCache.front().folder;
}

void RestoreAgent::RememberFolder(const std::string& path,
                                  std::shared_ptr<const platform::TargetFolder> folder) {
    const auto found = std::find_if(m_folderCache.begin(), m_folderCache.end(),
                                    [&](const OpenFolder& open) { return open.path == path; });
    if (found != m_folderCache.end()) {
        m_folderCache.erase(found);
    } else if (m_folderCache.size() >= kCachedFolders) {
        m_folderCache.pop_back();
    }
    m_folderCache.insert(m_folderCache.begin(), OpenFolder{path, std::move(folder)});
}

void RestoreAgent::MakeFoldersAhead(std::size_t index) {
    if (index < m_foldersMadeTo) {
        return;
    }
    // One batch at a time: the files it covers wait for it rather than make their folders
    // themselves meanwhile.
    Veltan::FiberMutex::ScopedLock one(*m_makingFolders);
    if (index < m_foldersMadeTo || Stopping()) {
        return;
    }
    struct Wanted {
        std::string path;
        // Open already, or made within this batch; null: opened from the root.
        std::shared_ptr<const platform::TargetFolder> parent;
        std::shared_ptr<const platform::TargetFolder> folder;
    };
    std::vector<Wanted> wanted;
    std::string folderPath;
    std::string name;
    std::string last;
    std::size_t end = index;
    const std::size_t ahead = m_firstAlone ? 1 : kFilesAhead;
    for (; end < m_request.files.size() && end - index < ahead && wanted.size() < kFoldersAhead;
         ++end) {
        const RestoreFileEntry& next = m_request.files[end];
        std::string share;
        if (next.restored || (next.flags & (kSkippedPartialVersion | kRefusedToRequester)) != 0 ||
            SplitShareTarget(PathBytes(next.targetPath), &share, &name) ||
            !SplitTarget(PathBytes(next.targetPath), &folderPath, &name) || folderPath == last) {
            continue;
        }
        last = folderPath;
        const auto same = [&](const auto& open) { return open.path == folderPath; };
        if (std::any_of(m_folderCache.begin(), m_folderCache.end(), same) ||
            std::any_of(wanted.begin(), wanted.end(), same)) {
            continue;
        }
        Wanted w{folderPath, nullptr, nullptr};
        if (folderPath != "/") {
            const std::string parentPath = ParentOf(folderPath);
            const auto parentSame = [&](const auto& open) { return open.path == parentPath; };
            const auto cached =
                std::find_if(m_folderCache.begin(), m_folderCache.end(), parentSame);
            if (cached != m_folderCache.end()) {
                w.parent = cached->folder;
            }
        }
        wanted.push_back(std::move(w));
    }
    if (!wanted.empty()) {
        // Parents opened here for folders whose parent is not open yet; they stay open too.
        std::vector<OpenFolder> parents;
        OnThreadOf(m_folderMaker, [&] {
            platform::FsIdentity as(!m_request.requesterIsAdmin, m_request.requester,
                                    m_request.requesterGroup, &m_request.requesterGroups);
            for (Wanted& w : wanted) {
                if (!w.parent && w.path != "/") {
                    const std::string parentPath = ParentOf(w.path);
                    for (const Wanted& made : wanted) {
                        if (made.folder && made.path == parentPath) {
                            w.parent = made.folder;
                        }
                    }
                    for (const OpenFolder& made : parents) {
                        if (made.path == parentPath) {
                            w.parent = made.folder;
                        }
                    }
                    const bool opened = !w.parent;
                    w.folder = MakeFolder(w.path, w.parent);
                    if (opened && w.parent->valid()) {
                        parents.push_back({parentPath, w.parent});
                    }
                } else {
                    w.folder = MakeFolder(w.path, w.parent);
                }
            }
        });
        // A folder that could not be made is tried again, and its failure logged, by its file.
        for (OpenFolder& parent : parents) {
            RememberFolder(parent.path, std::move(parent.folder));
        }
        for (Wanted& w : wanted) {
            if (w.folder->valid()) {
                RememberFolder(w.path, std::move(w.folder));
            }
        }
    }
    m_foldersMadeTo = end;
}

std::shared_ptr<const platform::TargetFolder> RestoreAgent::FolderFor(const std::string& path) {
    // A request's files need not come folder by folder: the folders used last stay open, and a
    // folder below one of them is opened from it.
    if (auto folder = CachedFolder(path)) {
        return folder;
    }
    const std::string parentPath = ParentOf(path);
    std::shared_ptr<const platform::TargetFolder> parent =
        path == "/" ? nullptr : CachedFolder(parentPath);
    platform::FsIdentity as(!m_request.requesterIsAdmin, m_request.requester,
                            m_request.requesterGroup, &m_request.requesterGroups);
    auto folder = MakeFolder(path, parent);
    if (parent && parent->valid()) {
        RememberFolder(parentPath, parent);
    }
    if (!folder->valid()) {
        return nullptr;
    }
    RememberFolder(path, folder);
    return folder;
}

bool RestoreAgent::CreatePartFile(FileWork& work, unsigned firstName) const {
    platform::FsIdentity as(AsRequester(work), m_request.requester, m_request.requesterGroup,
                            &m_request.requesterGroups);
    for (unsigned attempt = 0; attempt < kMaxPartNames; ++attempt) {
        char suffix[16];
        // Successive names from a random start: a name that is taken moves on.
        std::snprintf(suffix, sizeof suffix, ".%04x.part",
                      (firstName + attempt * kPartNameStep) % 0x8000);
        work.partName = '.';
        work.partName += PartStem(work.name);
        work.partName += suffix;
        work.fd = work.folder->createFile(work.partName);
        if (work.fd >= 0) {
            work.openOrder = m_partsOpened++;
            return true;
        }
        const platform::DWORD error = platform::GetLastError();
        if (error != platform::ERROR_FILE_EXISTS && error != platform::ERROR_ALREADY_EXISTS) {
            break;
        }
    }
    return false;
}

void RestoreAgent::OpenPartFile(RestoreFileEntry& entry, FileWork& work) {
    TakeUpPartFile(entry, work);
    work.firstName = static_cast<unsigned>(m_partNames());
    if (work.fd < 0 && !work.resumable &&
        entry.size + kChunk <= static_cast<std::int64_t>(kCopyBuffer)) {
        // Downloaded in one buffer, written in one piece: the part file is made with that
        // write and the flush, in the one visit to a syncing thread.
        work.deferred = true;
        return;
    }
    // Creating and reserving wait on the disk: a syncing thread does them while the job's
    // thread goes on with the other files. The identity is that thread's own: never held
    // across the fiber's wait, which lets other files run on this thread.
    bool created = work.fd >= 0;
    bool allocated = true;
    platform::DWORD error = 0;
    OnThreadOf(m_syncers, [&] {
        if (!created) {
            created = CreatePartFile(work, work.firstName);
            error = created ? 0 : platform::GetLastError();
        }
        if (created && work.offset == 0 && !platform::allocateFile(work.fd, entry.size)) {
            allocated = false;
            error = platform::GetLastError();
        }
    });
    if (!created) {
        wxLogError("Unable to open file %s for writing restore file %s: %d",
                   PathFromBytes(work.PartPath()), entry.serverName, error);
        work.partName.clear();
        throw FileFailure{kRestoreWriteFailed};
    }
    if (!allocated) {
        wxLogError("Unable to pre-allocate %lld for restoring file %s at %s: %d",
                   static_cast<long long>(entry.size), entry.serverName,
                   PathFromBytes(work.PartPath()), error);
        {
            platform::FsIdentity as(AsRequester(work), m_request.requester,
                                    m_request.requesterGroup, &m_request.requesterGroups);
            work.folder->remove(work.partName);
        }
        RemoveResumePoint(entry);
        work.partName.clear();
        throw FileFailure{WriteFailureCode(error)};
    }
}

void RestoreAgent::TakeUpPartFile(const RestoreFileEntry& entry, FileWork& work) {
    bool dropRow = false;
    {
        platform::FsIdentity as(AsRequester(work), m_request.requester, m_request.requesterGroup,
                                &m_request.requesterGroups);
        dropRow = !TakeUpSavedPart(entry, work);
    }
    // The row is removed once the requester's rights are dropped: the fiber waits meanwhile.
    if (dropRow) {
        RemoveResumePoint(entry);
    }
    if (work.fd < 0) {
        work.offset = 0;
        work.written = 0;
    }
}

bool RestoreAgent::TakeUpSavedPart(const RestoreFileEntry& entry, FileWork& work) {
    wxString savedPath;
    int savedKey = 0;
    std::int64_t offset = 0;
    if (work.resumable && m_resume->GetRestoreInfo(entry.serverName, entry.timestamp, entry.size,
                                                   savedPath, savedKey, offset)) {
        // Only a part file of this target's own folder and name is taken up again: the row
        // names a path, and the folder may have changed since.
        const std::string saved = PathBytes(savedPath);
        const std::string prefix = work.folderPath + "/." + PartStem(work.name) + ".";
        const bool ours = saved.rfind(prefix, 0) == 0 &&
                          saved.size() == prefix.size() + kPartSuffixBytes - 1 &&
                          saved.compare(saved.size() - 5, 5, ".part") == 0;
        const std::string partName = ours ? saved.substr(work.folderPath.size() + 1) : "";
        int fd = -1;
        std::int64_t size = 0;
        if (ours && m_request.keys.Has(savedKey)) {
            fd = work.folder->openFile(partName);
        }
        if (fd >= 0 && platform::fileSizeOf(fd, &size) && size >= offset) {
            wxLogMessage("Resuming restore of %s v%lld to %s at %lld/%lld", entry.serverName,
                         static_cast<long long>(entry.timestamp), savedPath,
                         static_cast<long long>(offset), static_cast<long long>(entry.size));
            work.fd = fd;
            work.openOrder = m_partsOpened++;
            work.partName = partName;
            work.offset = offset;
            work.written = offset;
            work.key = savedKey;
        } else {
            platform::closeFile(fd);
            if (ours) {
                work.folder->remove(partName);
            }
            return false;
        }
    }
    return true;
}

bool RestoreAgent::Download(RestoreFileEntry& entry, FileWork& work, int key) {
    Veltan::Stream::ptr source;
    if (work.fromLocal) {
        source = m_local->Open(entry);
        if (!source) {
            throw FileFailure{kRestoreWriteFailed};
        }
    } else {
        auto stored = m_downloads->Storage().getCiphertext(
            entry.serverName.utf8_string(), static_cast<std::uint64_t>(entry.timestamp));
        if (work.offset == 0) {
            // The answer's length tells the decipherer where the data ends: no HEAD request
            // ahead of every file.
            stored->start();
        } else if (key == -2) {
            stored->seek(work.offset, Veltan::Stream::BEGIN);
        }
        source = std::move(stored);
    }
    if (key != -2) {
        work.key = key;
        source = Decipherer(m_request.keys, key, source, work.offset);
    }
    if (work.resumable) {
        // Bytes turned over to another key are on the disk before a row claims them.
        if (!RecordResumePoint(entry, work, work.offset, work.rewritten)) {
            const platform::DWORD error = platform::GetLastError();
            wxLogError("Unable to complete %s: %d", PathFromBytes(work.PartPath()), error);
            throw FileFailure{WriteFailureCode(error)};
        }
        work.rewritten = false;
    }
    auto progress = std::make_shared<RestoreFilterInputStream>(
        source, m_progress.get(), ShownName(entry.serverName), work.offset, entry.size,
        &m_filesRestored, [this] { return Stopping(); });
    // Sized to the file (most are small, and are written in one piece), and left
    // uninitialised: the reads fill it.
    const auto bufferSize = static_cast<std::size_t>(
        std::clamp<std::int64_t>(entry.size - work.offset + kChunk, kChunk, kCopyBuffer));
    if (work.bufferSize != bufferSize) {
        work.buffer.reset(new char[bufferSize]);
        work.bufferSize = bufferSize;
    }
    work.held = 0;
    work.written = work.offset;
    std::int64_t position = work.offset;
    std::int64_t recorded = position;
    bool wrongKey = false;
    // The hash is taken on the way when this download writes the file from its start.
    work.md.reset();
    if (!work.expectedHash.empty() && position == 0) {
        work.md.reset(EVP_MD_CTX_new());
        if (work.md && EVP_DigestInit_ex(work.md.get(), EVP_md5(), nullptr) != 1) {
            work.md.reset();
        }
    }
    try {
        for (;;) {
            const std::size_t got =
                progress->read(work.buffer.get() + work.held, bufferSize - work.held);
            if (got == 0) {
                break;
            }
            if (position + static_cast<std::int64_t>(got) > entry.size) {
                // More than the file holds: a wrong key whose padding happened to check, or
                // data that is not this version's.
                wrongKey = true;
                break;
            }
            position += static_cast<std::int64_t>(got);
            work.held += got;
            if (work.held < bufferSize) {
                continue;
            }
            if (!work.WriteHeld()) {
                const platform::DWORD error = platform::GetLastError();
                wxLogError("Unable to write restored data to %s: %d",
                           PathFromBytes(work.PartPath()), error);
                throw FileFailure{WriteFailureCode(error)};
            }
            if (work.resumable && work.written - recorded >= kResumeInterval &&
                RecordResumePoint(entry, work, work.written, true)) {
                recorded = work.written;
            }
        }
    } catch (const Cobrin::InvalidPaddingException&) {
        wrongKey = true;
    }
    work.start = progress->StartTime();
    work.end = progress->EndTime() != 0 ? progress->EndTime() : work.start;
    // Deciphered data is the stored size less its padding; a reserved file is stored as it is,
    // and the local store holds the plain file of either cipher.
    const bool fits = key >= -1        ? PlainFitsStored(position, entry.size, BlockOf(key))
                      : work.fromLocal ? PlainSizeFitsVersion(entry, position)
                                       : position == entry.size;
    if (wrongKey || !fits) {
        if (key == -2) {
            // Nothing to try another key on: the stored bytes are not this version's size.
            wxLogError("Restored data of %s has %lld bytes, %lld expected", entry.serverName,
                       static_cast<long long>(position), static_cast<long long>(entry.size));
            throw FileFailure{kRestoreDecryptFailed};
        }
        // What a wrong key gave is never written: a key found goes on from the bytes
        // written.
        work.held = 0;
        return false;
    }
    // The bytes held are written, and the whole made durable, once the download's place is
    // free.
    return true;
}

std::optional<int> RestoreAgent::FindFileKey(const RestoreFileEntry& entry, int used) {
    const RestoreKeys& keys = m_request.keys;
    std::vector<int> candidates;
    if (keys.aes && used != -1 && entry.size % BlockOf(-1) == 0) {
        candidates.push_back(-1);
    }
    for (int i = 0; i < static_cast<int>(keys.blowfish.size()); ++i) {
        if (i != used && entry.size % BlockOf(i) == 0) {
            candidates.push_back(i);
        }
    }
    if (candidates.empty() || entry.size <= 0) {
        return std::nullopt;
    }
    // The stored last chunk, read to the object's end: a stored length other than the
    // manifest's shows data that is not this version's.
    const std::int64_t from = LastChunkStart(entry.size);
    std::string tail;
    try {
        Veltan::Stream::ptr stream = m_downloads->Storage().getCiphertext(
            entry.serverName.utf8_string(), static_cast<std::uint64_t>(entry.timestamp));
        if (from > 0) {
            stream->seek(from, Veltan::Stream::BEGIN);
        }
        std::vector<char> buffer(2 * kChunk + 64);
        for (;;) {
            const std::size_t got = stream->read(buffer.data(), buffer.size());
            if (got == 0) {
                break;
            }
            tail.append(buffer.data(), got);
            if (tail.size() > static_cast<std::size_t>(3 * kChunk)) {
                return std::nullopt;  // far longer than this version can be
            }
        }
    } catch (const Veltan::HTTP::InvalidResponseException&) {
        // No stored bytes where the last chunk must be (a range beyond a cut object): no
        // key can make this version whole.
        return std::nullopt;
    }
    const std::int64_t length = from + static_cast<std::int64_t>(tail.size());
    if (length != entry.size) {
        return std::nullopt;
    }
    for (int key : candidates) {
        const std::int64_t block = BlockOf(key);
        std::vector<unsigned char> chunk(tail.begin(), tail.end());
        auto cipher = Decipherer(keys, key, Veltan::NullStream::getPtr(), -1);
        cipher->cipher(false, chunk.data(), chunk.data(), chunk.size(),
                       static_cast<std::uint64_t>(from), nullptr);
        // A stored file is whole cipher blocks; a tail that is not cannot be this key's.
        const auto size = static_cast<std::size_t>(block);
        if (chunk.size() % size == 0 &&
            Cobrin::CheckPkcs7Padding(size, chunk.size(), chunk.data()) != 0) {
            return key;
        }
    }
    return std::nullopt;
}

void RestoreAgent::RecipherPart(FileWork& work, int used, int found, std::int64_t upTo) {
    if (upTo <= 0) {
        return;
    }
    auto from = Decipherer(m_request.keys, used, Veltan::NullStream::getPtr(), -1);
    auto to = Decipherer(m_request.keys, found, Veltan::NullStream::getPtr(), -1);
    std::vector<unsigned char> buffer(65536);
    for (std::int64_t at = 0; at < upTo;) {
        const std::size_t length =
            static_cast<std::size_t>(std::min<std::int64_t>(buffer.size(), upTo - at));
        std::size_t got = 0;
        if (!platform::readFileAt(work.fd, buffer.data(), length, at, &got) || got != length) {
            wxLogError("Unable to read %s for key recovery: %d", PathFromBytes(work.PartPath()),
                       platform::GetLastError());
            throw FileFailure{kRestoreDecryptFailed};
        }
        // Chunks are ciphered independently: back to the stored bytes with the key used, then
        // forward with the key found.
        for (std::size_t c = 0; c < length; c += kChunk) {
            const std::size_t n = std::min<std::size_t>(kChunk, length - c);
            const auto position = static_cast<std::uint64_t>(at) + c;
            from->cipher(true, buffer.data() + c, buffer.data() + c, n, position, nullptr);
            to->cipher(false, buffer.data() + c, buffer.data() + c, n, position, nullptr);
        }
        if (!platform::writeFileAt(work.fd, buffer.data(), length, at)) {
            const platform::DWORD error = platform::GetLastError();
            wxLogError("Unable to rewrite %s for key recovery: %d", PathFromBytes(work.PartPath()),
                       error);
            throw FileFailure{WriteFailureCode(error)};
        }
        at += static_cast<std::int64_t>(length);
    }
    work.rewritten = true;
}

bool RestoreAgent::MatchesBackupHash(FileWork& work) {
    if (work.expectedHash.empty()) {
        return true;  // no hash was taken at backup time
    }
    if (work.md) {
        return HexDigest(work.md.get()).IsSameAs(work.expectedHash, false);
    }
    // Resumed or turned over to another key: the part file is read again.
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!md || EVP_DigestInit_ex(md.get(), EVP_md5(), nullptr) != 1) {
        return false;
    }
    std::vector<unsigned char> buffer(kCopyBuffer);
    for (std::int64_t at = 0; at < work.written;) {
        std::size_t got = 0;
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::int64_t>(buffer.size(), work.written - at));
        if (!platform::readFileAt(work.fd, buffer.data(), want, at, &got) || got != want) {
            return false;
        }
        EVP_DigestUpdate(md.get(), buffer.data(), got);
        at += static_cast<std::int64_t>(got);
    }
    return HexDigest(md.get()).IsSameAs(work.expectedHash, false);
}

std::int32_t RestoreAgent::PlaceFile(RestoreFileEntry& entry, FileWork& work) {
    if (work.share) {
        return PlaceOnShare(entry, work);
    }
    platform::FsIdentity as(AsRequester(work), m_request.requester, m_request.requesterGroup,
                            &m_request.requesterGroups);
    bool copyName = false;
    const std::string chosen = TakeName(
        work.name,
        [&] {
            const platform::TargetFolder::Entry existing = work.folder->entry(work.name);
            if (existing == platform::TargetFolder::Entry::missing) {
                return work.folder->rename(work.partName, work.name, false);
            }
            if (existing != platform::TargetFolder::Entry::file || !entry.overwrite) {
                return false;
            }
            // Only administrators replace a file that another user owns.
            bool mayReplace = m_request.requesterIsAdmin;
            if (!mayReplace) {
                const int fd = work.folder->openFile(work.name);
                mayReplace = fd >= 0 && platform::fileOwnedBy(fd, m_request.requester);
                platform::closeFile(fd);
            }
            return mayReplace && work.folder->rename(work.partName, work.name, true);
        },
        [&](const std::string& candidate) {
            return work.folder->rename(work.partName, candidate, false);
        },
        &copyName);
    if (chosen.empty()) {
        wxLogError("Unable to move temp file into place (%s): %d", entry.targetPath,
                   platform::GetLastError());
        return kRestoreWriteFailed;
    }
    work.partName.clear();  // it has its name now: never removed as a part file
    NotePlaced(
        entry,
        PathFromBytes((work.folderPath == "/" ? std::string() : work.folderPath) + "/" + chosen),
        copyName);
    return 0;
}

std::int32_t RestoreAgent::PlaceOnShare(RestoreFileEntry& entry, FileWork& work) {
    localbackup::Destination& share = *work.share;
    if (!work.shareFolder.empty() && !share.MakeFolders(work.shareFolder, 0755)) {
        wxLogError("Unable to create directory to restore %s: %d", entry.targetPath,
                   platform::GetLastError());
        return kRestoreDirectoryFailed;
    }
    const int staged = work.folder->openForReading(work.partName);
    struct StagedOwner {
        int fd;
        ~StagedOwner() { platform::closeFile(fd); }
    } stagedOwner{staged};
    // The copy takes a part name of its own on the share: a name in use there is never
    // written into.
    std::string partName;
    std::unique_ptr<localbackup::DestinationFile> copy;
    for (unsigned attempt = 0; staged >= 0 && !copy && attempt < kMaxPartNames; ++attempt) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, ".%04x.part",
                      (work.firstName + attempt * kPartNameStep) % 0x8000);
        partName = BelowShare(work.shareFolder, "." + PartStem(work.name) + suffix);
        copy = share.CreateNew(partName);
        if (!copy && platform::GetLastError() != platform::ERROR_FILE_EXISTS) {
            break;
        }
    }
    bool whole = copy != nullptr;
    std::vector<char> buffer(whole ? kCopyBuffer : 0);
    for (std::int64_t at = 0; whole && at < work.written;) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::int64_t>(buffer.size(), work.written - at));
        std::size_t got = 0;
        whole = platform::readFileAt(staged, buffer.data(), want, at, &got) && got == want &&
                copy->Write(buffer.data(), got);
        at += static_cast<std::int64_t>(got);
    }
    if (whole) {
        localbackup::FileMetadata metadata;
        metadata.mode = (entry.attributes & kReadOnlyAttribute) != 0 ? 0444 : 0644;
        metadata.mtimeNs = entry.mtime * localbackup::kNanoseconds;
        metadata.atimeNs = metadata.mtimeNs;
        if (!copy->SetMetadata(metadata)) {
            wxLogError("Unable to update timestamps for %s: %d", entry.targetPath,
                       platform::GetLastError());
        }
    }
    whole = copy && copy->Close() && whole;
    if (!whole) {
        const platform::DWORD error = platform::GetLastError();
        wxLogError("Unable to copy restored data to %s: %d",
                   wxString::FromUTF8(work.shareName + "/" + partName), error);
        if (copy) {
            share.RemoveFile(partName);
        }
        return WriteFailureCode(error);
    }
    bool copyName = false;
    const std::string chosen = TakeName(
        work.name,
        [&] {
            const std::string target = BelowShare(work.shareFolder, work.name);
            localbackup::EntryFacts facts;
            if (!share.Stat(target, &facts)) {
                return false;
            }
            // A share keeps no owners: only administrators replace what is there.
            const bool replace = facts.kind == localbackup::EntryKind::file && entry.overwrite &&
                                 m_request.requesterIsAdmin;
            return (facts.kind == localbackup::EntryKind::missing || replace) &&
                   share.Rename(partName, target, replace);
        },
        [&](const std::string& candidate) {
            return share.Rename(partName, BelowShare(work.shareFolder, candidate), false);
        },
        &copyName);
    if (chosen.empty()) {
        wxLogError("Unable to move temp file into place (%s): %d", entry.targetPath,
                   platform::GetLastError());
        share.RemoveFile(partName);
        return kRestoreWriteFailed;
    }
    work.folder->remove(work.partName);
    work.partName.clear();
    NotePlaced(entry, PathFromBytes(work.shareName + "/" + BelowShare(work.shareFolder, chosen)),
               copyName);
    return 0;
}

}  // namespace brelloc::restore
