/*
 * Exercises the set-definition parser directly on literal texts, then the import, dump, delete and
 * queue operations against a configuration database. The parser tests check the resulting structs,
 * or the exception type, line number and message. The store tests write definition files to a
 * temporary folder, run the operations by their result codes and read the tables back with SQL, so
 * they see what was saved and not what a store object holds. Within a store test each step builds
 * on the rows the earlier steps left, so the order of the calls matters.
 */
#include "service/selection/set_definition.h"

#include <gtest/gtest.h>

#include <wx/sstream.h>

#include "service/selection/configuration_store.h"
#include "service/selection/selection_test_support.h"
#include "service/settings/statesettings.h"

namespace {

// Lower case and without braces, the form the parser is expected to reduce a guid to; the first
// test feeds it upper-case digits in braces.
const char kGuid[] = "0123abcd-4567-89ef-0123-456789abcdef";

TEST(SetDefinitionParse, SectionsKeysAndRules) {
    // The text mixes a byte order mark, one CRLF line end, quoted and bare values, an indented
    // rule and a PATHS section after RULES; the parser has to take them all.
    SetDefinition d = ParseSetDefinition(
        "\xEF\xBB\xBF# comment\n"
        "SET\r\n"
        "name: \"Docs\"\n"
        "guid: {0123ABCD-4567-89EF-0123-456789ABCDEF}\n"
        "selected: yes\n"
        "excluded: no\n"
        "lock_rules: x\n"
        "lock_selection:\n"
        "\n"
        "RULES\n"
        "  !extension \"tmp\" \"bak\"\n"
        "or\n"
        "directory-recursive contains cache\n"
        "size gt 0x10\n"
        "modified between 10 20\n"
        "attributes !has 2\n"
        "\n"
        "PATHS\n"
        "include: /home/ann/docs\n"
        "include: VSS/writer/comp\n");
    ASSERT_EQ(d.sets.size(), 1u);
    const BackupSet& s = d.sets[0];
    EXPECT_EQ(s.name, "Docs");
    EXPECT_EQ(s.guid, kGuid);
    EXPECT_TRUE(s.selected);
    EXPECT_FALSE(s.excluded);
    // Flags are not limited to yes and no: here "x" reads as true, while an empty value, as in
    // lock_selection, reads as false.
    EXPECT_TRUE(s.lockRules);
    EXPECT_FALSE(s.lockSelection);
    EXPECT_TRUE(s.user && s.localPolicy);
    EXPECT_EQ(s.rowId, -1);
    ASSERT_EQ(s.rules.size(), 5u);
    EXPECT_FALSE(s.rules[0].include);
    EXPECT_EQ(s.rules[0].texts, (std::vector<wxString>{"tmp", "bak"}));
    EXPECT_EQ(s.rules[0].group, 0);
    EXPECT_EQ(s.rules[1].kind, BackupSetRule::kDirectory);
    EXPECT_EQ(s.rules[1].op, BackupSetRule::kContains | BackupSetRule::kRecursiveBit);
    // The "or" line starts a new group, so the extension rule before it is in group 0 and this
    // rule in group 1.
    EXPECT_EQ(s.rules[1].group, 1);
    // Numbers may be hexadecimal: 0x10 comes back as 16.
    EXPECT_EQ(s.rules[2].value, 16);
    EXPECT_EQ(s.rules[3].op, BackupSetRule::kBetween);
    // The file gives seconds and wxDateTime holds milliseconds, so the upper bound 20 becomes
    // 20000.
    EXPECT_EQ(s.rules[3].secondDate.GetValue(), 20000);
    EXPECT_EQ(s.rules[4].op, BackupSetRule::kNotHas);
    // The query is for a child of the included folder and yields 0x320; an exact hit, like the
    // component on the next line, yields 0x120.
    EXPECT_EQ(s.paths.GetFlags("/home/ann/docs/x"), 0x320u);
    EXPECT_EQ(s.components.GetFlags("VSS/writer/comp"), 0x120u);
    // An include that begins with VSS/ goes to the components tree, and the paths tree must not
    // know it.
    EXPECT_EQ(s.paths.GetFlags("VSS/writer/comp"), 0x200u);
}

TEST(SetDefinitionParse, ErrorsCarryLineAndMessage) {
    struct Case {
        const char* text;
        bool charset;
        int line;
        const char* message;
    };
    const Case cases[] = {
        {"", false, 1, "Set definition file is empty"},
        {"\xFF\xFESET", true, 1, "Set definition file appears to be UTF-16; expected UTF-8"},
        {"SET\nname: \xC3\x28\n", true, 2, "Invalid UTF-8"},
        {"PATHS\n", false, 1, "PATHS section does not follow SET section"},
        {"RULES\n", false, 1, "RULES section does not follow SET section"},
        {" SET\n", false, 1, "Unrecognized section header:  SET"},
        {"SET\nname\n", false, 2, "expected name:value pair"},
        {"SET\n:x\n", false, 2, "expected name:value pair"},
        {"SET\ncolour: red\n", false, 2, "Unrecognized value 'colour' in SET section"},
        {"SET\nguid: {0123abcd}\n", false, 2, "invalid guid '{0123abcd}'"},
        {"SET\n\nPATHS\nadd: /x\n", false, 4, "Unrecognized value 'add' in PATHS section"},
        {"SET\n\n# c\nRULES\nextension\n", false, 5, "no extensions given in extension rule"},
        {"SET\n\nRULES\nsize gt\n", false, 4, "too few arguments in size rule"},
        {"SET\n\nRULES\nsize eq 1\n", false, 4, "bad operator for size rule"},
        {"SET\n\nRULES\nsize gt 1O0\n", false, 4, "invalid number '1O0'"},
        {"SET\n\nRULES\nmodified before\n", false, 4, "wrong argument count in date rule"},
        {"SET\n\nRULES\nmodified between 1\n", false, 4, "wrong argument count in date rule"},
        {"SET\n\nRULES\ncreated on 1\n", false, 4, "unrecognized operator in date rule"},
        {"SET\n\nRULES\nfilename equals\n", false, 4, "too few arguments in name rule"},
        {"SET\n\nRULES\nfilename is x\n", false, 4, "unrecognized operator in name rule"},
        {"SET\n\nRULES\nattributes has\n", false, 4,
         "incorrect number of arguments in attribute rule"},
        {"SET\n\nRULES\nattributes is 1\n", false, 4, "unrecognized operator in attribute rule"},
        {"SET\n\nRULES\nowner root\n", false, 4, "unrecognized rule"},
        {"SET\nEXCLUSIVE\n", false, 2, "expected name:value pair"},
    };
    for (const Case& c : cases) {
        // The two exception types are siblings, so the order of the handlers does not matter. Each
        // handler checks the charset flag, which makes an error of the wrong type fail even when
        // its line and message fit.
        try {
            ParseSetDefinition(c.text);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const BadCharsetException& e) {
            EXPECT_TRUE(c.charset) << c.text;
            EXPECT_EQ(e.line(), c.line) << c.text;
            EXPECT_STREQ(e.what(), c.message);
        } catch (const ParseError& e) {
            EXPECT_FALSE(c.charset) << c.text;
            EXPECT_EQ(e.line(), c.line) << c.text;
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(SetDefinitionParse, DumpReadsBackWithItsExclusions) {
    BackupSet set;
    set.name = "Home";
    set.guid = kGuid;
    set.selected = true;
    set.paths.SetFlags("/home/ann", 0x120);
    // Flags of 0 on a node below an included one are what the dump writes as an exclude line.
    set.paths.SetFlags("/home/ann/tmp", 0);
    set.configuredPaths.SetFlags("%HOME%", 0x120);
    set.components.SetFlags(wxString("VSS/") + kGuid + "/*", 0x120);
    // The rules cover both negations: include set to false puts "!" before the rule kind, as in
    // "!size", while a negated operator carries its own, as in "!ends-with". Groups 0, 1, 1, 2, 2
    // have to produce exactly two "or" lines.
    set.rules = {BackupSetRule::Extension({"doc", "my file"}, 0, true),
                 BackupSetRule::Size(BackupSetRule::kLess, 1, false, 500),
                 BackupSetRule::Date(BackupSetRule::kCreated, BackupSetRule::kAfter, 1, true,
                                     wxDateTime(wxLongLong(86400) * 1000)),
                 BackupSetRule::Name(BackupSetRule::kDirectory,
                                     BackupSetRule::kNotEndsWith | BackupSetRule::kRecursiveBit, 2,
                                     true, {"x"}),
                 BackupSetRule::Attributes(BackupSetRule::kHas, 2, true, 3)};
    wxString text = set.GetDefinitionText();
    EXPECT_NE(text.Find("RULES\nextension \"doc\" \"my file\"\nor\n!size lt 500\ncreated after "
                        "86400\nor\ndirectory-recursive !ends-with \"x\"\nattributes has 3\n"),
              wxNOT_FOUND)
        << text;
    // Every path line of a tree comes after the lines of its ancestors.
    EXPECT_LT(text.Find("include: /home/ann\n"), text.Find("exclude: /home/ann/tmp\n"));

    SetDefinition back = ParseSetDefinition(text.utf8_string());
    ASSERT_EQ(back.sets.size(), 1u);
    const BackupSet& b = back.sets[0];
    // The configured paths come back into the paths tree: from then on the text is stable.
    EXPECT_EQ(ParseSetDefinition(b.GetDefinitionText().utf8_string()).sets[0].GetDefinitionText(),
              b.GetDefinitionText());
    EXPECT_EQ(b.paths.GetFlags("/home/ann/tmp/x"), 0x200u);  // the exclusion survived
    EXPECT_EQ(b.paths.GetFlags("/home/ann/docs"), 0x320u);
    // %HOME% was set in configuredPaths, but the text does not tell the two trees apart, so it is
    // looked up in paths here.
    EXPECT_EQ(b.paths.GetFlags("%HOME%"), 0x120u);
    ASSERT_EQ(b.rules.size(), set.rules.size());
    // Kind, operator, group and negation are compared field by field; the texts, sizes and dates
    // were checked through the dumped text above.
    for (size_t i = 0; i < b.rules.size(); ++i) {
        EXPECT_EQ(b.rules[i].kind, set.rules[i].kind);
        EXPECT_EQ(b.rules[i].op, set.rules[i].op);
        EXPECT_EQ(b.rules[i].group, set.rules[i].group);
        EXPECT_EQ(b.rules[i].include, set.rules[i].include);
    }
    // A hand-written file may list an exclusion before the inclusion above it.
    SetDefinition handWritten =
        ParseSetDefinition("SET\nname: n\nguid: " + std::string(kGuid) +
                           "\n\nPATHS\nexclude: /data/cache\ninclude: /data\n");
    EXPECT_EQ(handWritten.sets[0].paths.GetFlags("/data/cache"), 0u);
    EXPECT_EQ(handWritten.sets[0].paths.GetFlags("/data/keep"), 0x320u);
}

// Gives the store tests a folder for definition files, a builder for a minimal valid set and SQL
// access to the configuration database. The two guids let a test tell replacing a set (same guid)
// from a clash of names (different guid).
class SetDefinitionStoreTest : public SelectionTest {
protected:
    // Binary mode keeps the bytes as given, which the UTF-16 case needs. The stream is a temporary
    // that closes at the end of its statement, so the file is complete before its path is
    // returned.
    wxString File(const std::string& name, const std::string& text) {
        auto path = m_files.path() / name;
        std::ofstream(path, std::ios::binary) << text;
        return W(path);
    }
    std::string SetText(const char* name, const char* guid, const char* paths) {
        return std::string("SET\nname: ") + name + "\nguid: " + guid + "\nselected: 1\n\nPATHS\n" +
               paths + "\n";
    }
    // Rows come back with their columns joined by "|" and a newline after each row, which is the
    // shape of the expected strings.
    std::string Sql(const std::string& sql) { return ConfSql(sql); }
    testing_support::TempDir m_files;
    const char* g1 = "11111111-1111-1111-1111-111111111111";
    const char* g2 = "22222222-2222-2222-2222-222222222222";
};

TEST_F(SetDefinitionStoreTest, ImportReplaceDeleteAndDump) {
    // Without this AddBackupSet would queue the files instead of importing them.
    StateSettings::SetConfigured(true);
    EXPECT_EQ(AddBackupSet(File("a", SetText("Docs", g1, "include: /srv/docs"))), 0);
    EXPECT_EQ(Sql("SELECT name, guid, user, selected, local_policy FROM sets"),
              std::string("Docs|") + g1 + "|1|1|1\n");
    EXPECT_EQ(Sql("SELECT include, folder FROM fsitems"), "1|/srv/docs\n");

    // Same guid, new name: replaced. New guid, taken name (any case): refused, nothing saved.
    EXPECT_EQ(AddBackupSet(File("b", SetText("Papers", g1, "include: /srv/papers"))), 0);
    EXPECT_EQ(AddBackupSet(File("c", SetText("PAPERS", g2, "include: /srv/x"))), 2);
    EXPECT_EQ(Sql("SELECT name FROM sets"), "Papers\n");
    // The paths of the replaced set are gone too: a second import under the same guid does not
    // merge.
    EXPECT_EQ(Sql("SELECT folder FROM fsitems"), "/srv/papers\n");

    struct Refused {
        std::string text;
        int result;
    };
    const Refused refused[] = {
        {SetText("Only", g2, "exclude: /srv/x"), 3},  // no PATHS nodes
        {SetText("", g2, "include: /srv/x"), 3},      // no name
        {"# nothing\n", 3},                           // no SET
        {SetText("New", g2, "include: /a") + "SET\nname: Bad\nguid: " + g1 +
             "\n\nRULES\nsize gt nine\n",
         3},  // a later parse error spoils the file
        {"\xFE\xFFSET\n", 4},
    };
    // Each round overwrites the same file "r".
    for (const auto& r : refused)
        EXPECT_EQ(AddBackupSet(File("r", r.text)), r.result) << r.text;
    EXPECT_EQ(AddBackupSet(W(m_files.path() / "missing")), 1);
    // The fourth refused text began with a valid set named "New"; its absence shows that nothing
    // of a refused file is kept.
    EXPECT_EQ(Sql("SELECT name FROM sets"), "Papers\n");

    wxStringOutputStream out;
    EXPECT_EQ(DumpBackupSet("Papers", out), 0);
    EXPECT_NE(out.GetString().Find("include: /srv/papers\n"), wxNOT_FOUND);
    // Dump and delete match the name by exact case, unlike the import's check for a taken name.
    EXPECT_EQ(DumpBackupSet("papers", out), 1);

    // A file may consist of EXCLUSIVE alone and then just empties the store, whereas a file with
    // neither EXCLUSIVE nor SET was refused above.
    EXPECT_EQ(AddBackupSet(File("e", "EXCLUSIVE\n")), 0);
    EXPECT_EQ(Sql("SELECT count(*) FROM sets"), "0\n");
    EXPECT_EQ(AddBackupSet(File("f", SetText("A", g1, "include: /a"))), 0);
    EXPECT_EQ(DeleteBackupSet("a"), 1);
    EXPECT_EQ(DeleteBackupSet("A"), 0);
    EXPECT_EQ(Sql("SELECT count(*) FROM sets"), "0\n");
}

TEST_F(SetDefinitionStoreTest, FailedLoadSavesNothing) {
    StateSettings::SetConfigured(true);
    ASSERT_EQ(AddBackupSet(File("a", SetText("Docs", g1, "include: /srv/docs"))), 0);
    // A sets table the load cannot read (a column missing): the store is not loaded, and
    // neither an import nor a deletion may write an empty set list over the file.
    Sql("ALTER TABLE sets RENAME COLUMN force_rules TO gone");
    EXPECT_EQ(AddBackupSet(File("b", SetText("Other", g2, "include: /srv/o"))), 5);
    EXPECT_EQ(DeleteBackupSet("Docs"), 5);
    EXPECT_EQ(Sql("SELECT name FROM sets"), "Docs\n");
}

TEST_F(SetDefinitionStoreTest, QueuedFilesImportWholeOrNotAtAll) {
    StateSettings::SetConfigured(false);
    // Queuing reports success without looking at the content: the broken file below returns 0 as
    // well.
    EXPECT_EQ(AddBackupSet(File("good.def", SetText("Good", g1, "include: /g"))), 0);
    EXPECT_EQ(AddBackupSet(File("bad.def", "EXCLUSIVE\n" + SetText("Bad", g2, "include: /b") +
                                               "SET\nname: x\n\nRULES\nbogus\n")),
              0);
    wxArrayString queued = StateSettings::GetEnqueuedSets();
    ASSERT_EQ(queued.size(), 2u);
    // The suffix is the position in the queue, so two queued files with the same name would not
    // collide.
    EXPECT_TRUE(queued[0].EndsWith("/good.def.0"));
    EXPECT_TRUE(queued[1].EndsWith("/bad.def.1"));
    EXPECT_TRUE(std::filesystem::exists(queued[1].utf8_string()));

    ImportEnqueuedBackupSets();
    // The broken file's EXCLUSIVE and its set never reach the store.
    EXPECT_EQ(Sql("SELECT name FROM sets"), "Good\n");
    ClearEnqueuedBackupSets();
    // The array fetched earlier is a copy, so its paths can still be used to check that clearing
    // deleted the files as well as the entries.
    EXPECT_TRUE(StateSettings::GetEnqueuedSets().empty());
    EXPECT_FALSE(std::filesystem::exists(queued[0].utf8_string()));
    EXPECT_FALSE(std::filesystem::exists(queued[1].utf8_string()));
}

}  // namespace
