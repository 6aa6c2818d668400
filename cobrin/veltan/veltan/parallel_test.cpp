#include "veltan/parallel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testing/support/event_scheduler.h"
#include "testing/support/log_capture.h"

namespace {

using namespace Veltan;
using testing::ElementsAre;
using testing::HasSubstr;
using testing_support::EventScheduler;

// "veltan:parallel" at DEBUG into a sink.
class ParallelLog : public testing::Test {
protected:
    testing_support::LogCapture log{"veltan:parallel", Log::DEBUG};
};

// Without a scheduler, or with fewer than two callables, they run in order on the calling
// fiber and the first failure leaves at once.
TEST(ParallelDo, RunsOnTheCallingFiberWhenItCannotRunConcurrently) {
    std::vector<int> order;
    parallel_do({});
    EXPECT_THROW(
        parallel_do({[&] { order.push_back(0); }, [&] { throw std::runtime_error("stop"); },
                     [&] { order.push_back(2); }}),
        std::runtime_error);
    EXPECT_THAT(order, ElementsAre(0));
}

TEST(ParallelDo, OneCallableRunsOnTheCallingFiber) {
    EventScheduler s;
    Fiber* caller = Fiber::currentFiber().get();
    Fiber* ranOn = nullptr;
    parallel_do({[&] { ranOn = Fiber::currentFiber().get(); }});
    EXPECT_EQ(ranOn, caller);
    parallel_do({});
}

// Callables run concurrently (they interleave at their waits); all run to their end, and the
// failure of the lowest-numbered failing callable is rethrown, whatever the order they failed.
TEST(ParallelDo, RunsEveryCallableAndRethrowsTheLowestNumberedFailure) {
    EventScheduler s;
    std::vector<std::string> trace;
    auto step = [&](std::string name, int steps, bool fail) {
        return [&trace, name, steps, fail] {
            for (int i = 0; i < steps; ++i) {
                trace.push_back(name + std::to_string(i));
                Scheduler::yield();
            }
            if (fail) {
                throw std::runtime_error("failed " + name);
            }
            trace.push_back(name + " done");
        };
    };
    parallel_do({step("a", 2, false), step("b", 2, false)});
    EXPECT_THAT(trace, ElementsAre("a0", "b0", "a1", "b1", "a done", "b done"));

    trace.clear();
    try {
        parallel_do({step("x", 3, true), step("y", 2, false), step("z", 1, true)});
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "failed x");
    }
    // z failed first; y ran to its end all the same.
    EXPECT_THAT(trace, ElementsAre("x0", "y0", "z0", "x1", "y1", "x2", "y done"));
}

// The caller's fibers are reset and may be reset again as soon as the call returns, also when
// the workers end on other threads.
TEST(ParallelDo, ReusesTheCallersFibersAcrossThreads) {
    EventScheduler pool(4, false);
    std::vector<Fiber::ptr> fibers;
    for (int i = 0; i < 3; ++i) {
        fibers.push_back(std::make_shared<Fiber>(std::function<void()>()));
    }
    std::atomic<int> runs{0};
    std::atomic<bool> failedOnce{false};
    std::atomic<bool> done{false};
    pool.schedule([&] {
        for (int round = 0; round < 300; ++round) {
            std::vector<std::function<void()>> callables(3, [&] {
                ++runs;
                Scheduler::yield();
            });
            callables[1] = [&] { throw std::logic_error("middle"); };
            try {
                parallel_do(callables, fibers);
            } catch (const std::logic_error&) {
                failedOnce = true;
            }
            for (const Fiber::ptr& fiber : fibers) {
                ASSERT_EQ(fiber->state(), Fiber::FINISHED);
            }
        }
        done = true;
    });
    while (!done.load()) {
        std::this_thread::yield();
    }
    pool.stop();
    EXPECT_EQ(runs.load(), 600);
    EXPECT_TRUE(failedOnce.load());
}

TEST_F(ParallelLog, ParallelForSequentialPaths) {
    std::vector<int> elements{1, 2, 3, 4};
    std::vector<int> seen;
    parallel_for(elements.begin(), elements.end(), [&](int x) { seen.push_back(x); });
    EXPECT_THAT(seen, ElementsAre(1, 2, 3, 4));

    EventScheduler s;
    seen.clear();
    Fiber* caller = Fiber::currentFiber().get();
    parallel_for(
        elements.begin(), elements.end(),
        [&](int x) {
            EXPECT_EQ(Fiber::currentFiber().get(), caller);
            seen.push_back(x);
        },
        1);
    EXPECT_THAT(seen, ElementsAre(1, 2, 3, 4));
    EXPECT_THAT(log.texts(), ElementsAre(" running parallel_for sequentially",
                                         " running parallel_for sequentially"));
}

// -1 means four workers; over an empty range they count down and the function never runs.
TEST_F(ParallelLog, ParallelForWorkersShareTheRange) {
    EventScheduler s;
    std::vector<int> none;
    parallel_for(none.begin(), none.end(), [](int) { FAIL(); });
    EXPECT_THAT(log.texts(), ElementsAre(" running parallel_for with 4 fibers"));

    std::vector<int> elements(20);
    std::iota(elements.begin(), elements.end(), 0);
    std::set<const void*> fibers;
    std::vector<int> seen;
    parallel_for(elements.begin(), elements.end(), [&](int x) {
        fibers.insert(Fiber::currentFiber().get());
        seen.push_back(x);
        Scheduler::yield();
    });
    EXPECT_EQ(fibers.size(), 4u);
    EXPECT_EQ(seen, elements);  // one thread: taken and started in order
}

// After a failure no element is handed out; the elements already taken finish, and the
// failure reaches the caller.
TEST(ParallelFor, FailureStopsHandingOutElements) {
    EventScheduler s;
    std::vector<int> elements(100);
    std::iota(elements.begin(), elements.end(), 0);
    std::vector<int> finished;
    try {
        parallel_for(
            elements.begin(), elements.end(),
            [&](int x) {
                if (x == 10) {
                    throw std::runtime_error("element 10");
                }
                Scheduler::yield();
                finished.push_back(x);
            },
            4);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), HasSubstr("element 10"));
    }
    // Workers take elements in turn: 7, 8 and 9 were held by the others when 10 failed; they
    // finish, and nothing after 10 is taken.
    std::vector<int> expected(10);
    std::iota(expected.begin(), expected.end(), 0);
    std::sort(finished.begin(), finished.end());
    EXPECT_EQ(finished, expected);
}

TEST(ParallelFor, RefusesParallelismThatWouldStartNoWorker) {
    EventScheduler s;
    std::vector<int> elements{1, 2};
    int calls = 0;
    for (int parallelism : {0, -2, -100}) {
        EXPECT_THROW(parallel_for(
                         elements.begin(), elements.end(), [&](int) { ++calls; }, parallelism),
                     std::invalid_argument);
    }
    EXPECT_EQ(calls, 0);
}

// On a pool every element is processed exactly once.
TEST(ParallelFor, EveryElementOnceOnAPool) {
    EventScheduler pool(4, false);
    std::vector<int> elements(5000);
    std::iota(elements.begin(), elements.end(), 1);
    std::vector<std::atomic<int>> counts(elements.size() + 1);
    std::atomic<bool> done{false};
    pool.schedule([&] {
        parallel_for(
            elements.data(), elements.data() + elements.size(),
            [&](int x) {
                ++counts[x];
                if (x % 7 == 0) {
                    Scheduler::yield();
                }
            },
            8);
        done = true;
    });
    while (!done.load()) {
        std::this_thread::yield();
    }
    pool.stop();
    for (std::size_t i = 1; i < counts.size(); ++i) {
        ASSERT_EQ(counts[i].load(), 1) << i;
    }
}

}  // namespace
