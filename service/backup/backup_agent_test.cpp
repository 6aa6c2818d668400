#include "service/backup/backup_agent.h"

#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "platform/event.h"
#include "platform/handle.h"
#include "platform/wait.h"

#include "service/backup/backup_fixture.h"
#include "service/backup/backup_job.h"
#include "service/db/file_states.h"
#include "service/db/history_store.h"
#include "service/pipe/job_controls.h"
#include "service/settings/rootsettings.h"

namespace {

using namespace backup_testing;

class BackupAgentTest : public BackupTest {
protected:
    // A tree with two files to back up, a link to a file outside it, a named pipe and a file
    // the exclusion set holds.
    void MakeTree() {
        WriteFile(tree / "a.txt", std::string(10, 'a'));
        WriteFile(tree / "sub/b.bin", std::string(5000, 'b'));
        WriteFile(tree / "private/c.txt", "not this");
        WriteFile(m_root.path() / "outside/secret", "never");
        fs::create_symlink(m_root.path() / "outside/secret", tree / "link-to-secret");
        fs::create_directory_symlink(m_root.path() / "outside", tree / "link-to-folder");
        ASSERT_EQ(::mkfifo((tree / "pipe").c_str(), 0600), 0);
        SelectFolders({tree}, {tree / "private"});
    }
    std::map<wxString, std::uint64_t> Chosen(const BackupAgent& agent) {
        std::map<wxString, std::uint64_t> out;
        for (const auto& [weight, path] : agent.FilesToPrepare())
            out[path.GetFullPath()] = weight;
        return out;
    }
};

TEST_F(BackupAgentTest, AJobChoosesTheFilesOfTheTreeAndRecordsThem) {
    SKIP_WITHOUT_ACCOUNT_SERVICE();
    StartAccount();
    MakeTree();
    auto agent = RunJob();
    ASSERT_EQ(agent->Result(), 0) << testing::PrintToString(agent->StepsReached());

    const std::map<wxString, std::uint64_t> expected{{W(tree / "a.txt"), 10},
                                                     {W(tree / "sub/b.bin"), 5000}};
    EXPECT_EQ(Chosen(*agent), expected);
    // Heaviest first.
    EXPECT_EQ(agent->FilesToPrepare().begin()->second.GetFullPath(), W(tree / "sub/b.bin"));
    ASSERT_EQ(agent->Details().size(), 2u);
    for (const auto& [path, entry] : agent->Details()) {
        EXPECT_EQ(entry.flags, 0x4u) << path.GetFullPath();
        EXPECT_EQ(static_cast<std::uint64_t>(entry.fileSize), expected.at(path.GetFullPath()));
    }
    EXPECT_EQ(agent->History().files, 2);
    EXPECT_EQ(agent->History().size, 5010);
    // Default encryption: 8-byte blocks, a whole block more for whole multiples.
    EXPECT_EQ(agent->EstimatedUploadSize(), 16u + 5008u);

    // The history row, the file states waiting for the upload, no listing left behind.
    HistoryStore store;
    store.Open();
    auto last = store.GetLastBackup();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->result, 0);
    EXPECT_EQ(last->files, 2);
    FileStates states;
    EXPECT_EQ(states.GetState(PathString(W(tree / "a.txt"))), 0);
    EXPECT_EQ(states.GetState(PathString(W(tree / "link-to-secret"))), FileStates::kUnknownState);
    EXPECT_FALSE(fs::exists(GetDataFilePath(5).utf8_string()));
    EXPECT_EQ(StateSettings::GetBaseFolders().length(), 32u);
    EXPECT_FALSE(StateSettings::GetSetScan());
}

TEST_F(BackupAgentTest, NothingSelectedIsASuccessWithoutFiles) {
    SKIP_WITHOUT_ACCOUNT_SERVICE();
    StartAccount();
    SelectFolders({});
    auto agent = RunJob();
    EXPECT_EQ(agent->Result(), -54);
    EXPECT_TRUE(agent->FilesToPrepare().empty());
}

TEST_F(BackupAgentTest, AServiceDowngradeOfAPrivateKeyIsRefused) {
    SKIP_WITHOUT_ACCOUNT_SERVICE();
    StartAccount("0");
    MakeTree();
    UserInfoSettings::SetEncryptionType(17);
    auto agent = RunJob();
    EXPECT_EQ(agent->Result(), static_cast<int>(0x80000018u));
    EXPECT_TRUE(agent->FilesToPrepare().empty());
    EXPECT_EQ(UserInfoSettings::GetEncryptionType(), 17);
}

// A stop at any step ends the job with the stopper's code, through the cleanup: a history row
// with the code and no listing left behind.
TEST_F(BackupAgentTest, AStopAtEachStepEndsWithTheStopCodeAndCleansUp) {
    SKIP_WITHOUT_ACCOUNT_SERVICE();
    StartAccount();
    MakeTree();
    std::vector<std::string> steps = RunJob()->StepsReached();
    ASSERT_GT(steps.size(), 8u);
    steps.pop_back();  // the cleanup itself
    for (const std::string& at : steps) {
        auto agent = RunJob([&](BackupAgent& job, const std::string& step) {
            if (step == at) {
                job.SetStopCode(-9);
                job.RequestCancel();
            }
        });
        EXPECT_EQ(agent->Result(), -9) << at;
        EXPECT_EQ(agent->StepsReached().back(), "cleanup") << at;
        EXPECT_FALSE(fs::exists(GetDataFilePath(5).utf8_string())) << at;
        HistoryStore store;
        store.Open();
        auto last = store.GetLastBackup();
        ASSERT_TRUE(last) << at;
        EXPECT_EQ(last->result, -9) << at;
    }
}

// The service's stop reaches a running job through the job controls and ends it with -30.
TEST_F(BackupAgentTest, TheServicesStopEndsARunningJobWithItsCode) {
    SKIP_WITHOUT_ACCOUNT_SERVICE();
    StartAccount();
    MakeTree();
    platform::HANDLE reached = platform::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    BackupJobServices services;
    services.checkFilterDriver = [](const JobStop&, bool& present) {
        present = true;  // a monitor answers: the job flushes its log
        return 0;
    };
    // Holds the job in its change-log step until the stop arrives.
    services.flushChangeLog = [reached](SqliteManifest*, const JobStop& stop) {
        platform::SetEvent(reached);
        platform::HANDLE never = platform::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        const bool signalled = stop.WaitFor(never);
        platform::CloseHandle(never);
        return signalled ? 0 : -9;
    };
    SetBackupJobServices(services);
    brelloc::pipe::JobControls controls([](brelloc::pipe::JobKind, brelloc::pipe::JobToken& token) {
        return std::make_unique<BackupJob>(token, nullptr);
    });
    controls.StartBackup(1, 0);
    ASSERT_EQ(platform::WaitForSingleObject(reached, platform::INFINITE), platform::WAIT_OBJECT_0);
    controls.StopBackup(-30);  // returns once the job has ended
    HistoryStore store;
    store.Open();
    auto last = store.GetLastBackup();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->result, -30);
    EXPECT_FALSE(controls.Token(brelloc::pipe::JobKind::backup).IsBusy());
    platform::CloseHandle(reached);
}

}  // namespace
