/*
 * Checks the text form of seeding disks by writing and reading it back, and by feeding the row
 * parser malformed lines.
 */
#include "service/pipe/seed_devices.h"

#include <gtest/gtest.h>

namespace brelloc::pipe {
namespace {

TEST(SeedDevicesText, RowsAndDrivesComeBackAsWrittenAndUncarriablePathsAreLeftOut) {
    const std::vector<SeedDeviceRow> rows = {
        {"/media/u/Seed 1/", "Seed\tdisk", 1000, 10},
        {"/media/u/bad\npath/", "x", 1, 1},
        {"/mnt/seed/", "", 0, 0},
    };
    const std::vector<SeedDeviceRow> read = ParseSeedDeviceRows(FormatSeedDeviceRows(rows));
    // The label's tab has become a space, the row with a line break in its path is gone, and the
    // empty label with zero sizes survives.
    const std::vector<SeedDeviceRow> expected = {
        {"/media/u/Seed 1/", "Seed disk", 1000, 10},
        {"/mnt/seed/", "", 0, 0},
    };
    EXPECT_EQ(read, expected);
    EXPECT_EQ(ParseSeedDrives(FormatSeedDrives({"/a/", "", "/b\tc/", "/d e/"})),
              (std::vector<wxString>{"/a/", "/d e/"}));
}

// The last case holds a blank line, an empty label and no final newline, and still yields both of
// its rows.
TEST(SeedDevicesText, MalformedRowsAreSkipped) {
    const struct {
        const char* text;
        std::size_t rows;
    } cases[] = {
        {"/a/\tL\t1\t2\n", 1},
        {"/a/\tL\t1\n", 0},        // three fields
        {"/a/\tL\t1\t2\t3\n", 0},  // five
        {"/a/\tL\tmany\t2\n", 0},  // no number
        {"\tL\t1\t2\n", 0},        // no path
        {"/a/\tL\t1\t2\n\n/b/\t\t3\t4", 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseSeedDeviceRows(wxString::FromUTF8(c.text)).size(), c.rows) << c.text;
    }
}

}  // namespace
}  // namespace brelloc::pipe
