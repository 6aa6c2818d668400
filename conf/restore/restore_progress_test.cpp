/*
 * Checks the two static calculations behind the restore dialog's gauge, with no window, service or
 * queue involved. One table maps byte counts to gauge steps; the other replays a run of messages
 * through Count and compares both counters after each one.
 */
#include "conf/restore/restore_progress.h"

#include <gtest/gtest.h>

#include "service/pipe/pipe_message.h"

namespace {

using brelloc::conf::RestoreProgressDialog;

// The count is clamped to the total before the division, so 2000 of 1000 gives step 1000. Half of
// 6442450944 is 3221225472, a share of 0.5, which gives step 500.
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

TEST(RestoreGauge, CountsTheBytesTheServiceReports) {
    using brelloc::pipe::PipeMessage;
    using brelloc::pipe::PipeMessageId;
    struct Step {
        PipeMessageId id;
        std::uint64_t value;
        std::uint64_t done, total;  // after the message
    } steps[] = {
        {PipeMessageId::QM_BEGIN_RESTORE, 0, 0, 0},
        {PipeMessageId::QM_RESTORE_SIZE, 1000, 0, 1000},
        {PipeMessageId::QM_RESTORE_DATA_PROCESSED, 300, 300, 1000},
        {PipeMessageId::QM_RESTORE_DATA_PROCESSED, 400, 700, 1000},         // reports add up
        {PipeMessageId::QM_RESTORE_DATA_PROCESSED, 0 - 100ull, 600, 1000},  // a failed try's
        {PipeMessageId::QM_CHANGE_RESTORE_SIZE, 500, 600, 1500},
        {PipeMessageId::QM_RESTORE_FILE, 0, 600, 1500},                    // moves neither
        {PipeMessageId::QM_RESTORE_DATA_PROCESSED, 0 - 5000ull, 0, 1500},  // more than seen
        {PipeMessageId::QM_RESTORE_DATA_PROCESSED, 200, 200, 1500},
        {PipeMessageId::QM_BEGIN_RESTORE, 0, 0, 1500},  // the next restore counts from 0
    };
    // Both counters live across the steps, so each row builds on the ones above it: taking back
    // 5000 with 600 counted stops at 0, and the next report of 200 gives 200.
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    for (const Step& s : steps) {
        RestoreProgressDialog::Count(PipeMessage(s.id, s.value), done, total);
        EXPECT_EQ(done, s.done) << static_cast<int>(s.id);
        EXPECT_EQ(total, s.total) << static_cast<int>(s.id);
    }
}

}  // namespace
