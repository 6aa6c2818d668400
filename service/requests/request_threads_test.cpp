/*
 * Drives a RequestThreadGroup with a thread that either waits for its cancel event or throws at
 * once. The group deletes its threads, so what happened to them is recorded in a Seen that the
 * test owns and reads afterwards.
 */
#include "service/requests/request_threads.h"

#include <gtest/gtest.h>
#include <wx/init.h>

#include <atomic>
#include <future>
#include <stdexcept>

#include "platform/wait.h"

namespace brelloc::app {
namespace {

struct Seen {
    std::promise<void> started;
    std::atomic<bool> sawStop{false};
    std::atomic<bool> ran{false};
    std::atomic<int> deleted{0};
};

// Waits on its cancel event until the service stops, as long waits of a request must.
class WaitingThread : public RequestThread {
public:
    WaitingThread(Seen& seen, bool throws = false)
        : RequestThread(pipe::PipeRequestContext{}), m_seen(seen), m_throws(throws) {}
    ~WaitingThread() override { ++m_seen.deleted; }

protected:
    void Work(Veltan::IOManager&) override {
        m_seen.ran = true;
        if (m_throws) {
            throw std::runtime_error("request failed");
        }
        m_seen.started.set_value();
        // The wait has no timeout, so only cancelling ends it; Stopping() is tested again after
        // each wake.
        while (!Stopping()) {
            platform::WaitForSingleObject(GetCancelEvent(), platform::INFINITE);
        }
        m_seen.sawStop = true;
    }

private:
    Seen& m_seen;
    bool m_throws;
};

class RequestThreadsTest : public ::testing::Test {
protected:
    wxInitializer toolkit;
};

TEST_F(RequestThreadsTest, ShutdownEndsLongWaitsAndRefusesNewRequests) {
    // Both records are declared before the group, so they outlive its destructor, which joins
    // threads that still refer to them.
    Seen waiting;
    Seen late;
    RequestThreadGroup group;
    ASSERT_TRUE(group.Start(new WaitingThread(waiting)));
    // Makes sure that Work is running: a thread cancelled before its body began would never set
    // sawStop.
    waiting.started.get_future().wait();

    group.Shutdown();
    EXPECT_TRUE(waiting.sawStop);
    EXPECT_EQ(waiting.deleted, 1);

    EXPECT_FALSE(group.Start(new WaitingThread(late)));
    EXPECT_FALSE(late.ran);
    EXPECT_EQ(late.deleted, 1);
}

TEST_F(RequestThreadsTest, AnEscapingExceptionEndsOnlyItsThread) {
    Seen failing;
    RequestThreadGroup group;
    ASSERT_TRUE(group.Start(new WaitingThread(failing, true)));
    // Returns after the join and the delete, so the checks below read final values.
    group.WaitIdle();
    EXPECT_TRUE(failing.ran);
    EXPECT_EQ(failing.deleted, 1);
    EXPECT_FALSE(failing.sawStop);
}

}  // namespace
}  // namespace brelloc::app
