/*
 * Checks which text and name a result code yields, with and without a loaded branding bundle. The
 * fixture writes a small bundle to a temporary folder, loads it and unloads it after the case,
 * because branding is shared by the whole process and the cases outside the fixture expect none.
 * The code tables, by contrast, stay once built.
 */
#include "service/results/errorcodes.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "service/branding/branding.h"
#include "testing/support/testing.h"

namespace {

// Each template names its id, so a test sees which string a code used and what was inserted.
class ResultTextsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string bundle = "string - 1002 Product\nstring - 1556 more\nstring - 1557 unknown\n";
        for (int id : {1382, 1383, 1416, 1417, 1418, 1419, 20116, 20243, 20242, 20587, 20586})
            bundle += "string - " + std::to_string(id) + " t" + std::to_string(id) + "[%1]\n";
        testing_support::writeWhole(m_dir / "oem.dat", bundle);
        ASSERT_TRUE(Branding::LoadFrom(m_dir / "oem.dat"));
    }
    void TearDown() override { Branding::Unload(); }
    testing_support::TempDir m_dir;
};

// Raw numbers stand beside enumerators so that values without an entry can be tried too: 12345 has
// none, so its message is string 1557 and its detail is 0x3039 padded to eight digits.
TEST_F(ResultTextsTest, CodesUseTheirStringsAndShareThemWhereListed) {
    struct Case {
        std::int32_t code;
        const char* message;
        const char* detail;
    } cases[] = {
        {EC_SUCCESS, "t1382[Product]", "t1383[more]"},
        {EC_FAILED, "t1418[Product]", "t1419[more]"},
        {static_cast<std::int32_t>(0x8000000Au), "t1418[Product]", "t1419[more]"},
        {17, "t1416[Product]", "t1417[more]"},
        {24, "t1416[Product]", "t1417[more]"},
        {EC_PLATFORM_MISMATCH, "t20116[Product]", "0x8000001d"},
        {-49, "t20243[Product]", "t20242[more]"},
        {static_cast<std::int32_t>(0xFF000010u), "t20587[Product]", "t20586[more]"},
        {12345, "unknown", "0x00003039"},
        {109, "unknown", "0x0000006d"},
        {EC_CANCELLED, "", ""},  // an entry whose template the bundle lacks
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        auto code = static_cast<BrellocErrorCode>(c.code);
        EXPECT_EQ(GetErrorMessage(code), c.message);
        EXPECT_EQ(GetErrorDetail(code), c.detail);
    }
    EXPECT_EQ(GetErrorDetail(EC_SUCCESS, true), "t1383[]");
}

TEST_F(ResultTextsTest, ExceptionCarriesCodeAndUtf8Message) {
    // Replaces the fixture's bundle; the non-ASCII product name shows that what() is UTF-8, with
    // U+00EB as the bytes c3 ab.
    testing_support::writeWhole(m_dir / "oem.dat",
                                "string - 1002 Brëlloc\nstring - 1857 %1: full\n");
    ASSERT_TRUE(Branding::LoadFrom(m_dir / "oem.dat"));
    try {
        throw BrellocException(EC_DISK_FULL);
    } catch (const BrellocException& e) {
        EXPECT_EQ(e.code(), -37);
        EXPECT_STREQ(e.what(),
                     "Br\xc3\xabl"
                     "loc: full");
    }
}

// EC_DISK_FULL has a detail entry, so its detail is empty without a bundle; EC_PLATFORM_MISMATCH
// has none and falls back to hex. Names do not depend on branding.
TEST(ResultTexts, WithoutBundleOnlyMissingDetailsHaveText) {
    EXPECT_EQ(GetErrorMessage(EC_DISK_FULL), "");
    EXPECT_EQ(GetErrorDetail(EC_DISK_FULL), "");
    EXPECT_EQ(GetErrorDetail(EC_PLATFORM_MISMATCH), "0x8000001d");
    EXPECT_EQ(ErrorCodeName(EC_NETWORK_0), "EC_NETWORK_0");
    EXPECT_EQ(ErrorCodeName(static_cast<BrellocErrorCode>(109)), "0x0000006d");
}

// The code chosen has no detail entry, so its answer needs no bundle.
TEST(ResultTexts, ConcurrentFirstUseBuildsOneTable) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([] { EXPECT_EQ(GetErrorDetail(EC_PLATFORM_MISMATCH), "0x8000001d"); });
    // A thread still joinable when destroyed would end the process.
    for (auto& t : threads)
        t.join();
}

}  // namespace
