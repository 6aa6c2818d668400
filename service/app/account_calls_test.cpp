// The service's account calls of the set-up steps against the test account service.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "service/app/account_setup.h"
#include "service/connect/connect_test_fixture.h"
#include "service/secrets/userkeys.h"
#include "service/settings/rootsettings.h"
#include "veltan/string.h"

namespace brelloc::app {
namespace {

class AccountCallsTest : public connect_testing::ConnectTest {};

TEST_F(AccountCallsTest, TheServerIsToldTheEncryptionOnceAndItsKeyHashMatchesOurs) {
    SKIP_WITHOUT_ACCOUNT_SERVICE();
    // The id goes into the server's machine list below, so that the server has a record of this
    // machine.
    const std::string machine = RootSettings::GetMachineId().utf8_string();
    ASSERT_FALSE(machine.empty());
    start("\"users\": [{\"user\": \"ann\", \"password\": \"pw\"}], \"machines\": [{\"id\": \"" +
          machine + "\", \"quota\": 10, \"spaceused\": 5, \"encryption\": \"0\"}]");
    StateSettings::SetUsername("ann");
    UserInfoSettings::SetPassword("pw");
    const std::string key(32, 'k');
    ASSERT_TRUE(SaveUserKey(key));
    // The server's record starts with encryption "0", so the local type 17 gives the first round
    // something to report.
    UserInfoSettings::SetEncryptionType(17);

    std::vector<Cobrin::QVL::MachineInfo> infos;
    testing_support::onIOManager([&](Veltan::IOManager& io) {
        auto calls = MakeServiceAccountSetupCalls(io, false);
        calls->UseStoredLegacyCredentials();
        // Each round reads the record before settling it: infos[0] holds the state before the
        // report, infos[1] the state after it.
        for (int round = 0; round < 2; ++round) {
            Cobrin::QVL::MachineInfo info;
            ASSERT_EQ(calls->MachineGetInfo(info), 0);
            infos.push_back(info);
            EscrowedKeyMap escrowed;
            SettleServerEncryption(*calls, 0, info.encryptionKeyHash, "escrow-me", escrowed);
        }
    });
    // A failed ASSERT inside the lambda leaves only the lambda, so a round cut short is caught
    // here, before the elements are used.
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_EQ(infos[0].quota, 10u);
    EXPECT_EQ(infos[0].spaceUsed, 5u);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The expected hash is worked out separately: SHA-1 over the 32 raw key bytes, 20 bytes long,
    // compared as hex text.
    EVP_Digest(key.data(), key.size(), digest, &length, EVP_sha1(), nullptr);
    EXPECT_EQ(infos[1].encryption, 17u);
    EXPECT_EQ(infos[1].encryptionKeyHash, Veltan::hexstringFromData(digest, length));

    // Told once: the second round found the server's hash equal to ours.
    int told = 0;
    for (const auto& request : requests()) {
        if (field(request, "path") == "/client/machine_set_encryption") {
            ++told;
            EXPECT_NE(field(request, "query").find("encryption=aes"), std::string::npos);
            // The header carries Base64: the 9 bytes of "escrow-me" become 12 characters without
            // padding.
            EXPECT_EQ(header(request, "x-encryption-key"), "ZXNjcm93LW1l");  // "escrow-me"
        }
    }
    EXPECT_EQ(told, 1);
}

}  // namespace
}  // namespace brelloc::app
