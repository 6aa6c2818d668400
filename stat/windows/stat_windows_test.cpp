/*
 * Checks the decisions behind the windows, namely search patterns, sort terms, about lines and
 * seeding texts, through plain functions that open no window.
 */
#include <gtest/gtest.h>

#include "stat/windows/backed_files.h"
#include "stat/windows/stat_dialogs.h"

namespace {

using brelloc::stat::BackedSearchPattern;
using brelloc::stat::ClickBackedSort;
using brelloc::stat::InitialBackedSort;
using S = FileStateSort;

TEST(BackedFiles, SearchTextsBecomeLikePatterns) {
    const struct {
        const char* text;
        const char* pattern;
    } cases[] = {
        {"", ""},
        {"***", ""},
        {"report", "%report%"},
        {"*report*", "%report%"},
        {"re*rt", "%re%rt%"},
        {"it's", "%it's%"},
        {"100%", "%100%%"},  // '%' and '_' keep their meaning
        {"a\\b", "%a\\\\b%"},
    };
    for (const auto& c : cases) {
        // The input is streamed into the failure message, since the loop would otherwise not show
        // which row failed.
        EXPECT_EQ(BackedSearchPattern(c.text), c.pattern) << c.text;
    }
}

TEST(BackedFiles, TheLastClickedColumnSortsFirst) {
    auto terms = InitialBackedSort();
    EXPECT_EQ(terms, (std::vector<FileStateSort>{{S::name, false}}));
    // The first click on the name turns the initial descending order round.
    EXPECT_TRUE(ClickBackedSort(terms, 0));
    // A repeated click on the front column only flips its direction, so the name goes ascending,
    // descending, ascending.
    EXPECT_FALSE(ClickBackedSort(terms, 0));
    EXPECT_TRUE(ClickBackedSort(terms, 0));
    // Size has no term yet: it enters at the front, ascending, and the name drops to second place
    // with its direction kept.
    EXPECT_TRUE(ClickBackedSort(terms, 2));
    EXPECT_EQ(terms, (std::vector<FileStateSort>{{S::filesize, true}, {S::name, true}}));
    // Name again: it moves to the front and turns round; size follows.
    EXPECT_FALSE(ClickBackedSort(terms, 0));
    EXPECT_EQ(terms, (std::vector<FileStateSort>{{S::name, false}, {S::filesize, true}}));
}

TEST(StatDialogs, TheAboutBoxShowsWhatTheBrandAndSettingsAllow) {
    using brelloc::stat::AboutLines;
    const auto all = AboutLines::From(true, true, "ann", "mau", "partner", "admin", "a@b.example");
    EXPECT_EQ(all.user, "ann");
    EXPECT_EQ(all.adminEmail, "a@b.example");
    // An empty user name gives way to the second name.
    EXPECT_EQ(AboutLines::From(true, true, "", "mau", "", "", "").user, "mau");
    // The brand's refusal outweighs `displayUser` being true, yet leaves the partner and
    // administrator names alone.
    const auto hidden = AboutLines::From(false, true, "ann", "mau", "partner", "admin", "a@b.c");
    EXPECT_TRUE(hidden.user.empty());
    EXPECT_TRUE(hidden.adminEmail.empty());
    EXPECT_EQ(hidden.partner, "partner");
    EXPECT_EQ(hidden.admin, "admin");
    EXPECT_TRUE(AboutLines::From(true, false, "ann", "mau", "", "", "").user.empty());
}

TEST(StatDialogs, SeedingErrorsSayWhatIsLeft) {
    // Code -50 selects the fixed message, so the count and size passed here must not matter.
    const auto missing = brelloc::stat::DescribeSeedingError(-50, 3, 4096);
    EXPECT_FALSE(missing.title.empty());
    EXPECT_EQ(wxNOT_FOUND, missing.message.Find("4096"));
    // Any code other than -50 takes the general message. Only the count is searched for, so the
    // way 5 MiB is written is not pinned down.
    const auto failed = brelloc::stat::DescribeSeedingError(12, 1234, 5 << 20);
    EXPECT_NE(missing.title, failed.title);
    EXPECT_NE(wxNOT_FOUND, failed.message.Find("1234")) << failed.message;
}

}  // namespace
