/*
 * Checks the text utilities against literal expected results, mostly from tables of cases run in a
 * loop that names the failing input. Most tests need nothing but their arguments. The identity
 * text needs a brand file, loaded before the settings defaults are set up, and a fixture that
 * undoes both afterwards. The parameter parser has its own fixture, which holds one set of specs
 * and turns exceptions into texts that can be compared.
 */
#include "service/log/textutils.h"

#include <gtest/gtest.h>

#include "service/branding/branding.h"
#include "service/results/pelkexception.h"
#include "service/settings/brandeddefaults.h"
#include "service/settings/settings_testing.h"

namespace {

// Turns the pieces into plain UTF-8 strings, so that whole lists compare with the literals in the
// tables.
std::vector<std::string> utf8(const std::vector<wxString>& pieces) {
    std::vector<std::string> out;
    for (const wxString& piece : pieces) {
        out.push_back(piece.utf8_string());
    }
    return out;
}

using Pieces = std::vector<std::string>;

// With "a,b,c" and a limit of 2, the rest after the second piece is just "c", so the outcome
// equals that without a limit. "abc" has no separator, so its limit is never reached.
TEST(SplitString, SplitsFromTheLeftUpToTheLimit) {
    struct Case {
        const char* text;
        std::size_t max;
        Pieces pieces;
    } cases[] = {
        {"", 0, {""}},
        {"a,b,c", 0, {"a", "b", "c"}},
        {"a,,c", 0, {"a", "", "c"}},
        {"a,b,", 0, {"a", "b", ""}},
        {"a,b,c", 1, {"a", "b,c"}},
        {"a,b,c", 2, {"a", "b", "c"}},
        {"abc", 1, {"abc"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utf8(SplitString(c.text, ',', c.max)), c.pieces) << c.text << " " << c.max;
    }
}

TEST(SplitInPlace, EndsEveryPieceInTheString) {
    // An array, not a pointer to a literal, because the function writes zeros into it.
    wchar_t text[] = L"a|bc||d";
    const std::vector<wchar_t*> pieces = SplitInPlace(text, L'|');
    // Stops the test on a wrong count, since the lines below index the pieces.
    ASSERT_EQ(pieces.size(), 4u);
    EXPECT_EQ(std::wstring(pieces[0]), L"a");
    EXPECT_EQ(std::wstring(pieces[1]), L"bc");
    EXPECT_EQ(std::wstring(pieces[2]), L"");
    EXPECT_EQ(std::wstring(pieces[3]), L"d");
}

// In the last case the text is two quotes: the first opens the argument, the search for a closing
// one would begin past the end, and so the second quote is itself the argument.
TEST(SplitCommandLine, HonoursQuotesAndBlanks) {
    struct Case {
        const char* text;
        Pieces arguments;
    } cases[] = {
        {"", {}},
        {"  a\tb\r\nc  ", {"a", "b", "c"}},
        {"/set \"C:/my files/x\" next", {"/set", "C:/my files/x", "next"}},
        {"\"\" x\" y", {"\" x", "y"}},  // two quotes do not make an empty argument
        {"\"open to the end", {"open to the end"}},
        {"\"a\"b", {"a", "b"}},
        {"\"\"", {"\""}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utf8(SplitCommandLine(c.text)), c.arguments) << c.text;
    }
}

TEST(ReplaceChars, ReplacesEveryCharacterOfTheSet) {
    EXPECT_EQ(ReplaceChars("a<b>c:d", "<>:", '_'), "a_b_c_d");
    EXPECT_EQ(ReplaceChars("", "x", '_'), "");
}

TEST(HexTexts, ConvertBothWays) {
    std::uint8_t digest[20] = {};
    ASSERT_TRUE(ParseSha1Hex("a9993e364706816aba3e25717850c26c9cd0d89d", digest));
    EXPECT_EQ(BytesToHex(digest, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
    ASSERT_TRUE(ParseSha1Hex("A9993E364706816ABA3E25717850C26C9CD0D89D", digest));
    EXPECT_EQ(BytesToHex(digest, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");

    std::uint8_t out[3] = {0, 0, 0};
    // The pair "ab" is stored before '-' stops the conversion at the second byte.
    EXPECT_FALSE(HexToBytes("ab-d", out, 2));
    EXPECT_EQ(out[0], 0xab);  // bytes before the bad character are written
    EXPECT_FALSE(HexToBytes("abc", out, 2));
    // Six digits fill three bytes; the fourth would need characters 6 and 7, so the call fails.
    EXPECT_FALSE(ParseSha1Hex("a9993e", digest));
    ASSERT_TRUE(HexToBytes("00ff7f", out, 3));
    EXPECT_EQ(BytesToHex(out, 3), "00ff7f");
}

TEST(GuidToString, WritesTheFieldsInLowerCaseWithOrWithoutBraces) {
    // The last field is an array of eight bytes: the first two form the fourth group of the text
    // and the other six the fifth.
    const Guid guid{0x6B3C0E58, 0x2A1F, 0x4D47, {0x9C, 0x55, 0x18, 0xF3, 0xA2, 0x71, 0x0D, 0x94}};
    EXPECT_EQ("6b3c0e58-2a1f-4d47-9c55-18f3a2710d94", GuidToString(guid, false));
    EXPECT_EQ("{6b3c0e58-2a1f-4d47-9c55-18f3a2710d94}", GuidToString(guid, true));
    // Leading zeros are kept in every field.
    EXPECT_EQ("00000001-0002-0003-0004-000000000005",
              GuidToString(Guid{1, 2, 3, {0, 4, 0, 0, 0, 0, 0, 5}}, false));
}

class PartnerAndContainerTest : public SettingsTestRoot {
protected:
    // Clears the loaded brand and the defaults taken from it before the base class cleans up, so
    // that later tests do not see them.
    void TearDown() override {
        Branding::Unload();
        ResetBrandedSettingsDefaultsForTesting();
        SettingsTestRoot::TearDown();
    }
};

TEST_F(PartnerAndContainerTest, FillsTheBrandedTemplate) {
    // The numbers are written as bytes, least significant first: 07000000 is 7, and
    // 0100000000000200 is 0x0002000000000001, which reads as version 2.0.0.1.
    testing_support::writeWhole(m_root / "oem.dat",
                                "string - 22030 v%1 c%2 p%3\nint64 7002 0100000000000200\n"
                                "dword 6000 07000000\n");
    ASSERT_TRUE(Branding::LoadFrom(m_root / "oem.dat"));
    InitBrandedSettingsDefaults();
    // The partner id defaults to the brand's; the container is 64-bit and may be negative.
    ASSERT_TRUE(StateSettings::SetContainer(-9000000000LL));
    // The container value does not fit in 32 bits, so a narrower format would show up here.
    EXPECT_EQ("v2.0.0.1 c-9000000000 p7", FormatPartnerAndContainer());
    // A partner id that has been set takes the place of the brand's 7.
    ASSERT_TRUE(StateSettings::SetPartnerId(-1));
    EXPECT_EQ("v2.0.0.1 c-9000000000 p-1", FormatPartnerAndContainer());
    // Without the template there is no identity text.
    Branding::Unload();
    EXPECT_EQ("", FormatPartnerAndContainer());
}

TEST(Conversions, KeepEveryByteAndRefuseBrokenText) {
    EXPECT_EQ(FormatVersionFromWords(0x00030002, 0x0001FFFF), "3.2.1.65535");
    // The length is given because the text contains a zero byte, where a plain literal would end.
    const std::string bytes("a\0\xff", 3);
    EXPECT_EQ(BufferToStdString(StdStringToBuffer(bytes)), bytes);
    EXPECT_EQ(ToUtf8String(FromUtf8String("gr\xc3\xbc\xc3\x9f")), "gr\xc3\xbc\xc3\x9f");
    // The byte 0xFF cannot occur in UTF-8, so the whole text is refused, not just its last
    // character.
    EXPECT_EQ(FromUtf8String("bad \xff"), "");
    EXPECT_TRUE(IsFreeOfSurrogates(L"name\u00fc"));
    // The first and last surrogate values check both ends of the range.
    EXPECT_FALSE(IsFreeOfSurrogates(wxString(L"x") + wxUniChar(0xD800)));
    EXPECT_FALSE(IsFreeOfSurrogates(wxString(L"x") + wxUniChar(0xDFFF)));
}

class ParseParametersTest : public ::testing::Test {
protected:
    // An empty list gives a count of 0, so the parser never reads through the pointer from data().
    ParameterMap parse(std::vector<const wchar_t*> arguments) {
        return ParseParameters(static_cast<int>(arguments.size()), arguments.data(), m_specs);
    }
    // Returns the message of the exception, after checking its error code. If nothing is thrown,
    // the fixed text returned matches no expected message, so the case fails.
    std::string failure(std::vector<const wchar_t*> arguments) {
        try {
            parse(arguments);
        } catch (const PelkSysErrorException& e) {
            EXPECT_EQ(e.GetError(), 160u);
            return e.GetMessage().utf8_string();
        }
        return "no exception";
    }

    std::vector<ParameterSpec> m_specs = {
        {L"/set", true, true}, {L"/force", false, false}, {L"/user", false, true}};
};

TEST_F(ParseParametersTest, MapsNamesToValues) {
    // "/user" is followed by an empty argument, which is taken as its value and not as an
    // unexpected parameter.
    const ParameterMap map = parse({L"/force", L"/set", L"a b", L"/user", L"", L"/set", L"c"});
    EXPECT_EQ(GetParameterValue(L"/set", map), L"c");  // the last one counts
    EXPECT_TRUE(HasParameter(L"/force", map));
    EXPECT_EQ(GetParameterValue(L"/force", map), L"");
    EXPECT_TRUE(HasParameter(L"/user", map));
    EXPECT_FALSE(HasParameter(L"/other", map));
    EXPECT_EQ(GetParameterValue(L"/other", map), L"");
}

// "/SET" is refused because case matters. In the second case the repeated "/set" stands last and
// has no value, so the call fails although the first one was complete.
TEST_F(ParseParametersTest, RefusesBadArgumentLists) {
    struct Case {
        std::vector<const wchar_t*> arguments;
        const char* message;
    } cases[] = {
        {{L"/set", L"x", L"/SET"}, "Unexpected parameter /SET"},
        {{L"/set", L"x", L"/set"}, "Missing value for parameter /set"},
        {{L"/set", L"/force"}, "Missing value for parameter /set"},
        {{L"/force"}, "Missing required parameter /set"},
        {{}, "Missing required parameter /set"},
    };
    for (const Case& c : cases) {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test; whatever follows " Error: " is left open.
        EXPECT_EQ(failure(c.arguments).rfind(std::string(c.message) + " Error: ", 0), 0u)
            << failure(c.arguments);
    }
}

}  // namespace
