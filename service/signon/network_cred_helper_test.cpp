/*
 * Tests the sign-on helpers against a library named by the environment and a branding file written
 * for each test. The first group covers account names, web sign-in addresses, the client name and
 * a missing library, and needs no sign-on server. The second group signs on with Kerberos tickets
 * from a realm that its tests share, and each of them starts without tickets. Because the library
 * is bound once per process, the fixture names it before a test can touch it.
 */
#include "service/signon/network_cred_helper.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "service/branding/branding.h"
#include "service/settings/settings_testing.h"
#include "testing/support/beside_program.h"
#include "testing/support/kerberos_realm.h"
#include "testing/support/log_capture.h"

using testing_support::KerberosRealm;

namespace {

class NetworkCredHelperTest : public SettingsTestRoot {
protected:
    void SetUp() override {
        SettingsTestRoot::SetUp();
        ::setenv("BRELLOC_SSO_LIBRARY", SSO_LIBRARY_PATH, 1);
        // These texts feed the client name (1003, then 1002), the redirect scheme (1004) and the
        // client id of the web sign-in (1013).
        std::string path = (m_root.path() / "oem.dat").string();
        std::ofstream(path) << "string - 1002 Brelloc Backup\nstring - 1003 Brelloc\n"
                               "string - 1004 brelloc\nstring - 1013 client-1\n";
        ASSERT_TRUE(Branding::LoadFrom(path));
        // GetSolvaneSAML looks for this name in the list of applications; the last test replaces
        // it to provoke a failure.
        OptionsSettings::Section()->SetString("solvane_app_name", "brelloc");
    }
};

TEST_F(NetworkCredHelperTest, AccountNameComesFromTheAssertion) {
    // A tag without the prefix and an element cut off before its end both count as parsed, but
    // give an empty name. Only the malformed "<<b" makes the call fail.
    struct Case {
        const char* saml;
        bool ok;
        const char* account;
    } cases[] = {
        {"<a><saml:NameID>ann@EXAMPLE</saml:NameID></a>", true, "ann@EXAMPLE"},
        {"<a><NameID>ann</NameID></a>", true, ""},
        {"<a><saml:NameID>cut", true, ""},
        {"<a><<b>", false, ""},
    };
    for (const Case& c : cases) {
        // A starting value that no case expects shows that a successful call overwrites it, even
        // with an empty name.
        wxString account = "before";
        EXPECT_EQ(GetUserAccountFromSAML(c.saml, account), c.ok) << c.saml;
        if (c.ok) {
            EXPECT_EQ(account, c.account) << c.saml;
        }
    }
}

// The sign-in page carries a fresh state and the S256 challenge of a verifier that stays
// with the caller; the redirect repeats the sign-on server and the code name.
TEST_F(NetworkCredHelperTest, WebSignInAddressCarriesStateAndChallenge) {
    // Without a scheme the host must become https; the blank in the subdomain below must come out
    // as %20.
    OptionsSettings::Section()->SetString("ahost", "auth.example:8443");
    StateSettings::Section()->SetString("subdomain", "acme corp");
    // Both requests come from the same settings, so any difference between them is due to the
    // random parts.
    NetworkCredHelper::WebAuthRequest first = NetworkCredHelper::BuildWebAuthRequest();
    NetworkCredHelper::WebAuthRequest second = NetworkCredHelper::BuildWebAuthRequest();
    EXPECT_EQ(NetworkCredHelper::WebAuthRedirectUri(),
              "https://auth.example:8443/oauth/client_redirect_helper?redirect_uri=brelloc:");
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // It ends in "https%3A" to show that the redirect address is encoded.
    EXPECT_EQ(first.address.rfind("https://auth.example:8443/acme%20corp/authorize?"
                                  "response_type=code&client_id=client-1&redirect_uri=https%3A",
                                  0),
              0u)
        << first.address;
    EXPECT_NE(first.address.find("&state=" + first.state + "&"), std::string::npos);
    EXPECT_NE(first.address.find("&code_challenge_method=S256"), std::string::npos);
    // The verifier itself must not appear in the address, only its hash.
    EXPECT_EQ(first.address.find(first.codeVerifier), std::string::npos);
    // PKCE asks for at least 43 characters; the 48 random bytes used here give 64.
    EXPECT_GE(first.codeVerifier.size(), 43u);
    EXPECT_NE(first.state, second.state);
    EXPECT_NE(first.codeVerifier, second.codeVerifier);

    OptionsSettings::Section()->SetString("ahost", "");
    EXPECT_TRUE(NetworkCredHelper::BuildWebAuthRequest().address.empty());
}

TEST_F(NetworkCredHelperTest, ClientNameNamesProductAndVersion) {
    EXPECT_EQ(BuildSignOnClientName(), "Brelloc-Brelloc Backup(Win)-" BRELLOC_VERSION);
}

// The library is bound once per process: the missing one is tried in a process of its own, so
// that the tests after it in the same program still find ours.
TEST_F(NetworkCredHelperTest, MissingLibraryMeansNoSignOn) {
    // In this style the child starts the test program anew instead of continuing a fork, so no
    // library is bound in it even if earlier tests have bound one here. SetUp runs again in the
    // child, which is why the variable is changed inside the statement.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::setenv("BRELLOC_SSO_LIBRARY", (m_root.path() / "absent.so").c_str(), 1);
            wxString saml = "x";
            const bool refused =
                !QDXAPIInitialize() && !GetSolvaneSAML("sso.example", "org", {}, saml);
            // No exit-time teardown of the fixture: the child removes its own root.
            std::error_code ignored;
            std::filesystem::remove_all(m_root.path(), ignored);
            std::_Exit(refused ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// One realm serves the whole suite. Missing tools skip the tests, whereas a realm that fails to
// start makes them fail with the recorded reason.
class SolvaneKerberos : public NetworkCredHelperTest {
protected:
    static void SetUpTestSuite() {
        std::string missing = KerberosRealm::missingTools();
        if (!missing.empty()) {
            s_skip = "Kerberos tools not installed: " + missing;
            return;
        }
        try {
            s_realm = new KerberosRealm();
            s_realm->addUser("alice", "alice-pw");
            // The service is registered for the host name that the tests pass as the endpoint.
            s_realm->addService("HTTP/localhost");
        } catch (const std::exception& e) {
            // Covers a realm that was created but could not be filled; if the constructor itself
            // threw, the pointer is still null and delete does nothing.
            delete s_realm;
            s_realm = nullptr;
            s_startError = std::string("the Kerberos realm did not start: ") + e.what();
        }
    }
    static void TearDownTestSuite() {
        delete s_realm;
        s_realm = nullptr;
    }
    void SetUp() override {
        NetworkCredHelperTest::SetUp();
        SKIP_WITHOUT_PEER(s_skip.empty(), s_skip);
        ASSERT_NE(s_realm, nullptr) << s_startError;
        // Tickets left by an earlier test would let a sign-on succeed, so the outcome would depend
        // on the order of the tests.
        std::filesystem::remove(s_realm->credentialCache());
    }

    static inline KerberosRealm* s_realm = nullptr;
    static inline std::string s_skip;
    static inline std::string s_startError;
};

TEST_F(SolvaneKerberos, AssertionNamesTheUserWithTickets) {
    s_realm->kinit("alice", "alice-pw");
    ASSERT_TRUE(QDXAPIInitialize());
    // At TRACE level the capture includes the most detailed messages, where a leaked assertion
    // would show up.
    testing_support::LogCapture log("brelloc:auth", Veltan::Log::TRACE);
    wxString saml;
    ASSERT_TRUE(GetSolvaneSAML("localhost", "acme", {}, saml)) << log.text();
    wxString account;
    ASSERT_TRUE(GetUserAccountFromSAML(saml, account));
    EXPECT_EQ(account, "alice@VELTAN.TEST");
    // The assertion is a credential: it never reaches the log.
    std::string logged = log.text();
    EXPECT_EQ(logged.find("saml:NameID"), std::string::npos) << logged;
    // Also proves that the capture was working; with an empty log the check above would pass
    // without meaning anything.
    EXPECT_NE(logged.find("QDXLogin succeeded. User's first name = alice"), std::string::npos)
        << logged;
}

TEST_F(SolvaneKerberos, SignOnFailsWithoutTicketsOrUsableAddress) {
    testing_support::LogCapture log("brelloc:auth", Veltan::Log::ERROR);
    wxString saml;
    // SetUp has removed the ticket cache, so the address is usable and the login is the step that
    // fails.
    EXPECT_FALSE(GetSolvaneSAML("localhost", "acme", {}, saml));
    EXPECT_EQ(log.matching("QDXLogin failed").size(), 1u) << log.text();
    // With tickets in place, the address alone can be the cause of the next failure.
    s_realm->kinit("alice", "alice-pw");
    // "http://" is not made into "https://http://...": the address is refused.
    EXPECT_FALSE(GetSolvaneSAML("http://localhost", "acme", {}, saml));
    EXPECT_EQ(log.matching("QDXSetDefaultURL failed").size(), 1u) << log.text();
    // An application that the organisation does not offer gives no assertion.
    OptionsSettings::Section()->SetString("solvane_app_name", "other");
    EXPECT_FALSE(GetSolvaneSAML("localhost", "acme", {}, saml));
    // None of the three refused calls has written to `saml`.
    EXPECT_TRUE(saml.empty());
}

}  // namespace
