/*
 * Verifies backups by restoring versions and comparing MD5 hashes. StartVerification reads the
 * unverified records, makes a private folder and queues one restore into it. Once that restore has
 * ended, CheckRestoredFiles hashes what arrived, judges each item and can store the hashes;
 * RemoveVerifyFolder comes last. The VerifyRun carries the items, folder and restore id between
 * these calls, and both the request and the check derive paths with VerifyTargetFor, so a file is
 * read where the restore was told to put it.
 */
#include "conf/restore/restore_verify.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <memory>

#include <wx/stream.h>

#include "conf/restore/restore_catalog.h"
#include "conf/restore/restore_request.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/filesystem.h"
#include "platform/handle.h"
#include "platform/locations.h"
#include "service/db/backup_time_hashes.h"
#include "service/db/restore_queue.h"
#include "service/db/sqlite_manifest.h"
#include "service/helpers/filesystem.h"
#include "service/streamhelpers/md5outputstream.h"

namespace brelloc::conf {

namespace {

constexpr unsigned kPrivateMode = 0700;
constexpr std::size_t kHashBlock = 65536;
constexpr int kFolderAttempts = 100;
constexpr int kVerifyRestore = 2;

// A folder of the user's own, new for this run: its parent is private too, so nobody else can
// plant a link or a file in it.
wxString MakeRunFolder(const wxString& parent) {
    std::string base = PathBytes(parent);
    if (parent.empty()) {
        const std::filesystem::path cache = platform::userCacheDir();
        std::error_code ignored;
        std::filesystem::create_directories(cache, ignored);
        base = (cache / "verify").string();
    }
    if (!platform::ensureOwnedFolder(base, kPrivateMode)) {
        return {};
    }
    const long long stamp = static_cast<long long>(std::time(nullptr));
    // The stamp counts whole seconds, so two runs begun in the same second meet: the first takes
    // the name ending in "-0", the second finds it there and tries "-1". Only an existing name
    // leads to another try; any other error, or 100 names taken, gives an empty path.
    for (int n = 0; n < kFolderAttempts; ++n) {
        const std::string path = base + "/run-" + std::to_string(stamp) + "-" + std::to_string(n);
        if (platform::CreateDirectoryA(path) != 0) {
            // Made new just now (never one that was there): now owner-only, whatever the umask.
            return platform::ensureOwnedFolder(path, kPrivateMode) ? PathFromBytes(path)
                                                                   : wxString();
        }
        if (platform::GetLastError() != platform::ERROR_ALREADY_EXISTS) {
            return {};
        }
    }
    return {};
}

}  // namespace

wxString VerifySummary::Text() const {
    // The first two lines appear even with a count of 0, which takes the plural; the third appears
    // only when something was not restored.
    wxString text = wxString::Format(
        good == 1 ? "%d file verified correctly.\n" : "%d files verified correctly.\n", good);
    text += wxString::Format(
        bad == 1 ? "%d file verified incorrectly.\n" : "%d files verified incorrectly.\n", bad);
    if (notRestored > 0) {
        text += wxString::Format(
            notRestored == 1 ? "%d file was not restored.\n" : "%d files were not restored.\n",
            notRestored);
    }
    return text;
}

// For the folder "/v/run-5-0", the name "/home/a" and the backup time 123 this gives
// "/v/run-5-0/123/home/a".
wxString VerifyTargetFor(const wxString& folder, const wxString& name, std::int64_t backupTime) {
    return RestoreTargetFor(
        name, JoinPath(folder, wxString::Format("%lld", static_cast<long long>(backupTime))));
}

VerifyRun StartVerification(RestoreCatalog& catalog, uid_t requester, const wxString& parent) {
    VerifyRun run;
    {
        // The database object lives only in this block, so it is gone before the folder is made
        // and the restore queued.
        BackupTimeHashDatabase hashes;
        if (!hashes.IsOpen()) {
            run.error = "The list of files to verify could not be read.";
            return run;
        }
        for (const BackupTimeHashDatabase::Record& r : hashes.GetUnverified()) {
            // The service's own files (its stores and logs) are not the user's to restore.
            if (!IsHiddenPath(r.filename)) {
                run.items.push_back({r.filename, r.backuptime, r.backuphash, {}, {}});
            }
        }
    }
    if (run.items.empty()) {
        run.nothingToDo = true;
        return run;
    }
    if (!catalog.Opened()) {
        run.error = "What was backed up could not be read.";
        return run;
    }
    run.folder = MakeRunFolder(parent);
    if (run.folder.empty()) {
        run.error = "A private folder to restore into could not be made.";
        return run;
    }
    std::vector<RestoreFileEntry> files;
    for (const VerifyItem& item : run.items) {
        // Stored names with "." or ".." parts are never restored; they count as not restored.
        if (!CheckBackupName(item.filename).empty()) {
            continue;
        }
        std::unique_ptr<ManifestEntry> version =
            catalog.Manifest()->GetPatchInfo(nullptr, item.filename, item.backupTime);
        // Only the very version on record will do, as the hash of another one says nothing about
        // it. An item passed over here stays in run.items and is counted as not restored later,
        // since no file is requested for it.
        if (!version || version->IsDeletion() ||
            static_cast<std::int64_t>(version->backuptime) != item.backupTime) {
            continue;
        }
        files.emplace_back(item.filename,
                           VerifyTargetFor(run.folder, item.filename, item.backupTime),
                           version->filesize, true, version->ctime, version->mtime,
                           version->backuptime, static_cast<int>(version->attribs), 0);
        // A negative size counts as 0; turned into an unsigned number it would swell the total
        // enormously.
        run.bytes += static_cast<std::uint64_t>(std::max<std::int64_t>(version->filesize, 0));
    }
    // Such a run has a folder and no error, but its restoreId stays -1: there is no restore to
    // wait for before the check.
    if (files.empty()) {
        // Nothing of the list is in the backup: every file is reported not restored.
        return run;
    }
    // The program's own restore: it stays out of the history views.
    run.restoreId = QueueRestoreForUser(requester, wxString(), wxString(), std::string(), files,
                                        kVerifyRestore);
    if (run.restoreId < 0) {
        run.error = "The restore to verify could not be requested.";
        RemoveVerifyFolder(run);
    }
    return run;
}

// The counting stream only gives the MD5 stream somewhere to write and keeps no data. An empty
// file ends at the first read with `ok` still true, so it gets a digest, not the empty string that
// stands for failure.
wxString Md5OfFile(const wxString& path, const std::function<bool(std::size_t)>& block) {
    const platform::HANDLE file =
        platform::CreateFileW(path.wc_str(), platform::GENERIC_READ, platform::FILE_SHARE_READ,
                              nullptr, platform::OPEN_EXISTING, 0, nullptr);
    if (file == platform::INVALID_HANDLE_VALUE) {
        return {};
    }
    wxCountingOutputStream sink;
    wxMD5OutputStream md5(sink);
    std::vector<char> buffer(kHashBlock);
    bool ok = true;
    for (;;) {
        platform::DWORD got = 0;
        if (platform::ReadFile(file, buffer.data(), static_cast<platform::DWORD>(buffer.size()),
                               &got, nullptr) == 0) {
            // The digest of the blocks read so far is dropped, since part of a file must not pass
            // for the whole. Leaving by break still reaches CloseHandle.
            ok = false;
            break;
        }
        if (got == 0) {
            break;
        }
        md5.Write(buffer.data(), got);
        if (block && !block(got)) {
            ok = false;
            break;
        }
    }
    platform::CloseHandle(file);
    return ok ? md5.GetHexDigest() : wxString();
}

VerifySummary CheckRestoredFiles(VerifyRun& run, bool record, const HashProgress& progress) {
    VerifySummary summary;
    std::uint64_t done = 0;
    std::function<bool(std::size_t)> block;
    if (progress) {
        // `done` runs on across all files of the run: a file of 65536 bytes and then one of 10
        // report 65536 and 65546.
        block = [&](std::size_t bytes) {
            done += bytes;
            summary.cancelled = !progress(done);
            return !summary.cancelled;
        };
    }
    for (VerifyItem& item : run.items) {
        // A name with "." or ".." parts was never asked for, and would read outside the folder.
        const wxString hash =
            run.folder.empty() || !CheckBackupName(item.filename).empty()
                ? wxString()
                : Md5OfFile(VerifyTargetFor(run.folder, item.filename, item.backupTime), block);
        // A stopped read also gives an empty hash, so this test comes before the hash is judged;
        // otherwise the file would count as not restored. Returning here skips the recording too.
        if (summary.cancelled) {
            return summary;
        }
        item.restoreHash = hash;
        if (hash.empty()) {
            item.state = VerifyItem::State::NotRestored;
            ++summary.notRestored;
        } else if (hash == item.backupHash.Lower()) {
            item.state = VerifyItem::State::Good;
            ++summary.good;
        } else {
            item.state = VerifyItem::State::Bad;
            ++summary.bad;
        }
        if (item.state != VerifyItem::State::Good) {
            summary.problems.push_back(item);
        }
    }
    // Recording waits until every item is judged, so a cancelled run stores nothing. The hash of a
    // bad file is stored as well as that of a good one.
    if (record) {
        BackupTimeHashDatabase hashes;
        for (const VerifyItem& item : run.items) {
            if (!item.restoreHash.empty()) {
                hashes.SetRestoreHash(item.filename, item.backupTime, item.restoreHash);
            }
        }
    }
    return summary;
}

void RemoveVerifyFolder(VerifyRun& run) {
    // The check must come before this: with the path cleared, CheckRestoredFiles would count every
    // item as not restored. A second call does nothing.
    if (!run.folder.empty()) {
        platform::removeFolderTree(PathBytes(run.folder), {});
        run.folder.clear();
    }
}

}  // namespace brelloc::conf
