#include "service/restore/restores_thread.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <wx/init.h>

#include <mutex>
#include <vector>

#include "service/db/restore_queue.h"
#include "service/db/state_database.h"
#include "service/settings/optionssettings.h"
#include "service/settings/settings_testing.h"
#include "service/settings/statesettings.h"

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

}  // namespace
}  // namespace brelloc::app
