/*
 * Checks the tag functions and the lookup-list builder against tables of inputs with their full
 * expected results. The plain tests pass strings straight in, while the fixture's test works
 * through environment variables, which are process-wide and so are cleared first and set again for
 * each case. Lists are compared whole, because the order of the names is their order of
 * preference.
 */
#include "service/helpers/languagetag.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using List = std::vector<std::string>;

// A well-formed tag must compose back to its own text. A malformed one composes to what was read
// before the bad part: "sr-Latn-C" stops at its one-letter region and gives "sr-Latn". An
// underscore does not separate language from region, so "de_DE" is all language.
TEST(LanguageTag, ParsesAndComposesBack) {
    struct Case {
        const char* text;
        bool ok;
        LanguageTag parts;
        const char* composed;  // null: the text itself
    };
    const Case cases[] = {
        {"sr-Latn-CS", true, {"sr", "Latn", "CS", "", ""}, nullptr},
        {"de-DE_phoneb", true, {"de", "", "DE", "", "phoneb"}, nullptr},
        {"ca-ES-valencia", true, {"ca", "", "ES", "valencia", ""}, nullptr},
        {"zh-Hant", true, {"zh", "Hant", "", "", ""}, nullptr},
        {"de_DE", true, {"de_DE", "", "", "", ""}, nullptr},
        {"en", true, {"en", "", "", "", ""}, nullptr},
        {"de-D", false, {"de", "", "", "", ""}, "de"},
        {"sr-Latn-C", false, {"sr", "Latn", "", "", ""}, "sr-Latn"},
    };
    for (const Case& c : cases) {
        LanguageTag tag;
        EXPECT_EQ(ParseLanguageTag(c.text, tag), c.ok) << c.text;
        EXPECT_EQ(tag.language, c.parts.language) << c.text;
        EXPECT_EQ(tag.script, c.parts.script) << c.text;
        EXPECT_EQ(tag.region, c.parts.region) << c.text;
        EXPECT_EQ(tag.extension, c.parts.extension) << c.text;
        EXPECT_EQ(tag.sort, c.parts.sort) << c.text;
        EXPECT_EQ(ComposeLanguageTag(tag), c.composed ? c.composed : c.text) << c.text;
    }
    EXPECT_EQ(ComposeLanguageTag({"x", "", "", "ext", ""}), "x");  // no extension without region
}

TEST(LanguageTag, NormalisesImplicitScriptsOnly) {
    const std::pair<const char*, const char*> cases[] = {
        {"zh-TW", "zh-Hant-TW"},      {"zh-HK", "zh-Hant-HK"},
        {"zh-MO", "zh-Hant-MO"},      {"zh-CN", "zh-Hans-CN"},
        {"zh-SG", "zh-Hans-SG"},      {"mn-MN", "mn-Cyrl-MN"},
        {"zh-Hant-TW", "zh-Hant-TW"}, {"zh-tw", "zh-tw"},
        {"de-DE", "de-DE"},           {"de-D", "de-D"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(NormalizeLanguageTag(in), out) << in;
}

TEST(LanguageTag, FallbacksAndCombining) {
    // One list goes through four calls, so later ones meet earlier entries. "de-DE_phoneb" loses
    // its sort and adds "de-DE" and "de"; "de-D" and "sr-Latn" leave the list as it was.
    List list;
    AddLanguageWithFallbacks(list, "sr-Latn-CS");
    AddLanguageWithFallbacks(list, "de-DE_phoneb");
    AddLanguageWithFallbacks(list, "de-D");
    AddLanguageWithFallbacks(list, "sr-Latn");
    EXPECT_EQ(list, (List{"sr-Latn-CS", "sr-Latn", "sr", "de-DE", "de"}));

    EXPECT_EQ(CombineUiAndLocaleTag("en-US", "en-GB"), "en-GB");
    EXPECT_EQ(CombineUiAndLocaleTag("de-DE", "en-US"), "de-DE");
}

class PreferredLanguages : public ::testing::Test {
protected:
    // Without this the locale of whoever runs the tests would show up in the expected lists.
    void SetUp() override {
        for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"})
            unsetenv(name);
    }
};

TEST_F(PreferredLanguages, FromTheEnvironmentThenNeutralThenEnglish) {
    struct Case {
        const char *language, *lcAll, *lang, *overrideName, *mui;
        List expected;
    };
    // Duplicates keep their first place. With LANGUAGE "en:de" and LANG "en_GB.UTF-8", "en" takes
    // the locale's region and gives "en-GB", "en"; then come "de" and the empty name, and of the
    // closing English pair only "en-US" is still new.
    const Case cases[] = {
        {"", "", "", "", "", {"", "en", "en-US"}},
        {"", "", "C.UTF-8", "", "", {"", "en", "en-US"}},
        {"de_DE", "C", "", "", "", {"", "en", "en-US"}},  // LANGUAGE ignored under "C"
        {"", "", "en_GB.UTF-8", "", "", {"en-GB", "en", "", "en-US"}},
        {"en:de", "", "en_GB.UTF-8", "", "", {"en-GB", "en", "de", "", "en-US"}},
        {"", "", "zh_TW.UTF-8", "", "", {"zh-Hant-TW", "zh-Hant", "zh", "", "en", "en-US"}},
        {"",
         "de_AT.UTF-8@euro",
         "en_US.UTF-8",
         "fr-CA",
         "it",
         {"fr-CA", "fr", "it", "de-AT", "de", "", "en", "en-US"}},
        {"", "", "en_US.UTF-8", "", "", {"en-US", "en", ""}},
    };
    for (const Case& c : cases) {
        // An empty value must unset the variable, or the value of the preceding case would stay in
        // force.
        auto set = [](const char* name, const char* value) {
            if (*value)
                setenv(name, value, 1);
            else
                unsetenv(name);
        };
        set("LANGUAGE", c.language);
        set("LC_ALL", c.lcAll);
        set("LANG", c.lang);
        EXPECT_EQ(BuildPreferredUILanguages(c.overrideName, c.mui), c.expected)
            << c.language << "|" << c.lcAll << "|" << c.lang;
    }
    // The system's locale comes after the user's languages, before the neutral table.
    setenv("LANG", "de_DE.UTF-8", 1);
    EXPECT_EQ(BuildPreferredUILanguages("", "", "fr-FR"),
              (List{"de-DE", "de", "fr-FR", "fr", "", "en", "en-US"}));
    // A system locale that equals the user's adds nothing.
    EXPECT_EQ(BuildPreferredUILanguages("", "", "de-DE"), (List{"de-DE", "de", "", "en", "en-US"}));
}

}  // namespace
