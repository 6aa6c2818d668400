#include "veltan/timer.h"

#include <gtest/gtest.h>

#include <time.h>

#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/faults.h"
#include "veltan/exception.h"

namespace {

using namespace Veltan;

std::uint64_t exact(std::uint64_t counter, std::uint64_t frequency) {
    return static_cast<std::uint64_t>(static_cast<unsigned __int128>(counter) * 1000000 /
                                      frequency);
}

TEST(Clock, ConversionIsExactWhereTheProductExceeds64Bits) {
    // Frequencies: this platform's, common hardware counters, 1 Hz and one above 32 bits.
    const std::uint64_t frequencies[] = {1000000000,    10000000,       3579545,
                                         2533330000,    1000000,        1,
                                         0xFFFFFFFFull, 0x100000000ull, 19200000000ull};
    std::mt19937_64 random(12345);
    for (std::uint64_t f : frequencies) {
        std::vector<std::uint64_t> counters = {0,
                                               1,
                                               f - 1,
                                               f,
                                               f + 1,
                                               0xFFFFFFFFull,
                                               0x100000000ull,
                                               (1ull << 44) + 12345,
                                               ~0ull / 1000000 + 1,
                                               ~0ull};
        for (int i = 0; i < 2000; ++i) {
            counters.push_back(random() >> (random() % 64));
        }
        for (std::uint64_t c : counters) {
            if (static_cast<unsigned __int128>(c) * 1000000 / f > ~0ull) {
                continue;  // the quotient itself does not fit
            }
            ASSERT_EQ(counterToMicroseconds(c, f), exact(c, f)) << c << " at " << f << " Hz";
        }
    }
    // A counter of ~2^63 ns (292 years) is well past 64 bits once multiplied by 10^6.
    EXPECT_EQ(counterToMicroseconds(0x7FFFFFFFFFFFFFFFull, 1000000000), 9223372036854775ull);
}

TEST(Clock, NowFollowsTheMonotonicClockInMicroseconds) {
    timespec before, after;
    clock_gettime(CLOCK_MONOTONIC, &before);
    std::uint64_t now = TimerManager::now();
    clock_gettime(CLOCK_MONOTONIC, &after);
    auto us = [](const timespec& ts) {
        return static_cast<std::uint64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
    };
    EXPECT_GE(now, us(before));
    EXPECT_LE(now, us(after));
}

TEST(Clock, ReadingsInTurnOnDifferentThreadsNeverGoBack) {
    std::mutex mutex;
    std::uint64_t last = 0;
    int backwards = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                std::lock_guard lock(mutex);
                std::uint64_t now = TimerManager::now();
                backwards += now < last;
                last = now;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(backwards, 0);
}

TEST(Clock, FailingCounterThrowsWithTheApiName) {
    platform::injectFault("QueryPerformanceCounter", platform::ERROR_INVALID_FUNCTION);
    try {
        TimerManager::now();
        ADD_FAILURE() << "no exception";
    } catch (const NativeException& e) {
        const char* const* api = boost::get_error_info<boost::errinfo_api_function>(e);
        ASSERT_NE(api, nullptr);
        EXPECT_STREQ(*api, "QueryPerformanceCounter");
        const std::uint32_t* error = boost::get_error_info<errinfo_lasterror>(e);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(*error, platform::ERROR_INVALID_FUNCTION);
    }
    // The fault was consumed; the clock works again.
    EXPECT_GT(TimerManager::now(), 0u);
}

}  // namespace
