/*
 * Runs the network thread against the real machine and compares what it broadcasts with a direct
 * read of platform::getNetworkState. The callback arrives on the network thread, so it fills a
 * shared list under a mutex and signals a condition variable on which the test body waits. Both
 * tests stop the thread with Delete before they read the list without the mutex.
 */
#include "service/scheduler/nla_thread.h"

#include <gtest/gtest.h>
#include <wx/init.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/faults.h"
#include "platform/systemstate.h"

namespace brelloc::app {
namespace {

struct Broadcasts {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<bool, bool>> facts;

    NlaThread::Broadcast Sink() {
        return [this](bool connected, bool internet) {
            std::lock_guard lock(mutex);
            facts.emplace_back(connected, internet);
            changed.notify_all();
        };
    }
};

TEST(NlaThread, BroadcastsTheMachinesFactsAtStartAndClearsTheProxyAnswers) {
    wxInitializer toolkit;
    Broadcasts broadcasts;
    int clears = 0;
    NlaThread thread(broadcasts.Sink(), [&] { ++clears; });
    thread.Run();
    {
        std::unique_lock lock(broadcasts.mutex);
        // The predicate also covers a broadcast that came before this wait began; without it that
        // signal would be lost and the test would hang.
        broadcasts.changed.wait(lock, [&] { return !broadcasts.facts.empty(); });
    }
    thread.Delete();
    const platform::NetworkState now = platform::getNetworkState();
    EXPECT_EQ(broadcasts.facts.front(), std::make_pair(now.connected, now.internet));
    EXPECT_EQ(thread.IsConnected(), now.connected);
    EXPECT_EQ(thread.IsConnectedToInternet(), now.internet);
    // At least one, because a network change during the test causes a further refresh and a
    // further clear.
    EXPECT_GE(clears, 1);
}

TEST(NlaThread, WithoutChangeNotificationsOnlyChangesAreBroadcast) {
    wxInitializer toolkit;
    // The fault must be set before Run, since the thread asks for the notification handle once it
    // is running.
    platform::injectFault("createNetworkChangeHandle", 50 /* ERROR_NOT_SUPPORTED */);
    Broadcasts broadcasts;
    NlaThread thread(broadcasts.Sink(), nullptr);
    thread.Run();
    const platform::NetworkState now = platform::getNetworkState();
    // With both facts false no broadcast comes, so an unconditional wait would never end.
    if (now.connected || now.internet) {
        std::unique_lock lock(broadcasts.mutex);
        broadcasts.changed.wait(lock, [&] { return !broadcasts.facts.empty(); });
    }
    thread.Delete();
    platform::clearInjectedFaults();
    // Both facts start false: a machine without a network hears nothing.
    EXPECT_EQ(broadcasts.facts.size(), (now.connected || now.internet) ? 1u : 0u);
}

}  // namespace
}  // namespace brelloc::app
