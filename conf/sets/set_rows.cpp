#include "conf/sets/set_rows.h"

#include "conf/files/check_images.h"

namespace brelloc::conf {

bool IsSnapshotSet(const BackupSet& set) {
    return !set.components.GetEntries(3).empty();
}

bool SetShown(const BackupSet& set, const SetMetrics* metrics, bool showHidden, bool showAdvanced) {
    if (set.excluded) {
        return showAdvanced;
    }
    const bool hasFolders =
        !set.configuredPaths.GetEntries(2).empty() || !set.paths.GetEntries(2).empty();
    const bool hasParts = IsSnapshotSet(set);
    const bool hasSize = metrics != nullptr && metrics->matching.bytes != 0;
    return hasFolders || hasParts || set.user || showHidden || hasSize;
}

int SetFileBox(const BackupSet& set, bool selected, bool readOnly) {
    if (set.excluded || IsSnapshotSet(set)) {
        return -1;
    }
    const int box = selected ? kChecked : kUnchecked;
    return readOnly || set.lockSelection ? box + kDisabledCheck : box;
}

wxString SetTooltip(const BackupSet& set, const SetMetrics* metrics) {
    if (set.excluded) {
        return wxString::Format(
            "%s: files it matches are %s", set.name,
            set.selected ? "left out of the backup" : "not left out (unchecked)");
    }
    const std::int64_t total = metrics != nullptr ? metrics->matching.files : 0;
    const std::int64_t selected = metrics != nullptr ? metrics->selected.files : 0;
    wxString coverage;
    if (metrics == nullptr ||
        (total == 0 && metrics->matching.bytes == 0 && set.paths.GetEntries(2).empty() &&
         set.configuredPaths.GetEntries(2).empty())) {
        coverage = "no files on this computer";
    } else if (total == 0 ? set.selected : selected == total) {
        coverage = "all of its files";
    } else if (selected != 0) {
        coverage = "some of its files";
    } else {
        coverage = "none of its files";
    }
    return wxString::Format("%s: %s, %s", set.name, coverage,
                            set.selected ? "checked to be backed up" : "not checked");
}

}  // namespace brelloc::conf
