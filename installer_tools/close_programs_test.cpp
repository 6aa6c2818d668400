/*
 * Runs the closing and restarting actions against real child processes. The children are copies of
 * one test program, placed under the product's image names because the actions find programs by
 * image. Each child writes down the requests it takes, and finish() collects that text once the
 * action has returned, so a test can compare what was sent, what was logged and how the child
 * ended. The time limits come from the shared closingLimits(), which a test must set before it
 * runs the action.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "installer_tools/setup_fixture.h"
#include "testing/support/announcing_child.h"
#include "testing/support/beside_program.h"

namespace brelloc::setup {
namespace {

namespace fs = std::filesystem;

class ClosingTest : public SetupTest {
protected:
    // GTEST_SKIP in SetUp keeps the test body from running, so the tests can rely on uid 0 in
    // texts such as "of user 0" and "FROM 0".
    void SetUp() override {
        // The installer runs as root: only root's close request ends a running backup.
        if (::geteuid() != 0)
            GTEST_SKIP() << "the installer's requests are root's";
    }

    // Starts the test program under `image`'s name, so that it is that program to the action.
    testing_support::AnnouncingChild start(const std::string& image,
                                           std::vector<std::string> options) {
        // The file name decides which program the child is to processesNamed(). The copy is made
        // once and used again by later cases of the same test.
        const fs::path program = root_ / "bin" / image;
        fs::create_directories(program.parent_path());
        if (!fs::exists(program))
            fs::copy_file(STATUS_PEER_PATH, program);
        options.insert(options.begin(), program.string());
        return testing_support::spawnAnnouncing(options, root_ / (image + ".log"), image, true);
    }

    // Everything the program took, once it ended (it is asked to, if it still runs).
    static std::string finish(testing_support::AnnouncingChild& child) {
        ::close(child.input);
        // Text already taken from the child comes first, then what is still unread. The input has
        // to be closed before the loop below: read() returns 0 only after the child's end of the
        // output is closed, and a child still waiting for input would keep it open forever.
        std::string output = child.rest;
        char buffer[256];
        ssize_t got = 0;
        while ((got = ::read(child.output, buffer, sizeof buffer)) > 0)
            output.append(buffer, static_cast<size_t>(got));
        ::close(child.output);
        ::waitpid(child.pid, nullptr, 0);
        return output;
    }

    std::string stat() const { return code_ + "stat"; }
    std::string conf() const { return code_ + "conf"; }
};

TEST_F(ClosingTest, AsksEachProgramToCloseWaitsAndEndsTheOnesThatStay) {
    // The status program gets two requests in this order, the plain close and then
    // reinstall-close; the configuration program gets only the first.
    const std::string closed = "GOT close FROM 0\n";
    const std::string both = "GOT close FROM 0\nGOT reinstall-close FROM 0\n";
    struct Case {
        const char* what;
        // No value means the program is not started at all. An empty vector starts it without
        // options, and it then answers but stays until it is terminated.
        std::optional<std::vector<std::string>> statOptions, confOptions;
        std::string statTook, confTook;
        std::vector<std::string> logged;  // after "CloseBrellocApps: <program> "
    } cases[] = {
        {"both close as asked",
         std::vector<std::string>{"--ends-on", "reinstall-close"},
         std::vector<std::string>{"--ends-on", "close"},
         both,
         closed,
         {"of user 0 answered the close request",
          "of user 0 answered the reinstall-close request"}},
        {"a status program that stays is terminated",
         std::vector<std::string>{},
         std::nullopt,
         both,
         "",
         {"of user 0 answered the reinstall-close request"}},
        {"a program that does not answer is not waited for without end",
         std::vector<std::string>{"--mute"},
         std::vector<std::string>{"--mute"},
         both,
         closed,
         {"of user 0 did not answer the close request: 1460"}},
        {"nothing runs", std::nullopt, std::nullopt, "", "", {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Several cases expect the same lines, so the log must start empty for each.
        session_.log.clear();
        session_.properties = {{"APPCODENAME", code_}};
        std::optional<testing_support::AnnouncingChild> statChild, confChild;
        if (c.statOptions)
            statChild = start(stat(), *c.statOptions);
        if (c.confOptions)
            confChild = start(conf(), *c.confOptions);
        // closeProducts() takes its list of processes when it starts, so the children have to be
        // running before this call.
        EXPECT_EQ(run(CloseBrellocApps), kActionSucceeded);
        if (statChild) {
            EXPECT_EQ(finish(*statChild), c.statTook);
        }
        if (confChild) {
            EXPECT_EQ(finish(*confChild), c.confTook);
        }
        for (const auto& line : c.logged)
            EXPECT_TRUE(session_.logged("CloseBrellocApps: " + stat() + " " + line))
                << ::testing::PrintToString(session_.log);
        // Computed first for a reason: when the vector is empty, stayed is true and the || below
        // never reaches front(), which an empty vector does not allow.
        const bool stayed = c.statOptions && c.statOptions->empty();
        // The line must appear for a program that stays or is mute, and must be absent for one
        // that ended by itself. If none was started, pid 0 gives a text that is never logged.
        EXPECT_EQ(session_.logged("CloseBrellocApps: " + stat() + " (process " +
                                  std::to_string(statChild ? statChild->pid : 0) +
                                  ") did not end; terminated"),
                  stayed || (c.statOptions && c.statOptions->front() == "--mute"));
        EXPECT_TRUE(
            session_.logged("CloseBrellocApps: service " + code_ + "backup is not running"));
    }
}

TEST_F(ClosingTest, ProgramsThatHoldTheSenderAreEndedAtOneDeadline) {
    // With 1500 ms, the two unanswered requests to the status program use up the time. For the
    // configuration program the wait is then 0, so askToClose() sends nothing and logs 1460,
    // ERROR_TIMEOUT, by itself; that is why confTook is empty. With 4000 ms there is time left to
    // send the third request.
    struct Case {
        const char* what;
        const char* option;
        DWORD programsMs;
        std::string statTook, confTook;
        std::vector<std::string> logged;  // after "CloseBrellocApps: "
    } cases[] = {
        // Bounding each byte's wait alone would take 64 bytes, then call the answer malformed.
        {"answers a byte at a time, never a whole line",
         "--trickle",
         4000,
         "GOT close FROM 0\nGOT reinstall-close FROM 0\n",
         "GOT close FROM 0\n",
         {stat() + " of user 0 did not answer the close request: 1460",
          stat() + " of user 0 did not answer the reinstall-close request: 1460",
          conf() + " of user 0 did not answer the close request: 1460"}},
        // The first program's silence spends the time the others would have had.
        {"never answers",
         "--mute",
         1500,
         "GOT close FROM 0\nGOT reinstall-close FROM 0\n",
         "",
         {stat() + " of user 0 did not answer the reinstall-close request: 1460",
          conf() + " of user 0 did not answer the close request: 1460"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        session_.log.clear();
        session_.properties = {{"APPCODENAME", code_}};
        // closingLimits() returns a reference to one static object. closeProducts() builds its
        // Deadline from it on entry, so a value set after run() starts would not count.
        closingLimits().programsMs = c.programsMs;
        auto statChild = start(stat(), {c.option});
        auto confChild = start(conf(), {c.option});
        EXPECT_EQ(run(CloseBrellocApps), kActionSucceeded);
        // Both were ended without their input closing: the action did not wait for them.
        for (auto* child : {&statChild, &confChild}) {
            int status = 0;
            // Must come before finish(), which closes the input and would let a running child end
            // by itself, hiding whether SIGKILL ended it. The child is reaped here, so the
            // waitpid() in finish() finds nothing more, which it ignores.
            ASSERT_EQ(::waitpid(child->pid, &status, 0), child->pid);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        }
        // What a killed child had written can still be read from its output.
        EXPECT_EQ(finish(statChild), c.statTook);
        EXPECT_EQ(finish(confChild), c.confTook);
        for (const auto& line : c.logged)
            EXPECT_TRUE(session_.logged("CloseBrellocApps: " + line))
                << ::testing::PrintToString(session_.log);
        for (const auto& [program, child] :
             {std::pair{stat(), &statChild}, std::pair{conf(), &confChild}})
            EXPECT_TRUE(session_.logged("CloseBrellocApps: " + program + " (process " +
                                        std::to_string(child->pid) + ") did not end; terminated"))
                << ::testing::PrintToString(session_.log);
    }
}

TEST_F(ClosingTest, StartsAgainOnlyWhatAWholeListNamesAndNeverAsRoot) {
    // Has to be the same path that restartListPath() builds from the runtime folder, or the action
    // finds no list and logs nothing about it.
    const fs::path list = root_ / "run" / code_ / "programs-to-restart";
    fs::create_directories(list.parent_path());
    // The list's fields, each ending in a NUL.
    const auto fields = [](std::initializer_list<std::string> texts) {
        std::string bytes;
        for (const auto& text : texts)
            bytes += text + '\0';
        return bytes;
    };
    // readClosed() continues this line with "; ignored", so the check matches on part of a line
    // only.
    const std::string damaged = list.string() + " is damaged";
    const std::string unended = fields({"1000", "7", "1", "/bin/true"});
    // Fields are uid, session, argument count, arguments, variable count, variables. The cut
    // record announces 2 arguments with only 1 field left, so decodeClosed() refuses it. A missing
    // last NUL is refused before any number is read, and "=x" because its '=' is at position 0.
    // Root's record is whole, but its program is skipped by uid.
    struct Case {
        const char* what;
        std::string listed;
        std::string logged;  // after "RestartBrellocApps: "
    } cases[] = {
        {"root's program", fields({"0", "7", "1", "/bin/true", "0"}),
         "true of root is not started"},
        {"a cut record", fields({"1000", "7", "2", "/bin/true"}), damaged},
        {"no NUL at the end", unended.substr(0, unended.size() - 1), damaged},
        {"a variable without a name", fields({"1000", "7", "1", "/bin/true", "1", "=x"}), damaged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        session_.log.clear();
        // The action fails without a code name, though it uses the name for nothing else: the
        // programs to start come from the list.
        session_.properties = {{"APPCODENAME", code_}};
        testing_support::writeWhole(list, c.listed);
        ::chmod(list.c_str(), 0600);
        EXPECT_EQ(run(RestartBrellocApps), kActionSucceeded);
        EXPECT_TRUE(session_.logged("RestartBrellocApps: " + c.logged))
            << ::testing::PrintToString(session_.log);
        // The list is deleted after it is read and before any program is started, even if it was
        // damaged, so a second run cannot start the same programs again.
        EXPECT_FALSE(fs::exists(list)) << "a list is used once";
    }
}

TEST_F(ClosingTest, StopsTheServiceAndWaitsForItsStop) {
    // Started without start(), because the service is found by the name given to --service, not by
    // the name of its image.
    auto launcher = testing_support::spawnAnnouncing(
        {std::string(STATUS_PEER_PATH), "--service", code_ + "backup"}, root_ / "launcher.log",
        "launcher", true);
    // Only CustomActionData is set, so readCodeName() has to fall back to it after finding no
    // APPCODENAME.
    session_.properties = {{"CustomActionData", code_}};
    EXPECT_EQ(run(CloseBrellocApps), kActionSucceeded);
    EXPECT_TRUE(session_.logged("CloseBrellocApps: service " + code_ + "backup stopped"))
        << ::testing::PrintToString(session_.log);
    const std::string took = finish(launcher);
    // Only the first line is compared, so anything the launcher writes after the stop request does
    // not matter. The sender is this process, hence its own uid.
    EXPECT_EQ(took.substr(0, took.find('\n')), "GOT stop FROM " + std::to_string(::geteuid()));
}

TEST_F(ClosingTest, FindsTheCodeNameOrFailsWithTheMissingPropertyLine) {
    // The old code name is cut from the file name: "C:\Program Files\Old\OLDconf.exe" gives
    // "OLDconf.exe", then "OLDconf", then "OLD". A bare "conf" leaves nothing in front, which is
    // logged but is no failure. An APPCODENAME of 260 characters is not accepted, and
    // CustomActionData is used instead.
    struct Case {
        const char* what;
        std::map<std::string, std::string> properties;
        CustomAction action;
        DWORD result;
        std::string logged;
    } cases[] = {
        {"immediate",
         {{"APPCODENAME", "CODE"}},
         CloseBrellocApps,
         kActionSucceeded,
         "CloseBrellocApps: service CODEbackup"},
        {"deferred",
         {{"APPCODENAME", ""}, {"CustomActionData", "CODE"}},
         CloseBrellocApps,
         kActionSucceeded,
         "CloseBrellocApps: service CODEbackup"},
        {"code name too long",
         {{"APPCODENAME", std::string(260, 'c')}, {"CustomActionData", "CODE"}},
         CloseBrellocApps,
         kActionSucceeded,
         "CloseBrellocApps: service CODEbackup"},
        {"neither",
         {{"CustomActionData", ""}},
         CloseBrellocApps,
         kActionFailed,
         "CloseBrellocApps: missing APPCODENAME or CustomActionData"},
        {"old brand's program",
         {{"OLDBRANDCONFAPPLOC", "C:\\Program Files\\Old\\OLDconf.exe"}},
         CloseOldBrellocApps,
         kActionSucceeded,
         "CloseOldBrellocApps: service OLDbackup"},
        {"old brand's program here",
         {{"OLDBRANDCONFAPPLOC", "/usr/lib/old/OLDconf"}},
         CloseOldBrellocApps,
         kActionSucceeded,
         "CloseOldBrellocApps: service OLDbackup"},
        {"no old program",
         {},
         CloseOldBrellocApps,
         kActionFailed,
         "CloseOldBrellocApps: missing OLDBRANDCONFAPPLOC"},
        {"not a program of the product",
         {{"OLDBRANDCONFAPPLOC", "/usr/bin/conf"}},
         CloseOldBrellocApps,
         kActionSucceeded,
         "CloseOldBrellocApps: no code name in /usr/bin/conf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The first three cases expect the same line, so without this the second and third could
        // pass on what the first one logged.
        session_.log.clear();
        session_.properties = c.properties;
        EXPECT_EQ(run(c.action), c.result);
        EXPECT_TRUE(session_.logged(c.logged)) << ::testing::PrintToString(session_.log);
    }
}

}  // namespace
}  // namespace brelloc::setup
