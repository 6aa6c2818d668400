// What the Sets and Files tabs changed and have not saved yet, by what each change names: a
// set's check, a set added or edited whole, a set removed, the folder and file checks, whether
// an external drive not attached now stays in the backup. Saving
// lays these onto conf.dat as it is at that moment, so that a set another administrator or the
// command line added, changed or removed meanwhile stays as they left it.
//
// Administrator locks hold here too: a set whose selection is locked keeps its check, a set
// whose rules are locked keeps its definition, a locked set is not removed, and with
// "forcesets" no set changes at all. A change a lock refuses refuses the whole save.
//
// Plain values; any thread.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <vector>

#include <wx/string.h>

#include "service/selection/backup_set.h"

class ExternalDrive;

namespace brelloc::conf {

struct PendingSelection {
    std::map<wxString, bool> checkedSets;   // guid: selected
    std::map<wxString, BackupSet> putSets;  // guid: the set as the editor gave it
    std::set<wxString> removedSets;
    bool folders = false;             // the folder and file checks changed
    std::map<wxString, bool> drives;  // an external drive's id: whether it stays backed up

    bool Empty() const {
        return checkedSets.empty() && putSets.empty() && removedSets.empty() && !folders &&
               drives.empty();
    }
    void Check(const wxString& guid, bool selected);
    void Put(const BackupSet& set);
    void Remove(const wxString& guid);
    // `newer` recorded after this: its changes win.
    void MergeNewer(const PendingSelection& newer);
};

enum class SetChange { Check, Edit, Remove };
// Why `set` may not take `change` (empty when it may): "forcesets"; a set's locked selection
// keeps its check, its locked rules its definition, and either keeps it stored.
wxString SetLockReason(const BackupSet& set, bool forceSets, SetChange change);

// Lays `pending`'s set changes onto `stored` (the sets as conf.dat holds them now). Empty when
// done; else why not, and `stored` is left as it was.
wxString ApplyPendingSets(const PendingSelection& pending, std::vector<BackupSet>& stored,
                          bool forceSets);
// Lays `pending`'s drive switches onto `drives` (the store's external drives, by mount point):
// a drive switched off is no longer in use, and the next save drops it with what it held.
void ApplyPendingDrives(const PendingSelection& pending,
                        std::map<wxString, std::unique_ptr<ExternalDrive>>& drives);

}  // namespace brelloc::conf
