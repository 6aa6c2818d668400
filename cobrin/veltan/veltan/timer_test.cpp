/*
 * Checks the clock conversion, the real clock and the timer set, with the expected results worked
 * out independently of the code under test. The conversion is compared with 128-bit arithmetic,
 * and the real clock with the system's monotonic clock and with injected counter failures. Most
 * timer tests use a manager whose clock moves only when the test moves it, so deadlines can be
 * checked to the microsecond. Such a test registers timers, steps the clock, runs an expiry pass
 * that calls the collected callbacks, then looks at which ids fired and what time-out remains. The
 * last test drops this single-threaded order and sets arming and cancelling against expiry passes
 * on another thread.
 */
#include "veltan/timer.h"

#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/faults.h"
#include "testing/support/log_capture.h"
#include "veltan/config.h"
#include "veltan/exception.h"
#include "veltan/log.h"

namespace {

using namespace Veltan;

// The reference result: the product is formed in 128 bits, so it cannot overflow, and the division
// truncates just as the function under test does.
std::uint64_t exact(std::uint64_t counter, std::uint64_t frequency) {
    return static_cast<std::uint64_t>(static_cast<unsigned __int128>(counter) * 1000000 /
                                      frequency);
}

TEST(Clock, ConversionIsExactWhereTheProductExceeds64Bits) {
    // Frequencies: this platform's, common hardware counters, 1 Hz and one above 32 bits.
    const std::uint64_t frequencies[] = {1000000000,    10000000,       3579545,
                                         2533330000,    1000000,        1,
                                         0xFFFFFFFFull, 0x100000000ull, 19200000000ull};
    // The fixed seed gives the same counters on every run, so a failure can be reproduced.
    std::mt19937_64 random(12345);
    for (std::uint64_t f : frequencies) {
        // The edges of the algorithm: either side of one whole second (f), of the split into
        // 32-bit halves, and of the 64-bit product. ~0 / 1000000 + 1 is 18446744073710, the
        // smallest counter whose product with 10^6 no longer fits in 64 bits.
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
            // The random shift of 0 to 63 bits spreads the counters over all magnitudes; unshifted
            // values would nearly all be close to 2^64.
            counters.push_back(random() >> (random() % 64));
        }
        for (std::uint64_t c : counters) {
            // Only 1 Hz reaches this, for counters above 18446744073709; the other frequencies are
            // at least 10^6, so their quotient is never larger than the counter.
            if (static_cast<unsigned __int128>(c) * 1000000 / f > ~0ull) {
                continue;  // the quotient itself does not fit
            }
            ASSERT_EQ(counterToMicroseconds(c, f), exact(c, f)) << c << " at " << f << " Hz";
        }
    }
    // A counter of ~2^63 ns (292 years) is well past 64 bits once multiplied by 10^6.
    EXPECT_EQ(counterToMicroseconds(0x7FFFFFFFFFFFFFFFull, 1000000000), 9223372036854775ull);
}

// The reading is bracketed by two readings of the system clock. No tolerance is needed because
// both sides truncate to whole microseconds, which preserves order. It does require the
// performance counter to share the origin of CLOCK_MONOTONIC.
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

// The mutex must cover the reading as well as the comparison. Otherwise a thread could take a
// reading, lose the processor while another stores a later one, and then count a step back that
// never happened.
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
                // Adds 1 when the reading is smaller than the previous one; equal readings are
                // allowed, since several can fall in one microsecond.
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
        // The lookup returns a pointer to the stored value, or null when the exception carries
        // none, so each result is asserted non-null before it is dereferenced.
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

// A timer manager on a clock the test steps by hand, counting front-timer notifications.
class ManualTimerManager : public TimerManager {
public:
    static constexpr std::uint64_t kStart = 1000000000;  // well above the roll-back threshold

    // The clock function captures this, which stays valid because a timer manager cannot be
    // copied. It is installed in the constructor, before another thread can see the manager.
    explicit ManualTimerManager(std::uint64_t start = kStart) : clock(start) {
        setClock([this] { return clock.load(); });
    }

    void advance(std::uint64_t us) { clock += us; }

    // Runs the callbacks of one expiry pass; returns how many there were.
    std::size_t process() {
        // By the time this returns, the manager's mutex is released, so the callbacks below may
        // register and cancel timers. What they register goes into the set and not into this
        // vector, so it is neither run nor counted here.
        auto callbacks = processTimers();
        for (auto& callback : callbacks) {
            callback();
        }
        return callbacks.size();
    }

    // Atomic because the threaded test advances it on one thread while others read it through
    // registerTimer, refresh and reset.
    std::atomic<std::uint64_t> clock;
    std::atomic<int> frontChanges{0};

protected:
    // Runs on whichever thread registered or reset the timer, and without the manager's mutex,
    // hence the atomic counter.
    void onFrontTimerChanged() override { ++frontChanges; }
};

// What nextTimer returns when no timer is armed.
constexpr std::uint64_t kNone = ~0ull;

class Timers : public ::testing::Test {
protected:
    // A callback that records `id` in `fired`.
    std::function<void()> record(int id) {
        return [this, id] { fired.push_back(id); };
    }

    ManualTimerManager manager;
    std::vector<int> fired;
};

TEST_F(Timers, WithNoTimersNothingIsDue) {
    EXPECT_EQ(manager.nextTimer(), kNone);
    EXPECT_TRUE(manager.processTimers().empty());
}

TEST_F(Timers, ExpireInDeadlineOrderAtTheirDeadlineAndNotBefore) {
    // The index is the id recorded. Id 2 is due at once, id 5 after 5 µs, id 1 after 10, id 4
    // after 11, id 3 after 20 and id 0 after 30. The clock is read at +0, +4, +5, +10 and +110, so
    // the last pass collects 4, 3 and 0 together.
    const std::uint64_t intervals[] = {30, 10, 0, 20, 11, 5};
    std::vector<Timer::ptr> timers;
    for (int i = 0; i < 6; ++i) {
        timers.push_back(manager.registerTimer(intervals[i], record(i)));
    }
    EXPECT_EQ(manager.process(), 1u);  // the one due now
    EXPECT_EQ(fired, (std::vector<int>{2}));
    manager.advance(4);
    EXPECT_EQ(manager.nextTimer(), 1u);
    EXPECT_EQ(manager.process(), 0u);
    manager.advance(1);
    manager.process();
    EXPECT_EQ(fired, (std::vector<int>{2, 5}));
    manager.advance(5);  // exactly due: 10 expires, 11 is 1 µs away
    manager.process();
    EXPECT_EQ(fired, (std::vector<int>{2, 5, 1}));
    EXPECT_EQ(manager.nextTimer(), 1u);
    manager.advance(100);
    manager.process();
    EXPECT_EQ(fired, (std::vector<int>{2, 5, 1, 4, 3, 0}));
    EXPECT_EQ(manager.nextTimer(), kNone);
    // The pointers kept here outlive the manager's own, which were dropped on expiry. Cancel finds
    // the callback already moved out and returns false.
    for (auto& timer : timers) {
        EXPECT_FALSE(timer->cancel()) << "a one-shot timer that expired is no longer armed";
    }
}

// Where the allocator puts the timers is not predictable, so the expected order is computed from
// their actual addresses.
TEST_F(Timers, EqualDeadlinesExpireInAddressOrder) {
    std::vector<std::pair<const Timer*, int>> byAddress;
    std::vector<Timer::ptr> timers;
    for (int i = 0; i < 16; ++i) {
        timers.push_back(manager.registerTimer(50, record(i)));
        byAddress.emplace_back(timers.back().get(), i);
    }
    std::sort(byAddress.begin(), byAddress.end(), [](const auto& a, const auto& b) {
        // std::less gives a total order even for pointers to unrelated objects, which the built-in
        // < does not promise; the comparator under test uses it too.
        return std::less<const Timer*>()(a.first, b.first);
    });
    std::vector<int> expected;
    for (auto& entry : byAddress) {
        expected.push_back(entry.second);
    }
    manager.advance(50);
    EXPECT_EQ(manager.process(), 16u);
    EXPECT_EQ(fired, expected);
}

TEST(TimerComparator, EmptyFirstThenDeadlineThenAddress) {
    ManualTimerManager manager;
    Timer::ptr a = manager.registerTimer(10, [] {});
    Timer::ptr b = manager.registerTimer(10, [] {});
    Timer::ptr later = manager.registerTimer(11, [] {});
    Timer::Comparator less;
    EXPECT_FALSE(less(nullptr, nullptr));
    EXPECT_TRUE(less(nullptr, later));
    EXPECT_FALSE(less(later, nullptr));
    EXPECT_TRUE(less(a, later));
    EXPECT_FALSE(less(later, a));
    // Exactly one of the two must hold. If both were false, the set would take the timers for
    // duplicates and drop the second one.
    EXPECT_NE(less(a, b), less(b, a)) << "distinct timers with one deadline are never equal";
    EXPECT_FALSE(less(a, a));
    for (auto& t : {a, b, later}) {
        t->cancel();
    }
}

TEST_F(Timers, RecurringTimerReArmsFromEachPassWithoutMakingUpMissedPeriods) {
    // Due at +100000 but collected at +350000. The pass yields one callback and re-arms for
    // +450000, so 100000 µs remain; keeping to the original grid would give +400000 and leave
    // 50000.
    Timer::ptr timer = manager.registerTimer(100000, record(1), true);
    manager.advance(100000 + 250000);  // processed 250 ms late
    EXPECT_EQ(manager.process(), 1u);
    EXPECT_EQ(manager.nextTimer(), 100000u);
    manager.advance(99999);
    EXPECT_EQ(manager.process(), 0u);
    manager.advance(1);
    EXPECT_EQ(manager.process(), 1u);
    EXPECT_EQ(fired, (std::vector<int>{1, 1}));
    // A recurring timer is still armed after it has fired, so the first cancel succeeds and only
    // the second finds nothing to disarm.
    EXPECT_TRUE(timer->cancel());
    EXPECT_FALSE(timer->cancel());
    manager.advance(1000000);
    EXPECT_EQ(manager.process(), 0u);
}

TEST_F(Timers, CancelDisarmsOnceAndFromOtherCallbacks) {
    Timer::ptr victim = manager.registerTimer(20, record(2));
    Timer::ptr sameBatch = manager.registerTimer(10, record(3));
    std::vector<bool> results;
    // Shares its deadline with sameBatch, so one pass collects both. That pass has already taken
    // the callback out of sameBatch when this one runs, while victim, due at 20, is still in the
    // set.
    Timer::ptr killer = manager.registerTimer(10, [&] {
        fired.push_back(1);
        results.push_back(victim->cancel());
        results.push_back(sameBatch->cancel());
    });
    manager.advance(10);
    manager.process();
    // The victim was still armed; the timer collected in the same pass already expired, so
    // its callback runs in any case and cancel reports it was not armed.
    EXPECT_EQ(results, (std::vector<bool>{true, false}));
    // The two callbacks of the pass run in address order, which varies, so only the set of ids is
    // compared.
    std::sort(fired.begin(), fired.end());
    EXPECT_EQ(fired, (std::vector<int>{1, 3}));
    manager.advance(100);
    EXPECT_EQ(manager.process(), 0u);
    EXPECT_EQ(manager.nextTimer(), kNone);
    EXPECT_FALSE(victim->cancel());
}

TEST_F(Timers, RecurringTimerCancelsItselfFromItsCallback) {
    Timer::ptr timer;
    int count = 0;
    // The lambda refers to the variable because the pointer does not exist until registerTimer
    // returns. On the second run the pass has already re-armed the timer, so cancel returns true.
    // It destroys only the timer's own callback: the one running is the copy handed out by
    // processTimers. The three later passes find nothing.
    timer = manager.registerTimer(
        5,
        [&] {
            if (++count == 2) {
                EXPECT_TRUE(timer->cancel());
            }
        },
        true);
    for (int i = 0; i < 5; ++i) {
        manager.advance(5);
        manager.process();
    }
    EXPECT_EQ(count, 2);
    EXPECT_EQ(manager.nextTimer(), kNone);
}

TEST_F(Timers, CallbackThatHoldsItsOwnTimerIsReleasedOnCancelAndExpiry) {
    // The callback keeps a reference to its own timer; disarming must drop it, or the
    // timer would leak (the sanitizer run checks).
    for (bool expire : {false, true}) {
        auto holder = std::make_shared<Timer::ptr>();
        std::weak_ptr<Timer> watch;
        {
            // Together with the assignment below this closes a cycle: the timer owns the callback,
            // the callback owns the holder and the holder owns the timer.
            Timer::ptr timer = manager.registerTimer(1, [holder] { (void)holder; });
            *holder = timer;
            watch = timer;
        }
        if (expire) {
            manager.advance(1);
            manager.process();
        } else {
            ASSERT_TRUE((*holder)->cancel());
        }
        // Drops the test's last reference. If the timer still had its callback, the holder would
        // survive through it, and the weak pointer would not have expired.
        holder.reset();
        EXPECT_TRUE(watch.expired()) << (expire ? "expiry" : "cancel");
    }
}

TEST_F(Timers, RefreshAndResetMoveTheDeadline) {
    struct Case {
        const char* name;
        std::function<bool(Timer&)> change;
        bool result;
        std::uint64_t nextTimer;  // after 60 µs of a 100 µs timer
    };
    // Each change is made 60 µs into a 100 µs timer. Without fromNow the start is recovered as
    // expiry minus interval, so 70 leaves 70 - 60 = 10 and 200 leaves 140, while 30 is already
    // past and gives 0. With fromNow, or on refresh, the whole interval remains.
    const Case cases[] = {
        {"refresh: a full interval from now", [](Timer& t) { return t.refresh(); }, true, 100},
        {"reset to the same interval: unchanged", [](Timer& t) { return t.reset(100, false); },
         true, 40},
        {"reset to the same interval from now", [](Timer& t) { return t.reset(100, true); }, true,
         100},
        {"reset shorter from the start", [](Timer& t) { return t.reset(70, false); }, true, 10},
        {"reset longer from the start", [](Timer& t) { return t.reset(200, false); }, true, 140},
        {"reset shorter than elapsed: due", [](Timer& t) { return t.reset(30, false); }, true, 0},
        {"reset from now", [](Timer& t) { return t.reset(30, true); }, true, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Timer::ptr timer = manager.registerTimer(100, record(1));
        manager.advance(60);
        EXPECT_EQ(c.change(*timer), c.result);
        EXPECT_EQ(manager.nextTimer(), c.nextTimer);
        // Also empties the set, so that the next case's nextTimer sees only its own timer.
        EXPECT_TRUE(timer->cancel());
        // A timer that is not armed is refused.
        EXPECT_FALSE(timer->refresh());
        EXPECT_FALSE(timer->reset(10, true));
        // Same interval and not fromNow, which would return true on an armed timer; the check for
        // being armed comes first.
        EXPECT_FALSE(timer->reset(100, false));
    }
    // The same refusals for a timer disarmed by expiry instead of by cancel.
    Timer::ptr expired = manager.registerTimer(0, record(1));
    manager.process();
    EXPECT_FALSE(expired->refresh());
    EXPECT_FALSE(expired->reset(10, true));
    EXPECT_EQ(manager.nextTimer(), kNone);
}

TEST_F(Timers, OwnerIsToldOnceOfANewFrontTimerPerWait) {
    auto first = manager.registerTimer(100, record(1));
    EXPECT_EQ(manager.frontChanges, 1);
    auto later = manager.registerTimer(200, record(2));
    EXPECT_EQ(manager.frontChanges, 1);
    auto earlier = manager.registerTimer(50, record(3));
    EXPECT_EQ(manager.frontChanges, 1) << "not asked for the time-out since the last notice";
    // Asking for the time-out allows the next notice, so the 10 µs timer below is reported
    // although the 50 µs one was not.
    EXPECT_EQ(manager.nextTimer(), 50u);
    auto earliest = manager.registerTimer(10, record(4));
    EXPECT_EQ(manager.frontChanges, 2);
    manager.nextTimer();
    EXPECT_TRUE(earliest->refresh());
    EXPECT_TRUE(later->refresh());
    EXPECT_EQ(manager.frontChanges, 2) << "refresh never notifies";
    // Moves the timer from 200 µs to 1 µs, ahead of the others, with the notice allowed again by
    // the nextTimer call above.
    EXPECT_TRUE(later->reset(1, true));
    EXPECT_EQ(manager.frontChanges, 3) << "a reset to the front does";
    EXPECT_TRUE(first->reset(500, true));
    manager.nextTimer();
    // A notice is allowed here, since nextTimer has just been called, but the timer due in 1 µs is
    // still in front, so the count stays at 3.
    EXPECT_TRUE(first->reset(700, true));
    EXPECT_EQ(manager.frontChanges, 3);
    for (auto& t : {first, later, earlier, earliest}) {
        EXPECT_TRUE(t->cancel());
    }
}

TEST_F(Timers, NextTimerIsZeroWhenOverdue) {
    auto timer = manager.registerTimer(5, record(1));
    EXPECT_EQ(manager.nextTimer(), 5u);
    manager.advance(5);
    EXPECT_EQ(manager.nextTimer(), 0u);
    manager.advance(1000);
    // Now 1000 µs past the deadline: an unguarded unsigned subtraction would wrap to an enormous
    // wait instead of 0.
    EXPECT_EQ(manager.nextTimer(), 0u);
    EXPECT_EQ(manager.process(), 1u);
}

TEST_F(Timers, FarDeadlineStopsAtTheEndOfTheClock) {
    // The sum of start and ~0 wraps to start - 1, so the deadline is held at ~0. With the wrapped
    // value the timer would be due at once, and the pass below would collect it.
    auto timer = manager.registerTimer(kNone, record(1));
    EXPECT_EQ(manager.nextTimer(), kNone - ManualTimerManager::kStart);
    manager.advance(1000000000);
    EXPECT_EQ(manager.process(), 0u);
    EXPECT_TRUE(timer->cancel());
}

TEST_F(Timers, EmptyCallbackArmsNothing) {
    for (bool recurring : {false, true}) {
        // With interval 0 the timer would be due immediately if it were armed, so an empty pass
        // shows that it never entered the set.
        auto timer = manager.registerTimer(0, nullptr, recurring);
        EXPECT_EQ(manager.nextTimer(), kNone);
        EXPECT_TRUE(manager.processTimers().empty());
        EXPECT_FALSE(timer->cancel());
        EXPECT_FALSE(timer->reset(5, true));
    }
    EXPECT_EQ(manager.frontChanges, 0);
}

TEST_F(Timers, TimerRegisteredFromACallbackWaitsForTheNextPass) {
    Timer::ptr inner;
    // Inner is due as soon as it is registered, yet it must wait: the pass had finished collecting
    // before this callback ran.
    auto outer = manager.registerTimer(10, [&] {
        fired.push_back(1);
        inner = manager.registerTimer(0, record(2));
    });
    // Registering outer used up the one notice. Without this call the registration inside the
    // callback would go unreported and the count would stay at 1.
    manager.nextTimer();
    manager.advance(10);
    EXPECT_EQ(manager.process(), 1u);
    EXPECT_EQ(fired, (std::vector<int>{1}));
    EXPECT_EQ(manager.frontChanges, 2) << "the new timer is the front one";
    EXPECT_EQ(manager.nextTimer(), 0u);
    EXPECT_EQ(manager.process(), 1u);
    EXPECT_EQ(fired, (std::vector<int>{1, 2}));
}

TEST(TimerClock, SteppingBackBeyondTheThresholdExpiresEveryTimer) {
    // The default of 0 given here is not what the variable holds: timer.cpp registers it with
    // 5000000 during start-up, and that value must be the one found.
    auto threshold = Config::lookup<std::uint64_t>("timer.clockrolloverthreshold", 0);
    ASSERT_EQ(threshold->val(), 5000000u);
    ASSERT_EQ(threshold->description(),
              "Expire all timers if the clock goes backward by >= this amount");
    struct Case {
        std::uint64_t threshold;
        std::uint64_t start;
        std::uint64_t back;
        bool expiresAll;
    };
    // The step must exceed the threshold. From 1000000000 with 5000000 the limit is 995000000: a
    // step of 5000000 lands on it and does not count, one more µs does. From 4000000 the limit
    // wraps to nearly 2^64, so 3999999 lies below it.
    const Case cases[] = {
        {5000000, ManualTimerManager::kStart, 1, false},
        {5000000, ManualTimerManager::kStart, 5000000, false},
        {5000000, ManualTimerManager::kStart, 5000001, true},
        {5000000, ManualTimerManager::kStart, 6000000, true},
        {1000, ManualTimerManager::kStart, 1000, false},
        {1000, ManualTimerManager::kStart, 1001, true},
        // Below the threshold, the difference wraps and any step back counts.
        {5000000, 4000000, 1, true},
    };
    testing_support::LogCapture log("veltan:timer", lookupLogger("veltan:timer")->level());
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.threshold << " " << c.start << " -" << c.back);
        threshold->val(c.threshold);
        // The capture is shared by the cases, and the check below expects exactly one error from
        // this one.
        log.clear();
        ManualTimerManager manager(c.start);
        std::vector<int> fired;
        auto soon = manager.registerTimer(10, [&] { fired.push_back(1); });
        auto far = manager.registerTimer(1000000000, [&] { fired.push_back(2); });
        auto recurring = manager.registerTimer(
            100, [&] { fired.push_back(3); }, true);
        // Must follow the registrations: a pass over an empty set returns before it records the
        // clock. Without a recorded reading the next pass would compare with 0 and see no step
        // back.
        manager.process();  // records the reading
        manager.clock -= c.back;
        manager.process();
        if (c.expiresAll) {
            // Even when everything expires at once the callbacks come in deadline order: 10, 100,
            // then 1000000000.
            EXPECT_EQ(fired, (std::vector<int>{1, 3, 2}));
            EXPECT_EQ(manager.nextTimer(), 100u)
                << "the recurring one re-arms from the new reading";
            ASSERT_EQ(log.texts(Log::ERROR).size(), 1u);
            std::ostringstream expected;
            expected << &manager << " clock has rolled back from " << c.start << " to "
                     << c.start - c.back << "; expiring all timers";
            EXPECT_EQ(log.texts(Log::ERROR)[0], expected.str());
        } else {
            EXPECT_TRUE(fired.empty()) << "timers keep their deadlines and wait longer";
            EXPECT_TRUE(log.texts(Log::ERROR).empty());
            // Brings the clock to start + 100, where the timers due at +10 and +100 expire and the
            // far one does not.
            manager.clock += c.back + 100;
            manager.process();
            EXPECT_EQ(fired, (std::vector<int>{1, 3}));
        }
        for (auto& t : {soon, far, recurring}) {
            t->cancel();
        }
    }
    // The timer code reads this same variable, so the default is put back for whatever runs next
    // in the process.
    threshold->val(5000000);
}

TEST(TimerClock, FailingClockChangesNothing) {
    // Uses the real clock, because the injected fault acts on the performance counter, which a
    // manual clock never reads.
    TimerManager manager;
    auto armed = manager.registerTimer(1000000000, [] {});
    platform::injectFault("QueryPerformanceCounter", platform::ERROR_INVALID_FUNCTION);
    EXPECT_THROW(manager.registerTimer(0, [] {}), NativeException);
    // A fault is used up by the one reading it fails, so each operation needs its own.
    platform::injectFault("QueryPerformanceCounter", platform::ERROR_INVALID_FUNCTION);
    EXPECT_THROW(armed->refresh(), NativeException);
    platform::injectFault("QueryPerformanceCounter", platform::ERROR_INVALID_FUNCTION);
    EXPECT_THROW(manager.processTimers(), NativeException);
    // The first timer must still be there with its deadline unmoved; had the failed registration
    // left its timer behind, the result would be 0. The lower bound allows one second for the test
    // to get here.
    std::uint64_t next = manager.nextTimer();
    EXPECT_GT(next, 999000000u);
    EXPECT_LE(next, 1000000000u);
    EXPECT_TRUE(armed->cancel());
    EXPECT_EQ(manager.nextTimer(), kNone);
}

// Several threads register, re-arm and cancel one-shot timers while another runs expiry passes
// on a clock it advances. A timer fires exactly once unless a cancel reported it armed.
TEST(TimerThreads, ConcurrentArmingAndCancellingWhileExpiring) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 3000;
    ManualTimerManager manager;
    std::vector<std::atomic<int>> firedCount(kThreads * kPerThread);
    // Not vector<bool>: the workers write neighbouring elements at the same time, and packed bits
    // would share memory between threads.
    std::vector<char> cancelled(kThreads * kPerThread, 0);
    std::atomic<bool> done{false};
    std::thread processor([&] {
        while (!done) {
            manager.advance(7);
            // Allows front-timer notices again on every round, so that path is exercised alongside
            // the others.
            manager.nextTimer();
            manager.process();
        }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            // A different seed per thread, the same on every run; only the interleaving of the
            // threads varies.
            std::mt19937 random(t);
            std::vector<std::pair<int, Timer::ptr>> live;
            for (int i = 0; i < kPerThread; ++i) {
                int id = t * kPerThread + i;
                live.emplace_back(id, manager.registerTimer(
                                          random() % 200, [&firedCount, id] { ++firedCount[id]; }));
                if (live.size() > 20) {
                    std::size_t pick = random() % live.size();
                    auto& [victim, timer] = live[pick];
                    switch (random() % 4) {
                        case 0:
                            timer->refresh();
                            break;
                        case 1:
                            timer->reset(random() % 300, random() % 2);
                            break;
                        default:
                            // False when the expiry pass got there first, in which case the
                            // callback must still run once. The result is stored before the erase,
                            // which invalidates the references into live.
                            cancelled[victim] = timer->cancel();
                            live.erase(live.begin() + pick);
                    }
                }
            }
        });
    }
    for (auto& w : workers) {
        w.join();
    }
    // Set only after the workers have finished, so expiry passes keep running for as long as
    // timers are being armed and cancelled.
    done = true;
    processor.join();
    // No interval used above exceeds 299 µs, so after this step every timer still armed is due and
    // one pass empties the set.
    manager.advance(1000);
    manager.process();
    EXPECT_EQ(manager.nextTimer(), kNone);
    int cancelledCount = 0;
    for (int id = 0; id < kThreads * kPerThread; ++id) {
        ASSERT_EQ(firedCount[id], cancelled[id] ? 0 : 1) << "timer " << id;
        cancelledCount += cancelled[id];
    }
    // Guards against a run in which no cancel ever found an armed timer, which would leave half of
    // the rule untested.
    EXPECT_GT(cancelledCount, 0);
}

}  // namespace
