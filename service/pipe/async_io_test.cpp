#include "service/pipe/async_io.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "platform/event.h"
#include "platform/handle.h"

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

TEST(AsyncIOManager, WaitsFireOnceOrEveryTimeAndGrowPastOneBlock) {
    RunningManager running;
    constexpr int kHandles = 64;  // one more than a block holds
    std::vector<platform::HANDLE> events;
    std::vector<std::promise<void>> fired(kHandles);
    for (int i = 0; i < kHandles; ++i) {
        events.push_back(
            platform::CreateEventW(nullptr, platform::FALSE, platform::FALSE, nullptr));
        running.manager.RegisterWait(events[i], true, [&fired, i] { fired[i].set_value(); });
    }
    for (int i = kHandles - 1; i >= 0; --i) {
        platform::SetEvent(events[i]);
        fired[i].get_future().wait();
    }
    // A recurring wait stays registered.
    platform::HANDLE recurring =
        platform::CreateEventW(nullptr, platform::FALSE, platform::FALSE, nullptr);
    std::promise<void> first;
    std::promise<void> second;
    int count = 0;
    running.manager.RegisterWait(recurring, false,
                                 [&] { (++count == 1 ? first : second).set_value(); });
    platform::SetEvent(recurring);
    first.get_future().wait();
    platform::SetEvent(recurring);
    second.get_future().wait();
    running.manager.Stop(30s);
    for (platform::HANDLE h : events) {
        platform::CloseHandle(h);
    }
    platform::CloseHandle(recurring);
}

}  // namespace
}  // namespace brelloc::pipe
