/*
 * Thins an ascending list of times in one pass, for one day or for the whole list, through the
 * same helper.
 */
#include "conf/restore/backup_times.h"

#include <algorithm>

namespace brelloc::conf {

namespace {

using Times = std::vector<std::int64_t>;

Times RunEnds(Times::const_iterator first, Times::const_iterator end) {
    Times points;
    for (auto it = first; it != end; ++it) {
        const auto next = it + 1;
        // Only neighbours are compared, so a chain may outlast the gap: 0, 200, 400, 700 gives 400
        // and 700.
        if (next == end || *next - *it >= kBackupRunGap)
            points.push_back(*it);
    }
    return points;
}

}  // namespace

std::vector<std::int64_t> BackupPointsOfDay(const std::vector<std::int64_t>& times,
                                            std::int64_t dayStart) {
    const auto first = std::lower_bound(times.begin(), times.end(), dayStart);
    const auto end = std::lower_bound(first, times.end(), dayStart + 86400);
    // A run crossing the day's end is cut there.
    return RunEnds(first, end);
}

std::vector<std::int64_t> BackupPoints(const std::vector<std::int64_t>& times) {
    return RunEnds(times.begin(), times.end());
}

}  // namespace brelloc::conf
