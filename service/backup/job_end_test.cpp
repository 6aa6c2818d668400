// What a job leaves behind when it ends, against the account and storage test services: the
// history row's transfer figures, the size an interrupted upload resumes from, the credential
// state, the expiry of old resume rows and replaced manifests; and the network rules the job's
// connections are held to while it runs.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "service/backup/backup_fixture.h"
#include "service/backup/job_services.h"
#include "service/connect/qvl.h"
#include "service/db/job_files.h"
#include "service/db/resume_database.h"
#include "service/job/upload_loan.h"
#include "service/pipe/pipe_message.h"
#include "service/pipe/pipe_thread.h"
#include "service/results/errorcodes.h"
#include "service/settings/optionssettings.h"
#include "service/settings/rootsettings.h"
#include "service/settings/statesettings.h"
#include "service/upload/worker_threads.h"

namespace {

using namespace backup_testing;
using brelloc::pipe::PipeMessage;
using brelloc::pipe::PipeMessageId;

class JobEndTest : public BackupWithStorageTest {
protected:
    void SetUp() override {
        BackupWithStorageTest::SetUp();
        StartAccount();
        if (IsSkipped())
            return;
        services = ServiceBackupJobServices();
        // No change monitor: every job walks the tree.
        services.checkFilterDriver = [](const JobStop&, bool& present) {
            present = false;
            return 0;
        };
        services.updateFilterRules = nullptr;
        WriteFile(tree / "a.txt", std::string(3000, 'a'));
        SelectFolders({tree});
    }

    // The query of the job's own record (type 1) the account service received last.
    std::string ReportedRecord() {
        std::string query;
        for (const auto& request : requests()) {
            const std::string q = field(request, "query");
            if (field(request, "path") == "/client/log_transfer" &&
                ("&" + q).find("&type=1&") != std::string::npos)
                query = "&" + q + "&";
        }
        return query;
    }

    BackupJobServices services;
};

// The upload's outcome decides what the job records at its end. The upload here counts what a
// connector would have counted and reports sent bytes as the send thread does.
TEST_F(JobEndTest, TheJobsEndRecordsItsTransfersAndWhatTheNextJobNeeds) {
    struct Case {
        const char* name;
        int upload;                // the upload's result
        std::int64_t interrupted;  // "interruptedsize" after the job
        bool credentialsExpired;   // "cred_expired" after the job
        bool passwordChange;       // "password_change_required" after the job
        bool oldResumeRowsRemoved;
    };
    const Case cases[] = {
        {"success", 0, -1, false, false, true},
        {"dropped_while_sending", EC_SEND_FAILED, 4000 + 1000, false, false, false},
        {"dropped_while_receiving", EC_RECEIVE_FAILED, 4000 + 1000, false, false, false},
        {"other_failure", EC_CLIENT_3, -1, false, false, false},
        {"credentials_refused", EC_AUTHENTICATION_FAILED, -1, true, false, false},
        {"password_to_change", EC_PASSWORD_CHANGE_REQUIRED, -1, false, true, false},
    };
    int current = 0;
    services.runUpload = [&](JobUploadLoan& loan) {
        {
            std::lock_guard lock(loan.qvl->StatisticsLock());
            TransferStatistics& statistics = loan.qvl->Statistics();
            statistics.rateSamples = 2;
            statistics.rateSum = 3000;
            statistics.lowestRate = 1000;
            statistics.highestRate = 2000;
            statistics.bytesSent = 5000;
            statistics.slowMobileBytesSent = 1200;
            statistics.fastMobileBytesSent = 2400;
        }
        for (std::uint64_t sent : {700u, 300u})
            loan.pipeQueue->Push(PipeMessage(PipeMessageId::QM_SEND_DATA_PROCESSED, sent));
        return current;
    };
    SetBackupJobServices(services);
    const fs::path data = fs::path(GetDataFilePath(5).utf8_string()).parent_path();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        current = c.upload;
        StateSettings::SetInterruptedSize(4000);
        StateSettings::SetCredExpired(false);
        StateSettings::SetPasswordChangeRequired(false);
        OptionsSettings::Section()->SetInt("warning_days", 0);  // every job uploads
        {
            ResumeDatabase resume;
            ASSERT_TRUE(resume.StoreBackupInfo("old", "h1", "t1"));
            ASSERT_TRUE(resume.StoreBackupInfo("new", "h2", "t2"));
            resume.ExecuteUpdate(
                "UPDATE backup SET timestamp = datetime('now', '-3 months') WHERE filename = "
                "'old'");
        }
        // A manifest an earlier check replaced.
        std::ofstream(data / "manifest.dat.7") << "stale";

        brelloc::pipe::ThreadSafePipeMessageQueue queue;
        auto agent = RunJob({}, &queue);
        const int expected = c.upload;
        EXPECT_EQ(agent->Result(), expected) << testing::PrintToString(agent->StepsReached());

        // The row as saved, and as the account service received it from the store.
        const HistoryEntry& row = agent->History();
        EXPECT_EQ(row.result, expected);
        EXPECT_EQ(row.rateOverTimeMin, 1000);
        EXPECT_EQ(row.rateOverTimeMax, 2000);
        EXPECT_EQ(row.rateOverTimeAvg, 1500);
        EXPECT_EQ(row.totalBytesTransfered, 5000);
        EXPECT_EQ(row.slowmobileBytesTransfered, 1200);
        EXPECT_EQ(row.fastmobileBytesTransfered, 2400);
        const std::string reported = ReportedRecord();
        for (const char* figure :
             {"&total_bytes_transfered=5000&", "&slowmobile_bytes_transfered=1200&",
              "&fastmobile_bytes_transfered=2400&", "&data_transfered_rate_avg=1500&"})
            EXPECT_NE(reported.find(figure), std::string::npos) << figure << " in " << reported;

        EXPECT_EQ(StateSettings::GetInterruptedSize(), c.interrupted);
        EXPECT_EQ(StateSettings::GetCredExpired(), c.credentialsExpired);
        EXPECT_EQ(StateSettings::GetPasswordChangeRequired(), c.passwordChange);
        ResumeDatabase resume;
        std::string token, hash;
        EXPECT_EQ(resume.GetBackupInfo("old", token, hash), !c.oldResumeRowsRemoved);
        EXPECT_TRUE(resume.GetBackupInfo("new", token, hash));
        EXPECT_FALSE(fs::exists(data / "manifest.dat.7"));
    }
}

// A fixture /sys/class/net with a wired link only, or with a mobile one up besides.
class MobileLinkTest : public JobEndTest {
protected:
    void SetUp() override {
        JobEndTest::SetUp();
        if (IsSkipped())
            return;
        Interface(net.path() / "fixed", "eth0", "DEVTYPE=ethernet");
        Interface(net.path() / "mobile", "eth0", "DEVTYPE=ethernet");
        Interface(net.path() / "mobile", "wwan0", "DEVTYPE=wwan");
        services.readMobileConnection = [this] {
            return ReadMobileConnection((net.path() / (mobile ? "mobile" : "fixed")).string());
        };
        services.runUpload = RunUpload;
    }
    static void Interface(const fs::path& root, const std::string& name,
                          const std::string& devtype) {
        fs::create_directories(root / name);
        std::ofstream(root / name / "type") << "1\n";
        std::ofstream(root / name / "operstate") << "up\n";
        std::ofstream(root / name / "uevent") << devtype << "\nINTERFACE=" << name << "\n";
    }
    static void Rules(const std::vector<NetworkRule>& rules) {
        ConfigurationStore store;
        store.networkRules = rules;
        ASSERT_TRUE(store.Save());
    }

    // The files the job's upload sent.
    static int Sent(const BackupAgent& agent) {
        int sent = 0;
        if (agent.Chosen() != nullptr) {
            agent.Chosen()->ForEachDetail([&](const HistoryDetailsEntry& d) {
                sent += (d.flags & details_flags::kSent) != 0;
            });
        }
        return sent;
    }

    testing_support::TempDir net;
    std::atomic<bool> mobile{false};
};

// A job that began on a wired link and meets a mobile one the rules forbid opens no further
// connection over it: the manifest check's or the upload's connector refuses with the rule's
// code, and nothing is sent.
TEST_F(MobileLinkTest, ANewConnectionOverAForbiddenMobileLinkIsRefused) {
    NetworkRule noManual;
    noManual.allowManualBackups = false;
    NetworkRule small;
    small.disallowBackupsLargerThan = 100;
    struct Case {
        const char* name;
        const char* turnsMobileAt;  // the job's step
        NetworkRule rule;
        int result;
    };
    const Case cases[] = {
        {"manifest_check", "manifest", noManual, EC_MOBILE_BACKUP_NOT_ALLOWED},
        {"upload_refused", "upload", noManual, EC_MOBILE_BACKUP_NOT_ALLOWED},
        {"upload_too_large", "upload", small, EC_MOBILE_BACKUP_TOO_LARGE},
    };
    SetBackupJobServices(services);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mobile = false;
        Rules({c.rule});
        auto agent = RunJob([&](BackupAgent&, const std::string& step) {
            if (step == c.turnsMobileAt)
                mobile = true;
        });
        EXPECT_EQ(agent->Result(), c.result);
        std::vector<std::string> steps = agent->StepsReached();
        ASSERT_GE(steps.size(), 2u);
        EXPECT_EQ(steps[steps.size() - 2], c.turnsMobileAt) << testing::PrintToString(steps);
        EXPECT_EQ(Sent(*agent), 0);
    }

    // The same job on the wired link throughout sends its file, and on a mobile link the
    // rules allow it counts the bytes as the link's.
    for (bool overMobile : {false, true}) {
        SCOPED_TRACE(overMobile ? "mobile" : "wired");
        WriteFile(tree / "a.txt", std::string(overMobile ? 3100 : 3200, 'm'));
        mobile = overMobile;
        Rules({});
        OptionsSettings::Section()->SetInt("warning_days", 0);
        auto agent = RunJob();
        ASSERT_EQ(agent->Result(), 0) << testing::PrintToString(agent->StepsReached());
        EXPECT_EQ(Sent(*agent), 1);
        EXPECT_GT(agent->History().totalBytesTransfered, 3000);
        // Without a modem manager to ask, a mobile link counts as a slow one.
        EXPECT_EQ(agent->History().slowmobileBytesTransfered,
                  overMobile ? agent->History().totalBytesTransfered : 0);
    }
}

}  // namespace
