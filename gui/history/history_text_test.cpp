/*
 * Checks the wording functions against tables of cases. The first test loads no brand and so sees
 * only built-in words and fallbacks. The other two write a small brand file into a temporary
 * directory, load it, compare the texts and unload it at the end. The brand is shared by the whole
 * process, so a test that left it loaded would change what later tests read.
 */
#include "gui/history/history_text.h"

#include <gtest/gtest.h>

#include "service/branding/branding.h"
#include "testing/support/testing.h"

namespace {

using namespace brelloc::gui;

TEST(HistoryText, KindsResultsDurationsAndMessages) {
    EXPECT_EQ(HistoryKindText(4), "Restore");
    EXPECT_EQ(HistoryKindText(6), "Local backup");
    EXPECT_EQ(HistoryKindText(77), "Job");
    EXPECT_EQ(HistoryKindText(16), "Archive purge");
    struct Case {
        int result, kind;
        bool failed;
        const char* text;
    } cases[] = {
        {0, 1, false, "Succeeded"},
        {-9, 4, false, "Restore cancelled"},
        {-9, 2, false, "Cancelled"},
        {-123456, 2, true, nullptr},  // a code without words still reads as a failure
    };
    // A null text stands for wording that is not pinned down; the result must then only be
    // non-empty and count as failed.
    for (const Case& c : cases) {
        EXPECT_EQ(HistoryResultFailed(c.result), c.failed) << c.result;
        const wxString text = HistoryResultText(c.result, c.kind);
        EXPECT_FALSE(text.empty()) << c.result;
        if (c.text != nullptr) {
            EXPECT_EQ(text, c.text);
        }
    }
    EXPECT_EQ(HistoryDuration(3725), "1:02:05");
    EXPECT_EQ(HistoryDuration(-5), "0:00:00");
    EXPECT_EQ(HistoryMessagesText({}), "");
}

// A job's messages read in the brand's words, with the path or number each carries.
TEST(HistoryText, MessagesInTheBrandsWords) {
    testing_support::TempDir dir;
    testing_support::writeWhole(dir.path() / "oem.dat",
                                "string - 20003 %1: %2\n"
                                "string - 20009 %1: Seed device unusable.\n"
                                "string - 20010 Seed device unusable (%1).\n"
                                "string - 20020 Renew\n");
    ASSERT_TRUE(Branding::LoadFrom(dir.path() / "oem.dat"));
    // The cases cover each choice of insert: path with error text, the number when there is no
    // path (20010 gets 5), the path in preference to the number (20009 never shows its 0), a text
    // without %1 that ignores its insert, and an id the brand lacks.
    struct Case {
        HistoryMessage message;
        const char* text;
    } cases[] = {
        {{kPathMessage, 2, "/home/u/gone"},
         "/home/u/gone: The system cannot find the file specified."},
        {{20010, 5, ""}, "Seed device unusable (5)."},
        {{20009, 0, "/media/seed"}, "/media/seed: Seed device unusable."},
        {{20020, 0, ""}, "Renew"},
        {{29999, 7, ""}, "Message 29999 (7)"},  // no words for it in the brand
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HistoryMessageText(c.message), c.text) << c.message.messageId;
    }
    // Indices 1 and 3 are the messages 20010 and 20020; the line break stands between them and not
    // after the last.
    EXPECT_EQ(HistoryMessagesText({cases[1].message, cases[3].message}),
              "Seed device unusable (5).\nRenew");
    Branding::Unload();
}

// A backed-up file's status from its flags, the deletions' parts only while deletions are shown.
TEST(HistoryText, FileStatusFromFlags) {
    testing_support::TempDir dir;
    testing_support::writeWhole(dir.path() / "oem.dat",
                                "string - 1002 Brelloc\nstring - 1125 Skipped\n"
                                "string - 1127 Prepared\nstring - 1128 Sent as changes\n"
                                "string - 1129 Excluded by %1\nstring - 1134 , \n"
                                "string - 1840 Excluded\nstring - 1841 Excluded by a rule\n"
                                "string - 21167 Deleted; kept for %1 days\n"
                                "string - 22029 Waiting\n");
    ASSERT_TRUE(Branding::LoadFrom(dir.path() / "oem.dat"));
    // The case with 0x40, 0x10 and 0x20 pins the order: 0x40 has the first row, 0x10 is added at
    // the row of 0x800, and 0x20 follows. Its expected commas also show that the trailing space of
    // text 1134 survives loading. In the last case the deletion is hidden while 0x2 rules out
    // "Waiting", so nothing is left.
    struct Case {
        std::uint32_t flags;
        bool showDeletes;
        const char* text;
    } cases[] = {
        {0x0, true, "Waiting"},
        {0x2, true, ""},  // sent, nothing to say
        {0x10 | 0x2, true, "Prepared"},
        {0x10 | 0x800, true, "Sent as changes"},
        {0x40 | 0x10 | 0x20, true, "Skipped, Prepared, Excluded by Brelloc"},
        {0x4000 | 0x8000, true, "Excluded by a rule"},
        {0x4000, true, "Excluded"},
        {0x40000 | 0x2, true, "Deleted; kept for 30 days"},
        {0x40000 | 0x2, false, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HistoryStatusText(c.flags, c.showDeletes, 30), c.text) << std::hex << c.flags;
    }
    // 1000 bytes are 8000 bits, moved in 2 seconds; the next line is the guard against dividing by
    // zero.
    EXPECT_EQ(HistoryBitsPerSecond(1000, 2000), 4000);
    EXPECT_EQ(HistoryBitsPerSecond(1000, 0), 0);
    Branding::Unload();
}

}  // namespace
