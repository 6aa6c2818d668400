/*
 * Drives TimeoutStream with simulated time over a parent whose operations block until told
 * otherwise. A test starts an operation on its own fiber, moves the clock with `advance` or ends
 * the operation with `complete`, and then inspects the shared Outcome. The fibers get their turn
 * through `settle`, so a completion or cancel made by the test needs a `settle`, or a start that
 * settles itself, before its effect can be checked.
 */
#include "veltan/streams/timeout.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/support/event_scheduler.h"
#include "testing/support/manual_timer_manager.h"
#include "veltan/exception.h"
#include "veltan/fibersynchronization.h"
#include "veltan/scheduler.h"
#include "veltan/streams/buffer.h"

namespace Veltan {
namespace {

using testing_support::EventScheduler;
using testing_support::ManualTimerManager;

constexpr std::uint64_t kSecond = 1000000;
constexpr std::uint64_t kNone = ~0ull;

// A parent whose operations wait on a fiber condition until the test completes or fails them,
// or until they are cancelled (then they throw OperationAbortedException, as an overlapped
// operation does). With `cancellable` false a cancel is only counted.
class BlockingParent : public Stream {
public:
    // Both flags are latched: they stay set until an operation of the direction consumes them, so
    // a completion or a cancel made beforehand applies to the next one.
    struct Direction {
        explicit Direction(FiberMutex& mutex) : condition(mutex) {}
        FiberCondition condition;
        bool ready = false;
        bool cancelled = false;
        std::string data;
        std::exception_ptr error;
        int calls = 0;
        int cancels = 0;
    };

    using Stream::read;
    using Stream::write;
    bool supportsRead() override { return true; }
    bool supportsWrite() override { return true; }

    std::size_t read(Buffer& buffer, std::size_t length) override {
        std::string data = wait(reads);
        data.resize(std::min(data.size(), length));
        buffer.copyIn(data.data(), data.size());
        return data.size();
    }
    std::size_t write(const Buffer&, std::size_t length) override {
        wait(writes);
        return length;
    }
    void cancelRead() override { cancel(reads); }
    void cancelWrite() override { cancel(writes); }

    // Lets the current (or next) operation of that direction end with data or an error.
    void complete(Direction& d, std::string data = {}, std::exception_ptr error = nullptr) {
        FiberMutex::ScopedLock lock(mutex);
        d.ready = true;
        d.data = std::move(data);
        d.error = std::move(error);
        d.condition.broadcast();
    }

    FiberMutex mutex;
    Direction reads{mutex};
    Direction writes{mutex};
    bool cancellable = true;

private:
    std::string wait(Direction& d) {
        FiberMutex::ScopedLock lock(mutex);
        ++d.calls;
        while (!d.ready && !d.cancelled) {
            d.condition.wait();
        }
        // A cancel wins over a completion that is also pending, and is cleared so that it fails
        // one operation only.
        if (d.cancelled) {
            d.cancelled = false;
            VELTAN_THROW(OperationAbortedException());
        }
        d.ready = false;
        if (d.error) {
            std::rethrow_exception(std::exchange(d.error, nullptr));
        }
        return d.data;
    }
    void cancel(Direction& d) {
        FiberMutex::ScopedLock lock(mutex);
        // Counted even when it has no effect, so tests can see that the time-out's action ran.
        ++d.cancels;
        if (cancellable) {
            d.cancelled = true;
            d.condition.broadcast();
        }
    }
};

// What a fiber leaves behind for the test. `done` is set last, after success and failure alike, so
// a false value means the operation is still waiting.
struct Outcome {
    bool done = false;
    std::string data;
    std::exception_ptr error;

    template <class E>
    bool failedWith() const {
        // Rethrowing is how the type held by an exception_ptr is tested; the handler for E also
        // accepts types derived from it. No error at all gives false.
        try {
            if (error) {
                std::rethrow_exception(error);
            }
        } catch (const E&) {
            return true;
        } catch (...) {
        }
        return false;
    }
};

// The test's code runs on the scheduler's root thread; each operation under test runs on a
// fiber of its own, and the test plays the timer manager's owner.
class TimeoutStreamTest : public ::testing::Test {
protected:
    std::shared_ptr<Outcome> start(bool isRead) {
        auto outcome = std::make_shared<Outcome>();
        // The outcome is captured by shared pointer because the fiber may finish long after
        // `start` has returned.
        scheduler.schedule([this, outcome, isRead] {
            try {
                if (isRead) {
                    Buffer buffer;
                    std::size_t n = stream->read(buffer, 100);
                    outcome->data.resize(n);
                    buffer.copyOut(outcome->data.data(), n);
                } else {
                    Buffer buffer("payload");
                    stream->write(buffer, 7);
                }
            } catch (...) {
                outcome->error = std::current_exception();
            }
            outcome->done = true;
        });
        // Lets the operation finish or reach its wait in the parent, so that its timer is armed
        // before the test moves the clock.
        settle();
        return outcome;
    }
    std::shared_ptr<Outcome> startRead() { return start(true); }
    std::shared_ptr<Outcome> startWrite() { return start(false); }

    // Lets every runnable fiber run until it waits again.
    void settle() {
        for (int i = 0; i < 4; ++i) {
            Scheduler::yield();
        }
    }
    // The order matters: the clock moves, expired callbacks cancel the parent's operation, then
    // the woken fibers run to their outcome.
    void advance(std::uint64_t us) {
        timers.advance(us);
        timers.fire();
        settle();
    }

    // Destroyed in reverse order, so the stream and its handlers go before the timer manager they
    // refer to.
    EventScheduler scheduler;
    ManualTimerManager timers;
    std::shared_ptr<BlockingParent> parent = std::make_shared<BlockingParent>();
    std::shared_ptr<TimeoutStream> stream = std::make_shared<TimeoutStream>(parent, timers);
};

TEST_F(TimeoutStreamTest, AReadThatNeverCompletesTimesOutForGood) {
    stream->setReadTimeout(kSecond);
    auto first = startRead();
    // At 999999 µs nothing has fired; one more µs reaches the limit.
    advance(kSecond - 1);
    EXPECT_FALSE(first->done);
    EXPECT_EQ(parent->reads.cancels, 0);
    advance(1);
    ASSERT_TRUE(first->done);
    EXPECT_TRUE(first->failedWith<TimedOutException>());
    EXPECT_EQ(parent->reads.cancels, 1);
    EXPECT_EQ(timers.nextTimer(), kNone);

    auto second = startRead();
    ASSERT_TRUE(second->done);
    EXPECT_TRUE(second->failedWith<TimedOutException>());
    EXPECT_EQ(parent->reads.calls, 1) << "the parent is not asked again";

    // The other direction is unaffected.
    parent->complete(parent->writes);
    auto write = startWrite();
    EXPECT_TRUE(write->done);
    EXPECT_FALSE(write->error);
}

TEST_F(TimeoutStreamTest, AReadThatCompletesInTimeReturnsItsDataAndDisarmsTheTimer) {
    stream->setReadTimeout(kSecond);
    auto read = startRead();
    advance(kSecond / 2);
    parent->complete(parent->reads, "abc");
    settle();
    ASSERT_TRUE(read->done);
    EXPECT_FALSE(read->error);
    EXPECT_EQ(read->data, "abc");
    EXPECT_EQ(timers.nextTimer(), kNone);
    // Well past the old deadline: a timer left armed would show up as a cancel.
    advance(10 * kSecond);
    EXPECT_EQ(parent->reads.cancels, 0);

    parent->complete(parent->reads, "def");
    auto next = startRead();
    EXPECT_EQ(next->data, "def");
}

TEST_F(TimeoutStreamTest, AReadTimeOutDoesNotInterruptAWrite) {
    stream->setReadTimeout(kSecond);
    auto write = startWrite();
    // The write handler has no time-out of its own, so its startTimer armed nothing and 10 s pass
    // without effect.
    advance(10 * kSecond);
    EXPECT_FALSE(write->done);
    EXPECT_EQ(parent->writes.cancels, 0);
    parent->complete(parent->writes);
    settle();
    ASSERT_TRUE(write->done);
    EXPECT_FALSE(write->error);
}

TEST_F(TimeoutStreamTest, ATimeOutSetDuringAReadCountsFromTheChange) {
    stream->setWriteTimeout(kSecond);  // no write runs: nothing is armed
    EXPECT_EQ(timers.nextTimer(), kNone);
    auto read = startRead();
    advance(5 * kSecond);
    // The read started 5 s ago without a timer, but its handler is in the TIMING state, so this
    // arms one due 1 s from now, not at once.
    stream->setReadTimeout(kSecond);
    EXPECT_EQ(timers.nextTimer(), kSecond);
    advance(kSecond);
    ASSERT_TRUE(read->done);
    EXPECT_TRUE(read->failedWith<TimedOutException>());
}

TEST_F(TimeoutStreamTest, ChangingTheTimeOutOfARunningReadRearmsOrDisarmsIt) {
    stream->setReadTimeout(kSecond);
    auto read = startRead();
    advance(kSecond / 2);
    // Set at 0.5 s, so the new deadline is 2.5 s. Advancing by 1 s reaches 1.5 s, past the old
    // deadline of 1 s but short of the new one.
    stream->setReadTimeout(2 * kSecond);
    EXPECT_EQ(timers.nextTimer(), 2 * kSecond);
    advance(kSecond);
    EXPECT_FALSE(read->done) << "the first time-out no longer applies";

    stream->setReadTimeout(kNone);
    EXPECT_EQ(timers.nextTimer(), kNone);
    advance(10 * kSecond);
    EXPECT_FALSE(read->done);
    parent->complete(parent->reads, "late");
    settle();
    EXPECT_EQ(read->data, "late");
}

TEST_F(TimeoutStreamTest, ACancelFromElsewherePassesUnchanged) {
    stream->setReadTimeout(kSecond);
    auto read = startRead();
    parent->cancelRead();
    settle();
    ASSERT_TRUE(read->done);
    // The timer had not fired, so cancelTimer returned false and the abort was rethrown; the
    // permanent state stayed IDLE, which lets the next read start.
    EXPECT_TRUE(read->failedWith<OperationAbortedException>());
    EXPECT_FALSE(read->failedWith<TimedOutException>());
    EXPECT_EQ(timers.nextTimer(), kNone);

    parent->complete(parent->reads, "ok");
    EXPECT_EQ(startRead()->data, "ok") << "the direction is still usable";
}

TEST_F(TimeoutStreamTest, OtherParentErrorsPassAfterTheTimerIsCancelled) {
    stream->setReadTimeout(kSecond);
    auto read = startRead();
    // Takes the catch-all branch of `timed`, which must disarm the timer before it rethrows.
    parent->complete(
        parent->reads, {},
        std::make_exception_ptr(boost::enable_current_exception(ConnectionResetException())));
    settle();
    ASSERT_TRUE(read->done);
    EXPECT_TRUE(read->failedWith<ConnectionResetException>());
    EXPECT_EQ(timers.nextTimer(), kNone);
}

TEST_F(TimeoutStreamTest, AnOperationThatCannotBeCancelledKeepsItsResultButTheNextTimesOut) {
    parent->cancellable = false;
    stream->setReadTimeout(kSecond);
    auto read = startRead();
    advance(kSecond);
    EXPECT_EQ(parent->reads.cancels, 1);
    EXPECT_FALSE(read->done);
    parent->complete(parent->reads, "xyz");
    settle();
    ASSERT_TRUE(read->done);
    EXPECT_EQ(read->data, "xyz");

    // The late result was delivered, yet the expiry is remembered: this read fails in startTimer
    // without reaching the parent.
    auto next = startRead();
    ASSERT_TRUE(next->done);
    EXPECT_TRUE(next->failedWith<TimedOutException>());
    EXPECT_EQ(parent->reads.calls, 1);
}

}  // namespace
}  // namespace Veltan
