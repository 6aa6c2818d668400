#include "service/restore/restores_thread.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <wx/init.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "service/db/database.h"
#include "service/db/restore_queue.h"
#include "service/db/state_database.h"
#include "service/settings/optionssettings.h"
#include "service/settings/settings_testing.h"
#include "service/settings/statesettings.h"
#include "testing/support/testing.h"

namespace brelloc::app {
namespace {

class RestoresThreadTest : public SettingsTestRoot {
protected:
    // What the controller told its observer, in order.
    RestoresController::QueueObserver Observer() {
        return [this](bool queued) {
            std::lock_guard lock(m_told);
            told.push_back(queued);
        };
    }
    std::vector<bool> Told() {
        std::lock_guard lock(m_told);
        return told;
    }

    wxInitializer toolkit;
    pipe::JobControls jobs;
    std::mutex m_told;
    std::vector<bool> told;
};

TEST_F(RestoresThreadTest, AnEmptyQueueEmptiesTheTokensAndTheThreadEnds) {
    OptionsSettings::Section()->SetBool("oauth", true);
    StateSettings::SetRestoreToken("key", "secret");
    {
        RestoresController controller(jobs, Observer());
        controller.Start();
        controller.WaitIdle();  // it ends by itself
        EXPECT_FALSE(controller.IsRunning());
    }
    // Working while it ran, nothing queued once it ended.
    EXPECT_EQ(Told(), (std::vector<bool>{true, false}));
    EXPECT_TRUE(StateSettings::GetRestoreToken().first.empty());
}

TEST_F(RestoresThreadTest, ARequestThatCannotStartStaysQueuedAndTheThreadEnds) {
    ASSERT_TRUE(CheckStateDb());
    RestoreFileEntry file;
    file.serverName = "/home/u/a";
    file.targetPath = wxString::FromUTF8((m_root.path() / "a").string());
    ASSERT_GT(QueueRestoreForUser(::getuid(), "", "alias", "key", {file}), 0);
    OptionsSettings::Section()->SetBool("oauth", true);
    StateSettings::SetRestoreToken("key", "secret");
    RestoresController controller(jobs, Observer());
    controller.Start();
    controller.WaitIdle();
    // The restore job could not start: the request waits for the next start, and the
    // thread ended after its token clean-up, still telling of the queued request.
    EXPECT_TRUE(StateSettings::GetRestoreToken().first.empty());
    EXPECT_EQ(Told(), (std::vector<bool>{true, true}));
    controller.Stop();
    RestoreQueue queue;
    EXPECT_TRUE(queue.HasPendingRestore());
    // After a stop nothing new starts.
    controller.Start();
    EXPECT_FALSE(controller.IsRunning());
}

// A restore job that carries out the queue's next request until it is released or stopped, and
// records its end as the real job does.
class HeldRestore : public pipe::JobThread {
public:
    HeldRestore(pipe::JobToken& token, std::int64_t id, const std::atomic<bool>& release)
        : JobThread("held restore", token), m_id(id), m_release(release) {}
    std::int64_t RequestId() const override { return m_id; }

protected:
    void Body() override {
        while (!StopRequested() && !m_release.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        RestoreQueue().MarkRestoreComplete(m_id, StopRequested() ? StopCode() : 0);
    }

private:
    std::int64_t m_id;
    const std::atomic<bool>& m_release;
};

class RestoreCancelTest : public RestoresThreadTest {
protected:
    void SetUp() override {
        RestoresThreadTest::SetUp();
        ASSERT_TRUE(CheckStateDb());
    }
    // A request of `requester`'s, queued as a program queues it.
    std::int64_t Queue(uid_t requester) {
        RestoreQueue queue;
        const std::int64_t id = queue.StartRequest("", "alias", "", requester);
        RestoreFileEntry file;
        file.serverName = "/home/u/a";
        file.targetPath = wxString::FromUTF8((m_root.path() / "a").string());
        EXPECT_GE(queue.AddFiles({file}, id), 0);
        return id;
    }
    // "ended" with its result, or "waiting".
    std::string Status(std::int64_t id) {
        int result = 0;
        switch (RestoreQueue().ReadRestoreStatus(id, result)) {
            case RestoreQueue::RestoreStatus::Ended:
                return "ended " + std::to_string(result);
            case RestoreQueue::RestoreStatus::Waiting:
                return "waiting";
            default:
                return "unread";
        }
    }
    bool Runs(std::int64_t id) {
        for (int i = 0; i < 400; ++i) {
            {
                std::lock_guard lock(m_started);
                if (!started.empty() && started.back() == id &&
                    held.Token(pipe::JobKind::restore).IsBusy()) {
                    return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    // The job of the queue's next request, as the service's factory makes it; none without one.
    std::unique_ptr<pipe::JobThread> NextJob(pipe::JobToken& token) {
        std::vector<RestoreFileEntry> files;
        wxString machine;
        std::string key;
        std::int64_t id = 0;
        int internal = 0;
        if (!RestoreQueue().GetNextRequest(files, machine, key, id, internal)) {
            return nullptr;
        }
        std::lock_guard lock(m_started);
        started.push_back(id);
        return std::make_unique<HeldRestore>(token, id, release);
    }

    std::atomic<bool> release{false};
    std::mutex m_started;
    std::vector<std::int64_t> started;
    pipe::JobControls held{
        [this](pipe::JobKind kind, pipe::JobToken& token) -> std::unique_ptr<pipe::JobThread> {
            if (kind != pipe::JobKind::restore) {
                return pipe::MakeDefaultJob(kind, token);
            }
            return NextJob(token);
        }};
};

TEST_F(RestoreCancelTest, AClientEndsItsOwnRequestByIdAndNoOtherOne) {
    const uid_t mine = 1500, other = 1501;
    const std::int64_t running = Queue(other);
    const std::int64_t waiting = Queue(mine);
    const std::int64_t last = Queue(other);
    RestoresController controller(held);
    controller.Start();
    ASSERT_TRUE(Runs(running));

    // Another user's requests, running or waiting, and a bare stop of the running one: refused.
    EXPECT_FALSE(controller.Cancel(running, mine, false));
    EXPECT_FALSE(controller.Cancel(last, mine, false));
    EXPECT_FALSE(controller.Cancel(0, mine, false));
    // Its own waiting request: ended unstarted while the other user's restore goes on.
    EXPECT_TRUE(controller.Cancel(waiting, mine, false));
    EXPECT_EQ("ended -9", Status(waiting));
    EXPECT_EQ(testing_support::sqliteShell(DataFilePath("state.dat"),
                                           "SELECT start_time = end_time FROM restores WHERE "
                                           "restore_id = " +
                                               std::to_string(waiting)),
              "1\n")
        << "it starts and ends at once, as the history lists it";
    EXPECT_EQ("waiting", Status(running));
    EXPECT_TRUE(held.Token(pipe::JobKind::restore).IsBusy());

    // The running request by its id and its requester: stopped, and the queue goes on with the
    // next request, never with the one cancelled.
    EXPECT_TRUE(controller.Cancel(running, other, false));
    EXPECT_EQ("ended -9", Status(running));
    ASSERT_TRUE(Runs(last));
    // An administrator may end anyone's.
    EXPECT_TRUE(controller.Cancel(0, 0, true));
    EXPECT_EQ("ended -9", Status(last));
    controller.WaitIdle();
    EXPECT_EQ(started, (std::vector<std::int64_t>{running, last}));

    // A request that has ended keeps its result.
    release = true;
    const std::int64_t done = Queue(mine);
    controller.Start();
    controller.WaitIdle();
    EXPECT_EQ("ended 0", Status(done));
    EXPECT_TRUE(controller.Cancel(done, mine, false));
    EXPECT_EQ("ended 0", Status(done));
}

// A client's request that comes while the thread is ending (here: its start just failed) is
// started by that thread, not left waiting for a start that may never come.
TEST_F(RestoreCancelTest, ARequestQueuedWhileTheThreadEndsIsStarted) {
    release = true;
    const std::int64_t first = Queue(1500);
    std::int64_t late = 0;
    RestoresController* controller = nullptr;
    bool failedOnce = false;
    pipe::JobControls jobs(
        [&](pipe::JobKind kind, pipe::JobToken& token) -> std::unique_ptr<pipe::JobThread> {
            if (kind != pipe::JobKind::restore) {
                return pipe::MakeDefaultJob(kind, token);
            }
            if (!failedOnce) {
                failedOnce = true;
                late = Queue(1501);
                controller->Start();
                return nullptr;
            }
            return NextJob(token);
        });
    RestoresController restores(jobs);
    controller = &restores;
    restores.Start();
    restores.WaitIdle();
    EXPECT_EQ("ended 0", Status(first));
    EXPECT_EQ("ended 0", Status(late));
}

}  // namespace
}  // namespace brelloc::app
