/*
 * Builds the record of the last jobs from the history store, and separately a short summary from
 * the manifest copy. The newest backup supplies end, result and counts; when it was no success, an
 * older success is looked up and the unsent part is taken off the size. With no backup in the
 * history, the values saved in the settings step in.
 */
#include "stat/panel/last_jobs.h"

#include <wx/log.h>

#include "platform/locations.h"
#include "service/db/history_store.h"
#include "service/db/sqlite_manifest.h"

namespace brelloc::stat {

namespace {

wxDateTime FromSeconds(std::time_t seconds) {
    return wxDateTime(static_cast<time_t>(seconds));
}

}  // namespace

bool CountsAsSuccessfulBackup(std::int32_t result) {
    return result == kResultSuccess || result == kResultSkippedFiles ||
           result == kResultPartialSuccess;
}

LastJobs LoadLastJobs(HistoryStore& history, const LastJobs& previous,
                      const StoredLastBackup& stored) {
    // Starting from the previous record keeps what is not overwritten below, such as the restore
    // result and the manifest values. The times and remaining counts are cleared so that stale
    // ones cannot survive.
    LastJobs jobs = previous;
    jobs.lastBackupEnd.reset();
    jobs.lastRestoreEnd.reset();
    jobs.lastSuccessfulBackup.reset();
    jobs.remainingFiles = 0;
    jobs.remainingBytes = 0;
    const auto last = history.GetLastBackup();
    if (last) {
        jobs.lastBackupEnd = FromSeconds(last->endDate);
        jobs.lastResult = last->result;
        jobs.lastFiles = static_cast<std::uint64_t>(last->shownFiles);
        jobs.lastSize = last->shownSize;
        if (CountsAsSuccessfulBackup(jobs.lastResult)) {
            jobs.lastSuccessfulBackup = jobs.lastBackupEnd;
        } else {
            if (const auto success = history.GetLastSuccessfulBackup(last)) {
                jobs.lastSuccessfulBackup = FromSeconds(success->endDate);
            }
            if (!history.GetIncompleteStats(last->id, jobs.remainingFiles, jobs.remainingBytes)) {
                // A failed query may not leave half-filled counts, so both go back to zero.
                jobs.remainingFiles = jobs.remainingBytes = 0;
            }
            // Only the counts move to the older backup; end time and result stay those of the
            // newest one. If no backup had files, the values already set remain.
            if (last->shownFiles == 0) {
                // The last backup had no file information: the counts come from the last one
                // that had.
                if (const auto withFiles = history.GetLastBackupWithFiles()) {
                    if (!history.GetIncompleteStats(withFiles->id, jobs.remainingFiles,
                                                    jobs.remainingBytes)) {
                        jobs.remainingFiles = jobs.remainingBytes = 0;
                    }
                    jobs.lastFiles = static_cast<std::uint64_t>(withFiles->shownFiles);
                    jobs.lastSize = withFiles->shownSize;
                }
            }
            if (jobs.remainingFiles < 0) {
                jobs.remainingFiles = 0;
            }
            // This comes after the fallback so that size and remainder belong to the same backup:
            // 500 bytes with 50 unsent gives 450.
            jobs.lastSize -= jobs.remainingBytes;
        }
        jobs.localBackupResult = 0;
    } else if (stored.time.IsValid() && stored.time.GetValue() != 0) {
        // The end time stays empty here, as only a success is known. Validity is tested before
        // GetValue, which wxDateTime does not allow on an invalid date.
        jobs.lastSuccessfulBackup = stored.time;
        jobs.lastSize = stored.size;
        jobs.lastFiles = static_cast<std::uint64_t>(stored.files);
    }
    return jobs;
}

ManifestSummary ReadManifestSummary() {
    ManifestSummary summary;
    wxLogNull quiet;  // an absent or unreadable copy is "no backups", not an error to show
    const auto path = platform::serviceDataDir() / "manifest.dat";
    std::error_code error;
    // The error_code overload does not throw on a file-system error, which then counts as no file.
    if (!std::filesystem::exists(path, error)) {
        return summary;
    }
    SqliteManifest manifest(wxString::FromUTF8(path.string()), false, true, 0);
    // If the copy does not open, the defaults stand: no backups and a time of -1.
    if (manifest.IsOpen()) {
        summary.latestBackupTime = manifest.GetLatestBackupTime();
        summary.hasBackups = manifest.HasAnyPatch();
    }
    return summary;
}

}  // namespace brelloc::stat
