#include "service/pipe/progress_pacer.h"

#include <gtest/gtest.h>

#include <vector>

#include "service/pipe/pipe_thread.h"

namespace {

using brelloc::pipe::PipeMessage;
using brelloc::pipe::PipeMessageId;

std::uint64_t g_pacerNow = 0;

std::uint64_t pacerClock() {
    return g_pacerNow;
}

std::vector<PipeMessage> drain(brelloc::pipe::ThreadSafePipeMessageQueue& queue) {
    std::vector<PipeMessage> out;
    while (auto message = queue.Pop()) {
        out.push_back(static_cast<const PipeMessage&>(*message));
    }
    return out;
}

// Bytes go at most once an interval, carry the time they took, and add up to exactly what was
// done, an amount taken back included; names are due at most once an interval.
TEST(ProgressPacerTest, SumsBytesAndNamesAtTheIntervalAndFlushesTheRest) {
    constexpr std::uint64_t kStep = ProgressPacer::kIntervalMs;
    brelloc::pipe::ThreadSafePipeMessageQueue queue;
    g_pacerNow = 1000;
    std::uint64_t total = 0;
    {
        ProgressPacer pacer(&queue, PipeMessageId::QM_SEND_DATA_PROCESSED, &pacerClock);
        EXPECT_TRUE(pacer.NameDue());
        EXPECT_FALSE(pacer.NameDue());
        pacer.Add(100);
        g_pacerNow += kStep / 2;
        pacer.Add(50);
        EXPECT_FALSE(pacer.NameDue());
        EXPECT_TRUE(drain(queue).empty());
        g_pacerNow += kStep / 2;
        pacer.Add(10);
        EXPECT_TRUE(pacer.NameDue());
        auto sent = drain(queue);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].id, PipeMessageId::QM_SEND_DATA_PROCESSED);
        EXPECT_EQ(sent[0].value, 160u);
        EXPECT_EQ(sent[0].int2, kStep);
        total += sent[0].value;

        pacer.Add(40);
        pacer.Add(static_cast<std::uint64_t>(-30));  // a failed attempt's bytes taken back
        EXPECT_TRUE(drain(queue).empty());
        pacer.Flush();
        pacer.Flush();  // nothing pending: nothing sent
        sent = drain(queue);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].value, 10u);
        EXPECT_NE(sent[0].int2, 0u);  // a rate sample always has its time
        total += sent[0].value;
        pacer.Add(7);
    }
    // What was left goes when the pacer does.
    const auto last = drain(queue);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(total + last[0].value, 177u);

    ProgressPacer silent(nullptr, PipeMessageId::QM_PREPARE_DATA_PROCESSED, &pacerClock);
    EXPECT_FALSE(silent.NameDue());
    silent.Add(5);
    silent.Flush();
}

// Messages every file sends wait for the next send and go in their order, before the bytes; a
// name that falls due sends what was held first.
TEST(ProgressPacerTest, HeldMessagesGoInOrderWithTheNextSend) {
    constexpr std::uint64_t kStep = ProgressPacer::kIntervalMs;
    brelloc::pipe::ThreadSafePipeMessageQueue queue;
    int notified = 0;
    queue.SetNotify([&] { ++notified; });
    g_pacerNow = 5000;
    ProgressPacer pacer(&queue, PipeMessageId::QM_SEND_DATA_PROCESSED, &pacerClock);
    pacer.Post(PipeMessage(PipeMessageId::QM_FINISH_SEND_FILE, "/a", 1, 0));
    pacer.Add(10);
    pacer.Post(PipeMessage(PipeMessageId::QM_FINISH_SEND_FILE, "/b", 2, 0));
    EXPECT_EQ(queue.Size(), 0u);
    g_pacerNow += kStep;
    pacer.Post(PipeMessage(PipeMessageId::QM_FINISH_SEND_FILE, "/c", 3, 0));
    auto sent = drain(queue);
    EXPECT_EQ(notified, 1);  // one hand-over
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].text, "/a");
    EXPECT_EQ(sent[1].text, "/b");
    EXPECT_EQ(sent[2].text, "/c");
    EXPECT_EQ(sent[3].id, PipeMessageId::QM_SEND_DATA_PROCESSED);
    EXPECT_EQ(sent[3].value, 10u);

    pacer.Post(PipeMessage(PipeMessageId::QM_FINISH_SEND_FILE, "/d", 4, 0));
    g_pacerNow += 1;
    ASSERT_TRUE(pacer.NameDue());
    sent = drain(queue);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].text, "/d");

    // A path no frame can carry costs its own line only, never the job.
    const PipeMessage tooLong(PipeMessageId::QM_FINISH_SEND_FILE, "/" + wxString(70000, 'x'), 5, 0);
    ASSERT_FALSE(tooLong.FitsInFrame());
    pacer.Post(tooLong);
    pacer.Post(PipeMessage(PipeMessageId::QM_FINISH_SEND_FILE, "/e", 6, 0));
    pacer.Add(3);
    EXPECT_NO_THROW(pacer.Flush());
    sent = drain(queue);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].text, "/e");
    EXPECT_EQ(sent[1].value, 3u);
    queue.SetNotify(nullptr);
}

}  // namespace
