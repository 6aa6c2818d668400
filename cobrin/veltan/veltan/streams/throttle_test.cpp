#include "veltan/streams/throttle.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/support/event_scheduler.h"
#include "testing/support/manual_timer_manager.h"
#include "testing/support/scripted_stream.h"
#include "veltan/scheduler.h"
#include "veltan/streams/buffer.h"

namespace Veltan {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Le;
using testing_support::EventScheduler;
using testing_support::ManualTimerManager;
using testing_support::ScriptedStream;

constexpr std::uint32_t kUnlimited = 0xFFFFFFFFu;

// Simulated time: the clock moves only when the stream pauses or the parent works.
struct World {
    std::uint64_t now = 5000000000ull;
    std::uint64_t overshoot = 0;  // every pause lasts this much longer than asked
    std::vector<std::uint64_t> pauses;
};

class SimulatedThrottle : public ThrottleStream {
public:
    SimulatedThrottle(Stream::ptr parent, RateCallback rate, World& world)
        : ThrottleStream(std::move(parent), std::move(rate), nullptr), m_world(world) {}

protected:
    std::uint64_t now() override { return m_world.now; }
    void pause(std::uint64_t us) override {
        m_world.pauses.push_back(us);
        m_world.now += us + m_world.overshoot;
    }

private:
    World& m_world;
};

// A link of a given speed and latency that moves every byte asked. Its reads report the bytes
// without storing them: only their number matters to the pacing, and runs are long.
class SimulatedLink : public Stream {
public:
    SimulatedLink(World& world, std::uint64_t bytesPerSecond, std::uint64_t latency)
        : m_world(world), m_bytesPerSecond(bytesPerSecond), m_latency(latency) {}
    using Stream::read;
    using Stream::write;
    bool supportsRead() override { return true; }
    bool supportsWrite() override { return true; }
    std::size_t read(Buffer&, std::size_t length) override { return move(length); }
    std::size_t write(const Buffer&, std::size_t length) override { return move(length); }

private:
    std::size_t move(std::size_t length) {
        m_world.now += m_latency + length * 1000000u / m_bytesPerSecond;
        return length;
    }
    World& m_world;
    std::uint64_t m_bytesPerSecond;
    std::uint64_t m_latency;
};

// Over long runs the rate delivered is the rate configured, whatever the callers' request
// sizes, the parent's speed and latency and the pauses' overrun.
TEST(ThrottleStream, DeliversTheConfiguredRateOverLongRuns) {
    enum Directions { READS, WRITES, BOTH };
    struct Case {
        std::uint32_t rate;  // bits per second
        std::size_t length;  // asked by the caller each time
        std::uint64_t linkBytesPerSecond;
        std::uint64_t latency;    // µs per parent call
        std::uint64_t overshoot;  // µs per pause
        Directions directions;
    };
    const Case cases[] = {
        {800000, 65536, 100000000, 0, 0, READS},  // whole 100 ms chunks
        {800000, 4096, 100000000, 0, 0, READS},   // 41 ms requests
        {800000, 4096, 150000, 2000, 0, WRITES},  // a link barely faster than the rate
        {8000000, 1000, 100000000, 0, 0, READS},  // 1 ms requests: shortfalls carried
        {8000000, 1000, 100000000, 0, 0, BOTH},   // each direction at the full rate
        {10000000, 65536, 50000000, 5000, 3000, READS},
        {1000000, 65536, 100000000, 100, 20000, WRITES},  // pauses overrun by 20 ms
        {56000, 1, 100000000, 0, 0, READS},               // 1-byte requests
        {79, 100, 100000000, 0, 0, READS},                // 1 byte per 101 ms, fractions carried
    };
    const std::uint64_t kRun = 600ull * 1000000;  // simulated µs
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.rate << " bps, requests of " << c.length << ", overshoot " << c.overshoot
                     << ", directions " << c.directions);
        World world;
        world.overshoot = c.overshoot;
        auto link = std::make_shared<SimulatedLink>(world, c.linkBytesPerSecond, c.latency);
        SimulatedThrottle stream(
            link, [&] { return c.rate; }, world);
        Buffer buffer;
        std::uint64_t read = 0, written = 0;
        const std::uint64_t start = world.now;
        while (world.now - start < kRun) {
            if (c.directions != WRITES) {
                read += stream.read(buffer, c.length);
            }
            if (c.directions != READS) {
                written += stream.write(buffer, c.length);
            }
        }
        const double seconds = double(world.now - start) / 1e6;
        for (std::uint64_t bytes : {read, written}) {
            if (bytes == 0) {
                continue;
            }
            const double delivered = double(bytes) * 8 / seconds;
            EXPECT_NEAR(delivered / c.rate, 1.0, 0.02) << delivered << " bps delivered";
        }
        EXPECT_THAT(world.pauses, Each(::testing::Ge(ThrottleStream::kMinimumSleep)));
    }
}

struct Fixture {
    World world;
    std::uint32_t rate = 800000;
    std::shared_ptr<ScriptedStream> parent =
        std::make_shared<ScriptedStream>(std::string(1u << 20, 'x'));
    SimulatedThrottle stream{parent, [this] { return rate; }, world};
    Buffer buffer;

    std::size_t read(std::size_t length) {
        buffer.clear();
        return stream.read(buffer, length);
    }
};

TEST(ThrottleStream, NoLimitPassesEverythingThroughWhole) {
    for (std::uint32_t rate : {0u, kUnlimited}) {
        Fixture f;
        f.rate = rate;
        EXPECT_EQ(f.read(300000), 300000u);
        EXPECT_EQ(f.read(300000), 300000u);
        EXPECT_EQ(f.stream.write(f.buffer, 300000), 300000u);
        EXPECT_THAT(f.world.pauses, IsEmpty());
    }
}

TEST(ThrottleStream, AnOperationMovesAtMostATenthOfASecondsWorth) {
    Fixture f;
    f.read(65536);
    f.rate = 79;  // rate / 80 is 0: one byte
    f.read(65536);
    EXPECT_THAT(f.parent->readRequests, ElementsAre(10000u, 1u));
}

TEST(ThrottleStream, WaitsExactlyTheShortfallOfThePreviousOperation) {
    Fixture f;
    EXPECT_EQ(f.read(10000), 10000u);
    EXPECT_THAT(f.world.pauses, IsEmpty()) << "the first operation does not wait";
    f.world.now += 40000;
    f.read(10000);
    EXPECT_THAT(f.world.pauses, ElementsAre(60000u)) << "100 ms due, 40 ms passed";

    // The write direction has its own account.
    f.stream.write(f.buffer, 10000);
    EXPECT_THAT(f.world.pauses, ElementsAre(60000u));
}

TEST(ThrottleStream, ShortfallsBelowTheMinimumSleepAreCarriedOver) {
    Fixture f;
    f.rate = 8000000;  // 1000 bytes take 1 ms
    for (int i = 0; i < 31; ++i) {
        f.read(1000);
    }
    EXPECT_THAT(f.world.pauses, ElementsAre(10000u, 10000u, 10000u));
}

TEST(ThrottleStream, NothingIsOwedAfterEndOfStreamOrAnUnlimitedOperation) {
    Fixture f;
    f.read(10000);
    f.parent->readLimits = {0};
    f.world.now += 100000;
    EXPECT_EQ(f.read(10000), 0u);
    EXPECT_EQ(f.read(10000), 10000u);
    EXPECT_THAT(f.world.pauses, IsEmpty());

    f.rate = kUnlimited;
    f.read(10000);
    f.rate = 800000;
    f.read(10000);
    EXPECT_THAT(f.world.pauses, IsEmpty());
    f.read(10000);
    EXPECT_THAT(f.world.pauses, ElementsAre(100000u));
}

TEST(ThrottleStream, ALongStallIsNotFollowedByABurst) {
    Fixture f;
    f.world.overshoot = 30000000;  // the pause lasts 30 s longer than asked
    f.read(10000);
    f.read(10000);
    ASSERT_THAT(f.world.pauses, ElementsAre(100000u));
    f.world.overshoot = 0;
    f.read(10000);  // makes up one operation's share at most
    f.read(10000);
    EXPECT_THAT(f.world.pauses, ElementsAre(100000u, 100000u));
}

// With a timer manager the pause is a fiber sleep: the thread runs other fibers meanwhile.
TEST(ThrottleStream, PausesOnTheTimerManagerWithoutBlockingTheThread) {
    EventScheduler scheduler;
    ManualTimerManager timers;
    auto parent = std::make_shared<ScriptedStream>(std::string(1000, 'x'));
    // A stopped clock keeps the pause exact; the pause itself is the stream's own.
    struct StoppedClock : ThrottleStream {
        using ThrottleStream::ThrottleStream;
        std::uint64_t now() override { return 7000000; }
    } stream(
        parent, [] { return 8000u; }, &timers);  // 100 bytes take 100 ms
    int reads = 0;
    bool otherRan = false;
    scheduler.schedule([&] {
        Buffer buffer;
        reads += stream.read(buffer, 100) == 100;
        reads += stream.read(buffer, 100) == 100;
    });
    scheduler.schedule([&] { otherRan = true; });
    for (int i = 0; i < 3; ++i) {
        Scheduler::yield();
    }
    EXPECT_EQ(reads, 1);
    EXPECT_TRUE(otherRan);
    EXPECT_EQ(timers.nextTimer(), 100000u);
    timers.advance(100000);
    timers.fire();
    Scheduler::yield();
    EXPECT_EQ(reads, 2);
}

TEST(ThrottleStream, WithoutATimerManagerTheThreadSleeps) {
    auto parent = std::make_shared<ScriptedStream>(std::string(20000, 'x'));
    ThrottleStream stream(
        parent, [] { return 800000u; }, nullptr);
    Buffer buffer;
    auto start = std::chrono::steady_clock::now();
    stream.read(buffer, 10000);
    stream.read(buffer, 10000);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    EXPECT_EQ(buffer.readAvailable(), 20000u);
}

}  // namespace
}  // namespace Veltan
