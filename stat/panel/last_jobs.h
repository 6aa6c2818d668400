// The status window's summary of the last jobs: the last backup's end, result and counts, the
// last successful backup, the last restore, and whether the manifest copy holds a backed-up
// version. The finish messages update it while the program runs (StatusModel); LoadLastJobs
// reads it again from the service's history when the history changed.
//
// Threads: LoadLastJobs reads the state database and the manifest copy, so it runs off the GUI
// thread; the record itself is plain data. Nothing throws but bad_alloc.
#pragma once

#include <wx/datetime.h>

#include <cstdint>
#include <optional>

class HistoryStore;

namespace brelloc::stat {

// Results that count as a successful backup.
inline constexpr std::int32_t kResultSuccess = 0;
inline constexpr std::int32_t kResultSkippedFiles = -54;
inline constexpr std::int32_t kResultPartialSuccess = -16777200;
inline constexpr std::int32_t kResultNotConnected = static_cast<std::int32_t>(0xFF000003);

bool CountsAsSuccessfulBackup(std::int32_t result);

struct LastJobs {
    std::optional<wxDateTime> lastBackupEnd;
    std::optional<wxDateTime> lastSuccessfulBackup;
    std::optional<wxDateTime> lastRestoreEnd;
    std::int32_t lastResult = 0;
    std::uint64_t lastFiles = 0;
    std::int64_t lastSize = 0;
    std::int64_t remainingFiles = 0;
    std::int64_t remainingBytes = 0;
    std::int32_t localBackupResult = 0;
    std::int32_t restoreResult = 0;
    std::uint64_t restoreFiles = 0;
    std::int64_t restoreSize = 0;
    bool manifestHasBackups = false;
    std::int64_t manifestLatestBackup = -1;  // seconds since 1970, -1 when none is known
};

// What the settings hold of the last successful backup, used when the history has none.
struct StoredLastBackup {
    wxDateTime time;  // invalid or the epoch when none was recorded
    std::int64_t size = 0;
    std::int64_t files = 0;
};

// The summary from `history` (the state database), starting from `previous` for the values the
// history does not replace (the last result when it holds no backup). The manifest's flag is
// read separately (ManifestHasBackups), on every reload.
LastJobs LoadLastJobs(HistoryStore& history, const LastJobs& previous,
                      const StoredLastBackup& stored);
// Whether the default manifest copy holds a backed-up version (false when it cannot be read),
// and the newest backup time in it (seconds since 1970, -1 without versions).
struct ManifestSummary {
    bool hasBackups = false;
    std::int64_t latestBackupTime = -1;
};
ManifestSummary ReadManifestSummary();

}  // namespace brelloc::stat
