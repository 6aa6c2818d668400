#include "gui/history/history_text.h"

#include <gtest/gtest.h>

namespace {

using namespace brelloc::gui;

TEST(HistoryText, KindsResultsDurationsAndMessages) {
    EXPECT_EQ(HistoryKindText(4), "Restore");
    EXPECT_EQ(HistoryKindText(6), "Local backup");
    EXPECT_EQ(HistoryKindText(77), "Job");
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
    EXPECT_EQ(HistoryMessagesText({{kPathMessage, 2, "/home/u/gone"}, {20010, 0, ""}}),
              "/home/u/gone: error 2\nMessage 20010 (0)");
    EXPECT_EQ(HistoryMessagesText({}), "");
}

}  // namespace
