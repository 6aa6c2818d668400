#include "veltan/scheduler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread.h"
#include "testing/support/event_scheduler.h"
#include "veltan/iomanager_iocp.h"
#include "veltan/log.h"

namespace {

using namespace Veltan;
using platform::DWORD;
using platform::GetCurrentThreadId;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing_support::EventScheduler;

// Collects the texts of the statements of one logger (and of its descendants), from any thread.
class TextSink : public LogSink {
public:
    void log(const std::string&, boost::posix_time::ptime, std::uint64_t, std::uint32_t,
             const void*, Log::Level, const std::string& text, const char*, int) override {
        std::lock_guard lock(m_mutex);
        m_texts.push_back(text);
    }
    std::vector<std::string> texts() {
        std::lock_guard lock(m_mutex);
        return m_texts;
    }
    // The texts that contain `part`.
    std::vector<std::string> matching(const std::string& part) {
        std::vector<std::string> out;
        for (const std::string& text : texts()) {
            if (text.find(part) != std::string::npos) {
                out.push_back(text);
            }
        }
        return out;
    }
    void clear() {
        std::lock_guard lock(m_mutex);
        m_texts.clear();
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_texts;
};

// The scheduler's statements at DEBUG into a sink, for tests that check what the loop did.
class SchedulerLog : public testing::Test {
protected:
    void SetUp() override {
        m_logger = lookupLogger("veltan:scheduler");
        m_level = m_logger->level();
        m_logger->setLevel(Log::DEBUG);
        m_logger->addSink(sink);
    }
    void TearDown() override {
        m_logger->removeSink(sink);
        m_logger->setLevel(m_level);
    }
    static std::string addr(const void* p) {
        std::ostringstream os;
        os << p;
        return os.str();
    }

    std::shared_ptr<TextSink> sink = std::make_shared<TextSink>();

private:
    Logger::ptr m_logger;
    Log::Level m_level = Log::INFO;
};

TEST_F(SchedulerLog, StopOfASchedulerThatNeverRanWritesOneLine) {
    EventScheduler s;
    sink->clear();
    s.stop();
    EXPECT_THAT(sink->texts(), ElementsAre(addr(&s) + " stopped"));
    EXPECT_EQ(s.idles(), 0);
}

// Work queued on the root thread runs there, in order, when the root thread's code stops the
// scheduler; work queued by that work too.
TEST(Scheduler, StopOnTheRootThreadRunsEveryQueuedItemThere) {
    const DWORD root = GetCurrentThreadId();
    std::vector<int> order;
    std::set<DWORD> threads;
    {
        EventScheduler s;
        for (int i = 0; i < 3; ++i) {
            s.schedule([&, i] {
                order.push_back(i);
                threads.insert(GetCurrentThreadId());
                if (i == 1) {
                    s.schedule([&] { order.push_back(10); });
                }
            });
        }
        s.schedule(std::make_shared<Fiber>([&] {
            order.push_back(20);
            Scheduler::yield();
            order.push_back(21);
        }));
        s.stop();
        EXPECT_THAT(order, ElementsAre(0, 1, 2, 20, 10, 21));
        EXPECT_THAT(threads, ElementsAre(root));
    }
    EXPECT_EQ(Scheduler::currentScheduler(), nullptr);
}

// The root thread's own code waits by handing the thread to the loop; it continues when
// scheduled. A lone fiber's yield comes back after one pass, neither idling nor tickling.
TEST(Scheduler, RootCodeWaitsAndYields) {
    EventScheduler s;
    EXPECT_EQ(Scheduler::currentScheduler(), &s);
    EXPECT_EQ(s.threadCount(), 1u);
    Fiber::ptr main = Fiber::currentFiber();
    bool ran = false;
    s.schedule([&] {
        ran = true;
        s.schedule(main);
    });
    Scheduler::yieldTo();
    EXPECT_TRUE(ran);

    const int idles = s.idles();
    Scheduler::yield();
    Scheduler::yield();
    EXPECT_EQ(s.idles(), idles);
    EXPECT_EQ(s.tickles(), 0);
    EXPECT_EQ(Scheduler::currentScheduler(), &s);
}

// Scheduling onto an empty queue from a thread outside the scheduler tickles; onto a non-empty
// queue, or from the scheduler's own thread, it does not.
TEST(Scheduler, TicklesOnlyWhenTheQueueBecomesNonEmptyFromOutside) {
    EventScheduler s;
    int runs = 0;
    s.schedule([&] { ++runs; });  // the root thread counts as the scheduler's
    EXPECT_EQ(s.tickles(), 0);
    s.stop();
    std::thread outside([&] {
        s.schedule([&] { ++runs; });
        s.schedule([&] { ++runs; });
        std::vector<std::function<void()>> more(3, [&] { ++runs; });
        s.schedule(more.begin(), more.end());
    });
    outside.join();
    EXPECT_EQ(s.tickles(), 1);
    s.stop();
    EXPECT_EQ(runs, 6);

    std::thread again([&] {
        std::vector<std::function<void()>> batch(2, [&] { ++runs; });
        s.schedule(batch.begin(), batch.end());
    });
    again.join();
    EXPECT_EQ(s.tickles(), 2);
    s.stop();
    EXPECT_EQ(runs, 8);
}

// Work queued beside a fiber that keeps running is taken by another thread: `schedule` from a
// thread of the scheduler leaves it for that thread's next pass, which never comes here.
TEST(Scheduler, ScheduleAndWakeRunsBesideTheCallingFiber) {
    IOManager iom(2);
    std::atomic<bool> ran{false};
    DWORD caller = 0;
    DWORD helper = 0;
    iom.schedule([&] {
        caller = GetCurrentThreadId();
        Scheduler::currentScheduler()->scheduleAndWake([&] {
            helper = GetCurrentThreadId();
            ran = true;
        });
        while (!ran) {
            std::this_thread::yield();
        }
    });
    iom.stop();
    EXPECT_NE(helper, caller);
}

// A thread takes at most batch-size items per pass; an exception from one item is logged at
// FATAL on the root, the items after it go back to the queue, and the exception reaches the
// root thread's code where it waited.
TEST_F(SchedulerLog, BatchesAndAFailingItem) {
    EventScheduler s(1, true, 3);
    const std::string self = addr(&s);
    std::vector<int> order;
    for (int i = 0; i < 5; ++i) {
        s.schedule([&, i] { order.push_back(i); });
    }
    s.stop();
    EXPECT_THAT(order, ElementsAre(0, 1, 2, 3, 4));
    // The last pass before idling and the one after the idle fiber ended find nothing.
    EXPECT_THAT(sink->matching(" got "),
                ElementsAre(self + " got 3 fiber/dgs to process (max: 3, active: 1)",
                            self + " got 2 fiber/dgs to process (max: 3, active: 1)",
                            self + " got 0 fiber/dgs to process (max: 3, active: 0)",
                            self + " got 0 fiber/dgs to process (max: 3, active: 0)"));

    auto fatal = std::make_shared<TextSink>();
    rootLogger()->addSink(fatal);
    order.clear();
    s.schedule([&] { order.push_back(0); });
    s.schedule([&] {
        order.push_back(1);
        throw std::runtime_error("item failed");
    });
    s.schedule([&] { order.push_back(2); });
    s.schedule([&] { order.push_back(3); });
    EXPECT_THROW(Scheduler::yieldTo(), std::runtime_error);
    rootLogger()->removeSink(fatal);
    EXPECT_THAT(order, ElementsAre(0, 1));
    // The root also receives the scheduler's own statements; one is the failure.
    EXPECT_EQ(fatal->matching("item failed").size(), 1u);
    // The rest of the batch went back behind the item that was still queued.
    s.stop();
    EXPECT_THAT(order, ElementsAre(0, 1, 3, 2));
}

// The loop's callable fiber serves callable after callable; one that waits keeps it, and the
// next callable gets a fresh fiber.
TEST(Scheduler, CallableFiberIsReusedUntilACallableWaits) {
    EventScheduler s;
    Fiber::ptr main = Fiber::currentFiber();
    std::vector<Fiber*> fibers;
    Fiber::ptr waiter;
    auto record = [&] { fibers.push_back(Fiber::currentFiber().get()); };
    s.schedule(record);
    s.schedule(record);
    s.schedule([&] {
        record();
        waiter = Fiber::currentFiber();
        Scheduler::yieldTo();
        record();
    });
    s.schedule(record);
    s.schedule([&] { s.schedule(main); });
    Scheduler::yieldTo();
    ASSERT_EQ(fibers.size(), 4u);
    EXPECT_EQ(fibers[0], fibers[1]);
    EXPECT_EQ(fibers[1], fibers[2]);
    EXPECT_NE(fibers[3], fibers[2]);
    EXPECT_EQ(waiter->state(), Fiber::SUSPENDED);
    s.schedule(waiter);
    s.stop();
    ASSERT_EQ(fibers.size(), 5u);
    EXPECT_EQ(fibers[4], waiter.get());
    EXPECT_EQ(waiter->state(), Fiber::FINISHED);
}

// A fiber moves to another scheduler and back (SchedulerSwitcher), and between given threads
// of a pool; an item bound to a thread waits for that thread, which the others wake.
TEST_F(SchedulerLog, SwitchToMovesTheFiberAcrossThreadsAndBack) {
    EventScheduler pool(2, false);
    const std::vector<DWORD> workers = testing_support::workerThreadIds(pool, 2);
    ASSERT_EQ(workers.size(), 2u);
    ASSERT_NE(workers[0], workers[1]);

    EventScheduler s;
    const DWORD root = GetCurrentThreadId();
    sink->clear();
    s.switchTo();  // already there
    s.switchTo(root);
    EXPECT_TRUE(sink->matching(" switching to thread ").empty());
    {
        SchedulerSwitcher switcher(&pool);
        EXPECT_EQ(Scheduler::currentScheduler(), &pool);
        EXPECT_NE(GetCurrentThreadId(), root);
        for (int round = 0; round < 6; ++round) {
            const DWORD target = workers[round % 2];
            pool.switchTo(target);
            EXPECT_EQ(GetCurrentThreadId(), target);
        }
    }
    EXPECT_EQ(GetCurrentThreadId(), root);
    EXPECT_EQ(Scheduler::currentScheduler(), &s);
    EXPECT_THAT(sink->texts(),
                Contains(addr(&pool) + " switching to thread " + std::to_string(workers[1])));

    // Null target: nowhere, then back to the current scheduler (already there).
    { SchedulerSwitcher none(nullptr); }
    EXPECT_EQ(GetCurrentThreadId(), root);
    std::thread plain([] { SchedulerSwitcher none(nullptr); });
    plain.join();
}

// Stopping from outside a pool with work queued: every item runs before stop returns.
TEST(Scheduler, StopWhileWorkIsQueuedRunsItAll) {
    std::atomic<int> runs{0};
    {
        EventScheduler pool(3, false);
        for (int i = 0; i < 200; ++i) {
            pool.schedule([&] {
                ++runs;
                Scheduler::yield();
                ++runs;
            });
        }
        pool.stop();
        EXPECT_EQ(runs.load(), 400);
    }

    // Root thread plus workers, stopped on the root thread's main fiber.
    runs = 0;
    EventScheduler s(3, true);
    EXPECT_EQ(s.threadCount(), 3u);
    std::mutex mutex;
    std::set<DWORD> threads;
    for (int i = 0; i < 200; ++i) {
        s.schedule([&] {
            {
                std::lock_guard lock(mutex);
                threads.insert(GetCurrentThreadId());
            }
            std::this_thread::yield();
            ++runs;
        });
    }
    s.stop();
    EXPECT_EQ(runs.load(), 200);
    EXPECT_GE(threads.size(), 1u);
}

}  // namespace
