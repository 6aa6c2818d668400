/*
 * Tests the command line parsing through a table, and the hand-over between copies through real
 * sockets in temporary folders. The socket tests start a first copy whose callbacks record what
 * they hear under a mutex, then send it requests and compare both the answers and the records.
 * Each of them creates a wxInitializer before any copy, since a claim may start a listener thread.
 * The last one checks that an ordinary file at the socket's path survives a claim.
 */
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
#include <tuple>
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
    // The tab is printed even when it is 0, so each expected text starts with it and a tab set by
    // mistake shows up as a mismatch.
    wxString out = wxString::Format("tab %d", static_cast<int>(s.tab));
    if (!s.userName.empty()) {
        out += " user " + s.userName;
    }
    // The words come out in this table's order, whatever the order on the command line:
    // "/assistedactivate /d" prints "debug assisted".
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
    if (!s.restorePath.empty()) {
        out += " at " + s.restorePath;
    }
    // Zero stands for no window, so "/proxydialog x", whose value is not a number, prints just
    // "proxy".
    if (s.proxyWindow != 0) {
        out += wxString::Format(" window %llu", static_cast<unsigned long long>(s.proxyWindow));
    }
    return out;
}

TEST(Switches, TableOfCommandLines) {
    // Each row pairs the arguments with the full text of Effects, so a flag that is set but not
    // expected fails the row as well.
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
        // The item the restore tab opens at: an absolute path that is no switch.
        {{"/restore", "/home/ann/report.pdf"}, "tab 1 at /home/ann/report.pdf"},
        {{"/restore", "/Schedule"}, "tab 1"},
        {{"/restore", "relative/x"}, "tab 1"},
        {{"/backupsets", "/home/ann"}, "tab 3"},
    };
    for (const auto& [arguments, effects] : cases) {
        // The joined line serves only as the failure message that tells which row went wrong.
        const wxString line = wxJoin(wxArrayString(arguments.size(), arguments.data()), ' ');
        EXPECT_EQ(effects, Effects(ParseSwitches(arguments))) << line;
    }
    // The second argument is the tab for a start without a wish. Welcome must not come back for
    // the four named tabs, while None has to return whatever was passed, here History.
    EXPECT_EQ(TabId::Restore, TabForStart(StartTab::Restore, TabId::Welcome));
    EXPECT_EQ(TabId::Options, TabForStart(StartTab::Schedule, TabId::Welcome));
    EXPECT_EQ(TabId::Sets, TabForStart(StartTab::BackupSets, TabId::Welcome));
    EXPECT_EQ(TabId::Files, TabForStart(StartTab::FileSelection, TabId::Welcome));
    EXPECT_EQ(TabId::History, TabForStart(StartTab::None, TabId::History));

    // The columns are the item, whether it is a folder, and the expected result. The rows for
    // "/top" and "/" guard the cases where cutting at the last slash would leave an empty text.
    const std::tuple<const char*, bool, const char*> folders[] = {
        {"/home/ann/report.pdf", false, "/home/ann"},
        {"/home/ann/tree", true, "/home/ann/tree"},
        {"/home/ann/tree/", true, "/home/ann/tree"},
        {"/top", false, "/"},
        {"/", true, "/"},
        {"/", false, "/"},
    };
    for (const auto& [path, isFolder, folder] : folders) {
        EXPECT_EQ(wxString(folder), RestoreFolderFor(path, isFolder)) << path;
    }
}

TEST(SingleInstance, LaterCopiesHandTheirTabToTheFirstAndEnd) {
    wxInitializer toolkit;  // the listener is a toolkit thread
    testing_support::TempDir dir;
    // The folder "run" does not exist yet, so the first claim also proves that the socket's parent
    // folder gets created.
    const auto path = dir.path() / "run" / "conf-test";
    // The callback runs on the listener thread while the test reads the lists on its own, so both
    // sides take this lock.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<StartTab> heard;
    std::vector<wxString> paths;
    SingleInstance first(path);
    ASSERT_EQ(SingleInstance::Outcome::First,
              first.Claim(StartTab::None, [&](StartTab tab, const wxString& item) {
                  std::lock_guard guard(lock);
                  heard.push_back(tab);
                  paths.push_back(item);
                  changed.notify_all();
              }));
    // The item a restore opens at goes with its tab: a name with spaces, of any length; one with
    // a line break cannot be a request's, and goes without.
    const wxString longName = "/home/ann/" + wxString(3000, 'x') + " y.txt";
    // The copies run one after another, so the order of this list is also the order in which the
    // first copy must hear them.
    const std::pair<StartTab, wxString> copies[] = {{StartTab::Restore, "/home/ann/my report.pdf"},
                                                    {StartTab::None, ""},
                                                    {StartTab::FileSelection, ""},
                                                    {StartTab::Restore, longName},
                                                    {StartTab::Restore, "/home/ann/a\nb"}};
    for (const auto& [tab, item] : copies) {
        // A fresh object for each round plays a later copy. It is handed over rather than made
        // first, so its own callback must stay silent and fails the test if called.
        SingleInstance later(path);
        EXPECT_EQ(
            SingleInstance::Outcome::HandedOver,
            later.Claim(
                tab, [](StartTab, const wxString&) { ADD_FAILURE() << "a copy heard something"; },
                {}, item));
    }
    {
        std::unique_lock guard(lock);
        // Waiting for the number of requests, not for a single signal, copes with signals sent
        // before the wait began.
        changed.wait(guard, [&] { return heard.size() == std::size(copies); });
    }
    EXPECT_EQ((std::vector<StartTab>{StartTab::Restore, StartTab::None, StartTab::FileSelection,
                                     StartTab::Restore, StartTab::Restore}),
              heard);
    // Paths line up with the tabs above. The fourth proves that a name of more than 3000
    // characters arrives whole, and the fifth is empty because its line break kept it out of the
    // request.
    EXPECT_EQ((std::vector<wxString>{"/home/ann/my report.pdf", "", "", longName, ""}), paths);

    // Once the first has gone, and with a socket file left behind as after a crash, the next
    // copy takes its place.
    first.Release();
    // Releasing the first copy must remove the socket file too; the bind below also needs the name
    // to be free.
    EXPECT_FALSE(std::filesystem::exists(path));
    // Binding creates the socket file and closing the descriptor does not remove it. As nobody
    // listens on it, the next copy gets no answer and has to clear the leftover away.
    const int dead = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(0, ::bind(dead, reinterpret_cast<sockaddr*>(&address), sizeof address));
    ::close(dead);
    // Makes sure the leftover is really there, as otherwise the claim below would succeed without
    // testing anything.
    ASSERT_TRUE(std::filesystem::is_socket(path));
    SingleInstance next(path);
    EXPECT_EQ(SingleInstance::Outcome::First,
              next.Claim(StartTab::None, [](StartTab, const wxString&) {}));
}

// The installer's requests, as it sends them: each answered, a close passed on.
TEST(SingleInstance, AnswersTheInstallersCloseRequests) {
    wxInitializer toolkit;
    testing_support::TempDir dir;
    const auto path = dir.path() / "brelloctestconf.socket";
    std::mutex lock;
    std::condition_variable changed;
    // Counts the calls of the close callback, written on the listener thread and read here under
    // the lock.
    int closes = 0;
    SingleInstance first(path);
    ASSERT_EQ(SingleInstance::Outcome::First, first.Claim(
                                                  StartTab::None, [](StartTab, const wxString&) {},
                                                  [&] {
                                                      std::lock_guard guard(lock);
                                                      ++closes;
                                                      changed.notify_all();
                                                  }));
    // Root may ask for the close that ends a running backup first; the user may not.
    const bool root = ::geteuid() == 0;
    // The closes column is the running total after the row, not the row's own share. As root it
    // goes 1, 2, 2; as another user it stays at 1, because the second request is denied with 5 and
    // the unknown one is refused with 1.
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
        // The check of the listener's user accepts anyone, since this test is about the answers.
        // The line break ends the request.
        platform::askLocalSocket(
            path.string(), std::string(c.request) + "\n", [](uid_t) { return true; }, 5000,
            &answer);
        EXPECT_EQ(c.answer, answer) << c.request;
        std::unique_lock guard(lock);
        // The predicate is tested before any waiting, so a total that is already right passes at
        // once; the ten seconds only bound a failing run.
        EXPECT_TRUE(changed.wait_for(guard, std::chrono::seconds(10), [&] {
            return closes == c.closes;
        })) << c.request;
    }
}

TEST(SingleInstance, AFileInTheWayIsNeitherReplacedNorTakenForAnInstance) {
    wxInitializer toolkit;
    testing_support::TempDir dir;
    // The file has no listener behind it, so the claim can neither hand over nor take the place.
    testing_support::writeWhole(dir.path() / "conf-test", "keep");
    SingleInstance copy(dir.path() / "conf-test");
    EXPECT_EQ(SingleInstance::Outcome::Failed,
              copy.Claim(StartTab::None, [](StartTab, const wxString&) {}));
    // The content, not just the existence, is compared, so a file deleted and made anew would be
    // noticed.
    EXPECT_EQ("keep", testing_support::readWhole(dir.path() / "conf-test"));
}

}  // namespace
}  // namespace brelloc::conf
