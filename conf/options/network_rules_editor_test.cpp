/*
 * Checks the rule editor and its helper functions on small lists built in memory, without any
 * window. The first tests cover the list: where new rules go, which rules refuse changes, and what
 * counts as unsaved. The last one runs tables of bit patterns, choices and limits through the
 * conversions that the controls rely on.
 */
#include "conf/options/network_rules_editor.h"

#include <gtest/gtest.h>

namespace brelloc::conf {
namespace {

// The name goes under the empty language key, so it is displayed whatever the editor's language.
// Priority 0 makes a user rule.
NetworkRule Named(const char* name, std::int32_t lockedPriority = 0) {
    NetworkRule rule;
    rule.names[wxString()] = name;
    rule.lockedPriority = lockedPriority;
    return rule;
}

TEST(NetworkRulesEditor, NewRulesGoAfterTheLeadingServerRulesWithTheFirstFreeName) {
    NetworkRulesEditor editor;
    // Two rules with priority -1 lead, so the new one belongs at row 2. The server rule with
    // priority 1 at the end does not affect the place.
    editor.Reset({Named("Server A", -1), Named("Rule 1", -1), Named("Mine"), Named("Server B", 1)});
    ASSERT_EQ(2u, editor.Add());
    const NetworkRule& added = editor.At(2);
    EXPECT_EQ("Rule 2", editor.DisplayName(2));  // "Rule 1" is taken
    // A new rule applies to every connection: 3 is home and roaming, 15 the slow and the fast bits
    // together.
    EXPECT_EQ(3u, added.carrier);
    EXPECT_EQ(15u, added.bearer);
    EXPECT_TRUE(added.allowAutoBackups && added.allowManualBackups && added.allowRestores);
    EXPECT_EQ(-1, added.disallowBackupsLargerThan);
    EXPECT_EQ(-1, added.disallowRestoresLargerThan);
    EXPECT_TRUE(added.guid.empty());
    EXPECT_TRUE(editor.IsModified());
    // Into an empty list, and after a list that starts with a user rule.
    NetworkRulesEditor empty;
    EXPECT_EQ(0u, empty.Add());
    EXPECT_EQ("Rule 1", empty.DisplayName(0));
    // The rule added before has priority 0, so the search stops at once and the second rule goes
    // in front of it.
    EXPECT_EQ(0u, empty.Add());
    EXPECT_EQ("Rule 2", empty.DisplayName(0));
}

TEST(NetworkRulesEditor, ServerRulesCannotBeChangedOrRemoved) {
    NetworkRulesEditor editor;
    editor.Reset({Named("Server", 1), Named("Mine")});
    EXPECT_EQ(nullptr, editor.Editable(0));
    EXPECT_FALSE(editor.Remove(0));
    EXPECT_FALSE(editor.Rename(0, "Other"));
    // A row past the end is refused like a server rule, without an exception.
    EXPECT_EQ(nullptr, editor.Editable(7));
    // Checked before the permitted removal, to show that the refused calls left the list
    // untouched.
    EXPECT_FALSE(editor.IsModified());
    EXPECT_TRUE(editor.Remove(1));
    EXPECT_EQ(1u, editor.Size());
    EXPECT_TRUE(editor.IsModified());
}

// Uses one rule with three names to follow a rename, a revert, edits undone by hand and a save
// that overlaps an edit.
TEST(NetworkRulesEditor, RenamingDropsEveryLanguagesNameAndUndoneEditsAreNoChange) {
    NetworkRule multi;
    multi.names = {{"", "Abroad"}, {"de", "Ausland"}, {"fr_FR", "Etranger"}};
    NetworkRulesEditor german("de_DE");
    german.Reset({multi});
    EXPECT_EQ("Ausland", german.DisplayName(0));
    EXPECT_FALSE(german.Rename(0, "Ausland"));  // the shown text set back: no change
    ASSERT_TRUE(german.Rename(0, "Unterwegs"));
    EXPECT_EQ((std::map<wxString, wxString>{{"", "Unterwegs"}}), german.At(0).names);
    // The French name is gone as well, so this language now falls back to the neutral one.
    EXPECT_EQ("Unterwegs", RuleDisplayName(german.At(0), "fr_FR"));
    EXPECT_TRUE(german.IsModified());
    german.Revert();
    EXPECT_FALSE(german.IsModified());

    // Values, not history: a change undone by hand is no change.
    german.Editable(0)->allowRestores = false;
    EXPECT_TRUE(german.IsModified());
    german.Editable(0)->allowRestores = true;
    EXPECT_FALSE(german.IsModified());
    german.Add();
    // Has to be a copy: Rules returns a reference, which would also show the edit made next.
    const std::vector<NetworkRule> sent = german.Rules();
    german.Editable(0)->warnRestores = true;  // edited while the store saved
    german.MarkStored(sent);
    EXPECT_TRUE(german.IsModified());
    // Taking back the late edit makes the list equal to what was sent, so nothing is left unsaved.
    german.Editable(0)->warnRestores = false;
    EXPECT_FALSE(german.IsModified());

    // One case per step of the lookup: "fr_FR" matches exactly, "de_AT" falls back to "de", and
    // "it_IT" finds neither and takes the neutral name, as the empty language does directly.
    const struct {
        const char* language;
        const char* shown;
    } names[] = {{"fr_FR", "Etranger"}, {"de_AT", "Ausland"}, {"it_IT", "Abroad"}, {"", "Abroad"}};
    for (const auto& c : names) {
        EXPECT_EQ(c.shown, RuleDisplayName(multi, c.language)) << c.language;
    }
    NetworkRule onlyGerman;
    onlyGerman.names = {{"de", "Ausland"}};
    // Neither "en_GB", "en" nor a neutral name exists, so the only name left is used.
    EXPECT_EQ("Ausland", RuleDisplayName(onlyGerman, "en_GB"));
}

TEST(NetworkRulesEditor, ControlsStandForTheRulesBits) {
    // The first three rows are patterns SetConnectionKind can write. The others are not: no bits
    // at all, an extra carrier bit that is ignored, and a bearer of 5 that mixes one slow and one
    // fast bit.
    const struct {
        std::uint32_t carrier, bearer;
        Carrier shownCarrier;
        Bearer shownBearer;
        const char* connection;
    } kinds[] = {
        {1, 3, Carrier::Home, Bearer::Slow, "home and slow"},
        {2, 12, Carrier::Roaming, Bearer::Fast, "roaming and fast"},
        {3, 15, Carrier::Any, Bearer::Any, "home, roaming, slow and fast"},
        {0, 0, Carrier::Any, Bearer::Slow, ""},
        {7, 4, Carrier::Any, Bearer::Fast, "home, roaming and fast"},
        {1, 5, Carrier::Home, Bearer::Any, "home, slow and fast"},
    };
    for (const auto& k : kinds) {
        NetworkRule rule;
        rule.carrier = k.carrier;
        rule.bearer = k.bearer;
        EXPECT_EQ(k.shownCarrier, CarrierOf(rule)) << k.carrier;
        EXPECT_EQ(k.shownBearer, BearerOf(rule)) << k.bearer;
        EXPECT_EQ(k.connection, ConnectionText(rule)) << k.carrier << "/" << k.bearer;
    }
    NetworkRule rule;
    SetConnectionKind(rule, Carrier::Roaming, Bearer::Slow);
    EXPECT_EQ(2u, rule.carrier);
    EXPECT_EQ(3u, rule.bearer);
    // Called on the same rule, to show that the bits are replaced: adding 12 to the earlier 3
    // would give 15.
    SetConnectionKind(rule, Carrier::Any, Bearer::Fast);
    EXPECT_EQ(3u, rule.carrier);
    EXPECT_EQ(12u, rule.bearer);

    const struct {
        Backups backups;
        bool automatic, manual;
    } choices[] = {{Backups::Both, true, true},
                   {Backups::ManualOnly, false, true},
                   {Backups::AutomaticOnly, true, false},
                   {Backups::None, false, false}};
    // Each choice is written and read back, so the two directions must agree for all four
    // combinations. The rule is reused, so flags left from the previous choice would show.
    for (const auto& c : choices) {
        SetBackups(rule, c.backups);
        EXPECT_EQ(c.automatic, rule.allowAutoBackups);
        EXPECT_EQ(c.manual, rule.allowManualBackups);
        EXPECT_EQ(c.backups, BackupsOf(rule));
    }

    // Covers no limit, a limit of zero, both sides of one mebibyte, and a remainder: 5 mebibytes
    // and 7 bytes give 5.
    const std::pair<std::int64_t, std::int64_t> limits[] = {
        {-1, -1}, {0, 0}, {1048575, 0}, {1048576, 1}, {5 * 1048576 + 7, 5}};
    for (const auto& [bytes, megabytes] : limits) {
        EXPECT_EQ(megabytes, LimitMegabytes(bytes)) << bytes;
    }
}

}  // namespace
}  // namespace brelloc::conf
