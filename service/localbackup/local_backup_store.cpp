/*
 * Keeps copies of files in a store folder on a destination and counts their number and bytes.
 * Attach opens and checks the destination; StoreFile then writes a copy under a temporary part
 * name beside its final place and renames it once complete. With a held flag the rename is put
 * off: TakeHeld hands out the batch, MakeDurable closes its files together, PlaceApart may rename
 * the new ones without the store's lock, and PlaceHeld finishes the rest. Held copies are counted
 * when written and uncounted if they fail later, so the counters follow the batch's outcome.
 */
#include "service/localbackup/local_backup_store.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>

#include "platform/errors.h"
#include "platform/targetfolder.h"
#include "platform/volumes.h"
#include "service/helpers/filesystem.h"
#include "service/localbackup/local_backup_log.h"
#include "service/localbackup/local_backup_paths.h"

using localbackup::DestinationEntry;
using localbackup::EntryFacts;
using localbackup::EntryKind;
using localbackup::FolderOf;
using localbackup::NameOf;

namespace {

constexpr std::size_t kCopyBuffer = 1 << 20;
constexpr std::uint64_t kProgressStep = 65536;
// Counts the first try too, so a failing copy pauses ten times before it is given up.
constexpr int kCopyAttempts = 11;

// Keeps the last error of a failed step across the log lines written about it.
class ErrorKeeper {
public:
    // Has to be constructed straight after the failed step, before another call can change the
    // error; the destructor then puts it back for the caller.
    ErrorKeeper() : m_error(platform::GetLastError()) {}
    ~ErrorKeeper() { platform::SetLastError(m_error); }
    platform::DWORD error() const { return m_error; }

private:
    platform::DWORD m_error;
};

// ".<name>.<4 hex>.part": a copy that never became whole (the service stopped or the machine
// went down in the middle).
bool isPartFileName(const std::string& name) {
    constexpr std::size_t kTail = 10;  // ".xxxx.part"
    // The shortest match has 12 characters, a dot and one name character before the tail: in
    // ".a.00ff.part" the tail starts at index 2.
    if (name.size() < kTail + 2 || name[0] != '.' || name.compare(name.size() - 5, 5, ".part") != 0)
        return false;
    const std::size_t dot = name.size() - kTail;
    if (name[dot] != '.')
        return false;
    // Checks the four characters between the tail's dot and ".part". The cast is needed because
    // isxdigit is undefined for negative char values.
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(dot) + 1, name.end() - 5,
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

std::optional<uid_t> LocalBackupRootSet::OwnerBelow(std::string_view path) const {
    // The nearest row at or above `path`: rows may nest, and the innermost says whose it is.
    std::string_view at = path;
    while (!at.empty()) {
        // A row without an owner ends the search as well: with "/a" owned and "/a/b" listed in
        // folders alone, "/a/b/c" yields no owner instead of inheriting that of "/a".
        if (folders.find(at) != folders.end() || owners.find(at) != owners.end()) {
            const auto found = owners.find(at);
            return found == owners.end() ? std::nullopt : std::optional<uid_t>(found->second);
        }
        const std::size_t slash = at.rfind('/');
        if (at == "/" || slash == std::string_view::npos)
            break;
        // Cutting "/home" at its slash would leave an empty string and skip the root, so the root
        // is looked up explicitly before the loop ends.
        at = slash == 0 ? std::string_view("/") : at.substr(0, slash);
    }
    return std::nullopt;
}

platform::UserFileOpener LocalBackupOpener(const LocalBackupRoots& roots) {
    if (!roots || (roots->folders.empty() && roots->owners.empty()))
        return platform::UserFileOpener();
    // The callbacks capture roots by value, since the returned opener outlives this call and a
    // reference to the parameter would dangle.
    return platform::UserFileOpener(
        [roots](std::string_view folder) { return roots->folders.count(folder) != 0; },
        [roots](std::string_view root) -> std::optional<uid_t> {
            const auto found = roots->owners.find(root);
            return found == roots->owners.end() ? std::nullopt
                                                : std::optional<uid_t>(found->second);
        });
}

LocalBackupSource::LocalBackupSource(std::string readPath, std::size_t readAhead,
                                     platform::UserFileOpener* opener)
    : m_path(std::move(readPath)) {
    // On failure the object still exists but is not valid; the error is kept in m_error because
    // the last error may have changed by the time StoreFile reports it.
    m_fd = opener != nullptr ? opener->openForCopy(m_path, &m_facts)
                             : platform::openFileForCopy(m_path, &m_facts);
    if (m_fd < 0) {
        m_error = platform::GetLastError();
        return;
    }
    const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(0, m_facts.size));
    // A larger file stays unread and not whole, and Copy reads it from the descriptor in pieces.
    // With a readAhead of 0 just empty files count as whole.
    if (size > readAhead)
        return;
    // Exactly the size its facts gave: the copy carries those facts' times, and a file that
    // grows meanwhile has a newer time and is copied again next time.
    m_data.resize(size);
    std::size_t got = 0;
    if (size > 0 && !platform::readFileAt(m_fd, m_data.data(), m_data.size(), 0, &got)) {
        m_data.clear();  // the copy reads it again, with its retries
        return;
    }
    // Shrinks the buffer when the file turned out shorter than its facts said, so no padding zeros
    // are copied.
    m_data.resize(got);
    m_whole = true;
}

// Optional step: without it, or when it fails, Copy takes the attributes from the open descriptor
// instead.
void LocalBackupSource::ReadAttributes() {
    platform::FileAttributes attributes;
    if (valid() && platform::readFileAttributes(m_fd, &attributes))
        m_attributes = std::move(attributes);
}

LocalBackupSource::~LocalBackupSource() {
    platform::closeFile(m_fd);
}

LocalBackupStore::LocalBackupStore(localbackup::StoreLocation location, wxString expectedVolume,
                                   HistoryDetailsMap& details, bool scanStore,
                                   LocalBackupArchive::Limits limits)
    : m_location(std::move(location)),
      m_expectedVolume(std::move(expectedVolume)),
      m_details(details),
      m_scanStore(scanStore),
      m_limits(limits) {}

LocalBackupStore::~LocalBackupStore() = default;

wxString LocalBackupStore::GetPath() const {
    if (m_location.storeFolder.empty())
        return {};
    // A root of "/" is dropped so that the result does not begin with two slashes.
    const wxString base = m_location.root == "/" ? wxString() : m_location.root;
    return base + "/" + wxString::FromUTF8(m_location.storeFolder);
}

bool LocalBackupStore::Attach() {
    std::lock_guard lock(m_lock);
    // Repeated calls are cheap and leave the archive, the counters and the held copies alone.
    if (m_destination)
        return true;
    if (m_location.storeFolder.empty()) {
        platform::SetLastError(platform::ERROR_PATH_NOT_FOUND);
        return false;
    }
    std::unique_ptr<localbackup::Destination> destination =
        localbackup::OpenDestination(m_location.root.utf8_string(), false);
    if (!destination) {
        ErrorKeeper keep;
        VELTAN_LOG_DEBUG(LocalBackupLog()) << "Local backup destination " << m_location.root
                                           << " cannot be opened (error " << keep.error() << ")";
        return false;
    }
    // Checked before any folder is made, so that another disk found at the same root is not
    // written to. An empty expected volume accepts whatever is there.
    if (!m_expectedVolume.empty() &&
        destination->VolumeIdentity() != m_expectedVolume.utf8_string()) {
        VELTAN_LOG_DEBUG(LocalBackupLog())
            << "Local backup destination " << m_location.root << " holds volume "
            << destination->VolumeIdentity() << ", not " << m_expectedVolume;
        platform::SetLastError(platform::ERROR_NOT_READY);
        return false;
    }
    if (!destination->MakeStoreFolders(m_location.storeFolder, true)) {
        ErrorKeeper keep;
        VELTAN_LOG_ERROR(LocalBackupLog()) << "Error creating local backup store " << GetPath()
                                           << " (error " << keep.error() << ")";
        return false;
    }
    // Set after the checks and the folder creation have succeeded, as the other methods take a
    // non-null destination to mean attached. The archive is built on this object and is therefore
    // created after it and released before it in Detach.
    m_destination = std::move(destination);
    m_placing = std::make_shared<Placing>();
    m_placing->twin = m_destination->Twin();
    m_archive = std::make_unique<LocalBackupArchive>(*m_destination, m_location.storeFolder,
                                                     m_location.archiveFolder, m_details, m_limits);
    // Runs once in the store's lifetime: m_scanned survives Detach, so a later Attach keeps the
    // counters as StoreFile and DeleteFile have adjusted them since.
    if (m_scanStore && !m_scanned) {
        m_usedBytes = 0;
        m_fileCount = 0;
        m_files.clear();
        Scan(m_location.storeFolder);
        m_scanned = true;
    }
    return true;
}

// Clearing attached under the placing lock waits for a PlaceApart that is in the middle of its
// renames and makes later ones return at once. Batches already taken share the Placing object and
// the destination, so these stay alive until the batches are gone.
void LocalBackupStore::Detach() {
    std::lock_guard lock(m_lock);
    if (m_placing) {
        std::lock_guard placing(m_placing->lock);
        m_placing->attached = false;
        m_placing->twin.reset();
    }
    m_placing.reset();
    m_archive.reset();
    m_destination.reset();
}

bool LocalBackupStore::IsAttached() {
    std::lock_guard lock(m_lock);
    return m_destination != nullptr;
}

// A destination that has vanished is detached here, which makes later calls fail early. Detach
// takes m_lock again on the same thread, so the mutex has to be recursive. The error is set after
// Detach so that its cleanup cannot overwrite it.
bool LocalBackupStore::StillThere() {
    std::lock_guard lock(m_lock);
    if (m_destination && m_destination->StillThere())
        return true;
    Detach();
    platform::SetLastError(platform::ERROR_NOT_READY);
    return false;
}

bool LocalBackupStore::IsLeftOverPart(const std::string& storePath, const std::string& name) {
    if (!isPartFileName(name))
        return false;
    // A backed-up file may carry such a name itself: its copy stays while it exists.
    const wxString original =
        localbackup::StorePathToOriginalPath(storePath.substr(m_location.storeFolder.size() + 1));
    // A file is treated as left over when its store path maps back to an original that no longer
    // exists. A path that cannot be mapped, or maps to one starting with "//", is kept, since its
    // original is not checked.
    return !original.empty() && !original.StartsWith("//") &&
           !platform::pathExists(PathBytes(original));
}

// Walks the store depth first, removing unfinished copies and counting the other files. A folder
// that cannot be listed is passed over, so its files are missing from the counters and the list.
void LocalBackupStore::Scan(const std::string& folder) {
    std::vector<DestinationEntry> entries;
    if (!m_destination->List(folder, &entries))
        return;
    for (const DestinationEntry& entry : entries) {
        const std::string path = folder + "/" + entry.name;
        if (entry.kind == EntryKind::folder) {
            Scan(path);
        } else if (entry.kind == EntryKind::file && IsLeftOverPart(path, entry.name)) {
            VELTAN_LOG_INFO(LocalBackupLog()) << "Removing the unfinished copy " << path;
            m_destination->RemoveFile(path);
        } else if (entry.kind == EntryKind::file) {
            EntryFacts facts;
            m_destination->Stat(path, &facts);
            m_fileCount += 1;
            m_usedBytes += facts.size;
            m_files.emplace_back(localbackup::StorePathToOriginalPath(
                path.substr(m_location.storeFolder.size() + 1)));
        }
    }
}

// Empty when the path has no place in the store; callers must test for that, as the bare store
// folder is never returned in its stead.
std::string LocalBackupStore::StoredPath(const wxString& path) const {
    const std::string mapped = localbackup::MapToStorePath(path);
    return mapped.empty() ? mapped : m_location.storeFolder + "/" + mapped;
}

// False when detached, when the path has no mapping, when nothing is stored, and when the entry is
// not a regular file. Callers hold m_lock.
bool LocalBackupStore::StoredFacts(const wxString& path, EntryFacts* facts) {
    const std::string stored = StoredPath(path);
    return m_destination && !stored.empty() && m_destination->Stat(stored, facts) &&
           facts->kind == EntryKind::file;
}

bool LocalBackupStore::IsStored(const wxString& path) {
    std::lock_guard lock(m_lock);
    EntryFacts facts;
    return StoredFacts(path, &facts);
}

std::uint64_t LocalBackupStore::GetStoredFileSize(const wxString& path) {
    std::lock_guard lock(m_lock);
    EntryFacts facts;
    // An empty stored file also gives 0, so use IsStored to tell whether a copy exists.
    return StoredFacts(path, &facts) ? facts.size : 0;
}

std::int64_t LocalBackupStore::GetStoredModificationTime(const wxString& path) {
    std::lock_guard lock(m_lock);
    EntryFacts facts;
    return StoredFacts(path, &facts) ? facts.mtimeNs : 0;
}

std::unique_ptr<localbackup::DestinationFile> LocalBackupStore::OpenStoredFile(const wxString& path,
                                                                               EntryFacts* facts) {
    std::lock_guard lock(m_lock);
    const std::string stored = StoredPath(path);
    if (!m_destination || stored.empty() || !m_destination->Stat(stored, facts)) {
        // The two errors let a caller tell a store that is not attached from a file that is not in
        // it; a path without a mapping counts as not found.
        platform::SetLastError(m_destination ? platform::ERROR_FILE_NOT_FOUND
                                             : platform::ERROR_NOT_READY);
        return nullptr;
    }
    return m_destination->OpenRead(stored);
}

std::int64_t LocalBackupStore::StoredTimeStepNs() {
    std::lock_guard lock(m_lock);
    return m_destination ? m_destination->TimeStepNs() : 1;
}

std::uint64_t LocalBackupStore::GetFreeSpace() {
    std::lock_guard lock(m_lock);
    std::uint64_t available = 0;
    // A result of 0 can mean a full disk, a detached store or a failed query.
    if (!m_destination || !m_destination->FreeSpace(&available))
        return 0;
    return available;
}

bool LocalBackupStore::CompressFolders() {
    std::lock_guard lock(m_lock);
    if (!m_destination)
        return false;
    // The archive is made whether or not the file system compresses (its folder link and purge
    // look for it).
    const bool compressed = m_destination->CompressFolder(m_location.storeFolder);
    // Saved before MakeStoreFolders runs, which may change it, so that a failed compression is
    // reported with its own error.
    const platform::DWORD error = platform::GetLastError();
    if (!m_destination->MakeStoreFolders(m_location.archiveFolder, true))
        return false;
    if (!compressed) {
        platform::SetLastError(error);
        return false;
    }
    return m_destination->CompressFolder(m_location.archiveFolder);
}

// Returns what the scan in Attach found; unlike the counters, the list is not updated by StoreFile
// or DeleteFile.
std::vector<PathString> LocalBackupStore::GetFiles() {
    std::lock_guard lock(m_lock);
    return m_files;
}

std::uint64_t LocalBackupStore::UsedBytes() {
    std::lock_guard lock(m_lock);
    return m_usedBytes;
}

std::uint32_t LocalBackupStore::FileCount() {
    std::lock_guard lock(m_lock);
    return m_fileCount;
}

// On entry part is a stem such as "docs/.a.txt." and on return it is the name really used. On
// success size holds the bytes copied, which may differ from the size in the source's facts. With
// open given, the file is settled and handed over unclosed; otherwise it is closed here. After a
// failure the part file is removed and the last error describes the cause.
bool LocalBackupStore::Copy(std::string& part, const LocalBackupSource& source, std::uint64_t& size,
                            LocalBackupStoreCallback* callback,
                            std::unique_ptr<localbackup::DestinationFile>* open) {
    const std::string& readPath = source.path();
    size = static_cast<std::uint64_t>(source.facts().size);
    std::unique_ptr<localbackup::DestinationFile> out;
    // A part file of the same name left by an earlier run is never reused: take the next.
    static std::atomic<unsigned> partNumber{0};
    const std::string stem = part;
    for (int tries = 0; tries < 16 && !out; ++tries) {
        char hex[8];
        // The mask keeps the number to four digits when the counter grows past 16 bits (0x1002a
        // gives "002a"); isPartFileName relies on exactly that width to find leftovers.
        std::snprintf(hex, sizeof hex, "%04x", partNumber.fetch_add(1) & 0xffffu);
        part = stem + hex + ".part";
        out = m_destination->CreateNew(part);
        // Just a taken name is worth another number; other errors would meet the next name too.
        if (!out && platform::GetLastError() != platform::ERROR_FILE_EXISTS)
            return false;
    }
    if (!out)
        return false;
    // The error is kept first because closing and removing may change it, and the file is closed
    // before it is removed.
    const auto fail = [&] {
        ErrorKeeper keep;
        out.reset();
        m_destination->RemoveFile(part);
        return false;
    };
    // One buffer per thread, reused for later copies, saves allocating a mebibyte for each file.
    static thread_local std::vector<char> buffer(kCopyBuffer);
    for (int attempt = 0;; ++attempt) {
        // A retry reads the source from offset 0 again, so the output has to be restarted as well
        // or it would hold the earlier bytes too.
        bool ok = attempt == 0 || out->Restart();
        std::uint64_t done = 0;
        std::uint64_t reported = 0;
        if (ok && source.whole()) {
            ok = source.data().empty() || out->Write(source.data().data(), source.data().size());
            done = source.data().size();
        }
        // Reads to the end of the file and not to the expected size. A read of 0 bytes leaves the
        // loop with ok still true, which is the normal end; a failed read or write leaves it false
        // and leads to a retry.
        while (ok && !source.whole()) {
            std::size_t got = 0;
            ok = platform::readFileAt(source.fd(), buffer.data(), buffer.size(),
                                      static_cast<std::int64_t>(done), &got);
            if (!ok || got == 0)
                break;
            ok = out->Write(buffer.data(), got);
            done += got;
            // Remaining bytes are clamped at 0 for a file that grew: with size 100 and done 120
            // the unsigned difference would wrap to a huge number.
            if (ok && callback && done - reported >= kProgressStep) {
                callback->OnProgress(done, size > done ? size - done : 0);
                reported = done;
            }
        }
        if (ok) {
            // Reports the last stretch below the progress step, or the whole file if it was read
            // ahead; skipped when the loop has just reported this position.
            if (callback && done != reported)
                callback->OnProgress(done, size > done ? size - done : 0);
            size = done;
            break;
        }
        // Taken before logging, which may change the last error, and set again for the checks and
        // the caller.
        const platform::DWORD error = platform::GetLastError();
        VELTAN_LOG_DEBUG(LocalBackupLog()) << "Error while copying " << readPath << " to " << part
                                           << ". (error " << error << "). Re-trying.";
        platform::SetLastError(error);
        // A full disk stays full: only passing faults are worth another attempt.
        if (error == platform::ERROR_DISK_FULL)
            return fail();
        if (attempt + 1 == kCopyAttempts) {
            VELTAN_LOG_ERROR(LocalBackupLog()) << "Unable to copy " << readPath << " to " << part
                                               << ". Exceeded maximum number of retries.";
            platform::SetLastError(error);
            return fail();
        }
        // An interrupted pause ends the copy with its own error, so a stopping service does not
        // wait through the remaining attempts.
        if (!localbackup::InterruptibleSleep(250)) {
            platform::SetLastError(platform::ERROR_OPERATION_ABORTED);
            return fail();
        }
    }
    localbackup::FileMetadata metadata;
    metadata.owner = source.facts().owner;
    metadata.group = source.facts().group;
    metadata.mode = source.facts().mode;
    metadata.atimeNs = source.facts().atimeNs;
    metadata.mtimeNs = source.facts().mtimeNs;
    // Failing to set metadata is logged and the copy is kept. Since StoreFile compares
    // modification times, such a copy may look changed and be copied again on the next run.
    if (!out->SetMetadata(metadata)) {
        VELTAN_LOG_DEBUG(LocalBackupLog()) << "Failed to set file times and owner for " << part
                                           << " (error " << platform::GetLastError() << ")";
    }
    if (!(source.attributes() ? out->SetAttributes(*source.attributes())
                              : out->CopyAttributesFrom(source.fd()))) {
        VELTAN_LOG_DEBUG(LocalBackupLog())
            << "Failed to copy the access list of " << readPath << " to " << part << " (error "
            << platform::GetLastError() << ")";
    }
    if (open != nullptr) {
        if (!out->Settle())
            return fail();
        *open = std::move(out);
        return true;
    }
    if (!out->Close())
        return fail();
    return true;
}

bool LocalBackupStore::StoreFile(const wxString& path, const wxString& readPath,
                                 std::uint64_t& size, bool& unchanged,
                                 LocalBackupStoreCallback* callback,
                                 platform::UserFileOpener* opener, bool* held) {
    // Nothing is read ahead here; Copy reads straight from the descriptor, which input keeps open
    // until the call returns.
    const LocalBackupSource input(PathBytes(readPath), 0, opener);
    return StoreFile(path, input, size, unchanged, callback, held);
}

// Decides from a running estimate to avoid asking the destination for each file. With 1000 MiB
// estimated, a 100 MiB file needs 164 MiB with the margin, passes and leaves 900 MiB; at 150 MiB
// the same file leads to a real query.
bool LocalBackupStore::MakeRoomFor(std::uint64_t size) {
    // A margin keeps the estimate honest against other writers on the disk; a disk that fills
    // anyway fails the write with DISK_FULL.
    constexpr std::uint64_t kMargin = 64u << 20;
    if (m_freeEstimate >= size + kMargin) {
        m_freeEstimate -= size;
        return true;
    }
    std::uint64_t available = 0;
    if (!m_destination->FreeSpace(&available)) {
        // Unknown free space does not block the copy, as the write itself will tell. The zero
        // estimate forces a new query for the next file.
        m_freeEstimate = 0;
        return true;
    }
    m_freeEstimate = available;
    // The archive is asked for the shortfall alone: a 300 MiB file with 200 MiB free requests 100
    // MiB. The margin decides when to query and is not demanded here.
    if (available < size && !(m_archive && m_archive->FreeSpace(size - available)))
        return false;
    // Measures again because the archive has just given up space and the earlier figure is out of
    // date.
    if (available < size)
        m_destination->FreeSpace(&available);
    // The min stops the unsigned value from wrapping when the new measurement is still below size.
    m_freeEstimate = available - std::min(available, size);
    return true;
}

// Returns true with unchanged set when the stored copy already matches, and then held stays false.
// If held is given and a copy was made, the caller must later pass the batch through TakeHeld and
// PlaceHeld, since until then the file exists under its part name.
bool LocalBackupStore::StoreFile(const wxString& path, const LocalBackupSource& input,
                                 std::uint64_t& size, bool& unchanged,
                                 LocalBackupStoreCallback* callback, bool* held) {
    std::lock_guard lock(m_lock);
    unchanged = false;
    if (held != nullptr)
        *held = false;
    size = 0;
    if (!m_destination) {
        platform::SetLastError(platform::ERROR_NOT_READY);
        return false;
    }
    const std::string stored = StoredPath(path);
    if (stored.empty()) {
        platform::SetLastError(platform::ERROR_INVALID_NAME);
        return false;
    }
    const std::string& source = input.path();
    if (!input.valid()) {
        platform::SetLastError(input.error());
        ErrorKeeper keep;
        VELTAN_LOG_ERROR(LocalBackupLog())
            << "StoreFile: Failed to get file information for " << source;
        return false;
    }
    const platform::TargetFolder::Facts& sourceFacts = input.facts();
    size = static_cast<std::uint64_t>(sourceFacts.size);
    EntryFacts existing;
    // Counts an entry of another kind, such as a folder, as stored too; the unchanged test below
    // then asks for a regular file.
    const bool wasStored =
        m_destination->Stat(stored, &existing) && existing.kind != EntryKind::missing;
    // Times are compared at the destination's own step, because a file system with coarse
    // timestamps cannot give back the source's nanoseconds and an exact comparison would copy the
    // file on every run.
    if (wasStored && existing.kind == EntryKind::file &&
        existing.size == static_cast<std::uint64_t>(sourceFacts.size) &&
        localbackup::SameTimeAtStep(existing.mtimeNs, sourceFacts.mtimeNs,
                                    m_destination->TimeStepNs())) {
        unchanged = true;
        return true;
    }
    const std::string folder = FolderOf(stored);
    // An existing entry shows that its folder is there, so the folder creation is needed for new
    // files alone.
    if (!wasStored && !m_destination->MakeStoreFolders(folder, false)) {
        ErrorKeeper keep;
        VELTAN_LOG_ERROR(LocalBackupLog()) << "StoreFile: Error creating directory " << folder
                                           << " (error " << keep.error() << ")";
        return false;
    }
    VELTAN_LOG_DEBUG(LocalBackupLog()) << "Copying " << source << " to " << stored;
    if (!MakeRoomFor(size)) {
        VELTAN_LOG_ERROR(LocalBackupLog())
            << "StoreFile: Unable to store " << source << ", not enough free disk space.";
        // Set after the log line, so that logging cannot replace the error the caller reads.
        platform::SetLastError(platform::ERROR_DISK_FULL);
        return false;
    }
    // The part file lies in the target's own folder, which keeps the final step a plain rename
    // within one file system. For "docs/a.txt" the stem is "docs/.a.txt.", and Copy adds the
    // number and ".part".
    std::string part = (folder.empty() ? std::string() : folder + "/") + "." + NameOf(stored) + ".";
    std::unique_ptr<localbackup::DestinationFile> open;
    if (!Copy(part, input, size, callback, held != nullptr ? &open : nullptr)) {
        ErrorKeeper keep;
        VELTAN_LOG_ERROR(LocalBackupLog())
            << "StoreFile: copying " << source << " failed (error " << keep.error() << ")";
        return false;
    }
    if (held != nullptr) {
        *held = true;
        m_held.m_copies.push_back(
            {path, part, stored, wasStored, existing.size, size, std::move(open)});
        // Counted although the copy is not yet in place; PlaceHeld takes it back with the same
        // three values if placing fails.
        Count(wasStored, existing.size, size);
        return true;
    }
    if (!Place(part, stored, path, wasStored))
        return false;
    Count(wasStored, existing.size, size);
    return true;
}

// Removes the part file when the rename fails, so callers need no cleanup, and keeps the rename's
// error for them. The destination is a parameter because PlaceApart works through the twin.
bool LocalBackupStore::Rename(localbackup::Destination& destination, const std::string& part,
                              const std::string& stored, bool replace) {
    if (destination.Rename(part, stored, replace))
        return true;
    ErrorKeeper keep;
    destination.RemoveFile(part);
    VELTAN_LOG_ERROR(LocalBackupLog())
        << "StoreFile: cannot put " << stored << " in place (error " << keep.error() << ")";
    return false;
}

// Moves the older copy into the archive before the new one takes its name. Once it is archived the
// name is free and the rename need not replace; if the archive failed or found it too large, the
// old copy is still there and the rename has to overwrite it.
bool LocalBackupStore::Place(const std::string& part, const std::string& stored,
                             const wxString& path, bool replaces) {
    bool replace = false;
    if (replaces) {
        const auto outcome = m_archive
                                 ? m_archive->ArchiveFile(localbackup::MapToStorePath(path), path)
                                 : LocalBackupArchive::Outcome::failed;
        // Kept until now when the archive would not take it: replaced in one step.
        replace = outcome != LocalBackupArchive::Outcome::archived;
    }
    return Rename(*m_destination, part, stored, replace);
}

// With 1000 bytes used, replacing a 300-byte copy by one of 500 gives 1200 and leaves the file
// count as it was. The min guards the unsigned total against wrapping.
void LocalBackupStore::Count(bool replaces, std::uint64_t replaced, std::uint64_t size) {
    if (replaces)
        m_usedBytes -= std::min(m_usedBytes, replaced);
    else
        m_fileCount += 1;
    m_usedBytes += size;
}

// Undoes Count with the same arguments: 1200 minus 500 plus 300 is 1000 again.
void LocalBackupStore::Uncount(bool replaces, std::uint64_t replaced, std::uint64_t size) {
    m_usedBytes -= std::min(m_usedBytes, size);
    if (replaces)
        m_usedBytes += replaced;
    else
        m_fileCount -= std::min<std::uint32_t>(m_fileCount, 1);
}

// Swaps the held copies out, leaving the store ready to collect the next batch. The batch carries
// its own references to the destination and the Placing object, so it can be worked on without
// m_lock.
LocalBackupStore::HeldCopies LocalBackupStore::TakeHeld() {
    std::lock_guard lock(m_lock);
    HeldCopies taken;
    std::swap(taken.m_copies, m_held.m_copies);
    taken.m_destination = m_destination;
    taken.m_placing = m_placing;
    if (m_destination && !taken.empty())
        m_destination->NextPass();
    return taken;
}

void LocalBackupStore::MakeDurable(HeldCopies& copies) {
    // Both PlaceApart and PlaceHeld come through here, and the files can be closed just once
    // because they are moved out of the copies below.
    if (copies.m_durable)
        return;
    copies.m_durable = true;
    // A batch without a destination keeps this error for each copy, so none of them is mistaken
    // for a finished one.
    copies.m_errors.assign(copies.size(), platform::ERROR_NOT_READY);
    if (copies.empty() || !copies.m_destination)
        return;
    std::vector<std::unique_ptr<localbackup::DestinationFile>> files;
    for (HeldCopies::Copy& copy : copies.m_copies)
        files.push_back(std::move(copy.file));
    // The errors come back in the order of files, which is the order of the copies; the placing
    // methods pair them by index.
    copies.m_errors = copies.m_destination->CloseTogether(files);
}

// Holds the placing lock instead of m_lock, so StoreFile can go on with the next batch meanwhile.
// Calling it is optional: whatever it leaves is placed by PlaceHeld.
void LocalBackupStore::PlaceApart(HeldCopies& copies) {
    MakeDurable(copies);
    if (!copies.m_placing)
        return;
    Placing& placing = *copies.m_placing;
    std::lock_guard lock(placing.lock);
    // After a Detach the copies stay unmarked, and PlaceHeld then reports them as not ready.
    if (!placing.attached || !placing.twin)
        return;
    for (std::size_t i = 0; i < copies.size(); ++i) {
        HeldCopies::Copy& copy = copies.m_copies[i];
        // Replacing needs the archive, which is used under m_lock, so those copies wait for
        // PlaceHeld, as do failed ones whose part files still need removing.
        if (copy.replaces || copies.m_errors[i] != platform::ERROR_SUCCESS)
            continue;
        // Marked before the rename so that a failed one is not tried again by PlaceHeld; Rename
        // has already removed its part file.
        copy.apart = true;
        if (!Rename(*placing.twin, copy.part, copy.stored, false))
            copies.m_errors[i] = platform::GetLastError();
    }
}

// True when PlaceHeld would have no copy left to place or uncount; an empty batch gives true as
// well.
bool LocalBackupStore::PlacedApart(const HeldCopies& copies) {
    for (std::size_t i = 0; i < copies.size(); ++i) {
        if (!copies.m_copies[i].apart || copies.m_errors[i] != platform::ERROR_SUCCESS)
            return false;
    }
    return true;
}

// Returns one error per copy in batch order, ERROR_SUCCESS for those in place. MakeDurable runs
// before the lock is taken, so slow closing does not hold up other users of the store.
std::vector<platform::DWORD> LocalBackupStore::PlaceHeld(HeldCopies copies) {
    MakeDurable(copies);
    std::vector<platform::DWORD> errors = std::move(copies.m_errors);
    std::lock_guard lock(m_lock);
    // Compares the objects and not just the presence of one: after a detach and a new Attach the
    // destination differs, and the batch does not belong to it.
    const bool attached = m_destination && m_destination == copies.m_destination;
    for (std::size_t i = 0; i < copies.size(); ++i) {
        const HeldCopies::Copy& copy = copies.m_copies[i];
        if (copy.apart) {
            // Already in place. A copy that failed apart falls through to the Uncount at the end
            // of the loop.
            if (errors[i] == platform::ERROR_SUCCESS)
                continue;
        } else if (!attached) {
            errors[i] = platform::ERROR_NOT_READY;
        } else if (errors[i] != platform::ERROR_SUCCESS) {
            m_destination->RemoveFile(copy.part);
            VELTAN_LOG_ERROR(LocalBackupLog())
                << "StoreFile: the copy of " << copy.stored << " could not be completed (error "
                << errors[i] << ")";
        } else if (!Place(copy.part, copy.stored, copy.path, copy.replaces)) {
            errors[i] = platform::GetLastError();
        } else {
            continue;
        }
        // Reached by failed copies alone. It applies to a detached store too, because the counters
        // outlive Detach.
        Uncount(copy.replaces, copy.replaced, copy.size);
    }
    return errors;
}

bool LocalBackupStore::DeleteFile(const wxString& path) {
    std::lock_guard lock(m_lock);
    EntryFacts facts;
    if (!StoredFacts(path, &facts))
        return false;
    const std::string stored = StoredPath(path);
    const auto outcome = m_archive ? m_archive->ArchiveFile(localbackup::MapToStorePath(path), path)
                                   : LocalBackupArchive::Outcome::failed;
    // The stored copy stays where it is when the archive fails, so the counters must not change.
    if (outcome == LocalBackupArchive::Outcome::failed)
        return false;
    // An archived file has already left its place; one too large for the archive is still there
    // and is deleted outright.
    if (outcome == LocalBackupArchive::Outcome::tooLarge && !m_destination->RemoveFile(stored))
        return false;
    m_fileCount -= std::min<std::uint32_t>(m_fileCount, 1);
    m_usedBytes -= std::min(m_usedBytes, facts.size);
    RemoveEmptyFolders(FolderOf(stored));
    return true;
}

// Climbs from folder towards the store folder and stops at the first one that is not empty, cannot
// be listed or cannot be removed. With the store at "S", "S/a/b" can lead to removing "S/a/b" and
// then "S/a", but "S" itself stays because the loop requires a longer path. Comparing with the
// slash included keeps a sibling such as "S2/a" out.
void LocalBackupStore::RemoveEmptyFolders(std::string folder) {
    while (folder.size() > m_location.storeFolder.size() &&
           folder.compare(0, m_location.storeFolder.size() + 1, m_location.storeFolder + "/") ==
               0) {
        std::vector<DestinationEntry> entries;
        if (!m_destination->List(folder, &entries) || !entries.empty() ||
            !m_destination->RemoveFolder(folder))
            return;
        folder = FolderOf(folder);
    }
}
