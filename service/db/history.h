// The history of jobs in "state.dat": one row per backup, local backup or archive purge with
// its per-file details and messages. A job fills a HistoryEntry while it runs and saves it once.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <unordered_map>
#include <vector>

#include <wx/string.h>

#include "service/db/path_string.h"

// One file of a job.
struct HistoryDetailsEntry {
    PathString path;
    std::uint32_t flags = 0;
    std::int64_t patchSize = 0;
    std::int64_t fileSize = 0;
    std::int64_t prepareTime = 0;
    std::int64_t sendTime = 0;
    std::int64_t mtime = 0;
    std::int32_t extra = 0;  // the jobs' own; not stored
};

using HistoryDetailsMap = std::unordered_map<PathString, HistoryDetailsEntry>;

class JobFiles;

// The details a job saves: none, a map of its own, or a backup job's file table.
class HistoryDetailsSource {
public:
    HistoryDetailsSource() = default;
    HistoryDetailsSource(const HistoryDetailsMap& map) : m_map(&map) {}  // NOLINT: either holder
    HistoryDetailsSource(const JobFiles& files) : m_files(&files) {}     // NOLINT
    bool Empty() const;
    void ForEach(const std::function<void(const HistoryDetailsEntry&)>& visit) const;

private:
    const HistoryDetailsMap* m_map = nullptr;
    const JobFiles* m_files = nullptr;
};

// The message that names a path and a system error: its string parameter is the path, its
// integer parameter the error code (shown as "path: the system's text of the error").
inline constexpr std::int64_t kPathMessage = 20003;

struct HistoryMessage {
    std::int64_t messageId = 0;
    std::int64_t intParam = 0;
    wxString stringParam;
};

// The stored fields of a job; the computed ones are filled by the readers and ComputeTotals.
struct HistoryEntry {
    HistoryEntry()
        : startDate(std::time(nullptr)), endDate(startDate), stateSuspendedDate(startDate) {}

    // shown_files and shown_size: files and size less the details flagged 0x200.
    void ComputeTotals(const HistoryDetailsSource& details);
    // Fills the schedule facts (schedule type, skipped intervals, next backup, suspension
    // date) from the schedule settings as they are now.
    void SetScheduleInfo();

    std::int64_t id = 0;
    std::time_t startDate;
    std::time_t endDate;
    int result = 0;
    std::int64_t files = 0, size = 0;
    std::int64_t shownFiles = 0, shownSize = 0;
    int type = 0;
    std::int64_t rateOverTimeAvg = 0, rateOverTimeMin = 0, rateOverTimeMax = 0;
    int scanningTime = 0, qvlServiceLatency = 0, qvlNetworkLatency = 0;
    int halvexServiceLatency = 0, halvexNetworkLatency = 0, bandwidth = 0;
    std::int64_t filesDeleted = 0, firstFileAckAvg = 0, lastFileAckAvg = 0;
    std::int64_t sendSleepTime = 0, receiveSleepTime = 0, totalBytesTransfered = 0;
    std::int64_t fastmobileBytesTransfered = 0, slowmobileBytesTransfered = 0;
    std::int64_t changesRecovered = 0;
    int drpUsed = 0, scheduleType = 0, nextBackup = 0;
    std::time_t stateSuspendedDate;
    int skippedBackup = 0;
    int reported = 0;
    // Totals of the details, filled by the history store's readers.
    std::int64_t filesEncoded = 0, sizeEncoded = 0, filesTransferred = 0, sizeTransferred = 0;
    std::int64_t fullFilesEncoded = 0, fullSizeEncoded = 0, fullFilesNotSent = 0,
                 fullSizeNotSent = 0;
    std::int64_t totalPrepareTime = 0, totalSendTime = 0;
};

// Purges old history, then writes the entry with its file names, details and messages in one
// transaction; sets the entry's id. False after a logged failure (nothing kept then).
// Rows not yet reported to the account service outlive the two weeks, up to kUnreportedDays.
bool SaveHistoryEntry(HistoryEntry& entry, const HistoryDetailsSource& details,
                      const std::vector<HistoryMessage>& messages, const wxString& path,
                      std::time_t now = std::time(nullptr));
bool SaveHistory(HistoryEntry& entry, const HistoryDetailsSource& details,
                 const std::vector<HistoryMessage>& messages);

inline constexpr int kHistoryDays = 14;
inline constexpr int kUnreportedDays = 90;
