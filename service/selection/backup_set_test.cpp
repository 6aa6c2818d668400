/*
 * Tests which files a backup set takes in, once with real files in a temporary folder and once
 * with file information handed over directly. The fixture writes a small tree and marks its root
 * as selected, with one folder left out. Each table case then turns a rule list into a set and
 * compares its answer for a file with the expected one. The last test changes the default
 * exclusions and the mount-point hook between questions, so its steps depend on their order.
 */
#include "service/selection/backup_set.h"

#include <gtest/gtest.h>

#include "service/selection/selection_test_support.h"

namespace {

// wxDateTime takes a wxLongLong as milliseconds since 1970, so the seconds are multiplied by 1000.
wxDateTime At(std::int64_t seconds) {
    return wxDateTime(wxLongLong(seconds) * 1000);
}

constexpr std::uint64_t kFileTimeSecond = 10000000ULL;
// File times count 100-nanosecond steps from 1601, and the constant is the distance to 1970.
// FileTimeAt(1000) is therefore 116444746000000000, the same moment as At(1000).
std::uint64_t FileTimeAt(std::int64_t seconds) {
    return 116444736000000000ULL + static_cast<std::uint64_t>(seconds) * kFileTimeSecond;
}

class BackupSetTest : public SelectionTest {
protected:
    void SetUp() override {
        SelectionTest::SetUp();
        // Only the name with "big" gets 5000 bytes and the others get 10, so a size limit of 1000
        // tells them apart.
        for (const char* f :
             {"docs/report.doc", "docs/notes.txt", "docs/big.doc", "temp/a.txt", "temp/sub/a.txt",
              "src/.profile", "src/a.tar.gz", "src/REPORT.DOC", "src/name.", "skip/x.doc"})
            WriteFile(root() / f, std::string(f).find("big") != std::string::npos ? 5000 : 10);
        paths.SetFlags(W(root()), 0x120);
        // Flags of 0 take this folder out of the selected root. Its x.doc appears in no expected
        // list, even where the rule asks for "doc".
        paths.SetFlags(W(root() / "skip"), 0);
    }
    std::filesystem::path root() const { return m_dir.path(); }
    // The two empty trees stand for the components and the configured paths. The flags make a
    // selected user set, and -1 is its row id.
    BackupSet Set(std::vector<BackupSetRule> rules) {
        return BackupSet("guid", "name", {}, std::move(rules), paths, BackupFilesystem(1),
                         BackupFilesystem(1), true, true, false, false, false, false, -1);
    }
    // Takes a new disk source for each question, so sizes and attributes come from the file
    // itself.
    bool Contains(const BackupSet& set, const char* file) {
        DiskFileInfoSource disk;
        return BackupSet::Contains(set, W(root() / file), disk);
    }

    testing_support::TempDir m_dir;
    BackupFilesystem paths{1};
};

TEST_F(BackupSetTest, RuleExpressionsOverRealFiles) {
    using R = BackupSetRule;
    auto ext = [](std::vector<wxString> t, int g = 0, bool inc = true) {
        return R::Extension(std::move(t), g, inc);
    };
    struct Case {
        const char* what;
        std::vector<BackupSetRule> rules;
        std::set<std::string> contained;
    };
    // Every case is asked about this whole list, so a file taken in wrongly fails the test as well
    // as a missing one.
    const std::vector<const char*> files = {
        "docs/report.doc", "docs/notes.txt", "docs/big.doc",   "temp/a.txt", "temp/sub/a.txt",
        "src/.profile",    "src/a.tar.gz",   "src/REPORT.DOC", "src/name.",  "skip/x.doc"};
    // Rules of one group must hold together, while groups are alternatives. "doc" and size over
    // 1000 in group 0 leave only big.doc; with the size rule in group 1, the three selected "doc"
    // files match. Text is compared without regard to case, as "TEMP" finds temp.
    const std::vector<Case> cases = {
        {"no rules",
         {},
         {"docs/report.doc", "docs/notes.txt", "docs/big.doc", "temp/a.txt", "temp/sub/a.txt",
          "src/.profile", "src/a.tar.gz", "src/REPORT.DOC", "src/name."}},
        {"extension and size in one group",
         {ext({"doc"}), R::Size(R::kGreater, 0, true, 1000)},
         {"docs/big.doc"}},
        {"extension or size",
         {ext({"doc"}), R::Size(R::kGreater, 1, true, 1000)},
         {"docs/report.doc", "docs/big.doc", "src/REPORT.DOC"}},
        {"negated extension",
         {ext({"doc", "txt"}, 0, false)},
         {"src/.profile", "src/a.tar.gz", "src/name."}},
        {"wildcard extension", {ext({"g?"})}, {"src/a.tar.gz"}},
        {"extension rule without texts", {ext({})}, {"src/.profile", "src/name."}},
        {"directory equals",
         {R::Name(R::kDirectory, R::kEquals, 0, true, {"TEMP"})},
         {"temp/a.txt"}},
        {"directory-recursive",
         {R::Name(R::kDirectory, R::kEquals | R::kRecursiveBit, 0, true, {"temp"})},
         {"temp/a.txt", "temp/sub/a.txt"}},
        {"filename begins-with",
         {R::Name(R::kFilename, R::kBeginsWith, 0, true, {"rep"})},
         {"docs/report.doc", "src/REPORT.DOC"}},
        {"filename !contains negated",
         {R::Name(R::kFilename, R::kNotContains, 0, false, {"report"})},
         {"docs/report.doc", "src/REPORT.DOC"}},
        {"size lt",
         {R::Size(R::kLess, 0, true, 11)},
         {"docs/report.doc", "docs/notes.txt", "temp/a.txt", "temp/sub/a.txt", "src/.profile",
          "src/a.tar.gz", "src/REPORT.DOC", "src/name."}},
        {"attributes has hidden", {R::Attributes(R::kHas, 0, true, 0x2)}, {"src/.profile"}},
        // A list that begins with "or" (first group 1) is not taken for "every file".
        {"first rule in group 1",
         {ext({"txt"}, 1)},
         {"docs/notes.txt", "temp/a.txt", "temp/sub/a.txt"}},
    };
    for (const auto& c : cases) {
        BackupSet set = Set(c.rules);
        for (const char* f : files)
            EXPECT_EQ(Contains(set, f), c.contained.count(f) == 1) << c.what << ": " << f;
    }
}

TEST_F(BackupSetTest, DatesAndMissingInformation) {
    using R = BackupSetRule;
    FileInformation info;
    info.attributes = 0x80;
    info.lastWriteTime = FileTimeAt(1000);
    info.creationTime = FileTimeAt(500);
    info.size = 10;
    KnownFileInfoSource known(info);
    struct Case {
        BackupSetRule rule;
        bool holds;
    };
    // Before is strict: a file written at 1000 is not before 1000. Between includes both ends, so
    // creation at 500 fits 500 to 600 and also 400 to 500. An invalid date makes the rule fail.
    const std::vector<Case> cases = {
        {R::Date(R::kModified, R::kBefore, 0, true, At(1001)), true},
        {R::Date(R::kModified, R::kBefore, 0, true, At(1000)), false},
        {R::Date(R::kModified, R::kAfter, 0, true, At(999)), true},
        {R::DateBetween(R::kCreated, At(500), At(600), 0, true), true},
        {R::DateBetween(R::kCreated, At(400), At(500), 0, true), true},
        {R::DateBetween(R::kCreated, At(501), At(600), 0, true), false},
        {R::Date(R::kModified, R::kBefore, 0, true, wxInvalidDateTime), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BackupSet::RulesMatch({c.rule}, "/x/f", known), c.holds)
            << c.rule.kind << " " << c.rule.op;

    // No information at all: size, date and attribute rules fail, their negations hold; an
    // unknown creation time fails "created" rules alone.
    KnownFileInfoSource none{FileInformation{}};
    for (const BackupSetRule& rule :
         {R::Size(R::kGreater, 0, true, -1), R::Attributes(R::kNotHas, 0, true, 1),
          R::Date(R::kModified, R::kAfter, 0, true, At(0))}) {
        EXPECT_FALSE(BackupSet::RulesMatch({rule}, "/x/f", none));
        // Only include changes in the copy, which shows that negation is applied after the rule
        // has failed for lack of information.
        BackupSetRule negated = rule;
        negated.include = false;
        EXPECT_TRUE(BackupSet::RulesMatch({negated}, "/x/f", none));
    }
    // A creation time of 0 means unknown, while the write time stays known, so only the first of
    // the two rules below fails.
    info.creationTime = 0;
    KnownFileInfoSource noBirth(info);
    EXPECT_FALSE(
        BackupSet::RulesMatch({R::Date(R::kCreated, R::kAfter, 0, true, At(0))}, "/f", noBirth));
    EXPECT_TRUE(
        BackupSet::RulesMatch({R::Date(R::kModified, R::kAfter, 0, true, At(0))}, "/f", noBirth));
}

TEST_F(BackupSetTest, ContainsHonoursDefaultExclusionsAndMountPoints) {
    BackupSet set = Set({});
    EXPECT_TRUE(Contains(set, "docs/notes.txt"));
    defaultExcluded = {W(root() / "docs")};
    // The holder is fetched again after defaultExcluded has changed and before the next question,
    // and the reference it returns is given back at once.
    DefaultExclusionHolder().Get(true, false)->Release();
    EXPECT_FALSE(Contains(set, "docs/notes.txt"));
    EXPECT_TRUE(Contains(set, "temp/a.txt"));
    SelectionHooks hooks;
    // The hook names temp alone as a mount point: the folder itself drops out, but a file below it
    // is still contained.
    hooks.isVolumeMountPoint = [&](const wxString& p) { return p == W(root() / "temp"); };
    SetSelectionHooks(hooks);
    EXPECT_FALSE(Contains(set, "temp"));
    EXPECT_TRUE(Contains(set, "temp/a.txt"));

    // Extensions as the rules see them.
    struct Ext {
        const char* path;
        const char* ext;
    };
    // A null ext expects no extension at all, which differs from the empty one of "name.". A
    // leading dot starts no extension, and a dot in a folder name does not count.
    for (auto e : {Ext{"/a/.profile", nullptr},
                   {"/a/archive.tar.gz", "gz"},
                   {"/a/REPORT.DOC", "doc"},
                   {"/a/name.", ""},
                   {"/a.b/file", nullptr}})
        EXPECT_EQ(RuleExtension(e.path).has_value(), e.ext != nullptr) << e.path;
    EXPECT_EQ(*RuleExtension("/a/REPORT.DOC"), "doc");
}

}  // namespace
