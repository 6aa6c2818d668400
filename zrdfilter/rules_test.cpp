/*
 * Checks the rule tree through its file loader: the cases write rule bytes to a temporary folder,
 * load them and ask the resulting tree about paths. They cover what a rule matches, rules that
 * overlap in either order, escaped names, corrupt files and the size bound.
 */
#include "zrdfilter/rules.h"

#include <gtest/gtest.h>

#include "testing/support/testing.h"
#include "zrdfilter/lineformat.h"

namespace zrdfilter {
namespace {

// Encodes the text as given, with no escaping, so a test can write malformed lines.
std::string wideText(const std::string& text) {
    return utf16leBytes(utf16FromUtf8(text));
}

class Rules : public ::testing::Test {
protected:
    // Goes through a real file so that reading is tested along with parsing. A failed load leaves
    // m_tree as it was, and before the first success it is null, so tests assert success before
    // they query.
    NTSTATUS load(const std::string& bytes) {
        testing_support::writeWhole(m_dir / "rules", bytes);
        return ZRDLoadFilterRules((m_dir / "rules").string(), 1 << 20, &m_tree);
    }
    bool matches(const std::string& volume, const std::string& path) {
        return m_tree->matches(volume, path);
    }
    testing_support::TempDir m_dir;
    std::unique_ptr<RuleTree> m_tree;
};

TEST_F(Rules, ARuleCoversWhatItNamesAndWhatLiesBelow) {
    ASSERT_EQ(load(ruleLine("/home", "/ann/Documents") + ruleLine("/data", "/")), STATUS_SUCCESS);
    struct Case {
        const char* volume;
        const char* path;
        bool match;
    } cases[] = {
        {"/home", "/ann/Documents/x.txt", true},
        {"/home", "/ann/Documents", true},
        {"/home", "/ann", false},
        {"/home", "/ann/Documents2/x.txt", false},
        {"/home", "/ANN/Documents/x.txt", false},  // names compare as the file system does
        {"/other", "/ann/Documents/x.txt", false},
        {"/data", "/anything/at/all", true},
        {"/data", "/", true},
        {"/home", "", false},
        {"/home", "relative", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(matches(c.volume, c.path), c.match) << c.volume << " " << c.path;
    // /ann lies above the rule /ann/Documents, so it counts here although matches gives false for
    // it in the table.
    EXPECT_TRUE(m_tree->matchesOrContains("/home", "/ann"));
    EXPECT_FALSE(m_tree->matchesOrContains("/home", "/bob"));
}

TEST_F(Rules, WiderRulesWinWhateverTheOrder) {
    for (bool wideFirst : {false, true}) {
        const std::string narrow = ruleLine("/v", "/Users/ann/Documents");
        const std::string wider = ruleLine("/v", "/Users/ann");
        ASSERT_EQ(load(wideFirst ? wider + narrow : narrow + wider), STATUS_SUCCESS);
        EXPECT_TRUE(matches("/v", "/Users/ann/Music/y.mp3")) << wideFirst;
    }
    // The rule for "/" comes last and turns the volume's root into a leaf, so /etc/x is covered
    // too.
    ASSERT_EQ(load(ruleLine("/v", "/Users") + ruleLine("/v", "/")), STATUS_SUCCESS);
    EXPECT_TRUE(matches("/v", "/etc/x"));
}

TEST_F(Rules, EscapedNamesAndBrokenFiles) {
    ASSERT_EQ(load(ruleLine("/mnt/a:b", "/x|y\nz:w")), STATUS_SUCCESS);
    EXPECT_TRUE(matches("/mnt/a:b", "/x|y\nz:w/inner"));

    // The first line is valid, yet the second, lacking a colon, fails the whole load.
    EXPECT_EQ(load(wideText("/v:/a\nno colon\n")), STATUS_FILE_CORRUPT_ERROR);
    EXPECT_EQ(load(wideText(":/a\n")), STATUS_FILE_CORRUPT_ERROR);
    EXPECT_EQ(load(wideText("/v:\n")), STATUS_FILE_CORRUPT_ERROR);
    EXPECT_EQ(load(wideText("/v:/bad%G1\n")), STATUS_FILE_CORRUPT_ERROR);

    // A volume or path not beginning with "/" is skipped; a last line without LF is not read.
    ASSERT_EQ(load(wideText("C:/x\n/v:relative\n/v:/kept\n/v:/unfinished")), STATUS_SUCCESS);
    EXPECT_TRUE(matches("/v", "/kept/a"));
    EXPECT_FALSE(matches("/v", "/unfinished"));
    EXPECT_FALSE(matches("/v", "/relative"));

    // An empty file is a valid set of no rules; its tree replaces the previous one, so /kept no
    // longer matches.
    ASSERT_EQ(load(""), STATUS_SUCCESS);
    EXPECT_FALSE(matches("/v", "/kept"));
    EXPECT_EQ(ZRDLoadFilterRules((m_dir / "absent").string(), 1 << 20, &m_tree),
              STATUS_OBJECT_NAME_NOT_FOUND);
    // The bound is the file's size at most (a last line without LF reads as no rule).
    for (const auto& [size, status] :
         {std::pair{64, STATUS_SUCCESS}, std::pair{65, STATUS_FILE_TOO_LARGE},
          std::pair{100, STATUS_FILE_TOO_LARGE}}) {
        // 64 bytes decode to 32 units without an LF, so that load succeeds with no rules; 65 bytes
        // exceed the bound of 64.
        testing_support::writeWhole(m_dir / "big", std::string(size, 'x'));
        EXPECT_EQ(ZRDLoadFilterRules((m_dir / "big").string(), 64, &m_tree), status) << size;
    }
}

}  // namespace
}  // namespace zrdfilter
