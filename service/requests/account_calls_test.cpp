// The service's account calls of the set-up steps against the test account service.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>

#include <fstream>

#include "service/branding/branding.h"
#include "service/requests/account_requests_fixture.h"
#include "service/requests/seeding_requests.h"
#include "service/results/translate.h"
#include "service/secrets/openssl_helper.h"
#include "service/secrets/userkeys.h"
#include "service/settings/rootsettings.h"
#include "service/setup/account_setup.h"
#include "service/translators/servicetranslators.h"
#include "testing/support/account_service.h"
#include "testing/support/stream_testing.h"
#include "veltan/json.h"
#include "veltan/string.h"

namespace brelloc::app {
namespace {

// Runs the real wrapper against a local account service. The base supplies the private settings
// root; this class adds what the wrapper needs beyond it: exception translators, branding and an
// SSL context.
class AccountCallsTest : public AccountRequestsTest {
protected:
    void SetUp() override {
        AccountRequestsTest::SetUp();
        // Translators are registered for the whole process, so those left by an earlier test are
        // cleared before the service's are added.
        ClearExceptionTranslatorsForTesting();
        RegisterServiceExceptionTranslators();
        const auto bundle = m_root.path() / "oem.dat";
        std::ofstream(bundle) << "string - 1004 brelloc\n";
        ASSERT_TRUE(Branding::LoadFrom(bundle));
    }
    void TearDown() override {
        // Taken down in the reverse order of set-up: the server first, then the SSL context that
        // trusted it, then the branding, and the settings root last.
        m_service.reset();
        ShutdownSsl();
        Branding::Unload();
        AccountRequestsTest::TearDown();
    }
    // `state` holds JSON members without the outer braces, which are added here. Call it before
    // the wrapper is used, as it also sets the trusted authority and the host.
    void start(const std::string& state) {
        m_service = std::make_unique<testing_support::AccountService>("{" + state + "}");
        // Only the test service's own authority is trusted; the second path is never created, so
        // the computer's certificates play no part.
        ASSERT_TRUE(InitSslContextFrom(m_service->authority(), m_root.path() / "no-system-certs"));
        OptionsSettings::Section()->SetString("bhost", wxString::FromUTF8(m_service->uri()));
    }
    // (path, query, "x-encryption-key" header or "<absent>") of each request received.
    std::vector<std::array<std::string, 3>> requests() const {
        std::vector<std::array<std::string, 3>> out;
        for (const std::string& line : m_service->requests()) {
            Veltan::JSON::Value root;
            Veltan::JSON::Parser parser(root);
            parser.run(line);
            const auto& request = boost::get<Veltan::JSON::Object>(root);
            const auto& headers = boost::get<Veltan::JSON::Object>(request.at("headers"));
            // A missing header becomes "<absent>", which keeps it apart from a header sent with an
            // empty value.
            const auto key = headers.find("x-encryption-key");
            out.push_back(
                {boost::get<std::string>(request.at("path")),
                 boost::get<std::string>(request.at("query")),
                 key == headers.end() ? "<absent>" : boost::get<std::string>(key->second)});
        }
        return out;
    }

    std::unique_ptr<testing_support::AccountService> m_service;
};

TEST_F(AccountCallsTest, TheServerIsToldTheEncryptionOnceAndItsKeyHashMatchesOurs) {
    SKIP_WITHOUT_ACCOUNT_SERVICE();
    const std::string machine = RootSettings::GetMachineId().utf8_string();
    ASSERT_FALSE(machine.empty());
    start("\"users\": [{\"user\": \"ann\", \"password\": \"pw\"}], \"machines\": [{\"id\": \"" +
          machine + "\", \"quota\": 10, \"spaceused\": 5, \"encryption\": \"0\"}]");
    StateSettings::SetUsername("ann");
    StateSettings::SetPartnerId(-1);
    UserInfoSettings::SetPassword("pw");
    const std::string key(32, 'k');
    ASSERT_TRUE(SaveUserKey(key));
    UserInfoSettings::SetEncryptionType(17);

    std::vector<Cobrin::QVL::MachineInfo> infos;
    testing_support::onIOManager([&](Veltan::IOManager& io) {
        auto calls = MakeServiceAccountSetupCalls(io, false);
        calls->UseStoredLegacyCredentials();
        // Round one finds type "0" and no matching hash on the server and reports ours; round two
        // reads back what round one left there and must stay silent.
        for (int round = 0; round < 2; ++round) {
            Cobrin::QVL::MachineInfo info;
            ASSERT_EQ(calls->MachineGetInfo(info), 0);
            // Kept before the settling, so infos[0] is the state the test began with and infos[1]
            // the state after the first report.
            infos.push_back(info);
            EscrowedKeyMap escrowed;
            SettleServerEncryption(*calls, 0, info.encryptionKeyHash, "escrow-me", escrowed);
        }
    });
    // An ASSERT inside the lambda leaves only the lambda. This count stops the test when a round
    // was cut short, before infos[1] is read.
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_EQ(infos[0].quota, 10u);
    EXPECT_EQ(infos[0].spaceUsed, 5u);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The expected hash is worked out independently here: SHA-1 over the 32 raw key bytes,
    // compared below in hexadecimal.
    EVP_Digest(key.data(), key.size(), digest, &length, EVP_sha1(), nullptr);
    EXPECT_EQ(infos[1].encryption, 17u);
    EXPECT_EQ(infos[1].encryptionKeyHash, Veltan::hexstringFromData(digest, length));

    // Told once: the second round found the server's hash equal to ours.
    int told = 0;
    for (const auto& [path, query, key] : requests()) {
        if (path == "/client/machine_set_encryption") {
            ++told;
            EXPECT_NE(query.find("encryption=aes"), std::string::npos);
            EXPECT_EQ(key, "ZXNjcm93LW1l");  // "escrow-me"
        }
    }
    EXPECT_EQ(told, 1);
}

// One disk is already a target and one still pending; cancelling must report both under the
// machine's container number and then empty both lists.
TEST_F(AccountCallsTest, ACancelledSeedingIsReportedPerDiskThroughTheWrapper) {
    SKIP_WITHOUT_ACCOUNT_SERVICE();
    start("\"users\": [{\"user\": \"ann\", \"password\": \"pw\"}]");
    StateSettings::SetUsername("ann");
    StateSettings::SetPartnerId(-1);
    UserInfoSettings::SetPassword("pw");
    StateSettings::SetContainer(4242);
    wxArrayString targets, pending;
    targets.Add("disk-a");
    pending.Add("disk-b");
    StateSettings::SetDataSeedTarget(targets);
    StateSettings::SetDataSeedPending(pending);
    // Starts at a value other than 0, so a callback that never ran cannot pass for success.
    int code = -1;
    testing_support::onIOManager([&](Veltan::IOManager& io) {
        code = CancelDataSeed(Context(), io, MakeAccountSeedStatusSender);
    });
    EXPECT_EQ(code, 0);
    std::vector<std::string> seeds;
    for (const auto& [path, query, key] : requests()) {
        if (path == "/client/set_seed_status") {
            EXPECT_NE(query.find("machine_id=4242"), std::string::npos) << query;
            EXPECT_NE(query.find("status=cancelled"), std::string::npos) << query;
            // Cut from the seed id to the end of the query, so the prefix checks below name the
            // disk whatever parameters stand before it.
            seeds.push_back(query.substr(query.find("seed_id=")));
        }
    }
    ASSERT_EQ(seeds.size(), 2u);
    EXPECT_EQ(seeds[0].rfind("seed_id=disk-a", 0), 0u) << seeds[0];
    EXPECT_EQ(seeds[1].rfind("seed_id=disk-b", 0), 0u) << seeds[1];
    EXPECT_TRUE(StateSettings::GetDataSeedTarget().empty());
    EXPECT_TRUE(StateSettings::GetDataSeedPending().empty());
}

}  // namespace
}  // namespace brelloc::app
