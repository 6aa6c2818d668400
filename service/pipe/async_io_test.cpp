#include "service/pipe/async_io.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/event.h"
#include "platform/handle.h"
#include "platform/wait.h"

namespace brelloc::pipe {
namespace {

using namespace std::chrono_literals;

// A manager running its loop on a thread of its own, as a pipe thread does.
class RunningManager {
public:
    RunningManager() {
        m_thread = std::thread([this] {
            manager.MarkReady(manager.CreatePort());
            manager.Run();
        });
        ready = manager.WaitReady();
    }
    ~RunningManager() {
        manager.Stop(30s);
        m_thread.join();
    }
    // Runs `work` on the port thread and waits for it.
    void OnPortThread(std::function<void()> work) {
        std::promise<void> done;
        manager.QueueCallback([&] {
            work();
            done.set_value();
        });
        done.get_future().wait();
    }

    AsyncIOManager manager;
    bool ready = false;

private:
    std::thread m_thread;
};

TEST(AsyncIOManager, ReadyIsReportedOnce) {
    RunningManager running;
    EXPECT_TRUE(running.ready);
    EXPECT_FALSE(running.manager.WaitReady(0ms));
    EXPECT_EQ(AsyncIOManager::Current(), &running.manager);
}

TEST(AsyncIOManager, TheTwentyFirstNestedDispatchIsQueued) {
    RunningManager running;
    std::vector<int> order;
    running.OnPortThread([&] {
        for (int i = 0; i < 21; ++i) {
            running.manager.Dispatch([&order, i] { order.push_back(i); });
        }
        order.push_back(-1);  // the end of this packet's handling
    });
    running.OnPortThread([] {});  // the queued call has run by now
    ASSERT_EQ(order.size(), 22u);
    EXPECT_EQ(order[19], 19);
    EXPECT_EQ(order[20], -1);
    EXPECT_EQ(order[21], 20);
}

TEST(AsyncIOManager, ATimerPerKeyAndCancelledOnesNeverRun) {
    RunningManager running;
    int key1 = 0;
    int key2 = 0;
    std::promise<std::vector<int>> fired;
    auto log = std::make_shared<std::vector<int>>();
    running.manager.ScheduleTimer(&key1, [log] { log->push_back(1); });
    // Replaces the first timer of key1.
    running.manager.ScheduleTimer(&key1, [log] { log->push_back(2); });
    running.manager.ScheduleTimer(&key2, [log] { log->push_back(3); });
    running.manager.CancelTimer(&key2);
    running.manager.ScheduleTimer(nullptr, [log, &fired] { fired.set_value(*log); });
    EXPECT_EQ(fired.get_future().get(), std::vector<int>{2});
}

// Counts the calls of each wait; a test waits for a total, failing (not hanging) when the calls
// do not come within a minute.
class FiredWaits {
public:
    explicit FiredWaits(int waits) : m_counts(waits, 0) {}
    void Note(int wait) {
        std::lock_guard lock(m_mutex);
        ++m_counts[wait];
        ++m_total;
        m_changed.notify_all();
    }
    bool WaitForTotal(int total) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 60s, [&] { return m_total >= total; });
    }
    std::vector<int> Counts() {
        std::lock_guard lock(m_mutex);
        return m_counts;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<int> m_counts;
    int m_total = 0;
};

TEST(AsyncIOManager, WaitsFireOnceOrEveryTimeAndGrowPastOneBlock) {
    constexpr int kOnce = 64;     // one more than a block holds
    FiredWaits fired(kOnce + 1);  // outlives the manager that calls it
    RunningManager running;
    std::vector<platform::HANDLE> events;
    for (int i = 0; i < kOnce; ++i) {
        events.push_back(
            platform::CreateEventW(nullptr, platform::FALSE, platform::FALSE, nullptr));
        running.manager.RegisterWait(events[i], true, [&fired, i] { fired.Note(i); });
    }
    for (int i = kOnce - 1; i >= 0; --i)
        platform::SetEvent(events[i]);
    ASSERT_TRUE(fired.WaitForTotal(kOnce)) << "not every one-shot wait fired";

    // A recurring wait stays registered.
    platform::HANDLE recurring =
        platform::CreateEventW(nullptr, platform::FALSE, platform::FALSE, nullptr);
    running.manager.RegisterWait(recurring, false, [&fired] { fired.Note(kOnce); });
    platform::SetEvent(recurring);
    ASSERT_TRUE(fired.WaitForTotal(kOnce + 1));
    platform::SetEvent(recurring);
    ASSERT_TRUE(fired.WaitForTotal(kOnce + 2)) << "the recurring wait fired only once";

    // One-shot waits are gone: their events, set again, stay set and call nothing, while the
    // recurring one fires a third time.
    for (platform::HANDLE h : events)
        platform::SetEvent(h);
    platform::SetEvent(recurring);
    ASSERT_TRUE(fired.WaitForTotal(kOnce + 3));
    running.manager.Stop(30s);
    std::vector<int> expected(kOnce, 1);
    expected.push_back(3);
    EXPECT_EQ(fired.Counts(), expected);
    for (platform::HANDLE h : events) {
        EXPECT_EQ(platform::WaitForSingleObject(h, 0), platform::WAIT_OBJECT_0);
        platform::CloseHandle(h);
    }
    platform::CloseHandle(recurring);
}

}  // namespace
}  // namespace brelloc::pipe
