#include "service/backup/backup_agent.h"

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include "platform/errors.h"
#include "platform/event.h"
#include "platform/faults.h"
#include "platform/handle.h"
#include "platform/wait.h"

#include "service/backup/backup_fixture.h"
#include "service/backup/backup_job.h"
#include "service/db/configuration_schema.h"
#include "service/db/file_states.h"
#include "service/db/history_store.h"
#include "service/log/servicelog.h"
#include "service/log/servicelogfile.h"
#include "service/pipe/job_controls.h"
#include "service/settings/optionssettings.h"
#include "service/settings/rootsettings.h"
#include "testing/support/wx_log_capture.h"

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
    // The type of every history record the account service received, in order.
    static std::vector<std::string> ReportedTypes(
        const std::vector<Veltan::JSON::Object>& requests) {
        std::vector<std::string> types;
        for (const auto& request : requests) {
            if (field(request, "path") != "/client/log_transfer")
                continue;
            std::istringstream query(field(request, "query"));
            std::string type = "?";
            for (std::string pair; std::getline(query, pair, '&');) {
                if (pair.rfind("type=", 0) == 0)
                    type = pair.substr(5);
            }
            types.push_back(type);
        }
        return types;
    }
    std::map<wxString, std::uint64_t> Chosen(const BackupAgent& agent) {
        std::map<wxString, std::uint64_t> out;
        if (agent.Chosen() != nullptr) {
            agent.Chosen()->ForEachQueued(
                [&](const JobFiles::Queued& q) { out[q.path.GetFullPath()] = q.weight; });
        }
        return out;
    }
    static std::vector<HistoryDetailsEntry> Details(const BackupAgent& agent) {
        std::vector<HistoryDetailsEntry> all;
        if (agent.Chosen() != nullptr) {
            agent.Chosen()->ForEachDetail([&](const HistoryDetailsEntry& d) { all.push_back(d); });
        }
        return all;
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
    ASSERT_NE(agent->Chosen(), nullptr);
    std::vector<wxString> order;
    agent->Chosen()->ForEachQueued(
        [&](const JobFiles::Queued& q) { order.push_back(q.path.GetFullPath()); });
    EXPECT_EQ(order, (std::vector<wxString>{W(tree / "sub/b.bin"), W(tree / "a.txt")}));
    ASSERT_EQ(Details(*agent).size(), 2u);
    for (const HistoryDetailsEntry& entry : Details(*agent)) {
        EXPECT_EQ(entry.flags, 0x4u) << entry.path.GetFullPath();
        EXPECT_EQ(static_cast<std::uint64_t>(entry.fileSize),
                  expected.at(entry.path.GetFullPath()));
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

// Files that change while the job walks, one folder per case, each change made just before the
// walk lists its folder: the job completes, chooses what it found there, and loses nothing
// else. A folder that cannot be listed is skipped with all below it; the scan does not open
// files, so one that nobody may read is chosen (its preparation reports it).
TEST_F(BackupAgentTest, FilesChangingDuringTheWalkLeaveTheRestWhole) {
    SKIP_WITHOUT_ACCOUNT_SERVICE();
    StartAccount();
    struct Case {
        const char* folder;
        std::function<void(const fs::path&)> change;
        std::set<std::string> chosen;  // in the folder, after the job
    };
    const std::vector<Case> cases = {
        {"unchanged", [](const fs::path&) {}, {"x.txt", "y.txt", "inner/i.txt"}},
        {"vanished", [](const fs::path& f) { fs::remove(f / "x.txt"); }, {"y.txt", "inner/i.txt"}},
        {"renamed",
         [](const fs::path& f) { fs::rename(f / "x.txt", f / "z.txt"); },
         {"y.txt", "z.txt", "inner/i.txt"}},
        {"folder-moved",
         [](const fs::path& f) { fs::rename(f / "inner", f.parent_path() / "moved-away"); },
         {"x.txt", "y.txt"}},
        {"unlistable",
         [](const fs::path&) {
             platform::injectFault("FindFirstFileW", platform::ERROR_ACCESS_DENIED);
         },
         {}},
        {"unreadable",
         [](const fs::path& f) { fs::permissions(f / "x.txt", fs::perms::none); },
         {"x.txt", "y.txt", "inner/i.txt"}},
    };
    for (const Case& c : cases) {
        WriteFile(tree / c.folder / "x.txt", "x");
        WriteFile(tree / c.folder / "y.txt", "yy");
        WriteFile(tree / c.folder / "inner/i.txt", "iii");
    }
    SelectFolders({tree});
    BackupJobServices services;
    services.beforeListing = [&](const wxString& folder) {
        for (const Case& c : cases) {
            if (folder == W(tree / c.folder))
                c.change(tree / c.folder);
        }
    };
    SetBackupJobServices(services);
    auto agent = RunJob();
    platform::clearInjectedFaults();
    ASSERT_EQ(agent->Result(), 0) << testing::PrintToString(agent->StepsReached());

    std::map<std::string, std::set<std::string>> chosen;
    for (const auto& [path, weight] : Chosen(*agent)) {
        const fs::path relative = fs::path(path.utf8_string()).lexically_relative(tree);
        const std::string folder = relative.begin()->string();
        chosen[folder].insert(relative.lexically_relative(folder).string());
    }
    std::size_t total = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(chosen[c.folder], c.chosen) << c.folder;
        total += c.chosen.size();
    }
    EXPECT_EQ(agent->History().files, static_cast<std::int64_t>(total));
    for (const HistoryDetailsEntry& entry : Details(*agent))
        EXPECT_EQ(entry.flags, 0x4u) << entry.path.GetFullPath();
}

TEST_F(BackupAgentTest, NothingSelectedIsASuccessWithoutFiles) {
    SKIP_WITHOUT_ACCOUNT_SERVICE();
    StartAccount();
    SelectFolders({});
    auto agent = RunJob();
    EXPECT_EQ(agent->Result(), -54);
    EXPECT_TRUE(Chosen(*agent).empty());
}

TEST_F(BackupAgentTest, AJobAppliesTheStoredLogLevelAndTrimsTheServiceLog) {
    SKIP_WITHOUT_ACCOUNT_SERVICE();
    StartAccount();
    SelectFolders({});
    fs::create_directories(platform::serviceDataDir());
    struct OpenServiceLog {
        const wxLogLevel level = wxLog::GetLogLevel();
        ~OpenServiceLog() {
            ShutdownServiceLoggingForTesting();
            wxLog::SetLogLevel(level);
        }
    } log;
    ASSERT_TRUE(InitializeServiceLogging(1, [] {}));
    const std::time_t old = std::time(nullptr) - kLogKeepSeconds - 3600;
    std::ofstream(ServiceLogPath(), std::ios::app) << FormatLogTimeStamp(old) << "x: stale\r\n";
    // Changed between jobs: the next job takes it.
    const int level = log.level == wxLOG_Info ? wxLOG_Message : wxLOG_Info;
    ASSERT_TRUE(OptionsSettings::SetLogLevel(level));
    auto agent = RunJob();
    EXPECT_EQ(agent->Result(), -54);
    EXPECT_EQ(wxLog::GetLogLevel(), static_cast<wxLogLevel>(level));
    wxLog::FlushActive();
    std::ifstream in(ServiceLogPath());
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    EXPECT_NE(text.find("Changing log level to " + std::to_string(level)), std::string::npos)
        << text;
    EXPECT_EQ(text.find("stale"), std::string::npos) << text;
    EXPECT_NE(text.find("Starting backup"), std::string::npos) << text;
}

TEST_F(BackupAgentTest, AServiceDowngradeOfAPrivateKeyIsRefused) {
    SKIP_WITHOUT_ACCOUNT_SERVICE();
    StartAccount("0");
    MakeTree();
    UserInfoSettings::SetEncryptionType(17);
    auto agent = RunJob();
    EXPECT_EQ(agent->Result(), static_cast<int>(0x80000018u));
    EXPECT_TRUE(Chosen(*agent).empty());
    EXPECT_EQ(UserInfoSettings::GetEncryptionType(), 17);
}

// The type the account service gives decides the machine's type only when it differs from the
// stored one; no user key is stored, so every private type ends the job at its key.
TEST_F(BackupAgentTest, TheServicesEncryptionTypeIsTakenOnlyWhenItDiffers) {
    SKIP_WITHOUT_ACCOUNT_SERVICE();
    struct Case {
        const char* service;
        long local;
        long after;
        bool fetched;  // "Fetched encryption type from servers" logged
    };
    const Case cases[] = {
        {"aes", 17, 17, false}, {"17", 17, 17, false}, {"1", 17, 17, false},
        {"1", 1, 1, false},     {"1", 0, 17, true},    {"aes", 1, 17, true},
    };
    testing_support::WxLogCapture log;
    auto fetched = [&log] {
        log.flush();
        int count = 0;
        for (const auto& [level, text] : log.messages()) {
            count += text.find("Fetched encryption type from servers") != std::string::npos;
        }
        log.clear();
        return count;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.service) + " over " + std::to_string(c.local));
        ShutdownSsl();  // each service has an authority of its own
        StartAccount(c.service);
        UserInfoSettings::SetEncryptionType(c.local);
        fetched();
        auto agent = RunJob();
        EXPECT_EQ(agent->Result(), EC_USER_KEY_UNAVAILABLE);
        EXPECT_EQ(UserInfoSettings::GetEncryptionType(), c.after);
        EXPECT_EQ(fetched(), c.fetched ? 1 : 0);
    }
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

    // A stop on the heels of the start, wherever it lands in the job's start, ends the job and
    // joins every thread it started.
    for (int i = 0; i < 20; ++i) {
        controls.StartBackup(1, 0);
        controls.StopBackup(-30);
        EXPECT_FALSE(controls.Token(brelloc::pipe::JobKind::backup).IsBusy()) << i;
    }
}

// The first job on a machine announces itself once (type 8) before its upload; every job
// reports its own record at its end, and records already reported are not sent again.
TEST_F(BackupAgentTest, TheFirstJobIsAnnouncedOnceAndEveryJobReportsItsRecord) {
    SKIP_WITHOUT_ACCOUNT_SERVICE();
    StartAccount();
    MakeTree();
    OptionsSettings::Section()->SetInt("warning_days", 30);
    ASSERT_EQ(RunJob()->Result(), 0);
    EXPECT_EQ(ReportedTypes(requests()), (std::vector<std::string>{"8", "1"}));
    EXPECT_TRUE(StateSettings::GetFirstBackupSlaSent());

    ASSERT_EQ(RunJob()->Result(), 0);
    EXPECT_EQ(ReportedTypes(requests()), (std::vector<std::string>{"8", "1", "1"}));
    HistoryStore store;
    store.Open();
    std::vector<std::shared_ptr<HistoryEntry>> unreported;
    store.GetUnreportedEntries({{"start_date", true}}, unreported);
    EXPECT_TRUE(unreported.empty());
}

// What the server configuration offers reaches the update table: an automatic update is
// recorded and started (kind 1 and result 15 when required), an optional newer version is only
// recorded (kind 2), an older one not at all.
TEST_F(BackupAgentTest, UpdateOffersOfTheServerConfigurationAreRecorded) {
    SKIP_WITHOUT_ACCOUNT_SERVICE();
    struct Offer {
        std::uint64_t version;
        std::string address;
        int kind;
    };
    struct Case {
        const char* name;
        std::string headers;
        int result;
        std::vector<Offer> registered;
        int started;
    };
    constexpr std::uint64_t kTwo = 2ull << 48;
    const Case cases[] = {
        {"automatic",
         R"("Latest-Client-Version": "2.0.0.0", "Update-URL": "https://u.example/p")",
         0,
         {{kTwo, "https://u.example/p", 0}},
         1},
        {"required",
         R"("Latest-Client-Version": "2.0.0.0", "Update-URL": "https://u.example/p", )"
         R"("Update-Required": "1")",
         15,
         {{kTwo, "https://u.example/p", 1}},
         1},
        {"optional",
         R"("Update-Manual-Version": "9.1.0.0", "Update-Manual-URL": "https://u.example/m")",
         0,
         {{(9ull << 48) | (1ull << 32), "https://u.example/m", 2}},
         0},
        {"older",
         R"("Update-Manual-Version": "0.9.0.0", "Update-Manual-URL": "https://u/m")",
         0,
         {},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShutdownSsl();  // each case's service has an authority of its own
        StartAccount("0", R"("config": {"headers": {)" + c.headers + "}}");
        SelectFolders({});
        std::vector<Offer> registered;
        int started = 0;
        BackupJobServices services;
        services.registerClientUpdate = [&](std::uint64_t version, const wxString&,
                                            const wxString& address, const wxString&, int kind) {
            registered.push_back({version, address.utf8_string(), kind});
            return true;
        };
        services.startClientUpdate = [&](std::uint64_t version) {
            EXPECT_EQ(version, registered.at(0).version);
            ++started;
        };
        services.clientVersion = [] { return ParseClientVersion("1.0.0.0"); };
        SetBackupJobServices(services);
        const int result = RunJob()->Result();
        EXPECT_EQ(result, c.result == 0 ? -54 : c.result);
        ASSERT_EQ(registered.size(), c.registered.size());
        for (std::size_t i = 0; i < registered.size(); ++i) {
            EXPECT_EQ(registered[i].version, c.registered[i].version);
            EXPECT_EQ(registered[i].address, c.registered[i].address);
            EXPECT_EQ(registered[i].kind, c.registered[i].kind);
        }
        EXPECT_EQ(started, c.started);
        if (c.result == 15) {
            EXPECT_EQ(OptionsSettings::Section()->GetInt64("lastrequiredversion", 0),
                      static_cast<std::int64_t>(kTwo));
        }
    }
}

// The share step is given every folder the job walks, base folders too: one on a share is read
// through that share as much as a selected root is.
TEST_F(BackupAgentTest, TheShareStepIsGivenTheBaseFoldersToo) {
    SKIP_WITHOUT_ACCOUNT_SERVICE();
    StartAccount();
    SelectFolders({tree});
    const fs::path base = tree.parent_path() / "base";
    WriteFile(base / "b.txt", "b");
    {
        ConfigurationStore store;
        store.fileSystem = std::make_unique<BackupFilesystem>(1);
        store.fileSystem->SetFlags(W(base), kSelMarked | kSelRecursive);
        wxSQLite3Database db;
        ASSERT_TRUE(ConfigurationSchema::OpenDatabase(db, true));
        ASSERT_TRUE(store.SaveFileSystem(db));
    }
    SetRootList given;
    BackupJobServices services;
    services.connectNetworkShares = [&](const SetRootList& roots, FolderSet&, RescanPathSet&,
                                        std::vector<HistoryMessage>&) { given = roots; };
    SetBackupJobServices(services);
    RunJob();
    EXPECT_EQ(FolderSet(given.begin(), given.end()), (FolderSet{W(tree), W(base)}));
}

TEST(ClientVersion, ParsesFourNumbers) {
    EXPECT_EQ(ParseClientVersion("1.2.3.4"), 0x0001000200030004ull);
    EXPECT_EQ(ParseClientVersion("65535.0.0.1"), 0xFFFF000000000001ull);
    for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "1.2.3.65536", "1..3.4", "1.2.3.4x", "a"})
        EXPECT_EQ(ParseClientVersion(bad), 0u) << bad;
}

}  // namespace
