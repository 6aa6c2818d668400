/*
 * Checks the list rows and the seeding suggestion with tables of named cases, without a disk, a
 * service or a settings store. Each case of the suggestion changes a copy of one base input that
 * does lead to a suggestion, so a case that expects nothing shows that its own change was the
 * reason. Expected times are written as the same rounded-down divisions the code performs, so they
 * must match to the second.
 */
#include "conf/seeding/seeding_logic.h"

#include <gtest/gtest.h>

#include <functional>

namespace brelloc::conf {
namespace {

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

TEST(SeedListRows, TheFirstFillChecksEveryDiskARefreshKeepsTheUsersChecks) {
    // The sizes differ between the two lists, but the comparison below takes just path and check,
    // so they play no part in the result.
    const std::vector<pipe::SeedDeviceRow> before = {{"/media/a/", "Seed", 2 * kGiB, kGiB},
                                                     {"/media/b/", "Seed", 0, 0}};
    // The refresh brings the disks in another order and puts a new one in the middle. Checks
    // carried over by position instead of by path would land on the wrong rows.
    const std::vector<pipe::SeedDeviceRow> after = {
        {"/media/b/", "Seed", 0, 0}, {"/media/c/", "Seed", 0, 0}, {"/media/a/", "Seed", 0, 0}};
    struct Case {
        const char* name;
        std::vector<pipe::SeedDeviceRow> disks;
        std::vector<wxString> checked;
        bool keep;
        // The expected path and check of the rows, in order: the rows must follow the order of the
        // disks found.
        std::vector<std::pair<wxString, bool>> rows;
    };
    const std::vector<Case> cases = {
        {"first fill", before, {}, false, {{"/media/a/", true}, {"/media/b/", true}}},
        {"first fill ignores earlier checks",
         before,
         {"/media/a/"},
         false,
         {{"/media/a/", true}, {"/media/b/", true}}},
        {"a disk the user unchecked stays unchecked, a new one comes unchecked",
         after,
         {"/media/a/"},
         true,
         {{"/media/b/", false}, {"/media/c/", false}, {"/media/a/", true}}},
        {"the same path counts, not a prefix of it",
         after,
         {"/media/a"},
         true,
         {{"/media/b/", false}, {"/media/c/", false}, {"/media/a/", false}}},
        {"every disk gone", {}, {"/media/a/"}, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<wxString, bool>> rows;
        for (const SeedDevice& row : SeedListRows(c.disks, c.checked, c.keep)) {
            rows.emplace_back(row.path, row.chosen);
        }
        EXPECT_EQ(rows, c.rows);
    }
    // The table leaves the label out, so one row is enough to show that it is passed on.
    EXPECT_EQ(SeedListRows(before, {}, false)[0].label, "Seed");
}

TEST(SeedSuggestion, ALargeSlowFirstUploadIsWorthADisk) {
    // 100 GiB at 10 Mbit/s (7.5 usable): about 31.8 hours.
    SeedSuggestionInput base;
    // The lowest threshold that counts, as 9 and below switch the suggestion off. The cases for 9
    // GiB, for 10 GiB less one byte and for 91 GiB sent all sit right at this edge.
    base.thresholdGiB = 10;
    base.days = 1;
    base.selectedBytes = 100 * kGiB;
    base.bandwidth = 10'000'000;
    base.speedCap = -1;
    // 114,532 seconds, which lies between one day (86,400) and two (172,800). That is why the base
    // is slow enough and the case with two days is not.
    const std::uint64_t atBase = 100 * kGiB * 8 / 7'500'000;

    struct Case {
        const char* name;
        std::function<void(SeedSuggestionInput&)> change;
        std::optional<std::uint64_t> seconds;
    };
    const std::vector<Case> cases = {
        {"slow enough", [](SeedSuggestionInput&) {}, atBase},
        {"no brand threshold", [](SeedSuggestionInput& in) { in.thresholdGiB = -1; }, std::nullopt},
        {"a threshold not above 9 GiB is none",
         [](SeedSuggestionInput& in) { in.thresholdGiB = 9; }, std::nullopt},
        {"selection under the threshold",
         [](SeedSuggestionInput& in) { in.selectedBytes = 10 * kGiB - 1; }, std::nullopt},
        {"already seeding", [](SeedSuggestionInput& in) { in.seedMode = 1; }, std::nullopt},
        {"what was sent leaves too little",
         [](SeedSuggestionInput& in) { in.sentBytes = 91 * kGiB; }, std::nullopt},
        {"more sent than selected leaves nothing (no wrap-around)",
         [](SeedSuggestionInput& in) { in.sentBytes = 200 * kGiB; }, std::nullopt},
        {"what was sent is not counted twice",
         [](SeedSuggestionInput& in) {
             in.sentBytes = 50 * kGiB;
             // The remaining 50 GiB take 57,266 seconds, less than the base's one day, so the
             // minimum has to go for the time to be returned at all.
             in.days = 0;
         },
         50 * kGiB * 8 / 7'500'000},
        {"a lower speed cap sets the rate",
         [](SeedSuggestionInput& in) { in.speedCap = 1'000'000; }, 100 * kGiB * 8 / 750'000},
        {"a higher speed cap does not", [](SeedSuggestionInput& in) { in.speedCap = 50'000'000; },
         atBase},
        {"no measured rate: 256 kbit/s", [](SeedSuggestionInput& in) { in.bandwidth = 0; },
         100 * kGiB * 8 / 256'000},
        {"a negative cap is no rate either", [](SeedSuggestionInput& in) { in.speedCap = -7; },
         100 * kGiB * 8 / 256'000},
        {"fast enough for the brand's days", [](SeedSuggestionInput& in) { in.days = 2; },
         std::nullopt},
        {"no brand days: any upload",
         [](SeedSuggestionInput& in) {
             // Three quarters of this rate sends 100 GiB in one second after rounding down. Even
             // that is returned once the days set no minimum.
             in.bandwidth = 1'000'000'000'000;
             in.days = -1;
         },
         100 * kGiB * 8 / 750'000'000'000},
        {"a huge selection does not overflow",
         [](SeedSuggestionInput& in) {
             in.selectedBytes = UINT64_MAX;
             // Three quarters of 1 rounds down to 0, so the fallback rate divides. The bits no
             // longer fit 64 bits, but the quotient does.
             in.bandwidth = 1;
         },
         static_cast<std::uint64_t>(static_cast<unsigned __int128>(UINT64_MAX) * 8 / 256'000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, so that no change carries over to the next one.
        SeedSuggestionInput in = base;
        c.change(in);
        EXPECT_EQ(SeedSuggestionSeconds(in), c.seconds);
    }
}

}  // namespace
}  // namespace brelloc::conf
