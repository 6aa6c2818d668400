/*
 * Checks the bundle loader, its typed lookups and the message formatter. One test loads the bundle
 * kept in the source tree and pins values that the programs rely on; the others write small
 * bundles into a temporary folder and load those. The bundle is process-wide state, so each
 * fixture test ends by unloading it. Two kinds of fault are kept apart throughout: a malformed
 * line makes the load fail, while a well-formed entry of the wrong length loads and then reads as
 * missing.
 */
#include "service/branding/branding.h"

#include <gtest/gtest.h>

#include "testing/support/testing.h"

namespace {

class BrandingTest : public ::testing::Test {
protected:
    // Without this, entries loaded by one test would still answer lookups in the next.
    void TearDown() override { Branding::Unload(); }
    // The path is the same on each call, so a test can load several texts in turn, each load
    // replacing the bundle before it.
    bool load(const std::string& text) {
        testing_support::writeWhole(m_dir / "oem.dat", text);
        return Branding::LoadFrom(m_dir / "oem.dat");
    }
    testing_support::TempDir m_dir;
};

TEST_F(BrandingTest, ShippedBundleLoadsWithEveryResultText) {
    // This reads the real data file, so changing one of the entries below there means changing the
    // expectation here too.
    ASSERT_TRUE(Branding::LoadFrom(testing_support::sourceDir() / "branding" / "oem.dat"));
    EXPECT_EQ(Branding::GetText(1004), "brelloc");
    EXPECT_NE(Branding::GetString(1557), nullptr);
    EXPECT_EQ(Branding::GetDword(6012), 250);
    EXPECT_EQ(Branding::GetBlob(13003).size(), 16u);
    EXPECT_TRUE(Branding::GetStringLanguages().count("de"));
    // What the programs and the connector read: texts with their German fallback, hosts, flags
    // and numbers.
    EXPECT_EQ(Branding::GetText(1326, {"de", "en"}), "Abbrechen");
    // The list holds "de" alone and no default is added to it, so this passes only if the German
    // table has its own entry.
    EXPECT_EQ(Branding::GetText(1325, {"de"}), "OK");
    EXPECT_EQ(Branding::FormatString(1201, {"Brelloc Backup"}), "Brelloc Backup Setup");
    EXPECT_FALSE(Branding::GetText(20536).empty());
    EXPECT_TRUE(Branding::GetFlag(5006));
    EXPECT_EQ(Branding::GetDword(6004), 128);
    // The shift is done in 64 bits because a plain int could not hold bit 48.
    EXPECT_EQ(Branding::GetInt64(7002), std::int64_t{1} << 48);
    // The default brand signs in with the account's own credentials: no OAuth host, no partner.
    EXPECT_EQ(Branding::GetText(1017), "");
    EXPECT_EQ(Branding::GetDword(6000), -1);
    // The default logo is a file beside the bundle.
    EXPECT_TRUE(std::filesystem::is_regular_file(Branding::GetImageFile(3000)));
    EXPECT_TRUE(Branding::GetColour(4009));
}

TEST_F(BrandingTest, ColoursAndImagesByIdWithLanguageFallback) {
    // Entry 4010 has valid hex digits but only two bytes, so the bundle loads and just that lookup
    // fails.
    ASSERT_TRUE(
        load("colour 4009 3366ff00\ncolour 4010 1122\n"
             "image - 3000 logo.png\nimage de 3000 logo-de.png\nimage en 2003 app.png\n"));
    const auto colour = Branding::GetColour(4009);
    ASSERT_TRUE(colour);
    EXPECT_EQ(colour->red, 0xff);
    EXPECT_EQ(colour->green, 0x66);
    EXPECT_EQ(colour->blue, 0x33);
    EXPECT_FALSE(Branding::GetColour(4010));  // not 4 bytes
    EXPECT_FALSE(Branding::GetColour(4085));
    const auto images = m_dir.path() / "images";
    EXPECT_EQ(Branding::GetImageFile(3000), images / "logo.png");
    EXPECT_EQ(Branding::GetImageFile(3000, {"de", "en"}), images / "logo-de.png");
    // "fr" has no table, and the empty name asks for the neutral one explicitly; without it the
    // result would be empty.
    EXPECT_EQ(Branding::GetImageFile(3000, {"fr", ""}), images / "logo.png");
    EXPECT_EQ(Branding::GetImageFile(2003), images / "app.png");  // "en" after the neutral table
    EXPECT_EQ(Branding::GetImageFile(3001), std::filesystem::path());
    Branding::Unload();
    EXPECT_FALSE(Branding::GetColour(4009));
    EXPECT_EQ(Branding::GetImageFile(3000), std::filesystem::path());
}

TEST_F(BrandingTest, MissingBundleAnswersMissing) {
    EXPECT_FALSE(Branding::LoadFrom(m_dir / "absent.dat"));
    EXPECT_EQ(Branding::GetString(1002), nullptr);
    EXPECT_EQ(Branding::GetText(1002), "");
    EXPECT_EQ(Branding::FormatString(1002, {}), "");
    EXPECT_EQ(Branding::GetDword(6000), -1);
    EXPECT_EQ(Branding::GetInt64(1), -1);
    EXPECT_FALSE(Branding::GetFlag(5114));
    EXPECT_TRUE(Branding::GetBlob(13003).empty());
    EXPECT_EQ(Branding::GetStringLanguages(), std::set<std::string>{""});
}

TEST_F(BrandingTest, MalformedLineRejectsTheWholeBundle) {
    // The rules broken, in order: an id with a letter, an odd number of hex digits, an unknown
    // kind, an unknown escape, a character that is not hex, three file names containing a slash, a
    // missing file name and a surplus word.
    for (const char* text :
         {"string - 12x hello\n", "dword 5 0a0\n", "sound 1 00\n", "string - 1 bad escape \\q\n",
          "colour 4009 0g\n", "image - 3000 ../logo.png\n", "image - 3000 /etc/x.png\n",
          "image - 3000 a/b.png\n", "image - 3000\n", "image - 3000 a.png b.png\n"}) {
        SCOPED_TRACE(text);
        // The good line comes first, so a null answer for 1002 shows that entries read before the
        // error are dropped as well.
        EXPECT_FALSE(load(std::string("string - 1002 Name\n") + text));
        EXPECT_EQ(Branding::GetString(1002), nullptr);
    }
}

TEST_F(BrandingTest, LanguagesFallBackInOrderAndEmptyEntriesCountAsMissing) {
    // The "de" entry for 10 has nothing after its separator and is stored as an empty text, which
    // the lookup passes over. The doubled backslash puts \n into the file as two characters for
    // the loader to turn into a line break.
    ASSERT_TRUE(
        load("string - 10 neutral\n"
             "string en 11 english\n"
             "string hr 12 hrvatski\n"
             "string de 10 \n"
             "string de 13 Zeile\\nzwei\n"));
    EXPECT_EQ(Branding::GetText(10), "neutral");
    EXPECT_EQ(Branding::GetText(11), "english");  // the default list ends with "en"
    EXPECT_EQ(Branding::GetText(10, {"de", "en", ""}), "neutral");
    EXPECT_EQ(Branding::GetText(13, {"de"}), "Zeile\nzwei");
    // A sister language of the same family does not stand in.
    EXPECT_EQ(Branding::GetString(12, {"sr-Latn"}), nullptr);
    EXPECT_EQ(Branding::GetText(12, {"sr-Latn", "hr"}), "hrvatski");
}

TEST_F(BrandingTest, NumbersAndFlagsNeedTheirExactSize) {
    // Entries 2 and 6 are too short for their kinds yet do not spoil the load. Entry 1 checks that
    // the sign of four bytes is kept, and entry 3 sets the lowest and highest bits to show the
    // byte order across all eight.
    ASSERT_TRUE(
        load("dword 1 feffffff\ndword 2 0100\nint64 3 0100000000000080\n"
             "flag 4 0100\nflag 5 0000\nflag 6 01\nblob 7 00112233\n"));
    EXPECT_EQ(Branding::GetDword(1), -2);
    EXPECT_EQ(Branding::GetDword(2), -1);
    EXPECT_EQ(Branding::GetInt64(3), static_cast<std::int64_t>(0x8000000000000001ull));
    EXPECT_TRUE(Branding::GetFlag(4));
    EXPECT_FALSE(Branding::GetFlag(5));
    EXPECT_FALSE(Branding::GetFlag(6));
    EXPECT_EQ(Branding::GetBlob(7), (std::vector<std::uint8_t>{0, 0x11, 0x22, 0x33}));
}

TEST_F(BrandingTest, NamespaceClassIdIsSixteenBytesOrNone) {
    // The first three fields are stored little-endian, the last eight bytes as they are.
    ASSERT_TRUE(load("blob 13003 580e3c6b1f2a474d9c5518f3a2710d94\n"));
    Guid clsid{};
    ASSERT_TRUE(Branding::GetNamespaceClsid(clsid));
    EXPECT_EQ(clsid.data1, 0x6b3c0e58u);
    EXPECT_EQ(Branding::GetNamespaceClsidText(), "{6b3c0e58-2a1f-4d47-9c55-18f3a2710d94}");
    // First a blob one byte short, then a bundle without the blob. Both load, and both must give
    // false although `clsid` still holds the value from above.
    for (const char* bundle :
         {"blob 13003 580e3c6b1f2a474d9c5518f3a2710d\n", "dword 1 00000000\n"}) {
        SCOPED_TRACE(bundle);
        ASSERT_TRUE(load(bundle));
        EXPECT_FALSE(Branding::GetNamespaceClsid(clsid));
        EXPECT_EQ(Branding::GetNamespaceClsidText(), "");
    }
}

TEST(FormatMessageText, InsertsAndEscapes) {
    // Each format is given the two arguments "a" and "b". Leaving an argument unused is no error,
    // as "cut%0here" and the empty format show; asking for a third one is.
    struct Case {
        const char* format;
        std::optional<wxString> expected;
    } cases[] = {
        {"%1 and %2", wxString("a and b")},
        {"%2%1", wxString("ba")},
        {"%1!s! 100%% %n%.%!% ", wxString("a 100% \n.! ")},
        {"cut%0here", wxString("cut")},
        {"%3", std::nullopt},     // more inserts than arguments
        {"%1!d!", std::nullopt},  // a number format for a text argument
        {"%q", std::nullopt},     // unknown sequence
        {"trailing %", std::nullopt},
        {"", wxString("")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        EXPECT_EQ(FormatMessageText(c.format, {"a", "b"}), c.expected);
    }
}

}  // namespace
