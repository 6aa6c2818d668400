#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <wx/init.h>

#include <cstring>
#include <filesystem>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <wx/arrstr.h>

#include "conf/startup/single_instance.h"
#include "conf/startup/switches.h"
#include "platform/localrequest.h"
#include "testing/support/testing.h"

namespace brelloc::conf {
namespace {

// The switches' effects in one line: the tab, the user name, and the flags that are set.
wxString Effects(const Switches& s) {
    wxString out = wxString::Format("tab %d", static_cast<int>(s.tab));
    if (!s.userName.empty()) {
        out += " user " + s.userName;
    }
    const std::pair<bool, const char*> flags[] = {
        {s.waitForDebugger, "debug"},
        {s.elevated, "elevate"},
        {s.firstBoot, "firstboot"},
        {s.proxyDialog, "proxy"},
        {s.seedSelect, "seed"},
        {s.startBackup, "startbackup"},
        {s.autoActivate, "auto"},
        {s.assistedActivate, "assisted"},
        {s.passwordFromInput, "password"},
        {s.passwordRefused, "password-refused"},
    };
    for (const auto& [on, name] : flags) {
        if (on) {
            out += wxString(" ") + name;
        }
    }
    if (s.proxyWindow != 0) {
        out += wxString::Format(" window %llu", static_cast<unsigned long long>(s.proxyWindow));
    }
    return out;
}

TEST(Switches, TableOfCommandLines) {
    const std::pair<std::vector<wxString>, const char*> cases[] = {
        {{}, "tab 0"},
        {{"/restore"}, "tab 1"},
        {{"/SCHEDULE"}, "tab 2"},
        {{"/backupsets"}, "tab 3"},
        {{"/FileSelection"}, "tab 4"},
        // Modes count only as the first argument.
        {{"/elevate", "/restore"}, "tab 0 elevate"},
        {{"/d", "/firstboot"}, "tab 0 debug"},
        {{"/seedselect", "/startbackup"}, "tab 0 seed startbackup"},
        {{"/seedselect", "/restore"}, "tab 0 seed"},
        {{"/proxydialog", "4711"}, "tab 0 proxy window 4711"},
        {{"/proxydialog", "x"}, "tab 0 proxy"},
        {{"/firstboot", "/username", "ann"}, "tab 0 user ann firstboot"},
        {{"/autoactivate"}, "tab 0 auto"},
        {{"/assistedactivate", "/d"}, "tab 0 debug assisted"},
        // A value switch as the last argument is ignored; a value is taken whatever it is.
        {{"/restore", "/username"}, "tab 1"},
        {{"/username", "/password"}, "tab 0 user /password"},
        // A password comes from standard input; one on the command line is refused.
        {{"/password", "-"}, "tab 0 password"},
        {{"/password", "secret", "/restore"}, "tab 0 password-refused"},
        {{"/password"}, "tab 0"},
    };
    for (const auto& [arguments, effects] : cases) {
        const wxString line = wxJoin(wxArrayString(arguments.size(), arguments.data()), ' ');
        EXPECT_EQ(effects, Effects(ParseSwitches(arguments))) << line;
    }
    EXPECT_EQ(TabId::Restore, TabForStart(StartTab::Restore, TabId::Welcome));
    EXPECT_EQ(TabId::Options, TabForStart(StartTab::Schedule, TabId::Welcome));
    EXPECT_EQ(TabId::Sets, TabForStart(StartTab::BackupSets, TabId::Welcome));
    EXPECT_EQ(TabId::Files, TabForStart(StartTab::FileSelection, TabId::Welcome));
    EXPECT_EQ(TabId::History, TabForStart(StartTab::None, TabId::History));
}

TEST(SingleInstance, LaterCopiesHandTheirTabToTheFirstAndEnd) {
    wxInitializer toolkit;  // the listener is a toolkit thread
    testing_support::TempDir dir;
    const auto path = dir.path() / "run" / "conf-test";
    std::mutex lock;
    std::condition_variable changed;
    std::vector<StartTab> heard;
    SingleInstance first(path);
    ASSERT_EQ(SingleInstance::Outcome::First, first.Claim(StartTab::None, [&](StartTab tab) {
        std::lock_guard guard(lock);
        heard.push_back(tab);
        changed.notify_all();
    }));
    for (StartTab tab : {StartTab::Restore, StartTab::None, StartTab::FileSelection}) {
        SingleInstance later(path);
        EXPECT_EQ(SingleInstance::Outcome::HandedOver,
                  later.Claim(tab, [](StartTab) { ADD_FAILURE() << "a copy heard something"; }));
    }
    {
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return heard.size() == 3; });
    }
    EXPECT_EQ((std::vector<StartTab>{StartTab::Restore, StartTab::None, StartTab::FileSelection}),
              heard);

    // Once the first has gone, and with a socket file left behind as after a crash, the next
    // copy takes its place.
    first.Release();
    EXPECT_FALSE(std::filesystem::exists(path));
    const int dead = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(0, ::bind(dead, reinterpret_cast<sockaddr*>(&address), sizeof address));
    ::close(dead);
    ASSERT_TRUE(std::filesystem::is_socket(path));
    SingleInstance next(path);
    EXPECT_EQ(SingleInstance::Outcome::First, next.Claim(StartTab::None, [](StartTab) {}));
}

// The installer's requests, as it sends them: each answered, a close passed on.
TEST(SingleInstance, AnswersTheInstallersCloseRequests) {
    wxInitializer toolkit;
    testing_support::TempDir dir;
    const auto path = dir.path() / "brelloctestconf.socket";
    std::mutex lock;
    std::condition_variable changed;
    int closes = 0;
    SingleInstance first(path);
    ASSERT_EQ(SingleInstance::Outcome::First, first.Claim(
                                                  StartTab::None, [](StartTab) {},
                                                  [&] {
                                                      std::lock_guard guard(lock);
                                                      ++closes;
                                                      changed.notify_all();
                                                  }));
    // Root may ask for the close that ends a running backup first; the user may not.
    const bool root = ::geteuid() == 0;
    const struct {
        const char* request;
        std::string answer;
        int closes;
    } cases[] = {
        {"close", "0", 1},
        {"reinstall-close", root ? "0" : "5", root ? 2 : 1},
        {"format disk", "1", root ? 2 : 1},
    };
    for (const auto& c : cases) {
        std::string answer;
        platform::askLocalSocket(
            path.string(), std::string(c.request) + "\n", [](uid_t) { return true; }, 5000,
            &answer);
        EXPECT_EQ(c.answer, answer) << c.request;
        std::unique_lock guard(lock);
        EXPECT_TRUE(changed.wait_for(guard, std::chrono::seconds(10), [&] {
            return closes == c.closes;
        })) << c.request;
    }
}

TEST(SingleInstance, AFileInTheWayIsNeitherReplacedNorTakenForAnInstance) {
    wxInitializer toolkit;
    testing_support::TempDir dir;
    testing_support::writeWhole(dir.path() / "conf-test", "keep");
    SingleInstance copy(dir.path() / "conf-test");
    EXPECT_EQ(SingleInstance::Outcome::Failed, copy.Claim(StartTab::None, [](StartTab) {}));
    EXPECT_EQ("keep", testing_support::readWhole(dir.path() / "conf-test"));
}

}  // namespace
}  // namespace brelloc::conf
