/*
 * Collects changes to backup sets by guid and later replays them on the stored sets. Put and
 * Remove cancel each other, so the later call for a guid decides, and merging feeds a newer record
 * through the same methods. Applying edits a copy, removals first, then puts, then checks, and the
 * copy replaces the stored sets only once no lock has refused. Drive switches are laid on
 * separately and ask no lock.
 */
#include "conf/selection/pending_selection.h"

#include <algorithm>

#include "service/selection/configuration_store.h"

namespace brelloc::conf {

void PendingSelection::Check(const wxString& guid, bool selected) {
    checkedSets[guid] = selected;
}

void PendingSelection::Put(const BackupSet& set) {
    putSets[set.guid] = set;
    // With the removal forgotten, a put after a remove edits the stored set in place if it is
    // still there. A check already recorded stays.
    removedSets.erase(set.guid);
}

void PendingSelection::Remove(const wxString& guid) {
    // A set added and removed before a save never reaches the store.
    putSets.erase(guid);
    checkedSets.erase(guid);
    removedSets.insert(guid);
}

void PendingSelection::MergeNewer(const PendingSelection& newer) {
    // Removals run first because Remove erases the put and check of its guid: run last, it could
    // drop a newer check merged just before.
    for (const wxString& guid : newer.removedSets) {
        Remove(guid);
    }
    for (const auto& [guid, set] : newer.putSets) {
        Put(set);
    }
    for (const auto& [guid, selected] : newer.checkedSets) {
        Check(guid, selected);
    }
    // The flag only rises in a merge: a newer record without folder changes does not clear an
    // older one's.
    folders = folders || newer.folders;
    for (const auto& [id, on] : newer.drives) {
        drives[id] = on;
    }
}

wxString SetLockReason(const BackupSet& set, bool forceSets, SetChange change) {
    if (forceSets) {
        return "Your administrator has fixed the backup sets of this computer.";
    }
    const bool locked = change == SetChange::Check  ? set.lockSelection
                        : change == SetChange::Edit ? set.lockRules
                                                    : set.lockRules || set.lockSelection;
    if (!locked) {
        return wxString();
    }
    return change == SetChange::Check
               ? wxString::Format("Your administrator has fixed whether \"%s\" is backed up.",
                                  set.name)
               : wxString::Format("Your administrator has fixed the backup set \"%s\".", set.name);
}

wxString ApplyPendingSets(const PendingSelection& pending, std::vector<BackupSet>& stored,
                          bool forceSets) {
    std::vector<BackupSet> sets = stored;
    const auto find = [&sets](const wxString& guid) {
        return std::find_if(sets.begin(), sets.end(),
                            [&](const BackupSet& s) { return s.guid == guid; });
    };
    for (const wxString& guid : pending.removedSets) {
        const auto it = find(guid);
        if (it == sets.end()) {
            continue;  // removed meanwhile by someone else
        }
        if (wxString why = SetLockReason(*it, forceSets, SetChange::Remove); !why.empty()) {
            return why;
        }
        sets.erase(it);
    }
    for (const auto& [guid, set] : pending.putSets) {
        const auto it = find(guid);
        if (it == sets.end()) {
            if (forceSets) {
                // No stored set exists to ask about; with forceSets true the reason returns before
                // the set's own locks are read.
                return SetLockReason(set, forceSets, SetChange::Edit);
            }
            BackupSet added = set;
            added.rowId = -1;
            // The locks are the administrator's: a set made here carries none.
            added.lockRules = added.lockSelection = false;
            // Appended before the checks run, so a check recorded for the new guid finds it.
            sets.push_back(std::move(added));
            continue;
        }
        if (wxString why = SetLockReason(*it, forceSets, SetChange::Edit); !why.empty()) {
            return why;
        }
        // What the editor does not edit stays as stored now.
        BackupSet edited = set;
        edited.rowId = it->rowId;
        edited.lockRules = it->lockRules;
        edited.lockSelection = it->lockSelection;
        edited.localPolicy = it->localPolicy;
        // Checks travel through checkedSets under their own lock, so an edit cannot switch a set
        // whose selection is locked.
        edited.selected = it->selected;
        *it = std::move(edited);
    }
    for (const auto& [guid, selected] : pending.checkedSets) {
        const auto it = find(guid);
        // Equal values are skipped before the lock is asked: a check that changes nothing never
        // refuses the save.
        if (it == sets.end() || it->selected == selected) {
            continue;
        }
        if (wxString why = SetLockReason(*it, forceSets, SetChange::Check); !why.empty()) {
            return why;
        }
        it->selected = selected;
    }
    stored = std::move(sets);
    return wxString();
}

void ApplyPendingDrives(const PendingSelection& pending,
                        std::map<wxString, std::unique_ptr<ExternalDrive>>& drives) {
    for (auto& [letter, drive] : drives) {
        // A drive with an empty id matches no switch, even one recorded under an empty key.
        const auto it =
            drive->uniqueId.empty() ? pending.drives.end() : pending.drives.find(drive->uniqueId);
        if (it == pending.drives.end()) {
            continue;
        }
        // Only the kInUse bit moves; the drive's other flags pass through both branches.
        drive->flags = it->second ? drive->flags | ExternalDrive::kInUse
                                  : drive->flags & ~std::uint32_t{ExternalDrive::kInUse};
    }
}

}  // namespace brelloc::conf
