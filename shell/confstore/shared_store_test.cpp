/*
 * Runs the shared store against a real temporary folder, with a loader that numbers its copies and
 * an observer that records the monitor's steps. Tests wait for a recorded step before they write
 * or compare, so that no write is missed and a reload is over when its result is read. Final event
 * counts are taken after Release, which joins the monitor.
 */
#include "shell/confstore/shared_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "testing/support/testing.h"
#include "testing/support/wx_log_capture.h"

namespace confstore {
namespace {

using namespace std::chrono_literals;
using Event = SharedStoreCore::MonitorEvent;

// A store copy: the number of the load that made it.
struct Copy {
    int number;
};

// A folder with a counting loader, and the monitor's steps as they come.
class SharedStoreTest : public ::testing::Test {
protected:
    void SetUp() override { m_folder = m_temp.path(); }

    // The callbacks capture the fixture, so a store must not outlive it. The tests keep their
    // stores in locals, whose destructor joins the monitor even when an ASSERT returns early.
    std::unique_ptr<SharedStore<Copy>> MakeStore(std::chrono::milliseconds settle = 100ms) {
        return std::make_unique<SharedStore<Copy>>(
            m_folder,
            [this]() -> std::shared_ptr<const Copy> {
                // Numbers start at 1, and a load that then fails uses one up: good, failed, good
                // gives copies 1 and 3. Reloads run on the monitor's thread, hence the atomic
                // counter.
                const int number = ++m_loads;
                if (m_failLoads.load()) {
                    throw std::runtime_error("database is locked");
                }
                return std::make_shared<Copy>(Copy{number});
            },
            settle,
            [this](Event event) {
                std::lock_guard hold(m_lock);
                m_events.push_back(event);
                m_changed.notify_all();
            });
    }

    // Waits until the monitor has told `event` `count` times; a failure after 60 s.
    void WaitFor(Event event, int count = 1) {
        // The count covers events since the fixture was made, so a step told before this call
        // satisfies the wait at once. On a timeout the ASSERT returns only from this helper; the
        // test itself goes on.
        std::unique_lock hold(m_lock);
        ASSERT_TRUE(m_changed.wait_for(hold, 60s, [&] { return CountLocked(event) >= count; }))
            << "the monitor never told event " << static_cast<int>(event) << " x" << count;
    }
    int Count(Event event) {
        std::lock_guard hold(m_lock);
        return CountLocked(event);
    }
    // Appending makes or grows the file, and the temporary stream closes it within the statement,
    // so the monitor has a change to see.
    void Write(const std::filesystem::path& file) { std::ofstream(file, std::ios::app) << "x"; }

    testing_support::TempDir m_temp;
    std::filesystem::path m_folder;
    std::atomic<int> m_loads{0};
    std::atomic<bool> m_failLoads{false};

private:
    // The caller holds m_lock, which is not recursive: WaitFor's predicate must use this and not
    // Count.
    int CountLocked(Event event) const {
        int n = 0;
        for (Event e : m_events) {
            n += e == event ? 1 : 0;
        }
        return n;
    }
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Event> m_events;
};

TEST_F(SharedStoreTest, ConcurrentFirstGettersShareOneLoadAndOneMonitor) {
    auto store = MakeStore();
    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    std::vector<std::shared_ptr<const Copy>> got(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            // The threads spin until all eight have arrived, so that their Gets race for the first
            // load. A Get that loses finds the copy in place, if need be after waiting for the
            // store's lock.
            ++ready;
            while (ready.load() < kThreads) {
                std::this_thread::yield();
            }
            got[i] = store->Get();
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(1, m_loads.load());
    for (const auto& copy : got) {
        ASSERT_NE(nullptr, copy);
        EXPECT_EQ(got[0], copy);
    }
    WaitFor(Event::Watching);
    store->Release();
    EXPECT_EQ(1, Count(Event::Watching));
    EXPECT_EQ(1, Count(Event::Ended));
}

TEST_F(SharedStoreTest, BurstOfWritesGivesOneReloadAndHoldersKeepTheirCopy) {
    // A settle time well above the writes' spacing, so a loaded machine still sees one burst.
    auto store = MakeStore(400ms);
    std::shared_ptr<const Copy> first = store->Get();
    const std::weak_ptr<const Copy> firstWatch = first;
    // A write made before the watch is in place would go unnoticed, and the wait for Reloaded
    // would time out.
    WaitFor(Event::Watching);
    for (int i = 0; i < 20; ++i) {
        Write(m_folder / "conf.dat");
        std::this_thread::sleep_for(10ms);  // the burst being tested, not a wait for an outcome
    }
    WaitFor(Event::Reloaded);
    EXPECT_EQ(2, m_loads.load());
    EXPECT_EQ(1, first->number) << "a holder keeps its copy across a reload";
    EXPECT_EQ(2, store->Get()->number);
    EXPECT_FALSE(firstWatch.expired());
    first.reset();
    // Reloaded is told after loadLocked has returned, so by now the store and the monitor have let
    // go of copy 1 and `first` was its last holder.
    EXPECT_TRUE(firstWatch.expired()) << "the old copy goes with its last holder";

    // Any file directly in the folder counts; a file in a subfolder does not.
    std::filesystem::create_directory(m_folder / "sub");
    Write(m_folder / "sub" / "other.dat");
    Write(m_folder / "settings.ini");
    WaitFor(Event::Reloaded, 2);
    EXPECT_EQ(3, m_loads.load());
    store->Release();
    EXPECT_EQ(2, Count(Event::Settling));
}

TEST_F(SharedStoreTest, FailedReloadKeepsTheCopyAndTheMonitorWatching) {
    auto store = MakeStore();
    testing_support::WxLogCapture log;
    const auto first = store->Get();
    WaitFor(Event::Watching);
    m_failLoads = true;
    Write(m_folder / "conf.dat");
    // The monitor tells Reloaded after a failed load too, so the failing attempt is known to be
    // over before the flag is cleared.
    WaitFor(Event::Reloaded);
    EXPECT_EQ(first, store->Get()) << "a failed load keeps the copy in place";
    m_failLoads = false;
    Write(m_folder / "conf.dat");
    WaitFor(Event::Reloaded, 2);
    EXPECT_EQ(3, store->Get()->number);
    store->Release();
    log.flush();
    bool logged = false;
    for (const auto& [level, text] : log.messages()) {
        logged = logged || text.find("database is locked") != std::string::npos;
    }
    EXPECT_TRUE(logged);
}

TEST_F(SharedStoreTest, ReleaseEndsTheMonitorWhileWaitingAndWhileSettling) {
    struct Case {
        const char* name;
        bool changeFirst;
    };
    for (const Case& c : {Case{"waiting", false}, Case{"settling", true}}) {
        SCOPED_TRACE(c.name);
        auto store = MakeStore(3600s);  // a settle that never runs out in the test
        // Counts carry over between the cases: the first makes two loads and ends two monitors, so
        // the second starts from 2 and 2.
        const int before = m_loads.load();
        const int ended = Count(Event::Ended);
        const int settling = Count(Event::Settling);
        ASSERT_NE(nullptr, store->Get());
        WaitFor(Event::Watching, ended + 1);
        if (c.changeFirst) {
            Write(m_folder / "conf.dat");
            WaitFor(Event::Settling, settling + 1);
        }
        store->Release();
        EXPECT_EQ(ended + 1, Count(Event::Ended));
        EXPECT_EQ(before + 1, m_loads.load()) << "no reload after a release";
        store->Release();  // a second release does nothing
        // After a release the next first use loads again, with a new monitor.
        EXPECT_EQ(before + 2, store->Get()->number);
        WaitFor(Event::Watching, ended + 2);
        store->Release();
    }
}

TEST_F(SharedStoreTest, UnwatchableFolderLoadsOnceAndLogs) {
    m_folder = m_temp.path() / "missing";
    auto store = MakeStore();
    testing_support::WxLogCapture log;
    {
        auto never = MakeStore();
        never->Release();  // released before any use: nothing to stop
    }
    EXPECT_EQ(0, m_loads.load());
    ASSERT_NE(nullptr, store->Get());
    // A monitor that cannot watch ends without telling Watching. The store still holds it, so the
    // Get below starts no second one and the error is logged once.
    WaitFor(Event::Ended);
    EXPECT_EQ(1, store->Get()->number);
    store->Release();
    log.flush();
    int logged = 0;
    for (const auto& [level, text] : log.messages()) {
        logged += text.find("Unable to monitor for config changes.") != std::string::npos;
    }
    EXPECT_EQ(1, logged);
}

}  // namespace
}  // namespace confstore
