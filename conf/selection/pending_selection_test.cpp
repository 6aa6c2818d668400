/*
 * Exercises the pending record without a window or a conf.dat: each test fills a PendingSelection,
 * lays it onto sets or drives built in memory, and compares what comes out. Set tests look at the
 * returned text, empty meaning applied, as well as at the sets, since a refusal must leave them
 * untouched. Merging is tested by applying the merged record too, not only by reading its
 * containers.
 */
#include "conf/selection/pending_selection.h"

#include <gtest/gtest.h>

#include <functional>

#include "service/selection/configuration_store.h"

namespace brelloc::conf {
namespace {

// The fixed row id 7 stands for a stored row, so a test can tell a row kept from the store from
// one brought by the editor.
BackupSet MakeSet(const char* guid, bool selected, bool lockRules = false,
                  bool lockSelection = false) {
    BackupSet set;
    set.guid = guid;
    set.name = wxString("set ") + guid;
    set.selected = selected;
    set.lockRules = lockRules;
    set.lockSelection = lockSelection;
    set.rowId = 7;
    return set;
}

// Keeps the order of the sets, so comparing the result also checks positions, not just membership.
std::vector<wxString> Guids(const std::vector<BackupSet>& sets) {
    std::vector<wxString> guids;
    for (const BackupSet& set : sets) {
        guids.push_back(set.guid);
    }
    return guids;
}

// The store as it is at the save holds a set another administrator added ("c") and lacks one
// they removed ("b"): the window's changes land beside theirs.
TEST(PendingSelection, ChangesLandOnTheStoreAsItIsNow) {
    PendingSelection pending;
    pending.Check("a", true);
    pending.Check("b", false);  // removed meanwhile: nothing to do
    BackupSet made = MakeSet("n", true);
    // Row 99 and the lock are values the apply step must discard for a guid the store lacks: the
    // set comes out with row -1 and no lock.
    made.rowId = 99;
    made.lockRules = true;  // a lock is the administrator's, never the editor's
    pending.Put(made);
    std::vector<BackupSet> stored = {MakeSet("a", false), MakeSet("c", true)};
    EXPECT_EQ("", ApplyPendingSets(pending, stored, false));
    // "n" comes last because new sets are appended, and "b" does not come back: a check never
    // creates a set. The assertion stops the test here on a mismatch, before the indexes below are
    // used.
    ASSERT_EQ((std::vector<wxString>{"a", "c", "n"}), Guids(stored));
    EXPECT_TRUE(stored[0].selected);
    EXPECT_TRUE(stored[1].selected);
    EXPECT_EQ(-1, stored[2].rowId);
    EXPECT_FALSE(stored[2].lockRules);
}

TEST(PendingSelection, AnEditKeepsTheStoredRowLocksAndCheck) {
    // The edit differs from the stored set in name, row (1 against 7), check and localPolicy; only
    // the name may get through.
    BackupSet edited = MakeSet("a", false);
    edited.name = "renamed";
    edited.rowId = 1;
    PendingSelection pending;
    pending.Put(edited);
    BackupSet stored = MakeSet("a", true);
    stored.localPolicy = true;
    std::vector<BackupSet> sets = {stored};
    EXPECT_EQ("", ApplyPendingSets(pending, sets, false));
    EXPECT_EQ("renamed", sets[0].name);
    EXPECT_EQ(7, sets[0].rowId);
    EXPECT_TRUE(sets[0].selected) << "checked by someone else meanwhile; the edit did not check";
    EXPECT_TRUE(sets[0].localPolicy);
}

TEST(PendingSelection, LocksRefuseTheWholeSave) {
    struct Case {
        const char* what;
        BackupSet stored;
        bool forceSets;
        std::function<void(PendingSelection&)> change;
        bool refused;
    };
    // Each case makes one change against one stored set. The pairs show which lock answers which
    // change: locked rules refuse an edit but let a check pass, a locked selection does the
    // reverse, and either refuses a removal. The last two differ only in the value checked: "a" is
    // already selected, so checking it true is no change and passes even under forcesets.
    const Case cases[] = {
        {"check of a locked selection", MakeSet("a", true, false, true), false,
         [](PendingSelection& p) { p.Check("a", false); }, true},
        {"check of locked rules", MakeSet("a", true, true, false), false,
         [](PendingSelection& p) { p.Check("a", false); }, false},
        {"edit of locked rules", MakeSet("a", true, true, false), false,
         [](PendingSelection& p) { p.Put(MakeSet("a", true)); }, true},
        {"edit of a locked selection", MakeSet("a", true, false, true), false,
         [](PendingSelection& p) { p.Put(MakeSet("a", true)); }, false},
        {"removal of locked rules", MakeSet("a", true, true, false), false,
         [](PendingSelection& p) { p.Remove("a"); }, true},
        {"removal of a locked selection", MakeSet("a", true, false, true), false,
         [](PendingSelection& p) { p.Remove("a"); }, true},
        {"removal of a plain set", MakeSet("a", true), false,
         [](PendingSelection& p) { p.Remove("a"); }, false},
        {"a new set under forcesets", MakeSet("a", true), true,
         [](PendingSelection& p) { p.Put(MakeSet("n", true)); }, true},
        {"a check under forcesets", MakeSet("a", true), true,
         [](PendingSelection& p) { p.Check("a", false); }, true},
        {"a check that changes nothing under forcesets", MakeSet("a", true), true,
         [](PendingSelection& p) { p.Check("a", true); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PendingSelection pending;
        c.change(pending);
        // The bystander "z" sits in front, so the set under test is at index 1 and has to be found
        // by guid, not by position.
        std::vector<BackupSet> sets = {MakeSet("z", false), c.stored};
        const std::vector<BackupSet> before = sets;
        const wxString why = ApplyPendingSets(pending, sets, c.forceSets);
        // Accepted cases are judged by the empty reason alone; the other tests look at the
        // resulting sets.
        EXPECT_EQ(c.refused, !why.empty()) << why;
        if (c.refused) {
            ASSERT_EQ(Guids(before), Guids(sets)) << "a refused save changes nothing";
            EXPECT_EQ(before[1].selected, sets[1].selected);
        }
    }
}

TEST(PendingSelection, NewerChangesWinAndARemovalDropsWhatWasPending) {
    PendingSelection older;
    older.Check("a", true);
    older.Put(MakeSet("n", true));
    PendingSelection newer;
    newer.Check("a", false);
    newer.Remove("n");
    // The merge turns the older put of "n" into a removal and overwrites the check of "a" from
    // true to false.
    older.MergeNewer(newer);
    EXPECT_FALSE(older.checkedSets.at("a"));
    EXPECT_TRUE(older.putSets.empty());
    EXPECT_EQ(1u, older.removedSets.count("n"));
    std::vector<BackupSet> sets = {MakeSet("a", true)};
    // "n" is not in the store, so its removal is skipped and the save goes on to the check of "a".
    EXPECT_EQ("", ApplyPendingSets(older, sets, false)) << "removing a set never stored is fine";
    EXPECT_FALSE(sets[0].selected);
}

// An absent drive switched off, on again and off in a later change: the last switch holds, on
// that drive alone, and its other flags stay.
TEST(PendingSelection, TheLastSwitchOfADriveHolds) {
    PendingSelection first;
    first.drives["id-stick"] = false;
    PendingSelection newer;
    newer.drives["id-stick"] = true;
    newer.drives["id-disk"] = false;
    // "id-stick" goes from false to true, and "id-disk" is new to the older record and is taken
    // over as false.
    first.MergeNewer(newer);
    // Drive switches alone make the record non-empty; no set or folder change was recorded here.
    EXPECT_FALSE(first.Empty());
    std::map<wxString, std::unique_ptr<ExternalDrive>> drives;
    // The map key is the mount point while the switches name the unique id, so a match has to go
    // through uniqueId.
    const auto add = [&](const char* letter, const char* id, std::uint32_t flags) {
        auto drive = std::make_unique<ExternalDrive>();
        drive->driveLetter = letter;
        drive->uniqueId = id;
        drive->flags = flags;
        drives[letter] = std::move(drive);
    };
    // The stick starts without kInUse and must gain it, the disk starts with it and must lose it,
    // and the third drive has no switch at all. The extra flags kHasId and kCarried show that the
    // neighbouring bits survive both ways.
    add("/media/u/STICK", "id-stick", ExternalDrive::kHasId);
    add("/media/u/DISK", "id-disk", ExternalDrive::kInUse | ExternalDrive::kCarried);
    add("/media/u/OTHER", "id-other", ExternalDrive::kInUse);
    ApplyPendingDrives(first, drives);
    EXPECT_EQ(ExternalDrive::kHasId | ExternalDrive::kInUse, drives["/media/u/STICK"]->flags);
    EXPECT_EQ(std::uint32_t{ExternalDrive::kCarried}, drives["/media/u/DISK"]->flags);
    EXPECT_EQ(std::uint32_t{ExternalDrive::kInUse}, drives["/media/u/OTHER"]->flags);
}

}  // namespace
}  // namespace brelloc::conf
