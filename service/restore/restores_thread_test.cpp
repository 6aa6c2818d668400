#include "service/restore/restores_thread.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <wx/init.h>

#include "service/db/restore_queue.h"
#include "service/db/state_database.h"
#include "service/settings/optionssettings.h"
#include "service/settings/settings_testing.h"
#include "service/settings/statesettings.h"

namespace brelloc::app {
namespace {

class RestoresThreadTest : public SettingsTestRoot {
protected:
    wxInitializer toolkit;
    pipe::JobControls jobs;
};

TEST_F(RestoresThreadTest, AnEmptyQueueEmptiesTheTokensAndTheThreadEnds) {
    OptionsSettings::Section()->SetBool("oauth", true);
    StateSettings::SetRestoreToken("key", "secret");
    {
        RestoresController controller(jobs);
        controller.Start();
        controller.WaitIdle();  // it ends by itself
        EXPECT_FALSE(controller.IsRunning());
    }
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
    RestoresController controller(jobs);
    controller.Start();
    controller.WaitIdle();
    // The restore job could not start: the request waits for the next start, and the
    // thread ended after its token clean-up.
    EXPECT_TRUE(StateSettings::GetRestoreToken().first.empty());
    controller.Stop();
    RestoreQueue queue;
    EXPECT_TRUE(queue.HasPendingRestore());
    // After a stop nothing new starts.
    controller.Start();
    EXPECT_FALSE(controller.IsRunning());
}

}  // namespace
}  // namespace brelloc::app
