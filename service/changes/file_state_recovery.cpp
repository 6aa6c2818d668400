/*
 * Decides, for files waiting in state 1, whether their recorded ranges can stay, and rebuilds the
 * ranges where they cannot. Blind recovery first weighs modification times against the manifest
 * and the change log and passes on only the doubtful files; full recovery passes on all files in
 * state 1. Both end in RecheckPatchableFiles, which runs RecalculateChangedRanges on each file,
 * commits the new ranges and only then sets the remaining files to state 0. The provider of walk
 * roots is shared between threads under its own mutex.
 */
#include "service/changes/file_state_recovery.h"

#include <openssl/evp.h>
#include <wx/log.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>

#include "platform/errors.h"
#include "platform/file.h"
#include "platform/findfile.h"
#include "platform/handle.h"
#include "service/changes/change_settings.h"
#include "service/changes/filter_log_result.h"
#include "service/changes/filter_log_updater.h"
#include "service/db/changed_files.h"
#include "service/db/file_states.h"
#include "service/db/manifest_entry.h"
#include "service/db/signature_store.h"
#include "service/db/sqlite_manifest.h"
#include "service/helpers/filesystem.h"
#include "service/helpers/filetime.h"
#include "service/helpers/osinfo.h"
#include "service/selection/volume_location.h"

namespace {

// The Windows attribute bits for a directory (0x10) and a reparse point (0x400); a file with
// either one set matches.
constexpr std::uint32_t kDirectoryOrReparse = 0x410;
constexpr std::size_t kReadChunk = 1 << 20;

// Joins two halves through unsigned arithmetic, so a low half with its top bit set cannot spread a
// sign into the high one: high 1 and low 5 give 4294967301.
std::int64_t Joined(std::uint32_t high, std::uint32_t low) {
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(high) << 32) | low);
}

// Owns the digest context, so that each return path of BlockDigests frees it. The allocation can
// fail and leave ctx null, which must be tested before use.
struct DigestContext {
    DigestContext() : ctx(EVP_MD_CTX_new()) {}
    ~DigestContext() { EVP_MD_CTX_free(ctx); }
    EVP_MD_CTX* ctx;
};

// The signature must describe the version the manifest holds; otherwise its digests compare
// the file with some other version and the rebuilt ranges would be wrong.
bool SignatureDescribesVersion(const SignatureHeader& header, const ManifestEntry& entry,
                               const wxString& name) {
    const std::vector<std::string> conflicts = SignatureConflicts(header, entry);
    if (conflicts.empty())
        return true;
    wxLogInfo("Rebasing %s because of conflicting patch information.", name);
    for (const std::string& conflict : conflicts)
        wxLogDebug("%s", wxString::FromUTF8(conflict));
    return false;
}

// Per-block SHA-1 digests of the whole file; false when reading failed.
bool BlockDigests(platform::HANDLE file, std::int64_t blockSize, std::int64_t blocks,
                  std::vector<unsigned char>& digests) {
    // Filled with zeros first: if the file shrinks while it is being read, the blocks never
    // reached keep zeros and so compare as changed.
    digests.assign(static_cast<std::size_t>(blocks) * 20, 0);
    std::vector<unsigned char> buffer(kReadChunk);
    DigestContext digest;
    if (digest.ctx == nullptr)
        return false;
    std::int64_t block = 0, inBlock = 0;
    EVP_DigestInit_ex(digest.ctx, EVP_sha1(), nullptr);
    // Stores the digest of the current block and starts the next one. The bound matters when the
    // file has grown since its size was taken: blocks past the expected count must not be written
    // beyond the end of `digests`.
    auto finish = [&] {
        if (block < blocks)
            EVP_DigestFinal_ex(digest.ctx, &digests[static_cast<std::size_t>(block) * 20], nullptr);
        ++block;
        inBlock = 0;
        EVP_DigestInit_ex(digest.ctx, EVP_sha1(), nullptr);
    };
    for (;;) {
        platform::DWORD got = 0;
        if (!platform::ReadFile(file, buffer.data(), static_cast<platform::DWORD>(buffer.size()),
                                &got, nullptr))
            return false;
        if (got == 0)
            break;
        std::size_t at = 0;
        while (at < got) {
            // A read can span several blocks or stop inside one, so each step takes no more than
            // the current block still lacks. With blocks of 4096 bytes, a read of 10000 is
            // consumed as 4096, 4096 and 1808, and the next read goes on at inBlock 1808.
            const std::size_t take = static_cast<std::size_t>(
                std::min<std::int64_t>(blockSize - inBlock, static_cast<std::int64_t>(got - at)));
            EVP_DigestUpdate(digest.ctx, buffer.data() + at, take);
            at += take;
            inBlock += static_cast<std::int64_t>(take);
            if (inBlock == blockSize)
                finish();
        }
    }
    // Closes a short last block. An empty file also gets one digest, that of no bytes, while a
    // file ending exactly on a block boundary gets no extra one.
    if (inBlock > 0 || block == 0)
        finish();
    return true;
}

std::mutex g_recoveryRootsLock;
std::function<RecoveryRoots()> g_recoveryRoots;

// Builds the opener for one recheck. The provider is copied under the lock but called outside it,
// so a slow provider, or one that calls SetRecoveryWalkRoots, does not block on the mutex.
platform::UserFileOpener RecoveryOpener() {
    std::function<RecoveryRoots()> provider;
    {
        std::lock_guard lock(g_recoveryRootsLock);
        provider = g_recoveryRoots;
    }
    if (!provider)
        return platform::UserFileOpener();
    // One snapshot of the roots shared by both callbacks, so folders and owners stay consistent
    // for the whole recheck and live as long as the opener holds the callbacks.
    auto roots = std::make_shared<const RecoveryRoots>(provider());
    return platform::UserFileOpener(
        [roots](std::string_view folder) { return roots->folders.count(std::string(folder)) != 0; },
        [roots](std::string_view root) -> std::optional<uid_t> {
            const auto found = roots->owners.find(std::string(root));
            return found == roots->owners.end() ? std::nullopt
                                                : std::optional<uid_t>(found->second);
        });
}

}  // namespace

void SetRecoveryWalkRoots(std::function<RecoveryRoots()> roots) {
    std::lock_guard lock(g_recoveryRootsLock);
    g_recoveryRoots = std::move(roots);
}

bool GetRecoveryManifest(SqliteManifest*& slot) {
    if (slot != nullptr) {
        slot->AddRef();
        return true;
    }
    slot = SqliteManifest::Open(nullptr, wxString(), false, false);
    // Open can hand back an object whose database did not open; its reference is dropped and the
    // slot cleared, so the caller has nothing to release when the answer is false.
    if (slot != nullptr && !slot->IsOpen()) {
        slot->Release();
        slot = nullptr;
    }
    if (slot != nullptr)
        return true;
    wxLogError("Unable to open manifest to recover file states, rebasing all files.");
    FileStates states;
    // States are reset before the ranges are cleared. Should clearing fail, the ranges left behind
    // belong to files that already go up whole.
    states.ResetStates();
    try {
        FilterLogUpdater changes;
        changes.ClearOps();
    } catch (const FilterLogUpdaterException& e) {
        wxLogError("%s", e.GetMessage());
    }
    return false;
}

void RecoverFromBlindTimestamp(std::int64_t blindTime, SqliteManifest& manifest) {
    FileStates states;
    std::unordered_set<PathString> patchFiles;
    states.GetFilesInState(1, patchFiles);
    wxLogInfo("Recovering file states based on blind timestamp %lld",
              static_cast<long long>(blindTime));
    const std::int64_t block = ChangeSettings::EncryptionType() == 17 ? 16 : 8;
    std::vector<PathString> recheck;
    {
        // This scope closes the database before RecheckPatchableFiles opens its own
        // FilterLogUpdater.
        ChangedFilesDatabase changes;
        for (const PathString& file : patchFiles) {
            const wxString name = file.GetFullPath();
            platform::WIN32_FILE_ATTRIBUTE_DATA data{};
            // No times can be compared for a file that is gone, is a directory or reparse point,
            // or is unknown to the manifest; the recheck decides about it.
            if (!GetFileAttributesExCompat(name.wc_str(), &data) ||
                (data.dwFileAttributes & kDirectoryOrReparse) != 0 || !manifest.HasFile(name)) {
                recheck.push_back(file);
                continue;
            }
            const std::int64_t size = Joined(data.nFileSizeHigh, data.nFileSizeLow);
            // The size is padded to the next multiple of `block`, with a full block added when it
            // already is one, to be comparable with the manifest's size. With block 16, 100
            // becomes 112 and 96 also becomes 112.
            const std::int64_t stored = size + block - size % block;
            const std::int64_t lastWrite =
                Joined(data.ftLastWriteTime.dwHighDateTime, data.ftLastWriteTime.dwLowDateTime);
            // File times count 100-nanosecond ticks, the manifest whole seconds, so the fraction
            // is cut off: 15000000 ticks past the Unix epoch give 1.
            const std::uint64_t seconds =
                (static_cast<std::uint64_t>(lastWrite) - kFileTimeUnixEpoch) / 10000000;
            ManifestEntry entry;
            // Same second and same padded size as the version in the manifest: the file counts as
            // unchanged since its backup and needs no recheck.
            if (manifest.GetPatchLine(name, entry) && seconds == entry.mtime &&
                stored == entry.filesize)
                continue;
            std::int64_t lastOp =
                changes.GetLastChangeTime(VolumeLocationHelper::GetVolumeLocation(name));
            if (lastOp <= 0)
                lastOp = -1;
            if (lastWrite == 0 || lastOp == -1) {
                wxLogInfo("Rebasing %s because there's something crazy with mtimes.", name);
                recheck.push_back(file);
            } else if (lastOp < lastWrite || lastOp >= blindTime) {
                recheck.push_back(file);
            } else {
                wxLogInfo("%s matches mtime for filter; leaving patchable", name);
            }
        }
    }
    RecheckPatchableFiles(manifest, recheck, states);
}

void RecoverAllFileStates(SqliteManifest& manifest) {
    FileStates states;
    std::unordered_set<PathString> patchFiles;
    states.GetFilesInState(1, patchFiles);
    std::vector<PathString> recheck(patchFiles.begin(), patchFiles.end());
    RecheckPatchableFiles(manifest, recheck, states);
}

// Works on `recheck` in place: files that are dealt with are erased, so after the loop it holds
// just those to be set to state 0.
void RecheckPatchableFiles(SqliteManifest& manifest, std::vector<PathString>& recheck,
                           FileStates& states) {
    try {
        platform::UserFileOpener opener = RecoveryOpener();
        FilterLogUpdater changes;
        std::vector<PathString> inUse;
        for (std::size_t i = 0; i < recheck.size();) {
            const int result =
                RecalculateChangedRanges(nullptr, changes, recheck[i], manifest, states, &opener);
            // The index advances only past a file that stays in the list, because an erase moves
            // the next one into its place: erasing B from A, B, C at index 1 leaves C at index 1.
            if (result == 0) {
                ++i;
                continue;
            }
            if (result == -1)
                inUse.push_back(recheck[i]);
            recheck.erase(recheck.begin() + static_cast<std::ptrdiff_t>(i));
        }
        // Files held open by another process would be read again through a one-volume
        // snapshot; this system has no snapshot provider, so they go up whole.
        for (const PathString& file : inUse) {
            wxLogInfo("Rebasing %s; snapshot failed.", file.GetFullPath());
            recheck.push_back(file);
        }
        if (!changes.Commit()) {
            // The rebuilt ranges were not kept: the files would go up as patches of too few
            // blocks. The recovery runs again after the next successful update.
            ChangeSettings::SetRecoverFileStates(true);
            return;
        }
    } catch (const FilterLogUpdaterException& e) {
        wxLogError("Failed to update filter log during recovery: %s", e.GetMessage());
        ChangeSettings::SetRecoverFileStates(true);
        return;
    } catch (const wxSQLite3Exception& e) {
        wxLogError("Failed to use filter distil log during recovery: %s", e.GetMessage());
        ChangeSettings::SetRecoverFileStates(true);
        return;
    }
    // Reached only after the commit, so a database failure leaves the file states as they were.
    if (!recheck.empty() && !states.SetStates(recheck, 0, false)) {
        // The files keep state 1 with ranges that may be short: try again after the next
        // successful update.
        wxLogError("Failed to rebase %zu files during recovery", recheck.size());
        return;
    }
    ChangeSettings::SetRecoverFileStates(false);
}

int RecalculateChangedRanges(platform::HANDLE file, FilterLogUpdater& changes,
                             const PathString& name, SqliteManifest& manifest, FileStates& states,
                             platform::UserFileOpener* opener) {
    const wxString path = name.GetFullPath();
    SignatureHeader header;
    wxMemoryBuffer signature;
    // The signature and the manifest are checked before the file is opened, so a file that must be
    // rebased anyway is not read.
    if (!ReadAdsSignature(name, states, header, signature))
        return 0;
    ManifestEntry entry;
    if (!manifest.GetPatchLine(path, entry)) {
        wxLogInfo("Rebasing %s because of missing patchline.", path);
        return 0;
    }
    if (!SignatureDescribesVersion(header, entry, path))
        return 0;
    // Closes only a handle opened here; one passed in by the caller stays open.
    std::unique_ptr<void, platform::HandleCloser> opened;
    if (file == nullptr) {
        platform::UserFileOpener byPath;
        file = (opener != nullptr ? *opener : byPath).openForBackup(PathBytes(path));
        if (file == platform::INVALID_HANDLE_VALUE) {
            const platform::DWORD error = platform::GetLastError();
            wxLogInfo("Unable to open file to recalc rdads: %s: %d", path, error);
            return error == platform::ERROR_SHARING_VIOLATION ? -1 : 0;
        }
        opened.reset(file);
    }
    platform::LARGE_INTEGER size{};
    if (!platform::GetFileSizeEx(file, &size)) {
        wxLogInfo("Rebasing %s because of missing file information.", path);
        return 0;
    }
    const std::int64_t fileSize = size.QuadPart;
    const std::int64_t blockSize = header.BlockSize();
    if (blockSize <= 0)
        return 0;
    // Rounds up: 10000 bytes in blocks of 4096 make 9999 / 4096 + 1 = 3. For an empty file the
    // division truncates -1 to 0, which gives one block.
    const std::int64_t blocks = (fileSize - 1) / blockSize + 1;
    std::vector<unsigned char> digests;
    if (!BlockDigests(file, blockSize, blocks, digests)) {
        wxLogInfo("Rebasing %s because of missing file information.", path);
        return 0;
    }
    const std::int64_t now = GetSystemFileTime();
    const std::pair<wxString, wxString> location = VolumeLocationHelper::GetVolumeLocation(path);
    // Asked for only after the digests are complete, so a file that could not be read adds no
    // entry here.
    const std::int64_t id = changes.GetOrAddFileId(location);
    if (id == -1)
        return 0;
    const std::int64_t oldBlocks = static_cast<std::int64_t>(signature.GetDataLen() / 20);
    const auto* old = static_cast<const unsigned char*>(signature.GetData());
    std::int64_t offset = 0;
    // Compares the blocks that both versions have. The last range is cut at the file's end: block
    // 2 of a file of 10000 bytes is recorded as 8192 to 10000.
    for (std::int64_t b = 0; b < blocks && b < oldBlocks; ++b, offset += blockSize) {
        if (std::memcmp(&digests[static_cast<std::size_t>(b) * 20],
                        old + static_cast<std::size_t>(b) * 20, 20) != 0 &&
            !changes.AddOperation(id, location, kOpWrite, now, offset,
                                  std::min(offset + blockSize, fileSize)))
            return 0;
    }
    // Whatever lies beyond the old signature is new. With 3 old blocks of 4096 and a file of 20480
    // bytes, the range is 12288 to 20480. When the file has no more blocks than the signature,
    // offset has already reached its end and nothing is added.
    if (offset < fileSize && !changes.AddOperation(id, location, kOpWrite, now, offset, fileSize))
        return 0;
    wxLogInfo("Did *not* rebase %s.", path);
    return 1;
}
