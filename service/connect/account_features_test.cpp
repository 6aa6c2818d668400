/*
 * Runs the account wrapper QVL against a local test account service and checks both ends: what its
 * calls return and which HTTP requests arrived. A test starts the service with a JSON state, puts
 * what the call reads into the settings, and passes a body to run(), which builds a fresh QVL for
 * it. start() has to come before run(), requests() and paths(), because it creates the service and
 * points the hosts at it. Only settings, files and the service's record link the runs of one test.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "platform/locations.h"

#include "service/connect/connect_test_fixture.h"
#include "service/connect/qvl.h"
#include "service/db/history.h"
#include "service/helpers/tempfolders.h"
#include "service/pipe/pipe_thread.h"
#include "service/results/errorcodes.h"
#include "service/settings/cachesettings.h"
#include "service/settings/statesettings.h"
#include "service/settings/userinfosettings.h"
#include "testing/support/wx_log_capture.h"
#include "veltan/streams/file.h"

using connect_testing::ConnectTest;

namespace {

class AccountFeaturesTest : public ConnectTest {
protected:
    // Stores the same name and password that kUser gives the service, so the two must change
    // together. The partner id -1 equals the branded default that start() sets.
    void signIn() {
        StateSettings::SetPartnerId(-1);
        StateSettings::SetUsername("ann");
        UserInfoSettings::SetPassword("pw");
    }
    static constexpr const char* kUser = R"("users": [{"user": "ann", "password": "pw"}])";
};

TEST_F(AccountFeaturesTest, ConfigurationHeadersBecomeValuesAndSettings) {
    SKIP_WITHOUT_ACCOUNT_SERVICE();
    start(std::string(kUser) + R"(, "config": {"headers": {
              "Latest-Client-Version": "3.5.0.17", "Update-Manual-Version": "3.5",
              "X-Seed-Statuses": "a:seeding,b:bogus,c", "X-Renewal-Type": "5",
              "X-MachineID": "0", "X-ExternalID-User": "ext-7", "Site": "eu",
              "X-Account-Expiration-Date": "Tue, 01 Jun 2027 10:00:00 GMT"}})");
    signIn();
    // Both values are chosen to be told apart later: 77 must survive because no header names a
    // container, and the 5 days must be replaced by 30.
    StateSettings::SetContainer(77);
    CacheSettings::SetDataRetentionDays(5);
    StateSettings::SetExtidPartner("stale");
    testing_support::WxLogCapture log;
    ConfigAnswer answer;
    run([&](QVL& qvl) {
        answer = qvl.GetConfig("ann", "m1", "eu", "de", nullptr);
        EXPECT_GE(qvl.Statistics().accountLatency, 0);
    });
    EXPECT_EQ(answer.result, 0);
    EXPECT_EQ(answer.update.version, (3ull << 48) | (5ull << 32) | 17ull);
    // The two-part text 3.5 doesn't become a version here; the field stays 0.
    EXPECT_EQ(answer.manual.version, 0u);
    // Of the three list items only a:seeding survives. The unknown status of b and the missing
    // status of c each cost one entry and one warning, which makes the 2 counted below.
    EXPECT_EQ(answer.seedStatuses, (SeedStatusMap{{"a", 1}}));
    EXPECT_TRUE(answer.dataSeed);
    EXPECT_EQ(answer.renewalType, 0);
    EXPECT_EQ(answer.planPeriod, 12);
    EXPECT_EQ(answer.site, "eu");
    EXPECT_EQ(answer.accountExpiration.GetYear(wxDateTime::UTC), 2027);
    log.flush();
    int warnings = 0;
    for (const auto& [level, text] : log.messages())
        warnings += text.find("Invalid seed device status") != std::string::npos;
    EXPECT_EQ(warnings, 2);
    // Written whatever the answer holds; the container only when the answer names one.
    EXPECT_EQ(CacheSettings::GetDataRetentionDays(), 30);
    EXPECT_EQ(StateSettings::GetContainer(), 77);
    EXPECT_FALSE(StateSettings::GetCredExpired());
    // Without a stream the body is not asked for.
    EXPECT_EQ(field(requests().back(), "method"), "HEAD");
}

TEST_F(AccountFeaturesTest, ConfigurationDatabaseThatFailsItsCheckIsRemoved) {
    SKIP_WITHOUT_ACCOUNT_SERVICE();
    start(std::string(kUser) + R"(, "config": {"body": "not a database"})");
    signIn();
    std::string path = (m_root.path() / "conf.download").string();
    run([&](QVL& qvl) {
        // Passing a stream makes the call fetch the body, hence GET at the end where the test
        // above sees HEAD. CREATE_NEW needs a path that doesn't exist yet, which the private
        // settings root provides.
        auto file = std::make_shared<Veltan::FileStream>(path, Veltan::FileStream::READWRITE,
                                                         Veltan::FileStream::CREATE_NEW);
        EXPECT_EQ(qvl.GetConfig("ann", "m1", "", "", file).result, EC_CONFIGURATION_ERROR);
    });
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(field(requests().back(), "method"), "GET");
}

// Which statistics a history entry sends depends on its type; the result goes unsigned.
TEST_F(AccountFeaturesTest, TransferLogSendsTheKeysOfEachEntryType) {
    SKIP_WITHOUT_ACCOUNT_SERVICE();
    start(kUser);
    signIn();
    auto entry = [](int type, std::int64_t id, int result) {
        auto e = std::make_shared<HistoryEntry>();
        e->type = type;
        e->id = id;
        e->result = result;
        e->endDate = e->startDate - 5;  // ends before it starts: duration 0
        return e;
    };
    ReportedTransfers reported;
    run([&](QVL& qvl) {
        qvl.LogTransfers({entry(13, 1, -21), entry(4, 2, 0), entry(1, 3, 0)}, "m1", reported);
    });
    EXPECT_EQ(reported, (ReportedTransfers{{13, 1}, {4, 2}, {1, 3}}));
    auto sent = requests();
    ASSERT_EQ(sent.size(), 3u);
    struct Case {
        const char* key;
        // Columns follow the order of the entries: type 13, then 4, then 1. For example, files is
        // missing for type 13 and present for the other two.
        bool present[3];
    } cases[] = {
        {"duration", {true, true, true}},        {"state_suspended_date", {true, true, true}},
        {"files", {false, true, true}},          {"halvex_network_latency", {false, true, true}},
        {"files_encoded", {false, false, true}}, {"qvl_network_latency", {false, false, true}},
        {"platform", {true, true, true}},
    };
    for (int i = 0; i < 3; ++i) {
        Veltan::URI::QueryString query(field(sent[i], "query"));
        for (const Case& c : cases)
            EXPECT_EQ(query.count(c.key) == 1, c.present[i]) << c.key << " in request " << i;
        EXPECT_EQ(query.find("duration")->second, "0");
    }
    Veltan::URI::QueryString first(field(sent[0], "query"));
    // The result -21 travels as its unsigned 32-bit value: 4294967296 - 21 = 4294967275.
    EXPECT_EQ(first.find("result")->second, "4294967275");
}

TEST_F(AccountFeaturesTest, TransferLogGivesUpAfterFiveFailuresInARow) {
    SKIP_WITHOUT_ACCOUNT_SERVICE();
    start(std::string(kUser) + R"(, "answers": {"/client/log_transfer": {"status": 500}})");
    signIn();
    std::list<std::shared_ptr<HistoryEntry>> entries;
    // Eight entries leave three over after the fifth failure, so a call that went on would show as
    // more than 5 requests.
    for (int i = 0; i < 8; ++i)
        entries.push_back(std::make_shared<HistoryEntry>());
    ReportedTransfers reported;
    run([&](QVL& qvl) { qvl.LogTransfers(entries, "m1", reported); }, true);
    EXPECT_TRUE(reported.empty());
    int sent = 0;
    for (const std::string& path : paths())
        sent += path == "/client/log_transfer";
    EXPECT_EQ(sent, 5);
}

TEST_F(AccountFeaturesTest, BandwidthTestReportsItsProgress) {
    SKIP_WITHOUT_ACCOUNT_SERVICE();
    start("");
    // BandwidthTest gets only a pointer and sends 1 MiB, so the block must hold at least 0x100000
    // bytes.
    std::string block(0x100000, 'x');
    brelloc::pipe::ThreadSafePipeMessageQueue queue;
    run([&](QVL& qvl) { EXPECT_EQ(qvl.BandwidthTest(block.data(), &queue), 0); });
    std::vector<std::pair<std::uint32_t, std::uint64_t>> messages;
    while (auto message = queue.Pop()) {
        auto* plain = dynamic_cast<brelloc::pipe::PipeMessage*>(message.get());
        ASSERT_NE(plain, nullptr);
        messages.emplace_back(plain->MessageId(), plain->value);
    }
    // One message announces the total and one follows for each 64 KiB: 0x100000 / 65536 = 16, plus
    // 1 makes 17.
    ASSERT_EQ(messages.size(), 17u);
    EXPECT_EQ(messages.front(), std::make_pair(72u, std::uint64_t(0x100000)));
    for (std::size_t i = 1; i < messages.size(); ++i)
        EXPECT_EQ(messages[i], std::make_pair(74u, std::uint64_t(65536)));
    EXPECT_EQ(field(requests().back(), "body").size(), 0x100000u);
}

TEST_F(AccountFeaturesTest, SeedingCallsReachTheService) {
    SKIP_WITHOUT_ACCOUNT_SERVICE();
    start(std::string(kUser) + R"(, "destinations": {"5": [
              {"id": 3, "path": "//nas/share/seed", "username": "u", "password": "p",
               "threshold": 9}]})");
    signIn();
    // GetDataSeedConfig takes no container argument; this setting selects the destinations kept
    // under key 5 in the service's state.
    StateSettings::SetContainer(5);
    run([&](QVL& qvl) {
        Cobrin::QVL::SeedInfo info(Cobrin::QVL::SEED_SEEDING);
        info.totalFiles = 12;
        EXPECT_EQ(qvl.SetSeedStatus(5, "disk-1", info), 0);
        Cobrin::QVL::SeedInfo back;
        EXPECT_EQ(qvl.GetSeedStatus(5, "disk-1", back), 0);
        EXPECT_EQ(back.status, Cobrin::QVL::SEED_SEEDING);
        EXPECT_EQ(back.totalFiles, 12);
        EXPECT_NE(qvl.GetSeedStatus(5, "disk-2", back), 0);
        DataSeedConfig destinations = qvl.GetDataSeedConfig();
        ASSERT_EQ(destinations.size(), 1u);
        // The map is keyed by the path in UNC form: //nas/share/seed has its slashes turned into
        // backslashes.
        EXPECT_EQ(destinations.begin()->first, "\\\\nas\\share\\seed");
        EXPECT_EQ(destinations.begin()->second.threshold, 9);
    });
}

TEST_F(AccountFeaturesTest, BrandingOffNeverDownloads) {
    SKIP_WITHOUT_ACCOUNT_SERVICE();
    start("");
    // The stored switch starts on, while info never sets resellerBranding, so skipping the
    // download has to follow from info.
    OptionsSettings::SetResellerBranding(true);
    ResellerBrandingInfo info;
    info.logoUrl = "/logo.png";
    info.modifiedTime = 9;
    run([&](QVL& qvl) { EXPECT_TRUE(qvl.ApplyResellerBranding(info)); });
    EXPECT_TRUE(paths().empty());
    EXPECT_EQ(OptionsSettings::GetResellerBrandingModifiedTime(), 0);
}

TEST_F(AccountFeaturesTest, ChangedResellerLogoIsInstalledOverHttpsOnly) {
    SKIP_WITHOUT_ACCOUNT_SERVICE();
    start(R"("answers": {"/logo.png": {"body": "logo bytes"}})");
    InitTempDirectories();
    ResellerBrandingInfo info;
    info.resellerBranding = true;
    info.ingredientRequired = true;
    info.modifiedTime = 9;
    // A plain http address is passed over without an error: the call still returns true, sends the
    // service nothing and leaves the stored time at 0, so the next attempt isn't mistaken for an
    // unchanged logo.
    info.logoUrl = "http://localhost:1/logo.png";
    run([&](QVL& qvl) { EXPECT_TRUE(qvl.ApplyResellerBranding(info)); });
    EXPECT_TRUE(paths().empty());
    EXPECT_EQ(OptionsSettings::GetResellerBrandingModifiedTime(), 0);

    info.logoUrl = "/logo.png";
    run([&](QVL& qvl) { EXPECT_TRUE(qvl.ApplyResellerBranding(info)); });
    std::ifstream logo(platform::serviceDataDir() / "reseller_logo");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(logo), {}), "logo bytes");
    EXPECT_EQ(OptionsSettings::GetResellerBrandingModifiedTime(), 9);
    // Unchanged time: nothing is fetched again.
    run([&](QVL& qvl) { EXPECT_TRUE(qvl.ApplyResellerBranding(info)); });
    // The service's record spans all three runs, so a single entry proves that only the second one
    // downloaded.
    EXPECT_EQ(paths(), std::vector<std::string>{"/logo.png"});
}

}  // namespace
