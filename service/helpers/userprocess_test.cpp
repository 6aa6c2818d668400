/*
 * Checks command-line splitting, the search for processes by name and the starting of programs
 * under several identities. The starting tests need root: they make a throw-away account and a
 * session record that names it. Each runs a small shell probe that prints who it is, and captures
 * that text through a pipe put in place of the test's standard output. A failed start has the last
 * error as its second result, which the capture helper carries past its own cleanup.
 */
#include "service/helpers/userprocess.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wx/init.h>
#include <wx/log.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/errors.h"
#include "platform/privileges.h"
#include "platform/sessions.h"
#include "platform/userprocess.h"
#include "testing/support/capabilities.h"
#include "testing/support/testing.h"

namespace {

namespace fs = std::filesystem;

// Blanks inside quotes stay in the word, runs of blanks and tabs part words, an empty pair of
// quotes still makes a word, and an empty line makes none.
TEST(CommandLines, SplitAsTheProgramsWriteThem) {
    struct Case {
        const char* line;
        std::vector<std::string> words;
    } cases[] = {
        {"/usr/bin/prog /show", {"/usr/bin/prog", "/show"}},
        {"  \"/opt/my prog/bin\"  a\tb ", {"/opt/my prog/bin", "a", "b"}},
        {"prog \"\" x", {"prog", "", "x"}},
        {"prog say\\\"hi\\\"", {"prog", "say\"hi\""}},
        {"", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SplitCommandLine(c.line), c.words) << c.line;
}

TEST(Sessions, FindsProcessesByNameWithinASession) {
    wxInitializer toolkit;
    const std::int32_t own = GetCurrentProcessSessionId();
    // A failure value of -1 must stop the test here: cast to unsigned below it would equal
    // kAnySession, and the search would pass without filtering by session.
    ASSERT_GE(own, 0);
    // The kernel keeps at most 15 characters in comm, so a longer program name is looked up in its
    // cut form.
    std::ifstream comm("/proc/self/comm");
    std::string name;
    std::getline(comm, name);
    // The upper-cased copy has to match too, as the search disregards ASCII case.
    std::string upper = name;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::uint32_t pid = 0;
    EXPECT_TRUE(FindProcessInSession(wxString::FromUTF8(upper), kAnySession, pid));
    EXPECT_TRUE(
        FindProcessInSession(wxString::FromUTF8(name), static_cast<std::uint32_t>(own), pid));
    // The name does exist, so only the session filter can turn this search down.
    EXPECT_FALSE(FindProcessInSession(wxString::FromUTF8(name), 0x7FFFFFF0, pid));
    EXPECT_FALSE(FindProcessInSession("no-such-program", kAnySession, pid));
}

// Output of a started program: the test's standard output is a pipe while it starts, and the
// program's copy is the pipe's last writer, so the read ends when the program does.
std::string runCapturing(const wxString& command, std::uint32_t session, std::uint32_t source,
                         bool* started) {
    int pipeFds[2];
    EXPECT_EQ(0, ::pipe(pipeFds));
    // Text still buffered by the test would otherwise be flushed into the pipe and read back as
    // the program's output.
    std::fflush(stdout);
    const int saved = ::dup(1);
    ::dup2(pipeFds[1], 1);
    ::close(pipeFds[1]);
    *started = CreateProcessInSession(command, session, source);
    // Kept over the cleanup and the reading below and put back at the end, so that callers see the
    // error of the start and not a later one.
    const platform::DWORD error = platform::GetLastError();
    ::dup2(saved, 1);
    ::close(saved);
    std::string output;
    char buffer[256];
    ssize_t got;
    // When nothing was started, restoring descriptor 1 has already closed the last writer, so the
    // first read returns 0 and the output is empty.
    while ((got = ::read(pipeFds[0], buffer, sizeof buffer)) > 0)
        output.append(buffer, static_cast<size_t>(got));
    ::close(pipeFds[0]);
    platform::SetLastError(error);
    return output;
}

// A lock on the folder of the account files, so no file has to be made for it.
const std::string kAccountLock = "flock /etc ";

// A throw-away account with a supplementary group, removed after the suite.
class OtherUser : public ::testing::Test {
protected:
    // Runs once before the suite's tests. Without root it leaves `name` empty, which the teardown
    // takes as "no account was made".
    static void SetUpTestSuite() {
        if (::geteuid() != 0)
            return;
        // The process id keeps the accounts of test processes running side by side apart.
        name = "brtest" + std::to_string(::getpid());
        // Tests of several processes change the account files at once: one at a time.
        testing_support::runCommand(kAccountLock + "useradd -M -N -g users -G audio -s /bin/sh " +
                                    name);
        uid = static_cast<uid_t>(std::stoul(testing_support::runCommand("id -u " + name)));
    }
    static void TearDownTestSuite() {
        if (!name.empty())
            testing_support::runCommand(kAccountLock + "userdel " + name + " 2>/dev/null || true");
        name.clear();
    }
    void SetUp() override {
        SKIP_WITHOUT_PEER(::geteuid() == 0, "starting a process as another user needs root");
        ASSERT_FALSE(name.empty());
        platform::setSessionsFolderForTesting(sessions.path().string());
        // The file's name is the session number the tests pass. The temporary stream closes at the
        // end of the statement, so the record is complete before a test starts a program.
        std::ofstream(sessions / "4242")
            << "# logind\nUID=" << uid << "\nUSER=" << name << "\nDISPLAY=:7\n";
    }
    void TearDown() override { platform::setSessionsFolderForTesting(""); }

    static std::string name;
    static uid_t uid;
    testing_support::TempDir sessions;
    wxInitializer toolkit;
    // The double quotes make the script one argument of `sh -c`. The variables are expanded by the
    // started shell, so the last line shows the environment it was given.
    const wxString probe = "/bin/sh -c \"id -u; id -g; id -Gn; echo $HOME $USER $DISPLAY\"";
};
std::string OtherUser::name;
uid_t OtherUser::uid = 0;

TEST_F(OtherUser, SessionProcessRunsAsTheSessionUserWithItsGroups) {
    bool started = false;
    const std::string output = runCapturing(probe, 4242, kOwnProcess, &started);
    ASSERT_TRUE(started) << platform::GetLastError();
    // The command's output keeps its line end, hence the "\n" added to the probe's line in the
    // comparison.
    const std::string users = testing_support::runCommand("getent group users | cut -d: -f3");
    std::istringstream lines(output);
    std::string uidLine, gidLine, groupsLine, envLine;
    std::getline(lines, uidLine);
    std::getline(lines, gidLine);
    std::getline(lines, groupsLine);
    std::getline(lines, envLine);
    EXPECT_EQ(uidLine, std::to_string(uid));
    EXPECT_EQ(gidLine + "\n", users);
    // `id -Gn` prints the primary group first, then the supplementary one given to useradd.
    EXPECT_EQ(groupsLine, "users audio");
    // The account's entry names a home folder although -M kept it from being made; the display
    // comes from the session record.
    EXPECT_EQ(envLine, "/home/" + name + " " + name + " :7");
}

TEST_F(OtherUser, OwnIdentityAndAnotherProcesssIdentity) {
    bool started = false;
    std::string output = runCapturing(probe, kAnySession, kOwnProcess, &started);
    ASSERT_TRUE(started);
    EXPECT_EQ(output.substr(0, 2), "0\n");

    // The user's own process lends its identity; one that ended lends nothing.
    int hold[2], ready[2];
    // `ready` tells the parent that the child has changed its uid, and `hold` keeps the child
    // alive until the parent closes its end. Without the first, the start could still find the
    // child running as root.
    ASSERT_EQ(0, ::pipe(hold));
    ASSERT_EQ(0, ::pipe(ready));
    const pid_t lender = ::fork();
    if (lender == 0) {
        ::close(hold[1]);
        ::close(ready[0]);
        char c = 'u';
        if (::setuid(uid) == 0 && ::write(ready[1], &c, 1) == 1)
            (void)::read(hold[0], &c, 1);
        ::_exit(0);
    }
    ::close(hold[0]);
    ::close(ready[1]);
    char c = 0;
    // If setuid failed, the child exits without writing; the parent has closed its own write end,
    // so the read returns 0 and the test stops.
    ASSERT_EQ(1, ::read(ready[0], &c, 1));
    ::close(ready[0]);
    output = runCapturing(probe, kAnySession, static_cast<std::uint32_t>(lender), &started);
    ::close(hold[1]);
    ::waitpid(lender, nullptr, 0);
    ASSERT_TRUE(started);
    EXPECT_EQ(output.substr(0, output.find('\n')), std::to_string(uid));

    // Once waited for, the child is gone from the process table, so its id names no process to
    // take an identity from.
    const pid_t ended = ::fork();
    if (ended == 0)
        ::_exit(0);
    ::waitpid(ended, nullptr, 0);
    output = runCapturing(probe, kAnySession, static_cast<std::uint32_t>(ended), &started);
    EXPECT_FALSE(started);
    EXPECT_TRUE(output.empty());
}

TEST_F(OtherUser, RefusedWithoutTheRightOrASessionUser) {
    bool started = true;
    // Only session 4242 has a record, so 4343 has no user to run as.
    std::string output = runCapturing(probe, 4343, kOwnProcess, &started);
    EXPECT_FALSE(started);
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_NO_TOKEN);
    // A process of another user does not lend its identity to a session of this one.
    output = runCapturing(probe, 4242, static_cast<std::uint32_t>(::getpid()), &started);
    EXPECT_FALSE(started);
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_ACCESS_DENIED);

    // Linux keeps capabilities per thread, so dropping one in a short-lived thread leaves the
    // other tests their rights. The last error belongs to the thread as well and is read inside
    // it.
    std::thread([&] {
        DropCapabilityForThisThread(CAP_SETUID);
        output = runCapturing(probe, 4242, kOwnProcess, &started);
        EXPECT_FALSE(started);
        EXPECT_EQ(platform::GetLastError(), platform::ERROR_NOT_ALL_ASSIGNED);
        EXPECT_TRUE(output.empty());
    }).join();
}

}  // namespace
