// Every call of the account, sign-on and token clients at TRACE, with planted secrets: none of
// them may reach a log line, in the clear or base64-encoded.
#include <optional>

#include <gtest/gtest.h>

#include "cobrin/account/account_test_fixture.h"
#include "cobrin/account/auth.h"
#include "cobrin/account/network_cred_auth.h"
#include "cobrin/account/qvl.h"
#include "testing/support/log_capture.h"
#include "veltan/config.h"
#include "veltan/http/oauth2.h"
#include "veltan/log.h"
#include "veltan/string.h"

namespace {

using namespace Veltan;
using namespace Cobrin::QVL;

// Plants a distinct string for each kind of secret, in the JSON the fixture's service starts from
// and in the arguments the clients pass. SetUp starts the service and then attaches a log capture
// at TRACE. The test makes the client calls inside run, comparing many results with the planted
// values to show that the secrets really travelled. It then takes the captured text and searches
// it for each secret in several encodings. TearDown detaches the capture before the fixture shuts
// down.
const char* const kPassword = "Pw-planted-1";
const char* const kKey = "Key-planted-2";
const char* const kSeedKey = "SeedKey-planted-3";
const char* const kAccessToken = "AccessToken-planted-4";
const char* const kToken1 = "OAuthToken-planted-5";
const char* const kTokenSecret1 = "OAuthSecret-planted-6";
const char* const kSsoCode = "SsoCode-planted-7";
const char* const kAssertion = "Assertion-planted-8";
const char* const kSsoToken = "SsoToken-planted-9";
const char* const kSsoSecret = "SsoSecret-planted-10";
const char* const kClientPassword = "ClientPw-planted-11";
const char* const kNasPassword = "NasPw-planted-12";

class SecretsTest : public account_testing::AccountServiceTest {
protected:
    void SetUp() override {
        AccountServiceTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        auto seedLine = std::string("encryption_key=") + base64encode(kSeedKey);
        // The strings are spliced into the JSON unescaped, so a planted value must not hold a
        // quote or a backslash. The two encryption keys go in as base64, yet the test expects the
        // raw kKey and kSeedKey back from the getters.
        start(std::string(R"({"users": [{"user": "ann", "password": ")") + kPassword + R"("}],
            "machines": [{"id": "m1", "alias": "A", "quota": 1, "encryption": "1"}],
            "keys": [{"name": "k", "label": "l", "key": ")" +
              base64encode(kKey) + R"("}],
            "seeds": {"s": {"status": "seeding", "encryption_key": ")" +
              base64encode(kSeedKey) +
              R"("}},
            "destinations": {"1": [{"path": "/n", "username": "u", "password": ")" +
              kNasPassword + R"(", "threshold": 1}]},
            "oauth1": {"path": "/token", "consumer_key": "ck", "consumer_secret": "cs",
                       "token": ")" +
              kToken1 + R"(", "token_secret": ")" + kTokenSecret1 + R"("},
            "oauth2": {"client_id": "cid", "access_token": ")" +
              kAccessToken + R"("},
            "sso": {"user": "client", "password": ")" +
              kClientPassword + R"(",
                    "subdomains": {"acme": {"type": "saml"}},
                    "codes": [")" +
              kSsoCode + R"("], "assertions": [")" + kAssertion + R"("],
                    "token": {"access_token": ")" +
              kSsoToken + R"(", "token_secret": ")" + kSsoSecret + R"("}}})");
        (void)seedLine;
        initLogging();
        // The setting is looked up by name and shared by the process, so TearDown has to set it
        // again or the wide mask would stay for later tests.
        traceMask()->val(".*");
        m_capture.emplace(rootLogger(), Log::TRACE);
    }
    void TearDown() override {
        if (!IsSkipped()) {
            m_capture.reset();
            traceMask()->val("");
        }
        AccountServiceTest::TearDown();
    }
    // The setting must be registered as a string: the cast gives null for another type, and the
    // callers dereference the result at once.
    static ConfigVar<std::string>::ptr traceMask() {
        return std::dynamic_pointer_cast<ConfigVar<std::string>>(
            Config::lookupByName("log.tracemask"));
    }

    // Optional, because the capture has to start after the service is up and end before the
    // fixture's TearDown, while a plain member would live as long as the test object.
    std::optional<testing_support::LogCapture> m_capture;
};

TEST_F(SecretsTest, NoSecretReachesTheLog) {
    // Declared outside the lambda because the service issues it during the run, and it is searched
    // for afterwards like the planted secrets.
    std::string code;
    run([&](IOManager&, const Broker& chain) {
        Broker broker = createBasicAuthBroker("ann", -1, kPassword, chain);
        MachineInfo info;
        machineGetInfo(broker, base(), "m1", "", "", "", "", "", "", info);
        setEncryption(broker, base(), "m1", ENCRYPTION_AES, "h", kKey);
        EXPECT_EQ(getEncryptionKeys(broker, base(), "c", "").at("k").second, kKey);
        // The seed's key crosses the wire in both directions here, in the request that sets it and
        // in the response that returns it.
        SeedInfo seed(SEED_SEEDING);
        seed.encryptionKey = kSeedKey;
        setSeedStatus(broker, base(), 1, "s", seed);
        EXPECT_EQ(getSeedStatus(broker, base(), 1, "s").encryptionKey, kSeedKey);
        EXPECT_EQ(getDataSeedConfig(broker, base(), 1).front().password, kNasPassword);

        PartnerDefinitions partners;
        // ASSERT_TRUE returns from the lambda alone, so after a failure here the remaining calls
        // are skipped but the log checks below still run.
        ASSERT_TRUE(
            getAuthorizationCode(chain, base(), "ann", kPassword, "cid", "", partners, code));
        std::string token = getAccessToken(chain, base(), "ann", kPassword, code);
        EXPECT_EQ(token, kAccessToken);
        // The callback holds its own copy of the token and returns true for attempt 0 only.
        auto bearer = std::make_shared<HTTP::OAuth2::RequestBroker>(
            chain, [token](const URI&, std::shared_ptr<HTTP::ClientRequest>, std::string& out,
                           unsigned attempt) {
                out = token;
                return attempt == 0;
            });
        activateDevice(bearer, base(), "d", "a", "", "", "", "", "");
        getUserResources(bearer, base());

        EXPECT_EQ(
            Cobrin::getAuthToken(chain, base("/token"), {"ck", "cs"}, "ann", kPassword, "c").second,
            kTokenSecret1);

        Cobrin::SSO::NetworkCredToken sso;
        Cobrin::SSO::getNetworkCredToken(chain, base(), "acme", {"client", kClientPassword},
                                         kSsoCode, true, "r", sso);
        EXPECT_EQ(sso.token_secret, kSsoSecret);
        Cobrin::SSO::getNetworkCredToken(chain, base(), "acme", {"client", kClientPassword},
                                         kAssertion, false, "", sso);
        Cobrin::SSO::AuthType type;
        Cobrin::SSO::getAuthType(chain, base(), {"client", kClientPassword}, "acme", type);
    });
    std::string log = m_capture->text();
    // These two checks keep the search below from passing on an empty log: response lines must
    // have been captured, and the marker must stand in some of them.
    EXPECT_NE(log.find("Auth server response"), std::string::npos) << "TRACE lines were written";
    EXPECT_NE(log.find("<hidden>"), std::string::npos);
    for (std::string secret :
         {std::string(kPassword), std::string(kKey), std::string(kSeedKey),
          std::string(kAccessToken), std::string(kToken1), std::string(kTokenSecret1),
          std::string(kSsoCode), std::string(kAssertion), std::string(kSsoToken),
          std::string(kSsoSecret), std::string(kClientPassword), std::string(kNasPassword), code}) {
        // A user name in front shifts the base64 groups, so each prefix needs its own form:
        // "client:" is 7 bytes, one more than two groups of 3, and the encoding of the secret
        // alone would not appear in the result.
        for (const std::string& form :
             {secret, base64encode(secret), base64encode("ann:" + secret),
              base64encode("client:" + secret), base64encode(sha1Hex("ann") + ":" + secret),
              URI::encode(secret)}) {
            // On a failure the message prints the line around the match. With newlines at 10 and
            // 30 and a match at 15 it takes 20 characters from 11. On the first line rfind gives
            // npos, and adding 1 wraps to 0.
            std::size_t at = log.find(form);
            EXPECT_EQ(at, std::string::npos)
                << secret << " as " << form << " in: "
                << log.substr(log.rfind('\n', at) + 1, log.find('\n', at) - log.rfind('\n', at));
        }
    }
}

}  // namespace
