#include "conf/restore/restore_progress.h"

#include <gtest/gtest.h>

namespace {

using brelloc::conf::RestoreProgressDialog;

TEST(RestoreGauge, StaysInRangeWhateverTheServiceCounts) {
    struct Case {
        std::uint64_t done, total;
        int value;
    } cases[] = {
        {0, 0, 0},  // no size announced yet
        {5, 0, 0},
        {250, 1000, 250},
        {2000, 1000, RestoreProgressDialog::kGaugeRange},  // more done than announced
        {6442450944ull / 2, 6442450944ull, 500},           // past 32 bits
        {~0ull, ~0ull, RestoreProgressDialog::kGaugeRange},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RestoreProgressDialog::GaugeValue(c.done, c.total), c.value)
            << c.done << "/" << c.total;
    }
}

}  // namespace
