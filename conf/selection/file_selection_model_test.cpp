/*
 * Builds a small tree of files of known sizes, scans it into a selection model's cache, changes
 * the selection through the model's calls, and compares the resulting totals with what the find
 * command counts in the same tree. The model counts cached files only, so a scan comes before a
 * total is read. Saved selections go through a ConfigurationStore and are read back by a second
 * store and a second model with a cache of its own. Later parts check clicks on boxes, sets an
 * administrator locked, default exclusions, and the SQL text made from set rules.
 */
#include "conf/selection/file_selection_model.h"

#include <utime.h>

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>

#include "conf/selection/set_conditions.h"
#include "service/selection/configuration_store.h"
#include "service/selection/selection_test_support.h"
#include "testing/support/testing.h"

namespace {

namespace fs = std::filesystem;
using namespace brelloc::conf;
using testing_support::TempDir;

// A tree of folders and files of known sizes, one file with an old modification time.
void MakeTree(const fs::path& root) {
    // The names are picked for the rules below: extensions in both cases, brackets in a file name,
    // a folder called drafts at two depths, a hidden folder and a name without an extension. The
    // 14 files hold 500510 bytes. p1.jpg has exactly 100000, which puts it on the border of a size
    // rule used later.
    const std::pair<const char*, std::size_t> files[] = {
        {"docs/a.txt", 1500},
        {"docs/b.doc", 3000},
        {"docs/report[1].TXT", 30},
        {"docs/old.txt", 700},
        {"docs/drafts/d1.txt", 200},
        {"docs/drafts/d2.md", 5000},
        {"photos/p1.jpg", 100000},
        {"photos/p2.JPG", 20000},
        {"photos/raw/r1.cr2", 300000},
        {"photos/raw/drafts/x.jpg", 9},
        {"music/s.mp3", 70000},
        {".config/x.ini", 50},
        {"top.txt", 10},
        {"noext", 11},
    };
    for (const auto& [name, size] : files) {
        WriteFile(root / name, size);
    }
    // The fields are access time, then modification time, in seconds since 1970. Being a year
    // before the date rule's limit, the value falls on the same side of it in any time zone.
    struct utimbuf old {
        946684800, 946684800
    };  // 2000-01-01
    // This has to follow the writing of the file, which sets the modification time to now, and
    // precede the scan that reads it.
    ASSERT_EQ(0, ::utime((root / "docs/old.txt").c_str(), &old));
}

// Count and size of what `find` prints for `expression` (run in the tree's folder).
SelectionTotals Find(const fs::path& root, const std::string& expression) {
    // The -printf is appended after the expression, so it binds to the last branch of an -o. In
    // "-prune -o -type f" that is wanted, as the pruned folder prints nothing; an expression where
    // both branches should print needs its own parentheses. Paths are relative to the root because
    // of the cd.
    std::istringstream sizes(testing_support::runCommand("cd '" + root.string() + "' && find " +
                                                         expression + " -printf '%s\\n'"));
    SelectionTotals totals;
    std::string line;
    // One line is printed for a file, holding its size, so the number of lines is the number of
    // files.
    while (std::getline(sizes, line)) {
        ++totals.files;
        totals.bytes += std::stoll(line);
    }
    return totals;
}

// Builds a set over the given folders and what lies below them; an empty rule list takes in every
// file there. With `excluded` the set removes its files from the selection instead of adding them.
// The name is "Set " plus the guid, which a later lookup by name relies on.
BackupSet MakeSet(const wxString& guid, const std::vector<wxString>& folders,
                  std::vector<BackupSetRule> rules, bool excluded = false) {
    BackupFilesystem paths(1);
    for (const wxString& folder : folders) {
        paths.SetFlags(folder, kSelMarked | kSelRecursive);
    }
    return BackupSet(guid, "Set " + guid, {}, std::move(rules), paths, BackupFilesystem(1),
                     BackupFilesystem(1), true, false, excluded, false, false, false, -1);
}

// Gives a test a scanned tree and an open model with nothing selected. The cache file lives in a
// separate temporary folder, so neither the scan nor find counts it. The model is declared last
// and therefore destroyed first, before the folders that hold its cache and files are removed.
class FileSelectionModelTest : public SelectionTest {
protected:
    // The order matters: the files must exist before the scan, and the cache must be open to take
    // the rows the scan finds.
    void SetUp() override {
        SelectionTest::SetUp();
        root = tree.path() / "root";
        MakeTree(root);
        ASSERT_TRUE(model.Open(cacheDir.path() / "scancache.dat"));
        ASSERT_TRUE(model.ScanFolder(W(root)).ok);
    }

public:
    // Public because the generic lambdas of the case table and the free function Pictures call it
    // from outside the class.
    wxString P(const std::string& below) const { return W(root / below); }

protected:
    TempDir tree;
    TempDir cacheDir;
    fs::path root;
    FileSelectionModel model;
};

// Each case pairs a way of selecting with a find expression that describes the same files. The
// expected numbers come from the disk, so the model's SQL conditions are checked against an
// independent count.
TEST_F(FileSelectionModelTest, CountsAndSizesEqualFindForTheSameSelection) {
    const wxDateTime y2001(1, wxDateTime::Jan, 2001);
    struct Case {
        const char* name;
        std::function<void(FileSelectionModel&, const FileSelectionModelTest&)> select;
        std::string find;
    } cases[] = {
        {"a checked folder", [](auto& m, auto& t) { m.SetChecked(t.P("docs"), true); },
         "docs -type f"},
        {"a subfolder unchecked",
         [](auto& m, auto& t) {
             // The narrower click comes second and overrides the folder above it: docs has 6 files
             // of 10430 bytes, and without the 5200 bytes in drafts 4 files of 5230 remain.
             m.SetChecked(t.P("docs"), true);
             m.SetChecked(t.P("docs/drafts"), false);
         },
         "docs -path docs/drafts -prune -o -type f"},
        {"one file checked", [](auto& m, auto& t) { m.SetChecked(t.P("photos/p1.jpg"), true); },
         "photos/p1.jpg"},
        {"a folder unchecked, a folder below checked again",
         [](auto& m, auto& t) {
             m.SetChecked(t.P(""), true);
             m.SetChecked(t.P("photos"), false);
             m.SetChecked(t.P("photos/raw"), true);
         },
         ". -type f \\( ! -path './photos/*' -o -path './photos/raw/*' \\)"},
        {"an extension rule",
         [](auto& m, auto& t) {
             // Extensions are compared without regard to case: report[1].TXT counts too, which
             // makes 5 files of 2440 bytes.
             m.PutSet(MakeSet("{ext}", {t.P("")}, {BackupSetRule::Extension({"txt"}, 0, true)}));
             m.SetSetSelected("{ext}", true);
         },
         ". -type f -iname '*.txt'"},
        {"a size rule",
         [](auto& m, auto& t) {
             // Greater is strict, like find's + prefix. p1.jpg, p2.JPG, r1.cr2 and s.mp3 match,
             // 490000 bytes together.
             m.PutSet(MakeSet("{size}", {t.P("")},
                              {BackupSetRule::Size(BackupSetRule::kGreater, 0, true, 10000)}));
             m.SetSetSelected("{size}", true);
         },
         ". -type f -size +10000c"},
        {"a date rule",
         [&](auto& m, auto& t) {
             // Only old.txt is older than the limit, as the other files were written during setup.
             m.PutSet(MakeSet("{date}", {t.P("")},
                              {BackupSetRule::Date(BackupSetRule::kModified, BackupSetRule::kBefore,
                                                   0, true, y2001)}));
             m.SetSetSelected("{date}", true);
         },
         ". -type f ! -newermt 2001-01-01"},
        {"two groups: jpg, or large and not under raw",
         [](auto& m, auto& t) {
             // Rules with the same group number must hold together, and a file matches when one
             // group does. Group 0 takes p1.jpg, p2.JPG and x.jpg; group 1 takes p1.jpg and s.mp3,
             // while r1.cr2 is large enough but lies under raw. p1.jpg meets both groups and
             // counts once, giving 4 files of 190009 bytes.
             m.PutSet(
                 MakeSet("{groups}", {t.P("")},
                         {BackupSetRule::Extension({"jp?"}, 0, true),
                          BackupSetRule::Size(BackupSetRule::kGreater, 1, true, 50000),
                          BackupSetRule::Name(BackupSetRule::kDirectory,
                                              BackupSetRule::kEquals | BackupSetRule::kRecursiveBit,
                                              1, false, {"RAW"})}));
             m.SetSetSelected("{groups}", true);
         },
         ". -type f \\( -iname '*.jp?' -o \\( -size +50000c ! -path '*/raw/*' \\) \\)"},
        {"names with metacharacters and a folder rule",
         [](auto& m, auto& t) {
             // The brackets must be taken literally and not as a character class. d1.txt is held
             // by both sets and still counts once, so the total is 30 + 200 + 5000 + 9 = 5239
             // bytes in 4 files.
             m.PutSet(
                 MakeSet("{names}", {t.P("")},
                         {BackupSetRule::Name(BackupSetRule::kFilename, BackupSetRule::kBeginsWith,
                                              0, true, {"REPORT[1]", "d1"})}));
             m.PutSet(MakeSet("{drafts}", {t.P("")},
                              {BackupSetRule::Name(BackupSetRule::kDirectory,
                                                   BackupSetRule::kEquals, 0, true, {"drafts"})}));
             m.SetSetSelected("{names}", true);
             m.SetSetSelected("{drafts}", true);
         },
         ". -type f \\( -iname 'report\\[1\\]*' -o -iname 'd1*' -o -path '*/drafts/*' \\)"},
        {"a checked folder less an exclusion set",
         [](auto& m, auto& t) {
             // The exclusion set wins over the checked root, but only inside its own folder,
             // photos. It takes out p1.jpg, p2.JPG and x.jpg, leaving 11 files of 380501 bytes.
             m.SetChecked(t.P(""), true);
             m.PutSet(MakeSet("{nojpg}", {t.P("photos")},
                              {BackupSetRule::Extension({"jpg"}, 0, true)}, true));
             m.SetSetSelected("{nojpg}", true);
         },
         ". -type f ! \\( -path './photos/*' -iname '*.jpg' \\)"},
        {"an exclusion set deselected gives its files back",
         [](auto& m, auto& t) {
             // With {nodoc} selected, b.doc is out and 5 files remain; deselecting it must bring
             // the file back, since {all} still holds it.
             m.PutSet(MakeSet("{all}", {t.P("docs")}, {}));
             m.PutSet(
                 MakeSet("{nodoc}", {t.P("")}, {BackupSetRule::Extension({"doc"}, 0, true)}, true));
             m.SetSetSelected("{all}", true);
             m.SetSetSelected("{nodoc}", true);
             m.SetSetSelected("{nodoc}", false);
         },
         "docs -type f"},
    };
    for (const Case& c : cases) {
        // A new model and cache for each case, because sets and check states left by one case
        // would change the totals of the next.
        FileSelectionModel fresh;
        TempDir dir;
        ASSERT_TRUE(fresh.Open(dir.path() / "scancache.dat"));
        ASSERT_TRUE(fresh.ScanFolder(W(root)).ok);
        c.select(fresh, *this);
        const SelectionTotals expected = Find(root, c.find);
        // A mistyped find expression prints nothing, and would then agree with a model that
        // selected nothing; this keeps a case from passing that way.
        EXPECT_GT(expected.files, 0) << c.name;
        EXPECT_EQ(expected, fresh.GetFilesAndSize()) << c.name;
    }
}

// Follows one set through selecting, editing and removing, and checks after each step that the
// running counters equal a fresh count.
TEST_F(FileSelectionModelTest, ClicksCarryTheirStateAndTheCountersNeverDrift) {
    ASSERT_TRUE(model.PutSet(
        MakeSet("{big}", {P("")}, {BackupSetRule::Size(BackupSetRule::kGreater, 0, true, 10000)})));
    EXPECT_FALSE(model.SetSetSelected("{none}", true));
    ASSERT_TRUE(model.SetSetSelected("{big}", true));
    // The call names the wanted state and does not flip it, so repeating it must neither deselect
    // the set nor add its 490000 bytes a second time.
    ASSERT_TRUE(model.SetSetSelected("{big}", true)) << "a second click with the same state";
    const SelectionTotals big = Find(root, ". -type f -size +10000c");
    EXPECT_EQ(big, model.GetFilesAndSize());
    std::optional<SetMetrics> metrics = model.GetSetMetrics("{big}");
    ASSERT_TRUE(metrics);
    EXPECT_EQ(big, metrics->matching);
    EXPECT_EQ(big, metrics->selected);
    ASSERT_TRUE(model.SetSetSelected("{big}", false));
    EXPECT_EQ((SelectionTotals{0, 0}), model.GetFilesAndSize());
    // The matching count describes the condition and stays when the set is deselected; the
    // selected count drops to zero.
    EXPECT_EQ(big, model.GetSetMetrics("{big}")->matching);
    EXPECT_EQ((SelectionTotals{0, 0}), model.GetSetMetrics("{big}")->selected);

    // An edited set moves its counters to the new rules; a removed one takes them away.
    ASSERT_TRUE(model.SetSetSelected("{big}", true));
    // The edit is made on a copy, because FindSet points at the model's own const entry. The copy
    // keeps its guid and selected flag, so PutSet replaces the set and goes on counting it. Under
    // the new limit p1.jpg, at exactly 100000 bytes, drops out and r1.cr2 alone remains.
    BackupSet edited = *model.FindSet("{big}");
    edited.rules = {BackupSetRule::Size(BackupSetRule::kGreater, 0, true, 100000)};
    ASSERT_TRUE(model.PutSet(edited));
    EXPECT_EQ(Find(root, ". -type f -size +100000c"), model.GetFilesAndSize());
    ASSERT_TRUE(model.RemoveSet("{big}"));
    EXPECT_EQ((SelectionTotals{0, 0}), model.GetFilesAndSize());
    EXPECT_FALSE(model.GetSetMetrics("{big}"));

    // Files found by a later scan take the selection they fall under.
    model.SetChecked(P("music"), true);
    WriteFile(root / "music" / "new.mp3", 123);
    ASSERT_TRUE(model.ScanFolder(P("music")).ok);
    EXPECT_EQ(Find(root, "music -type f"), model.GetFilesAndSize());
}

TEST_F(FileSelectionModelTest, DefaultExclusionsAreNeverSelected) {
    defaultExcluded = {P("photos/raw")};
    // The factory has to be in place before the scan below, which marks rows by the tree it
    // builds. The fixture's own model was scanned earlier, hence the fresh one.
    DefaultExclusionHolder().SetFactory([this] {
        auto* excluded = new BackupFilesystem(1);
        excluded->SetFlags(P("photos/raw"), kSelMarked | kSelRecursive);
        return excluded;
    });
    FileSelectionModel fresh;
    TempDir dir;
    ASSERT_TRUE(fresh.Open(dir.path() / "scancache.dat"));
    ASSERT_TRUE(fresh.ScanFolder(W(root)).ok);
    // The scan marks the rows under the default exclusions as such.
    const std::optional<PathEntry> raw = fresh.Cache().FindPath(P("photos/raw"));
    ASSERT_TRUE(raw);
    // fileType is 1 for a row under the default exclusions and 0 for an ordinary one.
    EXPECT_EQ(1, fresh.Cache().GetFileEntry(raw->id, "r1.cr2")->fileType);
    EXPECT_EQ(
        0, fresh.Cache().GetFileEntry(fresh.Cache().FindPath(P("photos"))->id, "p2.JPG")->fileType);
    // Neither way of selecting brings back the two files under raw: the checked folder gives 2
    // files of 120000 bytes, and the set over the whole root 12 of the 14.
    fresh.SetChecked(P("photos"), true);
    EXPECT_EQ(Find(root, "photos -path photos/raw -prune -o -type f"), fresh.GetFilesAndSize());
    ASSERT_TRUE(fresh.PutSet(MakeSet("{all}", {P("")}, {})));
    ASSERT_TRUE(fresh.SetSetSelected("{all}", true));
    EXPECT_EQ(Find(root, ". -path ./photos/raw -prune -o -type f"), fresh.GetFilesAndSize());
}

TEST_F(FileSelectionModelTest, TheSelectionIsSavedWhereTheServiceReadsIt) {
    {
        // This store goes out of scope before the next one is created, so the model loads what was
        // written to disk.
        ConfigurationStore store;
        ASSERT_TRUE(store.Loaded());
        store.sets->sets.push_back(
            MakeSet("{5a3e1c00-0000-4000-8000-0000000000aa}", {P("docs")}, {}));
        ASSERT_TRUE(store.Save());
    }
    ConfigurationStore store;
    ASSERT_TRUE(model.Load(store));
    ASSERT_TRUE(model.SetSetSelected("{5a3e1c00-0000-4000-8000-0000000000aa}", true));
    model.SetChecked(P("music"), true);
    model.SetChecked(P("photos/p2.JPG"), true);
    const SelectionTotals chosen = model.GetFilesAndSize();
    // Three sources add up here: the set over docs, the checked folder music and one file checked
    // by itself, 8 files of 100430 bytes.
    EXPECT_EQ(Find(root, "docs music photos/p2.JPG -type f"), chosen);
    ASSERT_TRUE(model.SaveTo(store));

    ConfigurationStore reread;
    ASSERT_TRUE(reread.Loaded());
    EXPECT_TRUE(reread.FindBackupSet("Set {5a3e1c00-0000-4000-8000-0000000000aa}")->selected);
    // s.mp3 has no state of its own and takes the mark from music, while the mark on p2.JPG must
    // not spread to its neighbour p1.jpg.
    EXPECT_NE(0u, reread.fileSystem->GetFlags(P("music/s.mp3")) & kSelMarked);
    EXPECT_NE(0u, reread.fileSystem->GetFlags(P("photos/p2.JPG")) & kSelMarked);
    EXPECT_EQ(0u, reread.fileSystem->GetFlags(P("photos/p1.jpg")) & kSelMarked);

    FileSelectionModel again;
    TempDir dir;
    ASSERT_TRUE(again.Open(dir.path() / "scancache.dat"));
    ASSERT_TRUE(again.ScanFolder(W(root)).ok);
    ASSERT_TRUE(again.Load(reread));
    EXPECT_EQ(chosen, again.GetFilesAndSize()) << "the saved selection counts the same";

    ConfigurationStore unread(true);
    // Without a sets object there is nowhere to write the sets' selection, so SaveTo must return
    // false.
    unread.sets.reset();
    EXPECT_FALSE(model.SaveTo(unread));
}

TEST(SetConditions, RuleTextsAreBoundValuesNeverSql) {
    const BackupSetRule rule = BackupSetRule::Name(BackupSetRule::kFilename, BackupSetRule::kEquals,
                                                   0, true, {"x' OR 1=1 --", "a|b"});
    // The bar that joins the two names is regex syntax, while the bar inside "a|b" is escaped and
    // stays part of the name. The SQL text holds nothing but a placeholder.
    const SqlCondition condition = RuleCondition(rule);
    EXPECT_EQ("filename REGEXP ?", condition.text);
    ASSERT_EQ(1u, condition.values.size());
    EXPECT_EQ("(?s)(?:x'\\ OR\\ 1=1\\ \\-\\-|a\\|b)", std::get<wxString>(condition.values[0]));
    // The last argument, false, negates the rule. The test for an empty extension sits inside the
    // NOT, so a file without an extension satisfies the negated rule.
    const SqlCondition extension =
        RuleCondition(BackupSetRule::Extension({"t[x]t", "'"}, 0, false));
    EXPECT_EQ("NOT (extension<>'' AND (extension GLOB ? OR extension GLOB ?))", extension.text);
    // GLOB has no escape character, so an opening bracket is written as a class that contains only
    // itself; a closing bracket alone is already literal.
    EXPECT_EQ("t[[]x]t", std::get<wxString>(extension.values[0]));
    // An empty rule list becomes a condition true for each row, which is why a set without rules
    // takes whatever its folders hold.
    EXPECT_EQ("1", RulesCondition({}).text);
}

}  // namespace

namespace {

// What a saved selection names is scanned before it is counted: a file checked on its own
// counts once its folder's files are in the cache, and a path gone is no failure.
TEST_F(FileSelectionModelTest, WhatASelectionNamesIsScannedFoldersWholeFilesWithTheirFolder) {
    FileSelectionModel fresh;
    TempDir dir;
    ASSERT_TRUE(fresh.Open(dir.path() / "scancache.dat"));
    // Four kinds of path at once: a file, a folder, a folder that does not exist and a file inside
    // it. The missing ones must not stop the others from being scanned.
    fresh.ScanNamed({P("photos/p2.JPG"), P("docs"), P("gone"), P("gone/x.txt")});
    EXPECT_TRUE(fresh.Cache().FindPath(P("docs/drafts"))) << "a folder with everything below";
    const std::optional<PathEntry> raw = fresh.Cache().FindPath(P("photos/raw"));
    ASSERT_TRUE(raw) << "a listed folder's subfolders have rows";
    // Listing photos for the sake of p2.JPG records its subfolder raw as a row, but state 0 shows
    // that raw itself was not scanned.
    EXPECT_EQ(0, raw->scanState) << "a file's folder alone is listed";
    ASSERT_TRUE(fresh.SetChecked(P("photos/p2.JPG"), true));
    ASSERT_TRUE(fresh.SetChecked(P("docs"), true));
    EXPECT_EQ(Find(root, "docs photos/p2.JPG -type f"), fresh.GetFilesAndSize());
}

// A folder the default exclusions take in only after they are built again (as the "graylist"
// option's change does): its files turn grey and drop out of the selection, and come back.
TEST_F(FileSelectionModelTest, TheDefaultExclusionsAppliedAgainChangeWhatIsSelected) {
    ASSERT_TRUE(model.SetChecked(P("photos"), true));
    const SelectionTotals photos{4, 100000 + 20000 + 300000 + 9};
    ASSERT_EQ(photos, model.GetFilesAndSize());

    // No rescan follows: ApplyGraylist must re-mark the rows already cached. The two files under
    // raw hold 300009 of the 420009 bytes, so 120000 remain.
    defaultExcluded = {P("photos/raw")};
    ASSERT_TRUE(model.ApplyGraylist());
    EXPECT_EQ((SelectionTotals{2, 120000}), model.GetFilesAndSize());
    const std::optional<PathEntry> raw = model.Cache().FindPath(P("photos/raw"));
    ASSERT_TRUE(raw);
    EXPECT_EQ(1, model.Cache().GetFileEntry(raw->id, "r1.cr2")->fileType);

    defaultExcluded.clear();
    ASSERT_TRUE(model.ApplyGraylist());
    EXPECT_EQ(photos, model.GetFilesAndSize());
    // The id found before the exclusions were cleared is still good, because the rows are changed
    // in place.
    EXPECT_EQ(0, model.Cache().GetFileEntry(raw->id, "r1.cr2")->fileType);
}

}  // namespace

namespace {

// Holds p1.jpg, p2.JPG and raw/drafts/x.jpg, but not r1.cr2. The locked form has the same guid, so
// putting it into a model replaces the unlocked one.
BackupSet Pictures(const FileSelectionModelTest& t, bool locked = false) {
    BackupSet set = MakeSet("{5a3e1c00-0000-4000-8000-0000000000bb}", {t.P("photos")},
                            {BackupSetRule::Extension({"jpg"}, 0, true)});
    set.lockSelection = locked;
    return set;
}

// Returns -1 when the folder or file is not in the cache, so a missing row cannot be taken for an
// unselected one, which gives 0.
int Selected(FileSelectionModel& model, const wxString& folder, const wxString& name) {
    const std::optional<PathEntry> entry = model.Cache().FindPath(folder);
    if (!entry) {
        return -1;
    }
    const std::optional<ScanFileRow> row = model.Cache().GetFileEntry(entry->id, name);
    return row ? row->selected : -1;
}

// A file's box is whether the backup takes it, whoever chose it: a click on a file a set holds
// excludes it (saved where the service reads exclusions) and a second click takes it back; a
// folder unchecked leaves out the set's files below it too. An exclusion set's file cannot be
// checked, a locked set's file cannot be unchecked.
TEST_F(FileSelectionModelTest, AClickOnABoxChangesWhatTheBackupTakes) {
    {
        ConfigurationStore store;
        ASSERT_TRUE(store.Loaded());
        BackupSet pictures = Pictures(*this);
        // Both sets are stored as selected, so Load alone puts them into effect: one adds the
        // pictures, the other takes out d2.md.
        pictures.selected = true;
        store.sets->sets.push_back(pictures);
        store.sets->sets.push_back(MakeSet("{5a3e1c00-0000-4000-8000-0000000000cc}", {P("")},
                                           {BackupSetRule::Extension({"md"}, 0, true)}, true));
        store.sets->sets.back().selected = true;
        ASSERT_TRUE(store.Save());
    }
    ConfigurationStore store;
    ASSERT_TRUE(model.Load(store));
    const wxString photos = P("photos");
    const wxString p1 = P("photos/p1.jpg");
    EXPECT_EQ(1, Selected(model, photos, "p1.jpg")) << "a set's file shows checked";
    const wxString pictures = "{5a3e1c00-0000-4000-8000-0000000000bb}";
    // An empty pattern matches any name, and a limit of 0 does not cap the page. The pattern "P1"
    // below finds p1.jpg, so case is ignored.
    EXPECT_EQ(3u, model.GetSetFiles(pictures, "", 0, 0).size()) << "the set's files listed";
    const std::vector<ScanFileRow> p1Only = model.GetSetFiles(pictures, "P1", 0, 0);
    ASSERT_EQ(1u, p1Only.size());
    EXPECT_EQ("p1.jpg", p1Only[0].name);
    EXPECT_EQ(Find(root, "photos -iname '*.jpg'"), model.GetFilesAndSize());

    // No check state covers p1.jpg, only the set does, so unchecking it has to record an
    // exclusion. p2.JPG and x.jpg remain, 20009 bytes.
    EXPECT_EQ(ToggleOutcome::Done, model.Toggle(p1, false));
    EXPECT_EQ(0, Selected(model, photos, "p1.jpg"));
    EXPECT_EQ(Find(root, "photos -iname '*.jpg' ! -name p1.jpg"), model.GetFilesAndSize());
    ASSERT_TRUE(model.SaveTo(store));
    {
        ConfigurationStore reread;
        EXPECT_EQ(std::set<wxString>{p1}, reread.sets->exclusions);
        FileSelectionModel again;
        TempDir dir;
        ASSERT_TRUE(again.Open(dir.path() / "scancache.dat"));
        ASSERT_TRUE(again.ScanFolder(W(root)).ok);
        ASSERT_TRUE(again.Load(reread));
        EXPECT_EQ(0, Selected(again, photos, "p1.jpg")) << "the exclusion is read back";
        EXPECT_EQ(model.GetFilesAndSize(), again.GetFilesAndSize());
    }
    // Taking the exclusion back is enough for the set to hold the file again. Marking it in the
    // tree as well would keep it selected after the set is deselected.
    EXPECT_EQ(ToggleOutcome::Done, model.Toggle(p1, true));
    EXPECT_EQ(1, Selected(model, photos, "p1.jpg"));
    EXPECT_TRUE(model.Exclusions().empty());
    EXPECT_EQ(0u, model.Tree().GetFlags(p1) & kSelMarked) << "the set alone holds it";

    // A folder's box: unchecked leaves out everything below, the set's files too.
    EXPECT_EQ(ToggleOutcome::Done, model.Toggle(photos, false));
    EXPECT_EQ((SelectionTotals{0, 0}), model.GetFilesAndSize());
    EXPECT_EQ(BoxState::Unchecked, model.GetFolderStates()[photos]);
    // Checking the folder clears the exclusions below it and also covers r1.cr2, which the set
    // does not hold, so the total is 4 files and not the set's 3.
    EXPECT_EQ(ToggleOutcome::Done, model.Toggle(photos, true));
    EXPECT_EQ(Find(root, "photos -type f"), model.GetFilesAndSize());
    EXPECT_TRUE(model.Exclusions().empty());

    // A checked file an exclusion set takes out, or the default exclusions, stays out.
    EXPECT_EQ(ToggleOutcome::LeftOut, model.Toggle(P("docs/drafts/d2.md"), true));
    EXPECT_EQ(0, Selected(model, P("docs/drafts"), "d2.md"));

    // A locked set keeps its files whatever is clicked.
    BackupSet locked = Pictures(*this, true);
    locked.selected = true;
    ASSERT_TRUE(model.PutSet(locked));
    // Locked does not mean that nothing changed: the folder's own check is removed and r1.cr2
    // drops out, while the three pictures stay. With 3 of 4 files selected the box is partly
    // checked.
    EXPECT_EQ(ToggleOutcome::Locked, model.Toggle(photos, false));
    EXPECT_EQ(Find(root, "photos -iname '*.jpg'"), model.GetFilesAndSize());
    EXPECT_EQ(BoxState::Partly, model.GetFolderStates()[photos]);
    EXPECT_EQ(ToggleOutcome::Locked, model.Toggle(p1, false));
    EXPECT_EQ(1, Selected(model, photos, "p1.jpg"));
}

// A folder's box: all, some or none of the files below it backed up, and partly checked when a
// folder below is unchecked even before any of its files is cached.
TEST_F(FileSelectionModelTest, AFolderIsPartlyCheckedWhenSomethingBelowIsNotTaken) {
    ASSERT_EQ(ToggleOutcome::Done, model.Toggle(P("docs"), true));
    ASSERT_EQ(ToggleOutcome::Done, model.Toggle(P("docs/drafts"), false));
    ASSERT_EQ(ToggleOutcome::Done, model.Toggle(P("music"), true));
    ASSERT_EQ(ToggleOutcome::Done, model.Toggle(P("photos/p1.jpg"), true));
    // The boxes follow the cached files below each folder: docs has 4 of 6 selected, music 1 of 1,
    // photos 1 of 4, and the root 6 of 14.
    FolderStates states = model.GetFolderStates();
    EXPECT_EQ(BoxState::Partly, states[P("docs")]);
    EXPECT_EQ(BoxState::Unchecked, states[P("docs/drafts")]);
    EXPECT_EQ(BoxState::Checked, states[P("music")]);
    EXPECT_EQ(BoxState::Partly, states[P("photos")]);
    EXPECT_EQ(BoxState::Unchecked, states[P("photos/raw")]);
    EXPECT_EQ(BoxState::Partly, states[W(root)]);

    // The check states alone, for folders no scan has reached.
    BackupFilesystem tree(1);
    // Three recorded states settle the six answers. /a/b is covered by /a but has an unchecked
    // folder below it, /a/d takes its state from /a, /x is partly checked only because of /x/y,
    // and /z has nothing recorded at or above it.
    tree.SetFlags("/a", kSelMarked | kSelRecursive);
    tree.SetFlags("/a/b/c", 0);
    tree.SetFlags("/x/y", kSelMarked | kSelRecursive);
    const std::pair<const char*, BoxState> cases[] = {
        {"/a", BoxState::Partly},    {"/a/b", BoxState::Partly}, {"/a/b/c", BoxState::Unchecked},
        {"/a/d", BoxState::Checked}, {"/x", BoxState::Partly},   {"/z", BoxState::Unchecked},
    };
    for (const auto& [path, state] : cases) {
        EXPECT_EQ(state, TreeBoxState(tree, path)) << path;
    }
}

}  // namespace
