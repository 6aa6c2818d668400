/*
 * Exercises the configuration store against a real conf.dat from both sides: what a store saves is
 * read back with plain SQL, and rows written with plain SQL are loaded by a store. Constructing a
 * store already loads the file, so hooks and hand-written rows have to be in place before that
 * line. Mounted drives, drive ids and share logons come from hooks, which lets a test move a drive
 * or withhold a logon without touching the machine. Where a test calls SaveFileSystem itself, it
 * opens its own database and closes it before querying the result.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "service/selection/configuration_store.h"
#include "service/selection/selection_test_support.h"
#include "service/selection/set_definition.h"

namespace {

class ConfigurationStoreModelTest : public SelectionTest {
protected:
    // The result is plain text, with columns joined by '|' and each row ended by a newline, so the
    // expectations below compare whole tables as one string.
    std::string Sql(const std::string& sql) { return ConfSql(sql); }
};

TEST_F(ConfigurationStoreModelTest, SetsAndNetworkRulesRoundTrip) {
    {
        // The inner scope destroys this store before the SQL checks, so the second store further
        // down can only know what reached the file.
        ConfigurationStore store;
        ASSERT_TRUE(store.Loaded());
        BackupSet set;
        set.name = "Docs";
        set.guid = "0123abcd-4567-89ef-0123-456789abcdef";
        set.selected = true;
        set.lockRules = true;
        // Flags 0x120 end up as include = 1 in fsitems and flags 0 as include = 0, so an excluded
        // subfolder keeps a row of its own.
        set.paths.SetFlags("/srv/docs", 0x120);
        set.paths.SetFlags("/srv/docs/tmp", 0);
        set.components.SetFlags("VSS/0123abcd-4567-89ef-0123-456789abcdef/A", 0x120);
        set.components.SetFlags("VSS/0123abcd-4567-89ef-0123-456789abcdef/*", 0x120);
        set.localizedNames = {{"de", "Dokumente"}};
        // An invalid date must be stored as NULL and come back invalid, rather than turn into some
        // real date.
        BackupSetRule invalid = BackupSetRule::Date(
            BackupSetRule::kModified, BackupSetRule::kBefore, 0, true, wxInvalidDateTime);
        // One rule of each stored shape. Texts containing a space are quoted in the extensions
        // column, which is what lets "a b" and "c" come back as two texts instead of three.
        set.rules = {BackupSetRule::Extension({"JPG", "my pics"}, 0, true),
                     BackupSetRule::Name(BackupSetRule::kFilename, BackupSetRule::kEquals, 0, true,
                                         {"a b", "c"}),
                     BackupSetRule::Size(BackupSetRule::kGreater, 1, false, 1LL << 40), invalid,
                     BackupSetRule::Attributes(BackupSetRule::kNotHas, 2, true, 2)};
        store.sets->sets.push_back(set);
        // The masks are stored as words: carrier 3 becomes home;roaming and bearer 12 (8 + 4)
        // becomes 3G;HSDPA, while the default rule's 15 lists all four bearers.
        NetworkRule rule;
        rule.carrier = 3;
        rule.bearer = 12;
        rule.lockedPriority = -1;
        rule.names = {{"en", "Roaming"}};
        store.networkRules = {rule, NetworkRule{}};
        ASSERT_TRUE(store.Save());
        // Saving also writes the new row id back into the set in memory.
        EXPECT_GT(store.sets->sets[0].rowId, 0);
    }
    EXPECT_EQ(Sql("SELECT name, user, selected, excluded, force_rules FROM sets"),
              "Docs|0|1|0|1\n");
    // Folders and VSS components share the fsitems table, hence four rows for two paths and two
    // components.
    EXPECT_EQ(Sql("SELECT include, folder FROM fsitems ORDER BY folder"),
              "1|/srv/docs\n0|/srv/docs/tmp\n"
              "1|VSS/0123abcd-4567-89ef-0123-456789abcdef/*\n"
              "1|VSS/0123abcd-4567-89ef-0123-456789abcdef/A\n");
    // The size column is -1 for rules without a number. It holds 1LL << 40 = 1099511627776 for the
    // size rule, and the attributes rule keeps its value 2 there too.
    EXPECT_EQ(Sql("SELECT type, operator, extensions, size, and_op_group FROM rules ORDER BY id"),
              "0|0|JPG \"my pics\"|-1|0\n"
              "4|0|\"a b\" c|-1|0\n"
              "1|2||1099511627776|1\n"
              "2|1||-1|0\n"
              "6|10||2|2\n");
    EXPECT_EQ(Sql("SELECT quote(start_date) FROM rules WHERE type = 2"), "NULL\n");
    EXPECT_EQ(Sql("SELECT language, name FROM set_names"), "de|Dokumente\n");
    // The priority column follows the position in networkRules, counted from 1, and is separate
    // from locked_priority.
    EXPECT_EQ(Sql("SELECT locked_priority, priority, carrier, bearer, "
                  "quote(disallow_backups_larger_than) FROM network_rules ORDER BY priority"),
              "-1|1|home;roaming|3G;HSDPA|NULL\n0|2|home;roaming|GPRS;EDGE;3G;HSDPA|NULL\n");

    // Plants values the store itself would not write: the load must bring -5 back to -1 and read
    // the unknown bearer words as 15, every link.
    Sql("UPDATE network_rules SET locked_priority = -5, bearer = 'slow;fast' WHERE priority = 1");
    ConfigurationStore store;
    ASSERT_EQ(store.sets->sets.size(), 1u);
    const BackupSet& set = store.sets->sets[0];
    EXPECT_TRUE(set.lockRules);
    EXPECT_EQ(set.localizedNames.at("de"), "Dokumente");
    ASSERT_EQ(set.rules.size(), 5u);
    // Extensions are lowercased on the way in: the file holds JPG, the loaded rule jpg.
    EXPECT_EQ(set.rules[0].texts, (std::vector<wxString>{"jpg", "my pics"}));
    EXPECT_EQ(set.rules[1].texts, (std::vector<wxString>{"a b", "c"}));
    EXPECT_EQ(set.rules[2].value, 1LL << 40);
    EXPECT_FALSE(set.rules[3].firstDate.IsValid());
    EXPECT_EQ(set.rules[4].kind, BackupSetRule::kAttributes);  // kept, not dropped
    // The path has no entry itself; its flags derive from the excluded parent /srv/docs/tmp.
    EXPECT_EQ(set.paths.GetFlags("/srv/docs/tmp/x"), 0x200u);
    auto vss = store.GetVssComponents(true, false);
    // Both components, A and *, belong to the same GUID and so fall under a single map key.
    ASSERT_EQ(vss.size(), 1u);
    EXPECT_EQ(store.networkRules[0].lockedPriority, -1);
    EXPECT_EQ(store.networkRules[0].bearer, 15u);
    EXPECT_EQ(store.networkRules[0].names.at("en"), "Roaming");
    // A new rule allows every link, and is read back so.
    ASSERT_EQ(store.networkRules.size(), 2u);
    EXPECT_EQ(store.networkRules[1].carrier, 3u);
    EXPECT_EQ(store.networkRules[1].bearer, 15u);
    EXPECT_TRUE(store.networkRules[1].allowAutoBackups && store.networkRules[1].allowRestores);

    // The excluded /srv/docs/tmp does not appear in the list.
    EXPECT_EQ(store.GetSelectedFolders(), (std::vector<wxString>{"/srv/docs"}));
    // MD5 over the UTF-16LE code units of "/srv/docs".
    EXPECT_EQ(ConfigurationStore::HashFolderList({"/srv/docs"}),
              wxString::FromUTF8(testing_support::runCommand(
                                     "printf '/srv/docs' | iconv -t UTF-16LE | md5sum | cut -c1-32")
                                     .substr(0, 32)));
    EXPECT_TRUE(store.IsAnythingSelectedUnder({"/srv/docs"}, "/srv/"));
    // Matching respects whole path components: /srv/docsx merely begins with the same letters as
    // /srv/docs.
    EXPECT_FALSE(store.IsAnythingSelectedUnder({"/srv/docsx"}, "/srv/docs"));
    // Set names are compared with case, so "docs" does not find "Docs".
    EXPECT_FALSE(store.DeleteBackupSet("docs"));
    // The removal reaches the file without a separate Save, as the count that follows shows.
    EXPECT_TRUE(store.RemoveVssSets());
    EXPECT_EQ(Sql("SELECT count(*) FROM sets"), "0\n");
}

// A load and a save write back the dates each rule had, a missing one staying missing; the time
// of the save never slips into a rule.
TEST_F(ConfigurationStoreModelTest, RuleDatesSurviveLoadAndSaveUnchanged) {
    {
        ConfigurationStore store;
        ASSERT_TRUE(store.Loaded());
        BackupSet set;
        set.name = "Dated";
        set.guid = "11111111-2222-3333-4444-555555555555";
        set.rules = {BackupSetRule::Date(BackupSetRule::kModified, BackupSetRule::kBefore, 0, true,
                                         wxDateTime(1, wxDateTime::Feb, 2019, 10, 30)),
                     BackupSetRule::DateBetween(BackupSetRule::kCreated,
                                                wxDateTime(3, wxDateTime::Mar, 2014),
                                                wxDateTime(4, wxDateTime::Apr, 2020), 0, true)};
        store.sets->sets.push_back(set);
        ASSERT_TRUE(store.Save());
    }
    // Adds two rules without dates straight into the table, so the test covers rules whose dates
    // are NULL beside the two dated ones.
    Sql("INSERT INTO rules(set_id, include, type, operator, extensions, size, start_date, "
        "end_date) SELECT rowid, 1, 0, 0, 'doc', 0, NULL, NULL FROM sets;"
        "INSERT INTO rules(set_id, include, type, operator, size, start_date, end_date) "
        "SELECT rowid, 1, 1, 2, 4096, NULL, NULL FROM sets;");
    // Taken before any load of these four rules, so it is the reference for both rounds. Leaving
    // id out of the columns allows a save to insert the rules anew, provided their order holds.
    const std::string stored =
        Sql("SELECT type, quote(start_date), quote(end_date) FROM rules ORDER BY id");
    // The second round loads what the first one saved, which would expose a date that shifts a
    // little with every cycle.
    for (int round = 0; round < 2; ++round) {
        ConfigurationStore store;
        ASSERT_EQ(store.sets->sets.size(), 1u);
        ASSERT_EQ(store.sets->sets[0].rules.size(), 4u);
        store.sets->sets[0].selected = round == 0;  // a change elsewhere in the set
        ASSERT_TRUE(store.Save());
        EXPECT_EQ(Sql("SELECT type, quote(start_date), quote(end_date) FROM rules ORDER BY id"),
                  stored);
    }
}

TEST_F(ConfigurationStoreModelTest, MovedAndAbsentRemovableDrives) {
    testing_support::TempDir media;
    // Only `moved` is created on disk; `gone` stays a bare path, standing for a drive that is not
    // attached.
    auto moved = media.path() / "new", gone = media.path() / "gone";
    std::filesystem::create_directories(moved / "Photos");
    wxString oldMount = W(media.path() / "old");
    SelectionHooks hooks;
    hooks.getMappedDrives = [&] { return std::set<wxString>{"/", W(moved) + "/"}; };
    // The mapped drive is listed with a trailing slash, but the id is asked for without it. Every
    // other mount, "/" included, has no id.
    hooks.getExternalDriveId = [&](const wxString& d) {
        return d == W(moved) ? wxString("U1") : wxString();
    };
    SetSelectionHooks(hooks);
    ConfigurationSchema::CheckDatabase("", true);
    ConfigurationSchema::CheckDatabase("", true);
    // U1 is recorded at the old mount while the hook reports it at the new one, and U2 is reported
    // nowhere. State 6 loads as 0x120 and is written back as 288, the decimal form of 0x120.
    Sql("INSERT INTO external_drives VALUES ('U1', '" + oldMount.utf8_string() + "', 1), ('U2', '" +
        W(gone).utf8_string() +
        "', 3);"
        "INSERT INTO filesystem(state, folder) VALUES (6, '" +
        oldMount.utf8_string() + "/Photos'), (288, '" + W(gone).utf8_string() + "/Music');");

    ConfigurationStore store;
    EXPECT_EQ(store.fileSystem->GetFlags(W(moved / "Photos")), 0x120u);
    // The flag is already clear here because the load has saved the remapped paths itself.
    EXPECT_FALSE(store.remapped);
    // The load saved at once: the selection and the drive record follow the drive.
    EXPECT_EQ(
        Sql("SELECT state, folder FROM filesystem ORDER BY folder"),
        "288|" + W(gone).utf8_string() + "/Music\n288|" + W(moved).utf8_string() + "/Photos\n");
    // U2 keeps its record although it is absent, since the Music row still refers to it.
    EXPECT_EQ(Sql("SELECT uniqueId, drive_letter, flag FROM external_drives ORDER BY uniqueId"),
              "U1|" + W(moved).utf8_string() + "|1\nU2|" + W(gone).utf8_string() + "|3\n");
    EXPECT_TRUE(store.IsOnAttachedExternalDrive(W(moved / "Photos/a.jpg")));
    EXPECT_FALSE(store.IsOnAttachedExternalDrive(W(gone / "Music")));

    // Once no selection uses the absent drive, its record and its waiting rows go.
    Sql("DELETE FROM filesystem WHERE folder LIKE '%Music'");
    ConfigurationStore again;
    // With no waiting entries left, nothing refers to U2 and the save can drop it; U1 stays
    // because Photos is still selected.
    again.offlineEntries.clear();
    wxSQLite3Database db;
    ASSERT_TRUE(ConfigurationSchema::OpenDatabase(db, true));
    EXPECT_TRUE(again.SaveFileSystem(db));
    db.Close();
    EXPECT_EQ(Sql("SELECT uniqueId FROM external_drives"), "U1\n");
}

TEST_F(ConfigurationStoreModelTest, AShareHoldsItsRowsWhicheverSlashesItsLogonWasStoredWith) {
    SelectionHooks hooks;
    hooks.sharesWithCredentials = [] { return FolderSet{"\\\\nas\\docs\\"}; };
    SetSelectionHooks(hooks);
    ConfigurationSchema::CheckDatabase("", true);
    Sql("INSERT INTO filesystem(state, folder) VALUES (288, '//nas/docs/reports'), "
        "(288, '//other/docs/reports');");
    ConfigurationStore store;
    EXPECT_EQ(store.fileSystem->GetFlags("//nas/docs/reports"), 0x120u);
    EXPECT_NE(store.fileSystem->GetFlags("//other/docs/reports"), 0x120u) << "no logon: not loaded";
}

TEST_F(ConfigurationStoreModelTest, PerUserExpansionsCountOnlyWhereTheUserHasThem) {
    testing_support::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    auto open = dir.path() / "open";
    std::filesystem::create_directories(open);
    const uid_t nobody = 65534;
    // Handing a directory to another user needs root, so the test stops here when run as anyone
    // else.
    ASSERT_EQ(::getuid(), 0u) << "the test changes owners as root";
    ::chown(open.c_str(), 0, 0);

    // Per-user expansions count only inside the user's home or where the user owns the path.
    std::vector<wxString> kept = KeepUserScopedPaths(
        {{W(open), nobody}, {W(open), std::nullopt}, {"/nonexistent/../etc", nobody}});
    // Of the three, only the entry without a user survives: `open` belongs to root at this point,
    // and the ".." path lies outside the user's home.
    EXPECT_EQ(kept, (std::vector<wxString>{W(open)}));
    ::chown(open.c_str(), nobody, nobody);
    // The pair rejected before is now accepted, the owner being the only thing that changed.
    EXPECT_EQ(KeepUserScopedPaths({{W(open), nobody}}).size(), 1u);
}

// A row a user added keeps its owner through a load and a save; a row the store writes anew is
// the administrators'.
TEST_F(ConfigurationStoreModelTest, SelectionOwnersSurviveLoadAndSave) {
    testing_support::TempDir tree;
    // Neither folder is created: the rows must load and keep their owners even when the paths do
    // not exist.
    const std::string mine = (tree.path() / "mine").string(),
                      theirs = (tree.path() / "theirs").string();
    ConfigurationSchema::CheckDatabase("", true);
    Sql("INSERT INTO filesystem(state, folder, owner) VALUES (288, '" + mine + "', NULL), (288, '" +
        theirs + "', 1000);");
    ConfigurationStore store;
    ASSERT_TRUE(store.Loaded());
    // A NULL owner yields no map entry at all, rather than an entry with uid 0.
    EXPECT_EQ(store.selectionOwners, (std::map<wxString, std::uint32_t>{{W(theirs), 1000u}}));
    const std::string added = (tree.path() / "added").string();
    // Set without touching selectionOwners, so the save must write NULL as its owner, shown as '-'
    // by the query below.
    store.fileSystem->SetFlags(W(added), 0x120);
    wxSQLite3Database db;
    ASSERT_TRUE(ConfigurationSchema::OpenDatabase(db, true));
    EXPECT_TRUE(store.SaveFileSystem(db));
    db.Close();
    EXPECT_EQ(Sql("SELECT folder, ifnull(owner, '-') FROM filesystem ORDER BY folder"),
              added + "|-\n" + mine + "|-\n" + theirs + "|1000\n");
}

}  // namespace
