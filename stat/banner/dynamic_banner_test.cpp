/*
 * Tests the banner file's parser, the ignore rules, the rotation and the loading from disk. Small
 * helpers assemble a file's JSON from the inside out, Message within Campaign within File, and
 * Outcome turns what the parser did into a string that tables can compare. The rule and rotation
 * tests give their own environment and times, so they depend on neither the settings store nor the
 * clock. Only the last test touches the disk, in a temporary folder.
 */
#include "stat/banner/dynamic_banner.h"

#include <gtest/gtest.h>
#include <wx/log.h>

#include <boost/variant/get.hpp>
#include <fstream>

#include "testing/support/testing.h"

namespace brelloc::stat {
namespace {

// A message for `locale` with the four texts, in JSON.
std::string Message(const std::string& locale, const std::string& first = "First",
                    const std::string& extra = "") {
    // The arguments go in unescaped, so a test can place raw JSON escapes in them. `extra` lands
    // between two members and must end with a comma.
    return R"({"locale_list": [")" + locale + R"("], )" + extra + R"("banner_first_line": ")" +
           first + R"(", "banner_second_line": "Second", "button_text": "Go",
             "button_url": "https://example.com/offer"})";
}

std::string File(const std::string& campaigns, const std::string& head = "") {
    // `head` must end with a comma as well. `campaigns` is put between the brackets unchecked, so
    // File("7") makes a list with a number where an object is expected.
    return R"({"file_format_version": [1, 0], )" + head + R"("campaign_list": [)" + campaigns +
           "]}";
}

// As in Message, `name` is not escaped: the C++ literal "a\\xb" puts a\xb into the file, an escape
// JSON does not know.
std::string Campaign(const std::string& name, const std::string& messages,
                     const std::string& extra = "") {
    return R"({"campaign": ")" + name + R"(", )" + extra + R"("message_list": [)" + messages + "]}";
}

// What ParseBannerFile made of `text`: "ok", the parser's message, or "type" for a value of the
// wrong kind.
std::string Outcome(const std::string& text, DynamicBanner& banner) {
    // Another kind of exception would pass through and fail the test, which limits the parser to
    // the two it promises.
    try {
        DynamicBannerHelper::ParseBannerFile(text, banner);
        return "ok";
    } catch (const BannerParsingException& error) {
        return error.message;
    } catch (const boost::bad_get&) {
        return "type";
    }
}

TEST(BannerParser, AcceptsAndRefusesFilesByTheirFirstFault) {
    // The base for the cases about marks, the NUL and the trailing backslash: what is added to it
    // is the only difference from an accepted file.
    const std::string good = File(Campaign("spring", Message("en-US")));
    // Where a text has several faults, the expected outcome shows which check comes first: version
    // [2] also lacks a minor number, yet is refused for its major one. The 600 nested brackets are
    // balanced and would give "type" for an array at the root, so the parsing error shows that the
    // JSON parser's own limit stopped them.
    const struct {
        std::string text;
        // "ok", the exact warning text, or "type" for boost::bad_get. Changing a message in the
        // parser means changing it here.
        std::string outcome;
    } cases[] = {
        {good, "ok"},
        {"\xEF\xBB\xBF" + good, "ok"},
        {"\xFF\xFE" + good, "Warning: banner file appears to be UTF-16; expected UTF-8"},
        {"\xFE\xFF" + good, "Warning: banner file appears to be UTF-16; expected UTF-8"},
        {good + std::string(1, '\0') + "garbage after the end", "ok"},
        {File(Campaign("a\\xb", Message("en-US"))),
         "Warning: Banner file includes invalid scape characters"},
        {File(Campaign("a\\u00g1", Message("en-US"))),
         "Warning: Banner file includes invalid scape characters"},
        {File(Campaign("a\\u00", Message("en-US"))),
         "Warning: Banner file includes invalid scape characters"},
        {good + "\\", "Warning: Banner file includes invalid scape characters"},
        {File(Campaign("a\\\\nb\\u00e9\\/", Message("en-US"))), "ok"},
        {"{\"file_format_version\": [1, 0], ", "Warning: Error parsing the banner file"},
        {"{\"a\": 1} trailing", "Warning: Error parsing the banner file"},
        {"", "Warning: Error parsing the banner file"},
        {"[1, 2]", "type"},
        {R"({"campaign_list": []})", "Warning: Invalid banner file, missing 'file_format_version'"},
        {R"({"file_format_version": [], "campaign_list": []})",
         "Warning: Invalid banner file, missing major file format version"},
        {R"({"file_format_version": [2], "campaign_list": []})",
         "Warning: cannot read different major file_format_version file"},
        {R"({"file_format_version": [1], "campaign_list": []})",
         "Warning: Invalid banner file, missing minor file format version"},
        {R"({"file_format_version": [1, 7, 3], "campaign_list": []})", "ok"},
        {R"({"file_format_version": [1.0, 0], "campaign_list": []})", "type"},
        {R"({"file_format_version": "1.0", "campaign_list": []})", "type"},
        {R"({"file_format_version": [1, 0]})",
         "Warning: Invalid banner file, missing 'campaign_list'"},
        {File(R"({"message_list": []})"), "Warning: Invalid banner file, missing 'campaign'"},
        {File(R"({"campaign": "x"})"), "Warning: Invalid banner file, missing 'message_list'"},
        {File(Campaign("x", R"({"banner_first_line": "a"})")),
         "Warning: Invalid banner file, missing 'locale_list'"},
        {File(Campaign("x", R"({"locale_list": ["en-US"]})")),
         "Warning: Invalid banner file, missing 'banner_first_line'"},
        {File(Campaign("x", R"({"locale_list": ["en-US"], "banner_first_line": "a"})")),
         "Warning: Invalid banner file, missing 'banner_second_line'"},
        {File(Campaign("x", R"({"locale_list": ["en-US"], "banner_first_line": "a",
                                "banner_second_line": "b"})")),
         "Warning: Invalid banner file, missing 'button_text'"},
        {File(Campaign("x", R"({"locale_list": ["en-US"], "banner_first_line": "a",
                                "banner_second_line": "b", "button_text": "c"})")),
         "Warning: Invalid banner file, missing 'button_url'"},
        {File(Campaign("x", R"({"locale_list": ["en-US"], "flags": ["skip_locale"]})")), "ok"},
        {File(Campaign("x", Message("en-US"), R"("search_secondary_languages": true, )")), "type"},
        {File(Campaign("x", Message("en-US"), R"("ignore_rules": [{"account_type": "gold"}], )")),
         "Warning: Invalid banner account_type, valid values are 'free','capped','unlimited'"},
        {File(Campaign("x", Message("en-US"), R"("ignore_rules": [{"account_type": 3}], )")),
         "type"},
        {File(Campaign("x", Message("en-US"), R"("ignore_rules": [{"other": 1}], )")), "ok"},
        {File("7"), "type"},
        {File(Campaign("x", Message("en-US")), R"("frequency": "9", )"), "type"},
        {std::string(600, '[') + std::string(600, ']'), "Warning: Error parsing the banner file"},
    };
    // Covers the warnings the parser logs itself; those it throws are not logged in this test.
    wxLogNull quiet;
    for (const auto& c : cases) {
        // A new record for each case, so that a frequency or version read from one file cannot
        // reach the next.
        DynamicBanner banner(std::vector<std::string>{"en-US"});
        const std::string outcome = Outcome(c.text, banner);
        EXPECT_EQ(outcome, c.outcome) << c.text.substr(0, 200);
        // Some cases fail when a campaign is already partly read, such as the "gold" account type,
        // so this shows that no half-read list gets through.
        if (outcome != "ok") {
            EXPECT_TRUE(banner.campaigns.empty()) << c.text.substr(0, 200);
        }
    }
}

TEST(BannerParser, ReadsEveryField) {
    DynamicBanner banner(std::vector<std::string>{"en-US"});
    const std::string text =
        File(Campaign("spring",
                      R"({"locale_list": ["en-US", "fr-FR"], "flags": ["auto_login", "no_flag",
                     "auto_login", "bogus"], "banner_first_line": "Caf\u00e9",
                     "banner_second_line": "Two", "button_text": "Buy",
                     "button_url": "https://example.com/buy", "unknown": [1]})",
                      R"("ignore_rules": [{"account_type": "Capped"}, {"product_name": "pelk",
                     "account_type": "free"}, {"reg_key_exists": "HKLM\\Software\\x"}],
                     "search_secondary_languages": "TRUE", )"),
             R"("frequency": 30, )");
    {
        wxLogNull quiet;  // the bogus flag is only logged
        ASSERT_EQ(Outcome(text, banner), "ok");
    }
    EXPECT_EQ(banner.frequency, 30);
    ASSERT_EQ(banner.campaigns.size(), 1u);
    const BannerCampaign& campaign = banner.campaigns[0];
    EXPECT_EQ(campaign.name, "spring");
    // The file says "TRUE": the word is compared without regard to case.
    EXPECT_TRUE(campaign.searchSecondaryLanguages);
    // The kinds become plain integers so that the whole list can be compared, and printed on
    // failure, at once.
    std::vector<std::pair<int, wxString>> rules;
    for (const auto& [kind, rule] : campaign.ignoreRules) {
        rules.emplace_back(static_cast<int>(kind), rule);
    }
    // By kind, then as added; of an object with several keys, "account_type" comes before
    // "product_name".
    EXPECT_EQ(rules, (std::vector<std::pair<int, wxString>>{
                         {1, "HKLM\\Software\\x"}, {2, "Capped"}, {2, "free"}}));
    ASSERT_EQ(campaign.messages.size(), 1u);
    const BannerMessage& message = campaign.messages[0];
    EXPECT_EQ(message.firstLine, wxString::FromUTF8("Caf\xC3\xA9"));
    EXPECT_EQ(message.buttonUrl, "https://example.com/buy");
    EXPECT_EQ(message.campaign, "spring");
    // Traced through the words: "auto_login" sets 1, "no_flag" clears it, the second "auto_login"
    // sets 1 again, and "bogus" changes nothing.
    EXPECT_EQ(message.flags, static_cast<std::uint32_t>(kBannerAutoLogin));
    EXPECT_TRUE(message.HasLocale("FR-fr"));

    // A second file without a frequency keeps the first's; a new record has 14 seconds.
    ASSERT_EQ(Outcome(File(Campaign("b", Message("en-US"))), banner), "ok");
    EXPECT_EQ(banner.frequency, 30);
    EXPECT_EQ(DynamicBanner(std::vector<std::string>{}).frequency, 14);
}

// Each row is one rule against one quota and prefix. The quota rows sit on both sides of the
// limit: kFreeQuotaLimit itself is free, one byte more is capped, and -1 is neither. The key rows
// try a key below a root, a root under its long name, a foreign key, a way out through "..", a
// name that merely begins like the root, and an empty text.
TEST(BannerRules, IgnoreByQuotaProductAndOwnKeys) {
    BannerEnvironment environment;
    environment.productPrefix = "brelloc";
    environment.ownRoots = {"HKLM\\Software\\brelloc", "HKCU\\Software\\brelloc"};
    std::vector<wxString> asked;
    // Says yes to whatever it is asked, so a key rule that does not match was stopped by the check
    // of its root and not by a missing key.
    environment.keyExists = [&asked](const wxString& key) {
        asked.push_back(key);
        return true;
    };
    const struct {
        BannerRuleKind kind;
        wxString text;
        std::int64_t quota;
        wxString prefix;
        bool ignored;
    } cases[] = {
        {BannerRuleKind::AccountType, "unlimited", -1, "brelloc", true},
        {BannerRuleKind::AccountType, "unlimited", 5, "brelloc", false},
        {BannerRuleKind::AccountType, "capped", kFreeQuotaLimit, "brelloc", false},
        {BannerRuleKind::AccountType, "Capped", kFreeQuotaLimit + 1, "brelloc", true},
        {BannerRuleKind::AccountType, "capped", -1, "brelloc", false},
        {BannerRuleKind::AccountType, "free", kFreeQuotaLimit, "PELK", true},
        {BannerRuleKind::AccountType, "free", kFreeQuotaLimit, "brelloc", false},
        {BannerRuleKind::AccountType, "free", kFreeQuotaLimit + 1, "pelk", false},
        {BannerRuleKind::AccountType, "free", -1, "pelk", false},
        {BannerRuleKind::ProductName, "BRELLOC", -1, "brelloc", false},
        {BannerRuleKind::ProductName, "other", -1, "brelloc", true},
        {BannerRuleKind::ProductName, "", -1, "brelloc", false},
        {BannerRuleKind::RegistryKeyExists, "HKLM\\Software\\brelloc\\offers", -1, "", true},
        {BannerRuleKind::RegistryKeyExists, "HKEY_CURRENT_USER\\Software\\Brelloc", -1, "", true},
        {BannerRuleKind::RegistryKeyExists, "HKLM\\Software\\other", -1, "", false},
        {BannerRuleKind::RegistryKeyExists, "HKLM\\Software\\brelloc\\..\\other", -1, "", false},
        {BannerRuleKind::RegistryKeyExists, "HKLM\\Software\\brellocx", -1, "", false},
        {BannerRuleKind::RegistryKeyExists, "", -1, "", false},
    };
    for (const auto& c : cases) {
        // A campaign with a single rule, so the result is that rule's alone.
        BannerCampaign campaign("c");
        campaign.AddIgnoreRule(c.kind, c.text);
        environment.quota = c.quota;
        environment.productPrefix = c.prefix;
        EXPECT_EQ(campaign.IsIgnored(environment), c.ignored)
            << static_cast<int>(c.kind) << " " << c.text << " " << c.quota;
    }
    // Only keys of the product's own roots were looked up.
    EXPECT_EQ(asked, (std::vector<wxString>{"HKLM\\Software\\brelloc\\offers",
                                            "HKEY_CURRENT_USER\\Software\\Brelloc"}));
}

// The keys the rules name are asked once, where the store may be waited for; the answered
// environment then decides alike without asking.
TEST(BannerRules, RuleKeysAnsweredAhead) {
    BannerEnvironment environment;
    // One root is enough here; the third case names a key outside it.
    environment.ownRoots = {"HKLM\\Software\\brelloc"};
    std::vector<wxString> asked;
    environment.keyExists = [&asked](const wxString& key) {
        asked.push_back(key);
        // The answer hangs on the key's ending, so "other\present" would count as existing if it
        // were asked for.
        return key.EndsWith("present");
    };
    const struct {
        const char* key;
        bool ignored;
    } cases[] = {
        {"HKLM\\Software\\brelloc\\present", true},
        {"HKLM\\Software\\brelloc\\absent", false},
        {"HKLM\\Software\\other\\present", false},   // not the product's: never asked
        {"HKLM\\Software\\brelloc\\present", true},  // asked once
    };
    std::vector<BannerCampaign> campaigns;
    for (const auto& c : cases) {
        // One campaign for each case, in the table's order, which the loop over both below relies
        // on.
        campaigns.emplace_back(c.key);
        campaigns.back().AddIgnoreRule(BannerRuleKind::RegistryKeyExists, c.key);
    }
    const BannerEnvironment answered = AnswerRuleKeys(environment, campaigns);
    // Two questions for four rules: the third is not below the root, and the fourth names a key
    // already found.
    EXPECT_EQ(asked, (std::vector<wxString>{"HKLM\\Software\\brelloc\\present",
                                            "HKLM\\Software\\brelloc\\absent"}));
    // Emptied so that the last check sees only what evaluating the rules would ask.
    asked.clear();
    for (std::size_t i = 0; i < campaigns.size(); ++i) {
        // IsIgnored gets the answered copy. The absent key and the foreign one both come out
        // false, the first by the stored answers and the second by the root check.
        EXPECT_EQ(campaigns[i].IsIgnored(answered), cases[i].ignored) << cases[i].key;
    }
    EXPECT_TRUE(asked.empty());
}

TEST(BannerRotation, PicksByLanguageAndRotatesAtItsFrequency) {
    BannerEnvironment environment;  // unlimited quota, no product: no rule below matches
    // German comes first, so "english" can be reached only by searching the second language, which
    // that campaign does not allow.
    DynamicBanner banner(std::vector<std::string>{"de-DE", "en-US"});
    // In "secondary" the first message has skip_locale and no texts; the second, for the same
    // locale in other case, is the one to be found. "ignored" has a text in the first language, so
    // nothing but its rule keeps it out.
    ASSERT_EQ(Outcome(File(Campaign("english", Message("en-US", "One")) + "," +
                           Campaign("secondary",
                                    R"({"locale_list": ["en-US"], "flags": ["skip_locale"]},)" +
                                        Message("EN-us", "Two"),
                                    R"("search_secondary_languages": "true", )") +
                           "," + Campaign("german", Message("de-DE", "Drei")) + "," +
                           Campaign("ignored", Message("de-DE", "Vier"),
                                    R"("ignore_rules": [{"account_type": "unlimited"}], )")),
                      banner),
              "ok");
    // A fixed moment makes the waits below exact.
    const wxDateTime start(1, wxDateTime::Jan, 2026, 12, 0, 0);
    BannerMessage shown;
    std::vector<wxString> seen;
    for (int i = 0; i < 4; ++i) {
        // Without the frequency, four picks at the same moment all rotate. The first passes over
        // "english" and takes "secondary"; the second takes "german"; the third skips "ignored",
        // wraps to "english" and reaches "secondary" again. Each also sets lastRotation to
        // `start`, from which the waits below count.
        banner.SelectNextMessage(shown, false, environment, start);
        ASSERT_NE(shown.flags & kBannerSelected, 0u);
        seen.push_back(shown.firstLine);
    }
    // "english" serves only the first language; "ignored" is skipped.
    EXPECT_EQ(seen, (std::vector<wxString>{"Two", "Drei", "Two", "Drei"}));

    // Within the frequency nothing changes; after it, the next campaign comes.
    banner.SelectNextMessage(shown, true, environment, start + wxTimeSpan::Seconds(13));
    // The file gives no frequency, so the default of 14 seconds holds; at 13 the call returns
    // early and leaves `shown` alone.
    EXPECT_EQ(shown.firstLine, "Drei");
    banner.SelectNextMessage(shown, true, environment, start + wxTimeSpan::Seconds(14));
    // At exactly 14 seconds the wait is over, and the search passes "ignored" and "english" once
    // more.
    EXPECT_EQ(shown.firstLine, "Two");
    EXPECT_EQ(shown.campaign, "secondary");
    EXPECT_TRUE(banner.HasDisplayableMessage(environment));

    // No campaigns: the output is not selected and the rotation time is kept.
    DynamicBanner empty(std::vector<std::string>{"en-US"});
    // Set beforehand, so the check below sees it being cleared rather than just not set.
    shown.flags = kBannerSelected;
    // The frequency is respected, but a record that has not rotated yet has no time to wait from.
    empty.SelectNextMessage(shown, true, environment, start);
    EXPECT_EQ(shown.flags & kBannerSelected, 0u);
    // The time is set although nothing was found, so an empty record also waits before it searches
    // again.
    EXPECT_EQ(empty.lastRotation, start);
    EXPECT_FALSE(empty.HasDisplayableMessage(environment));
}

// The names come first, then one record goes through the loader's outcomes in turn: absent, good,
// malformed and too large. The order matters, because the malformed file has to remove the
// campaign that the good one left.
TEST(BannerFile, NamesAndLoadsTheRecordedFile) {
    // Times are in milliseconds. 2147483647 seconds is the first value too large and becomes -1,
    // as a negative time does, while 2147483646 is kept; an invalid time gives 0.
    const struct {
        wxDateTime time;
        const char* name;
    } names[] = {
        {wxDateTime(), "banner.0.json"},
        {wxDateTime(wxLongLong(1700000000999LL)), "banner.1700000000.json"},
        {wxDateTime(wxLongLong(-5000LL)), "banner.-1.json"},
        {wxDateTime(wxLongLong(2147483647000LL)), "banner.-1.json"},
        {wxDateTime(wxLongLong(2147483646000LL)), "banner.2147483646.json"},
    };
    for (const auto& n : names) {
        EXPECT_EQ(DynamicBannerHelper::BannerFileName(n.time), n.name);
    }

    testing_support::TempDir dir;
    // LoadBannerFileAt takes the path and the time separately and does not compare them, so the
    // same file can be loaded below under different times.
    const wxString path = wxString::FromUTF8((dir.path() / "banner.5.json").string());
    const wxDateTime first(wxLongLong(5000));
    DynamicBanner banner(std::vector<std::string>{"en-US"});
    // Absent: nothing recorded, so the next load tries again.
    EXPECT_FALSE(DynamicBannerHelper::LoadBannerFileAt(banner, path, first));
    EXPECT_FALSE(banner.modifiedTime.IsValid());

    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // load. Opening it again further down replaces the content.
    std::ofstream(path.utf8_string()) << File(Campaign("x", Message("en-US")));
    EXPECT_TRUE(DynamicBannerHelper::LoadBannerFileAt(banner, path, first));
    EXPECT_EQ(banner.campaigns.size(), 1u);
    EXPECT_EQ(banner.modifiedTime, first);

    // Malformed, or too large: recorded, and no campaigns left.
    const wxDateTime second(wxLongLong(6000));
    // A number where the list belongs throws boost::bad_get, so this takes the loader's general
    // handler and not the one for the parser's own exception.
    std::ofstream(path.utf8_string()) << R"({"file_format_version": [1, 0], "campaign_list": 5})";
    wxLogNull quiet;
    EXPECT_FALSE(DynamicBannerHelper::LoadBannerFileAt(banner, path, second));
    // The campaign from the good file must be gone, not shown on from a file that has been
    // replaced.
    EXPECT_TRUE(banner.campaigns.empty());
    EXPECT_EQ(banner.modifiedTime, second);

    std::ofstream(path.utf8_string())
        << File(Campaign(std::string(kMaxBannerFileBytes, 'x'), Message("en-US")));
    EXPECT_FALSE(DynamicBannerHelper::LoadBannerFileAt(banner, path, first));
    EXPECT_TRUE(banner.campaigns.empty());
}

}  // namespace
}  // namespace brelloc::stat
