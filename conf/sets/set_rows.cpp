/*
 * Decides from a set, and its counts where there are any, what the list shows of it. The functions
 * change nothing; all but IsSnapshotSet deal with exclusion sets first and return early. Missing
 * counts are treated as zeros throughout.
 */
#include "conf/sets/set_rows.h"

#include "conf/files/brand_text.h"
#include "conf/files/check_images.h"

namespace brelloc::conf {

bool IsSnapshotSet(const BackupSet& set) {
    return !set.components.GetEntries(3).empty();
}

bool SetShown(const BackupSet& set, const SetMetrics* metrics, bool showHidden, bool showAdvanced) {
    // An exclusion set leaves here, so its folders, files and the hidden sets option have no say.
    if (set.excluded) {
        return showAdvanced;
    }
    const bool hasFolders =
        !set.configuredPaths.GetEntries(2).empty() || !set.paths.GetEntries(2).empty();
    const bool hasParts = IsSnapshotSet(set);
    // Size decides here, not the number of files.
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
        return BrandFormat(1295, "%1 (%2)",
                           {set.name, set.selected ? BrandText(1301, "excluded")
                                                   : BrandText(1302, "not excluded")});
    }
    // Zeros stand in for missing counts, so the tests below need no second path.
    const std::int64_t total = metrics != nullptr ? metrics->matching.files : 0;
    const std::int64_t selected = metrics != nullptr ? metrics->selected.files : 0;
    const std::int64_t bytes = metrics != nullptr ? metrics->matching.bytes : 0;
    wxString coverage;
    if (total == 0 && bytes == 0 && set.paths.GetEntries(2).empty() &&
        set.configuredPaths.GetEntries(2).empty()) {
        coverage = BrandText(20258, "no");  // nothing of its own on this computer
    } else if (total == 0 ? set.selected : selected == total) {
        // With no files counted the set's own tick stands for the coverage. Otherwise the counts
        // decide: 3 of 3 is all, 1 of 3 is some, 0 of 3 is none.
        coverage = BrandText(1296, "all");
    } else if (selected != 0) {
        coverage = BrandText(1297, "some");
    } else {
        coverage = BrandText(1298, "none");
    }
    return BrandFormat(
        1294, "%1: %2 files, %3",
        {set.name, coverage,
         set.selected ? BrandText(1299, "selected") : BrandText(1300, "not selected")});
}

}  // namespace brelloc::conf
