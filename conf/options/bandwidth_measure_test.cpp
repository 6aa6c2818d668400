/*
 * Drives BandwidthTestRun with hand-made pipe messages and chosen times, with no dialog or service
 * involved, and checks the daily estimate as plain arithmetic. Two helpers build the finish
 * message and the answer to a start request. A table of message sequences covers the ways a test
 * can go, followed by one exact rate and a run cut off by a lost service.
 */
#include "conf/options/bandwidth_measure.h"

#include <gtest/gtest.h>

#include <vector>

#include "service/pipe/pipe_message.h"
#include "service/pipe/pipe_server.h"

namespace brelloc::conf {
namespace {

using pipe::PipeMessage;
using pipe::PipeMessageId;
using Clock = BandwidthTestRun::Clock;

// Stores the code unsigned, as Apply reads it, so that a negative one survives the round trip.
PipeMessage Finished(std::int32_t code) {
    PipeMessage message(PipeMessageId::QM_FINISH_BANDWIDTH_TEST);
    message.int1 = static_cast<std::uint32_t>(code);
    return message;
}

// Apply compares the value with the start request's id and reads int1 as the answer: 0 accepted,
// kJobBusy still pending, others refused.
PipeMessage StartAnswer(std::uint32_t code) {
    PipeMessage message(PipeMessageId::QM_REQUEST_RESULT,
                        std::uint64_t{pipe::toU32(PipeMessageId::QM_START_BANDWIDTH_TEST)});
    message.int1 = code;
    return message;
}

TEST(BandwidthTest, TheServicesMessagesMakeTheRunAndItsRate) {
    const PipeMessage started(PipeMessageId::QM_START_BANDWIDTH_TEST, std::uint64_t{1000000});
    const PipeMessage sent(PipeMessageId::QM_BANDWIDTH_TEST_PROGRESS, std::uint64_t{600000});
    struct Case {
        const char* what;
        std::vector<PipeMessage> messages;
        bool ended;
        std::int32_t result;
        int percent;
        bool measured;
    } cases[] = {
        {"success", {StartAnswer(0), started, sent, sent, Finished(0)}, true, 0, 100, true},
        {"under way", {started, sent}, false, 0, 60, false},
        {"cancelled", {started, sent, Finished(kTestCancelled)}, true, kTestCancelled, 60, false},
        {"failed", {started, Finished(0x0fff0001)}, true, 0x0fff0001, 0, false},
        {"refused", {StartAnswer(5)}, true, 5, 0, false},
        {"busy: the running test is followed", {StartAnswer(pipe::kJobBusy)}, false, 0, 0, false},
        {"nothing sent", {started, Finished(0)}, true, 0, 0, false},
    };
    for (const Case& c : cases) {
        BandwidthTestRun run;
        // The refused and busy cases depend on this: Apply heeds a start answer only while a
        // request is pending.
        run.Requested();
        Clock::time_point now = Clock::now();
        for (const PipeMessage& message : c.messages) {
            // Each message must come later than the one before, as a start and finish at the same
            // time would measure no rate. In the success case they lie 1500 ms apart.
            now += std::chrono::milliseconds(500);
            EXPECT_TRUE(run.Apply(message, now)) << c.what;
        }
        EXPECT_EQ(c.ended, run.Ended()) << c.what;
        // Once requested, a run is either in progress or ended, and not both.
        EXPECT_EQ(c.ended, !run.Running()) << c.what;
        EXPECT_EQ(c.result, run.Result()) << c.what;
        // Two progress messages make 1200000 of 1000000, held at 100; one makes 60, which a
        // cancelled run keeps.
        EXPECT_EQ(c.percent, run.Percent()) << c.what;
        EXPECT_EQ(c.measured, run.BitsPerSecond() > 0) << c.what;
    }
    // 1.2 MB in the 1.5 s between start and end: 6.4 Mbit/s.
    BandwidthTestRun run;
    run.Requested();
    const Clock::time_point t0 = Clock::now();
    run.Apply(started, t0);
    run.Apply(sent, t0 + std::chrono::milliseconds(500));
    run.Apply(sent, t0 + std::chrono::milliseconds(1000));
    run.Apply(Finished(0), t0 + std::chrono::milliseconds(1500));
    EXPECT_EQ(6400000, run.BitsPerSecond());
    // An id that is not the test's is turned down, and the dialog then leaves its controls alone.
    EXPECT_FALSE(run.Apply(PipeMessage(PipeMessageId::QM_HISTORY_UPDATED), t0));

    // The service went away while the test ran; a later end is not this run's.
    BandwidthTestRun lost;
    lost.Requested();
    lost.Apply(started, t0);
    lost.Failed(kServiceUnreachable);
    EXPECT_TRUE(lost.Ended());
    EXPECT_EQ(kServiceUnreachable, lost.Result());
    // The run is neither pending nor running by now, so this success must not replace the earlier
    // failure.
    lost.Apply(Finished(0), t0);
    EXPECT_EQ(kServiceUnreachable, lost.Result());
}

TEST(BandwidthTest, DailyEstimateWithinTheSpeedCap) {
    // With -1 no cap applies: 1000000 * 1875 and 1000000 * 8100.
    const DailyEstimate free = EstimateDailyBackup(1000000, -1);
    EXPECT_EQ(1875000000, free.low);
    EXPECT_EQ(8100000000, free.high);
    // Here the cap gives the smaller number at both ends, so the rate decides neither.
    const DailyEstimate capped = EstimateDailyBackup(1000000, 10000);
    EXPECT_EQ(81000000, capped.low);
    EXPECT_EQ(108000000, capped.high);
}

}  // namespace
}  // namespace brelloc::conf
