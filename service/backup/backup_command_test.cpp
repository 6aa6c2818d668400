// A backup started as a user starts one: "/backup" on the command line, over the service pipe,
// to the job controls, whose factory runs the real job against both test services. A second
// client of the pipe follows the job's state messages as a program would.
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "platform/namedpipe.h"
#include "service/backup/backup_fixture.h"
#include "service/backup/backup_job.h"
#include "service/backup/job_services.h"
#include "service/cli/command_line.h"
#include "service/db/history_store.h"
#include "service/pipe/pipe_client.h"
#include "service/pipe/pipe_server.h"
#include "service/pipe/raw_client_test_support.h"
#include "service/upload/worker_threads.h"

namespace {

using namespace backup_testing;
using brelloc::pipe::PipeMessage;
using brelloc::pipe::PipeMessageId;
using brelloc::pipe::PipeMessageType;

// Puts the service's side into the test process: job controls whose factory makes real backup
// jobs, behind a pipe server. SetUp builds the controls first because the server takes them, and
// TearDown goes the other way.
class BackupCommandTest : public BackupWithStorageTest {
protected:
    void SetUp() override {
        BackupWithStorageTest::SetUp();
        StartAccount();
        // A skip inside StartAccount only leaves that function, so it has to be looked for here
        // before the server is built.
        if (IsSkipped())
            return;
        BackupJobServices services = ServiceBackupJobServices();
        services.updateFilterRules = nullptr;
        services.runUpload = RunUpload;
        // Replaces the empty services the base SetUp installed, before a client can ask for a job.
        SetBackupJobServices(services);
        jobs = std::make_shared<brelloc::pipe::JobControls>(MakeBackupJobFactory(
            [this]() -> brelloc::pipe::ThreadSafePipeMessageQueue* {
                // The controls exist before the server does, so the queue is looked up only when a
                // job is made; a pointer taken now would be null.
                return server ? &server->BroadcastQueue() : nullptr;
            },
            brelloc::pipe::DefaultJobFactory()));
        server = std::make_unique<brelloc::pipe::PipeServerThread>(
            brelloc::pipe::ServicePipeName(),
            std::make_shared<brelloc::pipe::PipeRequestHandlers>(), jobs);
        server->Run();
        // The server runs on its own thread; a client that came before the pipe was ready could
        // fail to connect.
        ASSERT_TRUE(server->Manager().WaitReady());
    }
    void TearDown() override {
        // `jobs` is null when SetUp ended early. The job must end before the server goes, because
        // it holds a plain pointer to the server's broadcast queue.
        if (jobs)
            jobs->StopBackup(-30);  // waits for a job that still runs
        server.reset();
        BackupWithStorageTest::TearDown();
    }

    int Command(const std::string& word, std::string& out) {
        std::istringstream in;
        std::ostringstream text, errors;
        brelloc::cli::CliIo io{in, -1, text, errors};
        const int result = brelloc::cli::Dispatch({"brellocsvc", word}, io);
        out = text.str() + errors.str();
        return result;
    }

    std::shared_ptr<brelloc::pipe::JobControls> jobs;
    std::unique_ptr<brelloc::pipe::PipeServerThread> server;
};

TEST_F(BackupCommandTest, BackupCommandRunsTheJobWhichReportsItsStatesAndItsHistory) {
    WriteFile(tree / "a.txt", "alpha");
    WriteFile(tree / "sub/b.txt", std::string(10000, 'b'));
    SelectFolders({tree});
    // Connected before the command is given, so that the job's first states cannot go out while
    // nobody listens. The QM_STATE message is taken off here, ahead of the job's own.
    brelloc::pipe::RawClient client(platform::namedPipePath(brelloc::pipe::ServicePipeName()));
    ASSERT_TRUE(client.connected());
    auto state = client.Receive();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->type, PipeMessageType::QM_STATE);

    std::string out;
    ASSERT_EQ(Command("/backup", out), 0) << out;

    // The job's states in the order it passes them, up to its end.
    const std::vector<PipeMessageId> expected = {PipeMessageId::QM_START_BACKUP,
                                                 PipeMessageId::QM_CONNECT_SERVER,
                                                 PipeMessageId::QM_SCAN,
                                                 PipeMessageId::QM_GENERATE_SET,
                                                 PipeMessageId::QM_SYNC_STATES,
                                                 PipeMessageId::QM_CALCULATE_SIZE,
                                                 PipeMessageId::QM_BEGIN_PROCESSING,
                                                 PipeMessageId::QM_FINISH_BACKUP,
                                                 PipeMessageId::QM_HISTORY_UPDATED};
    std::size_t reached = 0;
    std::uint32_t result = 1, files = 0;
    // Matches `expected` as a subsequence: other messages and repeats, such as a second
    // QM_CALCULATE_SIZE, are passed over. A state that comes before its turn does not count, so a
    // wrong order keeps the loop reading until the pipe closes.
    while (reached < expected.size()) {
        auto message = client.Receive();
        ASSERT_TRUE(message) << "the pipe closed before state " << reached;
        // The cast below checks nothing itself, so other message types must be dropped first.
        if (message->type != PipeMessageType::PM_GENERIC)
            continue;
        const auto& generic = static_cast<const PipeMessage&>(*message);
        if (generic.id == PipeMessageId::QM_FINISH_BACKUP) {
            result = generic.int1;
            files = generic.int2;
        }
        if (generic.id == expected[reached])
            ++reached;
    }
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(files, 2u);

    // Waits for the job's last step (its report to the account service) to end.
    jobs->StopBackup(-30);
    EXPECT_FALSE(jobs->Token(brelloc::pipe::JobKind::backup).IsBusy());
    // Opened anew, so the checks read what the job saved and not an object it still holds.
    HistoryStore store;
    store.Open();
    auto last = store.GetLastBackup();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->result, 0);
    EXPECT_EQ(last->type, 1);  // started by a pipe request
    EXPECT_EQ(last->files, 2);
    EXPECT_GT(last->endDate, 0);
}

}  // namespace
