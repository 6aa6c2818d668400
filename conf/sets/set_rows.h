// What a set's row in the Sets tab shows, from the set and its counts: whether it is listed at
// all, and what the pointer resting on it says. Pure functions; any thread.
#pragma once

#include <wx/string.h>

#include "conf/selection/file_selection_model.h"
#include "service/selection/backup_set.h"

namespace brelloc::conf {

// Whether the list shows `set` (its counts `metrics`, none yet): an exclusion set only with
// the advanced features on; an empty built-in set (no folders, no parts, nothing matching) only
// with hidden sets shown.
bool SetShown(const BackupSet& set, const SetMetrics* metrics, bool showHidden, bool showAdvanced);
// A set of parts of the system read through a snapshot: its parts are not edited here.
bool IsSnapshotSet(const BackupSet& set);
// What the pointer resting on a set's row says.
wxString SetTooltip(const BackupSet& set, const SetMetrics* metrics);

}  // namespace brelloc::conf
