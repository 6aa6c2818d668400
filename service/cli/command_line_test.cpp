#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "platform/errors.h"
#include "platform/locations.h"
#include "service/branding/branding.h"
#include "service/cli/cli_log.h"
#include "service/cli/cli_test_support.h"
#include "service/cli/command_line.h"
#include "service/cli/command_words.h"
#include "service/cli/service_link.h"
#include "service/pipe/pipe_server.h"
#include "service/settings/settings_testing.h"
#include "testing/support/testing.h"

namespace brelloc::cli {
namespace {

using pipe::PipeMessage;
using Id = pipe::PipeMessageId;

// Notes each request's value under a name the tests wait for. The handlers whose commands wait for
// a result also reply 0; without that reply those commands would wait out their limit and end with
// 1460.
struct RecordingHandlers : pipe::PipeRequestHandlers {
    explicit RecordingHandlers(Received& received) : received(received) {}
    void Activate(const wxString& principal, const wxString& text,
                  const pipe::PipeRequestContext&) override {
        // Both values go into one entry, so a test can check them together: user alice without a
        // text is noted as "alice|".
        received.Note("activate", (principal + "|" + text).utf8_string());
    }
    void SetProxyPass(const wxString& password, const pipe::PipeRequestContext& c) override {
        received.Note("proxy", password.utf8_string());
        c.ReplyResult(Id::QM_SET_PROXY_AUTH_INFO, 0);
    }
    bool StoreNetworkCredAuthCode(const wxString& code, const pipe::PipeRequestContext&) override {
        received.Note("code", code.utf8_string());
        return true;
    }
    void ExtractKey(const wxString& target, const pipe::PipeRequestContext& c) override {
        received.Note("extractkey", target.utf8_string());
        c.ReplyResult(Id::QM_EXTRACT_KEY, 0);
    }
    // Must outlive the server that holds these handlers. The fixture declares received before
    // server, so it is destroyed after it.
    Received& received;
};

class CommandLineTest : public CliTestRoot {
protected:
    // Passes no job factory, so a started job merely notes its kind. Tests that need other jobs
    // call StartServiceWith themselves.
    void StartService() { StartServiceWith(std::make_shared<RecordingHandlers>(received)); }
};

// No service is started, so each case has to be settled by the words alone. The command list is
// taken from one real run, checked on its own, and then used as the expected ending of the other
// messages.
TEST_F(CommandLineTest, CommandWordsAreCheckedBeforeAnythingIsSent) {
    // An unknown word is followed by the commands, one line each with its form.
    const std::string commands =
        Command({"/?"}).err.substr(std::string("Error: ? is not a recognized option\n").size());
    ASSERT_EQ(commands.rfind("Commands:\n", 0), 0u) << commands;
    // Past the heading, each line is two blanks and a command's form; the blanks are cut off
    // before the forms are collected.
    std::istringstream lines(commands.substr(std::string("Commands:\n").size()));
    std::set<std::string> listed;
    for (std::string line; std::getline(lines, line);) {
        ASSERT_EQ(line.rfind("  /", 0), 0u) << line;
        listed.insert(line.substr(2));
    }
    // The samples include /restore, which has no handler in the table, so rows of that kind must
    // be listed too.
    for (const char* line : {"/currentstate", "/restore file version folder/file",
                             "/schedule auto | \"daily|day|interval|HH:MM:SS\" | "
                             "\"weekly|day|interval|HH:MM:SS\""}) {
        EXPECT_TRUE(listed.contains(line)) << line;
    }

    // The words leave out the program, which Command puts in front. The empty case therefore
    // reaches Dispatch with one argument, and "/assistedactivate a b c" with five, where three or
    // four are accepted.
    struct Case {
        std::vector<std::string> words;
        int result;
        std::string err;
    } cases[] = {
        {{}, 1, "No arguments specified\n"},
        {{"backup"}, 1, "Unknown command: backup\n" + commands},
        {{""}, 1, "Unknown command: \n" + commands},
        {{"--help"}, 1, "Unknown command: --help\n" + commands},
        {{"/NoSuchThing"}, 1, "Error: nosuchthing is not a recognized option\n" + commands},
        {{"/help"}, 1, "Error: help is not a recognized option\n" + commands},
        {{"/?"}, 1, "Error: ? is not a recognized option\n" + commands},
        {{"/setproxyauth"}, 1, ""},
        {{"/assistedactivate", "a", "b", "c"}, 1, ""},
        {{"/webauthcode"}, 1, "Invalid number of parameters sent with /webauthcode\n"},
    };
    for (const Case& c : cases) {
        Outcome run = Command(c.words);
        EXPECT_EQ(run.result, c.result) << c.err;
        EXPECT_EQ(run.err, c.err);
        // Refusals belong on the error stream, so a script reading the output gets nothing.
        EXPECT_EQ(run.out, "");
    }
}

TEST_F(CommandLineTest, OneShotCommandsReachTheServiceInAnyCase) {
    StartService();
    // Each case names the entry to wait for and its value. A job is noted by the number of its
    // kind, and key.bin must arrive with the test's own folder in front.
    struct Case {
        std::vector<std::string> words;
        std::string what;
        std::string value;
    } cases[] = {
        {{"/backup", "/NOSTATUS"}, "job", std::to_string(static_cast<int>(pipe::JobKind::backup))},
        {{"/autoactivate", "alice"}, "activate", "alice|"},
        {{"/extractkey", "key.bin"},
         "extractkey",
         (std::filesystem::current_path() / "key.bin").string()},
    };
    for (const Case& c : cases) {
        Outcome run = Command(c.words);
        EXPECT_EQ(run.result, 0) << run.err;
        // The job may start after the command has returned, hence the wait. WaitFor also removes
        // the entry, so a value left from an earlier case cannot satisfy a later one.
        EXPECT_EQ(received.WaitFor(c.what), c.value) << c.words[0];
    }
}

TEST_F(CommandLineTest, SecretsComeFromStandardInputOrADescriptorWithoutAWarning) {
    StartService();
    // The fixture gives no descriptor, so this takes the path that reads a stream. The CRLF must
    // go, while the blank and the comma inside the password must stay.
    Outcome run = Command({"/assistedactivate", "bob", "-"}, "pa ss,word\r\n");
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(received.WaitFor("activate"), "bob|pa ss,word");

    // A pipe stands in for a descriptor inherited from a calling program. The line is written
    // before the command runs and is small enough for the pipe's buffer, so the write does not
    // wait for a reader.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // 12 characters and the line feed that ends the secret.
    ASSERT_EQ(::write(fds[1], "proxy:secret\n", 13), 13);
    ::close(fds[1]);
    run = Command({"/setproxyauth", "/fd:" + std::to_string(fds[0])});
    ::close(fds[0]);
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(received.WaitFor("proxy"), "proxy:secret");

    // On the command line it still works, with a warning; no input at all is an error.
    run = Command({"/assistedactivate", "visible"});
    EXPECT_EQ(run.result, 0);
    EXPECT_NE(run.err.find("Warning: other users of this machine can read the password"),
              std::string::npos);
    // With a single argument the user is empty, so nothing stands before the bar.
    EXPECT_EQ(received.WaitFor("activate"), "|visible");
    // The stream ends before any line, which is a failed read and not an empty secret. Nothing is
    // sent, so there is no entry to wait for.
    run = Command({"/setproxyauth", "-"}, "");
    EXPECT_EQ(run.result, 1);
    EXPECT_EQ(run.err, "Could not read the proxy credentials.\n");
}

TEST_F(CommandLineTest, WebAuthCodeSendsTheCodeAfterItsPrefixOrAnEmptyOne) {
    StartService();
    server->NoteSignInUser(::getuid());
    const std::string scheme = platform::productCodeName();
    // The second equals sign and the capitals show that the code is cut at the first sign and
    // keeps its case.
    Outcome run = Command({"/webauthcode", "-"}, scheme + ":?code=AbC=d\n");
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(received.WaitFor("code"), "AbC=d");
    // The result is still 0 because it speaks of the sending alone; the empty entry shows what was
    // sent.
    EXPECT_EQ(Command({"/webauthcode", "-"}, "other:?code=x\n").result, 0);
    EXPECT_EQ(received.WaitFor("code"), "");
}

TEST_F(CommandLineTest, CurrentStateAndQuotaPrintForScripts) {
    StartService();
    Outcome run = Command({"/currentstate"});
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.out, "idle\n");
    // Requests waiting in the restore queue are no idle service.
    server->BroadcastQueue().SetRestoresQueued(true);
    // Each command opens its own link, so this run sees the state as it is after the change above.
    run = Command({"/currentstate"});
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.out, "restorequeued\n");

    // More than 32 bits can hold (4294967295), so a quota cut to that width on its way would show.
    ASSERT_TRUE(CacheSettings::SetQuota(5000000000));
    run = Command({"/quota"});
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.out, "5000000000\n");
}

// Shows both kinds of failure: /cancel just posts and returns 1, while /currentstate waits for a
// message and returns 1460, which the shell sees as 124.
TEST_F(CommandLineTest, WithoutAServiceCommandsFailWithTheirCodes) {
    StopService();
    Outcome run = Command({"/cancel"});
    EXPECT_EQ(run.result, 1);
    run = Command({"/currentstate"});
    EXPECT_EQ(run.result, 1460);
    EXPECT_EQ(run.err,
              "Could not connect to backup service within 10 seconds. The service may not be "
              "running or is unresponsive.\n");
    EXPECT_EQ(ExitStatusFor(run.result), kExitTimedOut);
}

TEST_F(CommandLineTest, AReplyWaitSkipsOtherClassesAndEndsWhenTheServiceGoesAway) {
    StartService();
    CliServiceLink link;
    // Once the snapshot is here the service counts this client among those a broadcast reaches.
    ASSERT_NE(WaitForServiceReply<pipe::StatePipeMessage>(link), nullptr);
    // Other classes are skipped; the generic message is the reply.
    server->BroadcastQueue().Push(pipe::RefreshTokenResultPipeMessage(0));
    // Pushed second on purpose: the wait has to pass over the message before it to reach this one.
    server->BroadcastQueue().Push(PipeMessage(Id::QM_START_BANDWIDTH_TEST));
    auto generic = WaitForServiceReply<PipeMessage>(link);
    ASSERT_NE(generic, nullptr);
    EXPECT_EQ(generic->id, Id::QM_START_BANDWIDTH_TEST);

    // The wait runs on its own thread so that this one can take the service away under it. The
    // link is captured by reference and is declared earlier, so it outlives the future.
    auto waiting = std::async(std::launch::async, [&] {
        return WaitForServiceReply<pipe::LoginResultPipeMessage>(link, kLoginReplyLimit);
    });
    server.reset();
    // Far below the limit of the wait: it ended because the pipe closed.
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), nullptr);
}

// A bandwidth test that reports as the service's does: the start, progress, then the end with
// `result`.
class ScriptedBandwidthTest : public pipe::JobThread {
public:
    ScriptedBandwidthTest(pipe::JobToken& token, pipe::ThreadSafePipeMessageQueue& queue,
                          std::uint32_t result)
        : JobThread("bandwidth", token), m_queue(queue), m_result(result) {}

protected:
    // 16 steps of 0x10000 (65536) bytes add up to the 0x100000 (1048576) bytes named in the start
    // message.
    void Body() override {
        m_queue.Push(PipeMessage(Id::QM_START_BANDWIDTH_TEST, std::uint64_t{0x100000}));
        for (int i = 0; i < 16; ++i) {
            m_queue.Push(PipeMessage(Id::QM_BANDWIDTH_TEST_PROGRESS, std::uint64_t{0x10000}));
        }
        m_queue.Push(PipeMessage(Id::QM_FINISH_BANDWIDTH_TEST, m_result));
    }

private:
    pipe::ThreadSafePipeMessageQueue& m_queue;
    // Copied when the job is made, so each run reports the result that was set before its command.
    std::uint32_t m_result;
};

TEST_F(CommandLineTest, TheBandwidthTestReportsItsEndAsEveryClientLearnsIt) {
    std::uint32_t result = 0;
    // The factory captures by reference and runs when a job is asked for. By then server has been
    // assigned, and the second run picks up the changed result.
    StartServiceWith(
        std::make_shared<RecordingHandlers>(received),
        [&](pipe::JobKind kind, pipe::JobToken& token) -> std::unique_ptr<pipe::JobThread> {
            if (kind == pipe::JobKind::bandwidthTest) {
                return std::make_unique<ScriptedBandwidthTest>(token, server->BroadcastQueue(),
                                                               result);
            }
            return pipe::MakeDefaultJob(kind, token);
        });
    Outcome run = Command({"/testbandwidth"});
    EXPECT_EQ(run.result, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // The figure depends on how long the run took, so the wording before it is all that can be
    // compared.
    EXPECT_EQ(run.out.rfind("Upload bandwidth: ", 0), 0u) << run.out;
    EXPECT_EQ(run.out.back(), '\n');

    // Travels as 4294967287 and must come back as -9, in the result as well as in the text.
    result = static_cast<std::uint32_t>(-9);
    run = Command({"/testbandwidth"});
    EXPECT_EQ(run.result, -9);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Error: " + ResultText(-9) + "\n");
}

// Without the service's own handlers and jobs every request is answered "not supported".
TEST_F(CommandLineTest, WhatTheServiceDoesNotSupportIsAFailureInOneLine) {
    // The base class handlers and default jobs take the place of the recording ones.
    StartServiceWith(std::make_shared<pipe::PipeRequestHandlers>(), pipe::MakeDefaultJob);
    const std::string line = "Error: " + ResultText(pipe::kNotSupported) + "\n";
    // Covers a job, the bandwidth test with its own message loop, and two requests with arguments.
    // The input line is there for /setproxyauth, which reads its secret from it.
    for (std::vector<std::string> words : {std::vector<std::string>{"/backup"},
                                           {"/testbandwidth"},
                                           {"/extractkey", "/tmp/k"},
                                           {"/setproxyauth", "-"}}) {
        Outcome run = Command(words, "user:secret\n");
        EXPECT_EQ(run.result, static_cast<int>(pipe::kNotSupported)) << words[0];
        EXPECT_EQ(run.err, line) << words[0];
        EXPECT_EQ(run.out, "") << words[0];
    }
}

TEST_F(CommandLineTest, ARunningBackupIsSaidSo) {
    // Keeps the first backup running for as long as the test needs, without relying on timing. The
    // future is shared because the factory gives a copy to each job it makes.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    struct Held : pipe::JobThread {
        Held(pipe::JobToken& token, std::shared_future<void> f)
            : JobThread("held", token), f(std::move(f)) {}
        void Body() override { f.wait(); }
        std::shared_future<void> f;
    };
    StartServiceWith(std::make_shared<RecordingHandlers>(received),
                     [&](pipe::JobKind, pipe::JobToken& token) -> std::unique_ptr<pipe::JobThread> {
                         return std::make_unique<Held>(token, released);
                     });
    // Returns 0 while the job is still held: the command waits for the answer to its start, not
    // for the backup's end.
    EXPECT_EQ(Command({"/backup"}).result, 0);
    Outcome again = Command({"/backup"});
    EXPECT_EQ(again.result, static_cast<int>(pipe::kJobBusy));  // nothing new started
    EXPECT_EQ(again.out, "A backup is already running\n");
    // Lets the job finish before TearDown drops the server.
    release.set_value();
}

TEST(ResultText, TheResultTablesTextElseTheSystemsText) {
    testing_support::TempDir dir;
    const auto bundle = dir.path() / "oem.dat";
    // A small bundle with just the two strings this test needs: the product's name and a message
    // with a place for it.
    std::ofstream(bundle) << "string - 1002 Brelloc\nstring - 16010 %1 cannot reach the network.\n";
    ASSERT_TRUE(Branding::LoadFrom(bundle));
    // The name from the bundle must have replaced %1, so both strings were found.
    EXPECT_EQ(ResultText(-2147483641), "Brelloc cannot reach the network.");
    // 5 bypasses the result table even while a bundle is loaded, and gives the system's text.
    EXPECT_EQ(ResultText(5), platform::errorMessageText(5));
    // The wording comes from the platform and may differ, so the test asks just for some text.
    EXPECT_FALSE(ResultText(1460).empty());
    EXPECT_EQ(ResultText(static_cast<int>(pipe::kNotSupported)),
              "the service does not support this");
    // Branding is shared by the whole process; unloading it keeps these strings out of later
    // tests.
    Branding::Unload();
}

TEST(CommandLineLog, OnlyErrorsAndWarningsReachTheUserOneLineEach) {
    std::ostringstream err;
    {
        // The block ends the log before the collected text is read.
        CommandLineLog log(err);
        wxLogMessage("Changing log level to %d", 4);
        wxLogVerbose("chatter");
        wxLogWarning("careful");
        wxLogError("Unable to do %s", "it");
    }
    // The plain message and the verbose one are missing; the other two each get their level in
    // front and a line of their own.
    EXPECT_EQ(err.str(), "Warning: careful\nError: Unable to do it\n");
}

// The service itself (no argument, or /d) and commands that need its library give true. The near
// misses /restor, /restorex and /dd show that whole words are compared, and "restore" that the
// slash is required.
TEST(CommandWords, TheLauncherPicksTheServiceLibraryForTheServiceAndItsOwnCommandsOnly) {
    const struct {
        std::vector<const char*> argv;
        bool serviceLibrary;
    } cases[] = {
        {{"brellocsvc"}, true},
        {{"brellocsvc", "/d"}, true},
        {{"brellocsvc", "/D"}, true},
        {{"brellocsvc", "/Restore", "x"}, true},
        {{"brellocsvc", "/dsunc"}, true},
        {{"brellocsvc", "/SECURESERVICE"}, true},
        {{"brellocsvc", "/backup"}, false},
        {{"brellocsvc", "/help"}, false},
        {{"brellocsvc", "/restorex"}, false},
        {{"brellocsvc", "/restor"}, false},
        {{"brellocsvc", "restore"}, false},
        {{"brellocsvc", "/"}, false},
        {{"brellocsvc", ""}, false},
        {{"brellocsvc", "/dd"}, false},
    };
    for (const auto& c : cases) {
        // The array has no closing null pointer as a real argv does, so the count alone marks its
        // end.
        EXPECT_EQ(RunsInServiceLibrary(static_cast<int>(c.argv.size()), c.argv.data()),
                  c.serviceLibrary)
            << (c.argv.size() > 1 ? c.argv[1] : "(none)");
    }
}

TEST(ExitStatus, CodesThatFitAreKeptOthersMapped) {
    // 5 is kept and -5 is not, so the sign counts. 512 must not pass unchanged, since its low 8
    // bits are 0 and the shell would see a success.
    const std::pair<int, int> cases[] = {{0, 0},
                                         {1, 1},
                                         {5, 5},
                                         {120, 120},
                                         {160, 160},
                                         {1460, kExitTimedOut},
                                         {-5, kExitOtherError},
                                         {512, kExitOtherError}};
    for (auto [result, status] : cases) {
        EXPECT_EQ(ExitStatusFor(result), status) << result;
    }
}

TEST(CsvQuote, QuotesWhatACsvReaderWouldSplit) {
    // Quotes are needed for an empty value, a blank at either end, a comma, a line break or a
    // quote, which is also doubled. A blank inside a value needs none.
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},     {"in ner", "in ner"},     {"", "\"\""},
        {" lead", "\" lead\""}, {"trail ", "\"trail \""}, {"a,b", "\"a,b\""},
        {"a\nb", "\"a\nb\""},   {"a\rb", "\"a\rb\""},     {"say \"hi\"", "\"say \"\"hi\"\"\""},
    };
    for (const auto& [value, quoted] : cases) {
        EXPECT_EQ(CsvQuote(value), quoted);
    }
    std::ostringstream row;
    WriteCsvRow(row, {"a", "b,c", ""});
    WriteCsvRow(row, {});
    // The empty third field shows as a pair of quotes, while a row without fields is just an empty
    // line.
    EXPECT_EQ(row.str(), "a,\"b,c\",\"\"\n\n");
}

}  // namespace
}  // namespace brelloc::cli
