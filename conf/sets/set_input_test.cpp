/*
 * Checks the set editor's input functions and the decisions behind a set's row in the list, mostly
 * through tables of cases run in a loop. The SetInput tests need no set at all; the SetList test
 * builds sets in memory and copies them with small changes. Brand texts are state shared by the
 * whole process, so the tooltip cases run first with no brand, then with one loaded from a
 * temporary file, and the brand is unloaded again at the end.
 */
#include "conf/sets/set_input.h"

#include <gtest/gtest.h>

#include "conf/files/check_images.h"
#include "conf/sets/set_rows.h"
#include "service/branding/branding.h"
#include "testing/support/testing.h"

namespace {

using namespace brelloc::conf;

TEST(SetInput, NamesAreCheckedBeforeTheyAreStored) {
    const std::vector<std::pair<wxString, wxString>> existing = {{"{a}", "Documents"},
                                                                 {"{b}", "Photos"}};
    // An accepted name is one for which the returned reason is empty; the wording of the refusals
    // is not compared.
    struct Case {
        const char* name;
        const char* guid;
        bool accepted;
    } cases[] = {
        {"Music", "{new}", true},      {"  Music  ", "{new}", true},
        {"", "{new}", false},          {"   ", "{new}", false},
        {"documents", "{new}", false}, {"Documents", "{a}", true},  // its own name
        {"Tab\there", "{new}", false}, {"Line\nbreak", "{new}", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.accepted, CheckSetName(c.name, c.guid, existing).empty()) << c.name;
    }
    // Both sides of the length limit: 101 characters are refused and 100 pass.
    EXPECT_FALSE(CheckSetName(wxString('x', 101), "{new}", existing).empty());
    EXPECT_TRUE(CheckSetName(wxString('x', 100), "{new}", existing).empty());
}

TEST(SetInput, KilobytesNeverOverflow) {
    struct Case {
        const char* text;
        // An optional keeps a valid size of 0 bytes apart from a refusal.
        std::optional<std::int64_t> bytes;
    } cases[] = {
        {"0", 0},
        {" 10 ", 10240},
        {"9007199254740991", 9007199254740991LL * 1024},  // the largest that fits
        {"9007199254740992", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"-1", std::nullopt},
        {"1e3", std::nullopt},
        {"", std::nullopt},
        {"12 34", std::nullopt},
    };
    // The long row of nines must be refused while its digits are still being read, and "12 34"
    // shows that blanks are trimmed at the ends but not within.
    for (const Case& c : cases) {
        EXPECT_EQ(c.bytes, ParseKilobytes(c.text)) << c.text;
    }
}

TEST(SetInput, WordsAndGroups) {
    // Extensions: "," ";" and blanks separate, a quoted part stays whole, "*." and "." go.
    std::vector<wxString> extensions;
    // The words are split first and stripped of their prefix afterwards. The trailing ";;" yields
    // nothing, and "XLS" keeps its capitals.
    for (const wxString& word :
         SplitRuleWords("*.doc;.XLS,pdf \"my type\" *. . ;;", kExtensionSeparators)) {
        extensions.push_back(ExtensionWord(word));
    }
    EXPECT_EQ((std::vector<wxString>{"doc", "XLS", "pdf", "my type", "*.", "."}), extensions);
    // Text made of separators alone gives no words, not one empty word.
    EXPECT_TRUE(SplitRuleWords(" , ", kExtensionSeparators).empty());
    // Names: blanks, tabs and line breaks separate; a name with a blank is quoted.
    const std::vector<wxString> names = {"a.txt", "My Documents", "b,c"};
    // "b,c" is quoted although names are not split at commas, since the joined text has one form
    // for both kinds of separators.
    EXPECT_EQ("a.txt \"My Documents\" \"b,c\"", JoinRuleWords(names));
    // What is joined must split back into the same words, so the quotes have to hold "My
    // Documents" together.
    EXPECT_EQ(names, SplitRuleWords(JoinRuleWords(names), kNameSeparators));
    // Three separators in a row make a single break.
    EXPECT_EQ((std::vector<wxString>{"x", "y"}), SplitRuleWords("x\t\r\ny", kNameSeparators));
    // A, B or, C, D or: the second and fourth rows open groups.
    EXPECT_EQ((std::vector<std::int32_t>{0, 1, 1, 2}), RuleGroups({false, true, false, true}));
    // The "or" of the first row is ignored, so numbering still starts at 0.
    EXPECT_EQ((std::vector<std::int32_t>{0}), RuleGroups({true}));
}

// A set's folders in its editor: the box of each folder from the rows stored, and the rows a
// click leaves, taking a folder whole or leaving it out of one taken.
TEST(SetInput, FolderBoxesAndClicks) {
    const std::uint32_t whole = kSelMarked | kSelRecursive;
    // One folder taken with one folder below it left out. ToggleFolderRow works on its own copy,
    // so each click below starts again from these two rows.
    const BackupFilesystemEntries rows = {{"/srv/docs", whole}, {"/srv/docs/tmp", 0}};
    // "/srv" is not taken itself but holds something that is, so it is partly covered.
    // "/srv/docsx" shares the first letters of "/srv/docs" without lying below it, and must stay
    // uncovered.
    const std::pair<const char*, FolderCover> boxes[] = {
        {"/srv/docs", FolderCover::Partly},     {"/srv/docs/", FolderCover::Partly},
        {"/srv/docs/a", FolderCover::Whole},    {"/srv/docs/tmp", FolderCover::None},
        {"/srv/docs/tmp/x", FolderCover::None}, {"/srv", FolderCover::Partly},
        {"/srv/docsx", FolderCover::None},      {"/", FolderCover::Partly},
    };
    for (const auto& [path, cover] : boxes) {
        EXPECT_EQ(cover, CoverOf(rows, path)) << path;
    }
    // Writes the rows in order as one text, "+" for flags set and "-" for none, so the order is
    // compared too: rows kept stay in place and a new one comes last.
    const auto text = [](const BackupFilesystemEntries& entries) {
        std::string out;
        for (const BackupFilesystemEntry& e : entries) {
            out += (e.flags != 0 ? "+" : "-") + e.path.utf8_string() + " ";
        }
        return out;
    };
    // Unchecking "/srv/docs" erases both rows, and as nothing above takes the folder, no row is
    // needed to leave it out. Unchecking "/srv/docs/tmp/x" erases nothing and adds nothing,
    // because the row for "/srv/docs/tmp" already leaves it out.
    struct Click {
        const char* path;
        bool checked;
        const char* rows;
    } clicks[] = {
        {"/srv/docs/tmp", true, "+/srv/docs "},
        {"/srv/docs/a", false, "+/srv/docs -/srv/docs/tmp -/srv/docs/a "},
        {"/srv/docs/a", true, "+/srv/docs -/srv/docs/tmp "},  // already taken: no row
        {"/srv", true, "+/srv "},
        {"/srv/docs", false, ""},
        {"/srv/docsx", true, "+/srv/docs -/srv/docs/tmp +/srv/docsx "},
        {"/srv/docs/tmp/x", false, "+/srv/docs -/srv/docs/tmp "},
    };
    for (const Click& c : clicks) {
        EXPECT_EQ(c.rows, text(ToggleFolderRow(rows, c.path, c.checked)))
            << c.path << " " << c.checked;
    }
}

// Which sets the list shows, what their tooltips say of their files, and the boxes beside them.
TEST(SetList, HiddenAndAdvancedSetsCoverageAndFileBoxes) {
    // The plain set has no folders, no parts and no user mark; the sets below are copies of it
    // with little changed, so a differing result points at that change.
    BackupSet builtIn;
    builtIn.name = "Music";
    BackupSet user = builtIn;
    user.user = true;
    BackupSet withFolder = builtIn;
    withFolder.paths.SetFlags("/srv/music", 0x120);
    BackupSet exclusion = builtIn;
    exclusion.excluded = true;
    exclusion.paths.SetFlags("/srv/tmp", 0x120);
    // The first pair is what the set matches and the second what is selected of it. In "counted"
    // both are zero, which must give the same answer as no counts at all.
    const SetMetrics sized{{3, 300}, {1, 100}}, counted{};
    struct Case {
        const char* what;
        const BackupSet* set;
        const SetMetrics* metrics;
        bool showHidden, showAdvanced, shown;
    } cases[] = {
        {"empty built-in", &builtIn, nullptr, false, false, false},
        {"empty built-in, counted empty", &builtIn, &counted, false, true, false},
        {"empty built-in, hidden shown", &builtIn, nullptr, true, false, true},
        {"built-in matching files", &builtIn, &sized, false, false, true},
        {"user set", &user, nullptr, false, false, true},
        {"set with a folder", &withFolder, nullptr, false, false, true},
        {"exclusion set", &exclusion, &sized, true, false, false},
        {"exclusion set, advanced", &exclusion, nullptr, false, true, true},
    };
    // The two options do not stand in for each other: advanced features do not reveal an empty
    // built-in set, and showing hidden sets does not reveal an exclusion set.
    for (const Case& c : cases) {
        EXPECT_EQ(c.shown, SetShown(*c.set, c.metrics, c.showHidden, c.showAdvanced)) << c.what;
    }

    // The tooltips: the brand's texts, or the program's own where the bundle has none.
    BackupSet checked = withFolder;
    checked.selected = true;
    BackupSet checkedExclusion = exclusion;
    checkedExclusion.selected = true;
    const SetMetrics all{{3, 300}, {3, 300}}, none{{3, 300}, {0, 0}}, nothing{};
    // Both texts sit in one row, so the same cases serve the run without a brand and the run with
    // one.
    struct Tip {
        const BackupSet* set;
        const SetMetrics* metrics;
        const char* branded;
        const char* unbranded;
    } tips[] = {
        {&checked, &all, "[Music|ALL|ON]", "Music: all files, selected"},
        {&withFolder, &sized, "[Music|SOME|OFF]", "Music: some files, not selected"},
        {&withFolder, &none, "[Music|NONE|OFF]", "Music: none files, not selected"},
        // A folder with no files yet: as covered as it is checked.
        {&checked, &nothing, "[Music|ALL|ON]", "Music: all files, selected"},
        {&withFolder, nullptr, "[Music|NONE|OFF]", "Music: none files, not selected"},
        {&builtIn, &nothing, "[Music|EMPTY|OFF]", "Music: no files, not selected"},
        {&exclusion, &sized, "<Music/KEPT>", "Music (not excluded)"},
        {&checkedExclusion, &sized, "<Music/OUT>", "Music (excluded)"},
    };
    // A brand left loaded by an earlier test would change the expected texts.
    Branding::Unload();
    for (const Tip& tip : tips) {
        EXPECT_EQ(tip.unbranded, SetTooltip(*tip.set, tip.metrics));
    }
    const testing_support::TempDir brand;
    // The file holds each text number SetTooltip asks for, in a form unlike the program's own, so
    // a fallback to a built-in text would show up in the comparison.
    testing_support::writeWhole(brand.path() / "oem.dat",
                                "string - 1294 [%1|%2|%3]\n"
                                "string - 1295 <%1/%2>\n"
                                "string - 1296 ALL\nstring - 1297 SOME\nstring - 1298 NONE\n"
                                "string - 1299 ON\nstring - 1300 OFF\n"
                                "string - 1301 OUT\nstring - 1302 KEPT\n"
                                "string - 20258 EMPTY\n");
    // An assertion that ends the test, since without the brand each comparison below would fail
    // for the same reason.
    ASSERT_TRUE(Branding::LoadFrom(brand.path() / "oem.dat"));
    for (const Tip& tip : tips) {
        EXPECT_EQ(tip.branded, SetTooltip(*tip.set, tip.metrics));
    }
    // Leaves the process as other tests expect it.
    Branding::Unload();

    // The boxes beside the set's files: none for an exclusion or snapshot set, greyed where
    // the selection cannot change.
    BackupSet snapshot = withFolder;
    // One component is enough to make this a snapshot set, even though it keeps its folder.
    snapshot.components.SetFlags("VSS/System", kSelMarked | kSelRecursive);
    BackupSet lockedChoice = withFolder;
    lockedChoice.lockSelection = true;
    EXPECT_EQ(kChecked, SetFileBox(withFolder, true, false));
    EXPECT_EQ(kUnchecked, SetFileBox(withFolder, false, false));
    // The greyed states are offsets from the plain ones, so a greyed box still shows whether it is
    // ticked.
    EXPECT_EQ(kChecked + kDisabledCheck, SetFileBox(withFolder, true, true));
    EXPECT_EQ(kUnchecked + kDisabledCheck, SetFileBox(lockedChoice, false, false));
    EXPECT_EQ(-1, SetFileBox(exclusion, true, false));
    EXPECT_EQ(-1, SetFileBox(snapshot, true, false));
}

}  // namespace
