/*
 * Checks the phase texts of the scanning dialog through its static PhaseText, so no window is
 * needed.
 */
#include "conf/options/scanning_files_dialog.h"

#include <gtest/gtest.h>

namespace brelloc::conf {
namespace {

TEST(ScanningFilesDialog, PhaseTexts) {
    // The wording of phase 4 is taken from the function itself, so the counted cases test only how
    // the number is appended, including one beyond 32 bits.
    const wxString counting = ScanningFilesDialog::PhaseText(4, 0);
    ASSERT_FALSE(counting.empty());
    const struct {
        int phase;
        std::int64_t count;
        wxString shown;
    } cases[] = {
        {0, 0, ""},
        {13, 0, ""},
        {-1, 5, ""},
        {1 << 20, 0, ""},
        {4, 1234, counting + " 1234"},
        {4, 5000000000LL, counting + " 5000000000"},
        {2, 0, ScanningFilesDialog::PhaseText(1, 0)},   // the same step as 1
        {3, 77, ScanningFilesDialog::PhaseText(3, 0)},  // only phase 4 shows its count
        {12, 0, "Updating manual file selection..."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.shown, ScanningFilesDialog::PhaseText(c.phase, c.count)) << c.phase;
    }
    // Catches a phase left without text in the table.
    for (int phase = 1; phase <= 12; ++phase) {
        EXPECT_FALSE(ScanningFilesDialog::PhaseText(phase, 0).empty()) << phase;
    }
}

}  // namespace
}  // namespace brelloc::conf
