// The points in time a person can restore from: the manifest's backup times, where backups
// that followed each other within five minutes show as one point, the latest of them.
// Plain functions of values; any thread.
#pragma once

#include <cstdint>
#include <vector>

namespace brelloc::conf {

// Backups closer than this to the one before them join its point.
inline constexpr std::int64_t kBackupRunGap = 300;

// The points among `times` (ascending seconds) that lie in [dayStart, dayStart + 86400): the
// last time of each run of times less than kBackupRunGap apart, ascending.
std::vector<std::int64_t> BackupPointsOfDay(const std::vector<std::int64_t>& times,
                                            std::int64_t dayStart);

// Every point of `times` (ascending), runs joined the same way.
std::vector<std::int64_t> BackupPoints(const std::vector<std::int64_t>& times);

}  // namespace brelloc::conf
