/*
 * Tests the statistic classes singly, as composites, and through the registry and the scope timer.
 * Values are mostly read as text through serialize, which works on the base class, and straight
 * from the atomics where exact results after threaded adds or timing matter. The begin and next
 * walk is checked for its order and for ending the process on a foreign part.
 */
#include "veltan/statistics.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace Veltan;
using U = std::uint32_t;

std::string text(const Statistic& s) {
    std::ostringstream os;
    s.serialize(os);
    return os.str();
}

TEST(Statistics, SimpleStatisticsFromResetThroughSamples) {
    struct Case {
        // Statistic itself has no add, so each case carries a function that calls it on the
        // concrete type.
        std::shared_ptr<Statistic> stat;
        std::function<void(U)> add;
        const char* fresh;
        const char* afterSamples;  // after 5, 3, 9, 9
    };
    auto count = std::make_shared<CountStatistic<U>>();
    auto sum = std::make_shared<SumStatistic<U>>();
    auto min = std::make_shared<MinStatistic<U>>("us");
    auto max = std::make_shared<MaxStatistic<U>>();
    Case cases[] = {
        {count, [&](U v) { count->add(v); }, "0", "4"},
        {sum, [&](U v) { sum->add(v); }, "0", "26"},
        {min, [&](U v) { min->add(v); }, "4294967295", "3"},
        {max, [&](U v) { max->add(v); }, "0", "9"},
    };
    for (Case& c : cases) {
        EXPECT_EQ(text(*c.stat), c.fresh);
        EXPECT_EQ(c.stat->begin(), nullptr);
        // The repeated 9 counts twice in count and sum, 5 + 3 + 9 + 9 = 26, but leaves the maximum
        // alone.
        for (U v : {5u, 3u, 9u, 9u}) {
            c.add(v);
        }
        EXPECT_EQ(text(*c.stat), c.afterSamples);
        c.stat->reset();
        EXPECT_EQ(text(*c.stat), c.fresh);
    }
    EXPECT_STREQ(min->units, "us");
    EXPECT_EQ(max->units, nullptr);
}

TEST(Statistics, AverageDividesSumByCount) {
    AverageStatistic<U> avg("us");
    EXPECT_EQ(text(avg), "0");
    avg.add(1);
    avg.add(2);
    // Integer division drops the remainder: (1 + 2) / 2 is 1.
    EXPECT_EQ(text(avg), "1");
    EXPECT_EQ(avg.begin(), &avg.count);
    EXPECT_EQ(avg.next(&avg.count), &avg.sum);
    EXPECT_EQ(avg.next(&avg.sum), nullptr);
    EXPECT_EQ(avg.count.units, nullptr);
    EXPECT_STREQ(avg.sum.units, "us");
    avg.reset();
    EXPECT_EQ(text(avg), "0");
    EXPECT_EQ(text(avg.count), "0");
}

TEST(Statistics, AverageMinMaxWalksMinMaxCountSum) {
    AverageMinMaxStatistic<U> stat("us");
    for (U v : {10u, 4u, 7u}) {
        stat.add(v);
    }
    std::vector<std::string> walk;
    for (const Statistic* part = stat.begin(); part != nullptr; part = stat.next(part)) {
        walk.push_back(text(*part) + (part->units ? std::string(" ") + part->units : ""));
    }
    EXPECT_EQ(walk, (std::vector<std::string>{"4 us", "10 us", "3", "21 us"}));
    EXPECT_EQ(text(stat), "7");

    stat.reset();
    EXPECT_EQ(text(stat.min), "4294967295");
    EXPECT_EQ(text(stat.max), "0");
    EXPECT_EQ(text(stat.count), "0");
    EXPECT_EQ(text(stat.sum), "0");
}

TEST(StatisticsDeathTest, NextOfAForeignPartEndsTheProcess) {
    AverageMinMaxStatistic<U> stat;
    AverageStatistic<U> other;
    // Parts are recognised by address, so another object's part is refused even when its type
    // fits.
    EXPECT_DEATH(stat.next(&other.count), "");
    EXPECT_DEATH(other.next(&stat.min), "");
    // A simple statistic has no parts, so even its own address ends the process.
    EXPECT_DEATH(stat.min.next(&stat.min), "");
}

TEST(Statistics, ConcurrentAddsLoseNothing) {
    constexpr U kThreads = 8;
    constexpr U kAdds = 20000;
    AverageMinMaxStatistic<U> stat;
    MinStatistic<U> min;
    MaxStatistic<U> max;
    std::vector<std::thread> threads;
    for (U t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Threads interleave their values so that the extremes race with each other.
            for (U i = 0; i < kAdds; ++i) {
                // Across the threads v takes each value from 1 to 160000 once, and mirrored runs
                // the other way, so the extremes keep changing while the threads compete.
                U v = i * kThreads + t + 1;
                U mirrored = kThreads * kAdds + 1 - v;
                stat.add(v);
                min.add(mirrored);
                max.add(mirrored);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    const U n = kThreads * kAdds;
    EXPECT_EQ(stat.count.value.load(), n);
    // The true sum, 160000 * 160001 / 2 = 12800080000, does not fit 32 bits; the counter wraps
    // modulo 2^32 to 4210145408, and the cast does the same.
    EXPECT_EQ(stat.sum.value.load(), static_cast<U>(std::uint64_t{n} * (n + 1) / 2));
    EXPECT_EQ(stat.min.value.load(), 1u);
    EXPECT_EQ(stat.max.value.load(), n);
    EXPECT_EQ(min.value.load(), 1u);
    EXPECT_EQ(max.value.load(), n);
}

TEST(Statistics, RegisteredCopyOutlivesReRegistration) {
    MaxStatistic<U> original;
    original.add(5);
    MaxStatistic<U>* first = Statistics::registerStatistic("test.stat.max", original, "first");
    ASSERT_NE(first, &original);
    EXPECT_EQ(text(*first), "5");
    // The registry works on a copy, so adding to it must leave `original` at 5.
    first->add(8);
    EXPECT_EQ(text(original), "5");

    // The name's entry is replaced; the first feeder's pointer must stay usable.
    auto* second = Statistics::registerStatistic("test.stat.max", AverageMinMaxStatistic<U>("us"));
    first->add(9);
    second->add(3);
    EXPECT_EQ(text(*first), "9");
    EXPECT_STREQ(second->units, "us");
}

TEST(Statistics, TimerRecordsOnceAlsoWhenTheScopeThrows) {
    AverageMinMaxStatistic<U> stat("us");
    {
        StatisticTimer timer(&stat);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        timer.finish();
        // This call and the destructor both find the statistic pointer already cleared, so three
        // calls leave one sample.
        timer.finish();
    }
    EXPECT_EQ(stat.count.value.load(), 1u);
    EXPECT_GE(stat.min.value.load(), 2000u);

    try {
        StatisticTimer timer(&stat);
        // The timer's destructor runs during unwinding and adds the second sample.
        throw std::runtime_error("timed code failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(stat.count.value.load(), 2u);

    StatisticTimer none(nullptr);
    none.finish();
}

}  // namespace
