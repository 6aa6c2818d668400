#include "conf/startup/elevation.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace brelloc::conf {
namespace {

// Root is an administrator whatever the group; a user outside the group is not.
TEST(ElevationTest, RootWritesDirectlyOthersOutsideTheGroupDoNot) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    EXPECT_FALSE(IsProcessUnelevated("nosuchgroupanywhere"));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0) {
            ::_exit(2);
        }
        ::_exit(IsProcessUnelevated() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The way to the rights names the group and the user in the command an administrator runs.
TEST(ElevationTest, TheWayToTheRightsNamesTheGroupAndTheUser) {
    const wxString text = AdministratorHowTo("Backup", "alice", "backupadmins");
    EXPECT_NE(wxNOT_FOUND, text.Find("sudo adduser alice backupadmins")) << text;
    EXPECT_NE(wxNOT_FOUND, text.Find("open Backup once more")) << text;
}

}  // namespace
}  // namespace brelloc::conf
