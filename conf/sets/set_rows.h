// What a set's row in the Sets tab shows, from the set and its counts: whether it is listed at
// all, what the pointer resting on it says, and the boxes beside its files. Pure functions; any
// thread.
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
// The box beside a file of `set` in the tab's file list (CheckImage, greyed where it cannot
// change: `readOnly`, or a selection an administrator locked); -1 (none) for a set whose files
// are not chosen one by one (an exclusion set, a system snapshot set).
int SetFileBox(const BackupSet& set, bool selected, bool readOnly);
// What the pointer resting on a set's row says.
wxString SetTooltip(const BackupSet& set, const SetMetrics* metrics);

}  // namespace brelloc::conf
