/*
 * Runs the auto-configuration against scripted server answers and checks the return code, the
 * stored settings and what was sent. Run passes SetupCalls() to CorpAutoConfigure; a test fills
 * m_script with the answers first and afterwards reads the calls recorded there. Settings last
 * from one run to the next within a test, so the configured flag is cleared after a success
 * wherever another full run is wanted. The last test goes through DispatchActivationRequest and
 * reads the pipe replies instead.
 */
#include "service/requests/auto_configure.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>

#include "service/branding/branding.h"
#include "service/db/database.h"
#include "service/requests/account_requests_fixture.h"
#include "service/requests/request_threads.h"
#include "service/secrets/userkeys.h"
#include "veltan/string.h"

namespace brelloc::app {
namespace {

// Gives the raw 20 digest bytes, not hex text.
std::string Sha1(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha1(), nullptr);
    return std::string(reinterpret_cast<const char*>(digest), length);
}

// Sets up a machine whose run succeeds unless a test changes the script, so each test states just
// what differs.
class AutoConfigureTest : public AccountRequestsTest {
protected:
    // The locked sets kept for the account configured before.
    static std::filesystem::path KeptLockedSets() {
        const std::filesystem::path kept = DataFilePath("lockedsets.dat");
        std::filesystem::create_directories(kept.parent_path());
        std::ofstream(kept) << "the account before";
        return kept;
    }
    void SetUp() override {
        AccountRequestsTest::SetUp();
        // Lets the run pass the server-support check on whatever system the tests run on.
        OptionsSettings::Section()->SetBool("serversupport", true);
        m_script.info.quota = 10;
        m_script.info.spaceUsed = 77;
        m_script.info.encryption = 0;
        // The simplest policy: encryption type 0 with no key and nothing to escrow.
        Sources("DEFAULT", "");
    }
    // Leaves startVssList empty, so no run here builds or waits for a VSS list.
    int Run(const wxString& user = wxString(), const std::string& password = std::string()) {
        AutoConfigureEnvironment environment;
        environment.calls = SetupCalls();
        // No test expects -1, so a job that did not run shows up as a failure.
        int code = -1;
        RunOnJobIOManager([&](Veltan::IOManager& io) {
            code = CorpAutoConfigure(user, password, &io, environment);
        });
        return code;
    }
};

TEST_F(AutoConfigureTest, AConfiguredMachineIsLeftAlone) {
    StateSettings::SetConfigured(true);
    // Differs from the "pelk" a run would write, so a reset would be noticed.
    StateSettings::SetAuthType("solvane");
    const std::filesystem::path kept = KeptLockedSets();
    EXPECT_EQ(Run("ann", "pw"), 0);
    EXPECT_TRUE(std::filesystem::exists(kept));
    EXPECT_EQ(StateSettings::GetAuthType(), "solvane");
    // No token request was recorded, so the run ended before its first call to the server.
    EXPECT_TRUE(m_script.authUsers.empty());
}

TEST_F(AutoConfigureTest, WithoutAnIOManagerNothingRuns) {
    // The default environment holds the real service calls, but the null check returns before they
    // are created.
    EXPECT_EQ(CorpAutoConfigure("ann", "pw", nullptr, AutoConfigureEnvironment()), -17);
    EXPECT_FALSE(StateSettings::GetConfigured());
}

TEST_F(AutoConfigureTest, TheSignOnAndTheLockedSetsKeptAreResetEvenWhenTheRunFails) {
    StateSettings::SetSubdomain("corp");
    StateSettings::SetAuthType("solvane");
    UserInfoSettings::SetNetworkCredAccessToken("k", "s");
    UserInfoSettings::SetBackupToken("bk", "bs");
    // Fails the token request, the first step after the resets, so what the test finds cleared was
    // cleared before any server answer.
    m_script.authToken = 4;
    const std::filesystem::path kept = KeptLockedSets();
    EXPECT_EQ(Run("ann", "pw"), 4);
    EXPECT_FALSE(std::filesystem::exists(kept)) << "another account's locks are not kept";
    EXPECT_EQ(StateSettings::GetSubdomain(), "");
    EXPECT_EQ(StateSettings::GetAuthType(), "pelk");
    EXPECT_TRUE(UserInfoSettings::GetNetworkCredAccessToken().first.empty());
    EXPECT_TRUE(UserInfoSettings::GetBackupToken().first.empty());
    EXPECT_FALSE(StateSettings::GetConfigured());
}

TEST_F(AutoConfigureTest, ASuccessfulRunStoresWhatItWasGivenAndMarksTheMachine) {
    struct Case {
        wxString user;
        std::string password;
        int activationType;
    };
    // The first case gives both credentials and expects activation type 3; the second gives
    // neither and expects 2.
    for (const Case& c : {Case{"ann@corp", "s3cret", 3}, Case{"", "", 2}}) {
        // The first pass leaves the machine configured, and without this the second would return 0
        // at once and test nothing.
        StateSettings::SetConfigured(false);
        StateSettings::SetUsername("stored");
        UserInfoSettings::SetPassword("stored-pw");
        EXPECT_EQ(Run(c.user, c.password), 0);
        EXPECT_TRUE(StateSettings::GetConfigured());
        EXPECT_EQ(StateSettings::Section()->GetInt("activationtype", 0), c.activationType);
        // A run without a user name or password keeps the stored ones.
        EXPECT_EQ(StateSettings::GetUsername(), c.user.empty() ? wxString("stored") : c.user);
        const wxMemoryBuffer password = UserInfoSettings::GetPassword();
        // Built from pointer and length, because the buffer holds bytes without a promised
        // terminator.
        EXPECT_EQ(std::string(static_cast<const char*>(password.GetData()), password.GetDataLen()),
                  c.password.empty() ? std::string("stored-pw") : c.password);
        // The record's quota is stored times 1024: 10 becomes 10240. The space used is stored as
        // it comes, 77.
        EXPECT_EQ(CacheSettings::GetQuota(), 10240);
        EXPECT_EQ(CacheSettings::GetQuotaUsed(), 77);
        EXPECT_EQ(UserInfoSettings::GetEncryptionType(), 0);
    }
    // One manifest download for each of the two runs.
    EXPECT_EQ(m_script.manifests, 2);
}

// Each row is a policy and its outcome. With "URL,RANDOM" and no reachable URL the key is 32
// random bytes of type 17, and the key itself is sent only if the escrow list names the source
// that was used. With "URL" alone the same failure ends the run with -19.
TEST_F(AutoConfigureTest, KeySourcesDecideTheKeyAndWhatTheServerIsTold) {
    struct Case {
        const char* allowed;
        const char* escrow;
        // No value stands for a key location that cannot be reached.
        std::optional<std::string> urlKey;
        int code;
        long type;
        std::size_t keyBytes;
        bool escrowSent;
    };
    const Case cases[] = {
        // An unreachable key location falls back to a random key.
        {"URL,RANDOM", "", std::nullopt, 0, 17, 32, false},
        {"URL,RANDOM", "RANDOM", std::nullopt, 0, 17, 32, true},
        {"URL", "URL", std::string(40, 'u'), 0, 17, 40, true},
        {"URL", "", std::nullopt, -19, 0x40000000, 0, false},
        {"CUSTOMFROMTEXTBOX", "", std::nullopt, -5, 0x40000000, 0, false},
        {"DEFAULT", "", std::nullopt, 0, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.allowed);
        // Resets the machine for each row, since the checks below expect the calls of a single
        // run.
        UnconfiguredWithKeySources(c.allowed, c.escrow, c.urlKey);
        EXPECT_EQ(Run(), c.code);
        EXPECT_EQ(UserInfoSettings::GetEncryptionType(), c.type);
        EXPECT_EQ(GetUserKeyText().size(), c.keyBytes);
        // A failed key choice must leave the server untold and the machine unconfigured; the
        // checks on the sent values do not apply.
        if (c.code != 0) {
            EXPECT_TRUE(m_script.setEncryption.empty());
            EXPECT_FALSE(StateSettings::GetConfigured());
            continue;
        }
        // Fatal, because the next line indexes the first element. The DEFAULT row also gets here:
        // type 0 is reported too, with an empty hash.
        ASSERT_EQ(m_script.setEncryption.size(), 1u);
        const auto& sent = m_script.setEncryption[0];
        EXPECT_EQ(sent.type, c.type);
        EXPECT_EQ(sent.keyHash, c.keyBytes ? Sha1(GetUserKeyText()) : std::string());
        EXPECT_EQ(sent.escrowKey, c.escrowSent ? GetUserKeyText() : std::string());
    }
}

TEST_F(AutoConfigureTest, AKeyTheServerKeepsForThisMachineIsTakenBack) {
    // RANDOM is allowed as well, so the test shows that the kept key wins over a new random one.
    Sources("RANDOM,ESCROWSELF", "");
    const std::string kept(32, 'k');
    m_script.escrowed[RootSettings::GetMachineId()] = {"this machine", kept};
    // A second machine's key is on offer, to show that the choice goes by this machine's id.
    m_script.escrowed["other"] = {"another machine", std::string(32, 'o')};
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(GetUserKeyText(), kept);
    // The server already holds this key, so nothing is reported back.
    EXPECT_TRUE(m_script.setEncryption.empty());
}

TEST_F(AutoConfigureTest, AMatchingKeyHashIsNotSentAgain) {
    Sources("URL", "");
    m_script.urlKey = std::string(32, 'u');
    // The record has to agree with the run: 17 is the type a URL key gets.
    m_script.info.encryption = 17;
    // The record carries the hash as hex text, whereas the hash sent to the server is the raw
    // digest.
    m_script.info.encryptionKeyHash = Veltan::hexstringFromData(Sha1(*m_script.urlKey));
    EXPECT_EQ(Run(), 0);
    EXPECT_TRUE(m_script.setEncryption.empty());
}

TEST_F(AutoConfigureTest, QuotaAndFailuresOfTheServerSteps) {
    // Unlimited quota.
    m_script.info.quota = static_cast<std::uint64_t>(-1);
    EXPECT_EQ(Run(), 0);
    // The unlimited mark is kept as -1 and not multiplied by 1024.
    EXPECT_EQ(CacheSettings::GetQuota(), -1);
    // SetUp scripted 77, but with an unlimited quota the stored usage is 0.
    EXPECT_EQ(CacheSettings::GetQuotaUsed(), 0);

    // Without the machine's record the quota is left as it was, and the run goes on.
    StateSettings::SetConfigured(false);
    // Fails just the machine record; the run has to carry on with a blank one.
    m_script.machineInfo = 13;
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(CacheSettings::GetQuota(), -1);

    // No configuration database: -253, and the download leaves no file behind.
    StateSettings::SetConfigured(false);
    m_script.configFile.clear();
    EXPECT_EQ(Run(), -253);
    for (const auto& entry : std::filesystem::directory_iterator(platform::serviceDataDir())) {
        // Searching backwards from position 0 can match only at the start of the name, so npos
        // means the name lacks the prefix.
        EXPECT_EQ(entry.path().filename().string().rfind("serverconf.", 0), std::string::npos)
            << entry.path();
    }
    m_script.config = 503;
    // The download error is returned as it is and comes before the check for an empty
    // configuration, although the file is still missing. The flag needs no reset here because the
    // run before failed.
    EXPECT_EQ(Run(), 503);
    EXPECT_FALSE(StateSettings::GetConfigured());
}

TEST_F(AutoConfigureTest, TheRequestIsForAdministratorsAndNeedsTheBrandingFlag) {
    const auto bundle = m_root.path() / "oem.dat";
    // Enables the plain request (5000) and leaves the assisted one (5001) disabled.
    std::ofstream(bundle) << "blob 5000 01\n";
    ASSERT_TRUE(Branding::LoadFrom(bundle));
    AutoConfigureEnvironment environment;
    environment.calls = SetupCalls();
    RequestThreadGroup threads;
    // Waits first, since a started run replies from its own thread. Each request must give exactly
    // one reply; 1234 is a value no case expects, so a missing reply fails without indexing an
    // empty list.
    const auto result = [&] {
        threads.WaitIdle();
        auto replies = Replies();
        EXPECT_EQ(replies.size(), 1u);
        return replies.empty() ? 1234 : static_cast<std::int32_t>(Generic(replies[0]).int1);
    };
    DispatchActivationRequest("ann", "", false, Context(false, 65534), threads, environment);
    EXPECT_EQ(result(), 5);
    // A user name is given, so -17 can only come from the missing flag and not from the name
    // check.
    DispatchActivationRequest("ann", "pw", true, Context(), threads, environment);
    EXPECT_EQ(result(), -17);  // assisted registration is not enabled
    EXPECT_TRUE(m_script.authUsers.empty());
    DispatchActivationRequest("ann", "", false, Context(), threads, environment);
    EXPECT_EQ(result(), 0);
    EXPECT_TRUE(StateSettings::GetConfigured());
    // The branding and the rights are in order, so the configured machine is what stops a second
    // run.
    DispatchActivationRequest("bob", "", false, Context(), threads, environment);
    EXPECT_EQ(result(), 0);
    EXPECT_EQ(m_script.authUsers.size(), 1u);  // configured: answered at once

    std::ofstream(bundle) << "blob 5001 01\n";
    ASSERT_TRUE(Branding::LoadFrom(bundle));
    // Otherwise the request would be answered with 0 before the name check is reached.
    StateSettings::SetConfigured(false);
    DispatchActivationRequest("", "pw", true, Context(), threads, environment);
    EXPECT_EQ(result(), static_cast<std::int32_t>(0x80000014));
    // The branding is loaded through static functions, so it would otherwise stay in place for
    // later tests.
    Branding::Unload();
}

}  // namespace
}  // namespace brelloc::app
