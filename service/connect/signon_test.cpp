/*
 * Exercises how QVL obtains, stores and withholds tokens, mostly against answers scripted as JSON
 * text and handed to start. The calls then go through run, which supplies a QVL, and the tests
 * compare result codes, the tokens left in the settings and the requests recorded. Settings
 * outlive a run call, so tests prepare them before it and read them after it, resetting what an
 * earlier step left. GetAuthTypeAndToken reports failure by throwing, so the directory tests go
 * through signOn to compare codes.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "service/connect/connect_test_fixture.h"
#include "service/connect/qvl.h"
#include "service/results/errorcodes.h"
#include "service/settings/statesettings.h"
#include "service/settings/userinfosettings.h"
#include "testing/support/log_capture.h"
#include "testing/support/wx_log_capture.h"

using connect_testing::ConnectTest;

namespace {

// An open JSON fragment: the sso object is left unclosed after a comma, so the text appended must
// add a member and then the closing brace.
const char* const kSsoClient = R"("sso": {"user": "backup-key", "password": "backup-secret", )";

class SignOnTest : public ConnectTest {
protected:
    // The code of the BrellocException that GetAuthTypeAndToken throws, 0 when it returns.
    int signOn(QVL& qvl, const wxString& subdomain, TokenPair& pair, bool restore = false) {
        try {
            qvl.GetAuthTypeAndToken(subdomain, pair, restore);
            return 0;
        } catch (const BrellocException& e) {
            // Other exception types are not caught here and reach the caller, so they cannot pass
            // for a result code.
            return e.code();
        }
    }
};

TEST_F(SignOnTest, BackupTokenIsAskedForOnlyWhenNoneIsStored) {
    SKIP_WITHOUT_ACCOUNT_SERVICE();
    start(R"("users": [{"user": "ann", "password": "pw"}],
             "oauth1": {"consumer_key": "backup-key", "consumer_secret": "backup-secret",
                        "token": "T1", "token_secret": "S1"})",
          true);
    wxMemoryBuffer password;
    password.AppendData("pw", 2);
    run([&](QVL& qvl) {
        TokenPair pair;
        EXPECT_EQ(qvl.GetAuthToken("ann", password, pair), 0);
        EXPECT_EQ(pair, TokenPair("T1", "S1"));
        EXPECT_EQ(UserInfoSettings::GetBackupToken(), TokenPair("T1", "S1"));
        // Stored now: a second call sends nothing.
        EXPECT_EQ(qvl.GetAuthToken("ann", password, pair), 0);
    });
    EXPECT_EQ(paths(), std::vector<std::string>{"/oauth/token"});

    // A refused password leaves no token and reports the failure.
    UserInfoSettings::SetBackupToken("", "");
    // The stored token had to go first: with one still there, GetAuthToken would answer without
    // asking and the wrong password would go untested.
    wxMemoryBuffer wrong;
    wrong.AppendData("no", 2);
    run([&](QVL& qvl) {
        TokenPair pair;
        EXPECT_NE(qvl.GetAuthToken("ann", wrong, pair), 0);
        EXPECT_TRUE(pair.first.empty());
        // With true as the last argument the same refusal surfaces as an exception in place of a
        // returned code.
        EXPECT_THROW(qvl.GetAuthToken("ann", wrong, pair, true), std::exception);
    });
    EXPECT_TRUE(UserInfoSettings::GetBackupToken().first.empty());
}

TEST_F(SignOnTest, RestoreTokenWithoutOAuthIsCleared) {
    StateSettings::SetRestoreToken("old", "old-secret");
    testing_support::onIOManager([&](Veltan::IOManager& iom) {
        QVL qvl(&iom, false);
        // Filled beforehand, so that the comparison below shows the call empties the caller's pair
        // and does not merely leave it untouched.
        TokenPair pair{"x", "y"};
        EXPECT_EQ(qvl.GetRestoreToken("ann", wxMemoryBuffer(), pair), 0);
        EXPECT_EQ(pair, TokenPair());
    });
    EXPECT_EQ(StateSettings::GetRestoreToken(), TokenPair());
}

// What the directory sign-on makes of the server's authentication type: the result code,
// the channel it stores, and whether it stored the type at all.
TEST_F(SignOnTest, AuthenticationTypesDecideTheSignOn) {
    SKIP_WITHOUT_ACCOUNT_SERVICE();
    struct Case {
        const char* answer;
        bool clientToken;
        int code;
        long channel;  // -1: not stored
    } cases[] = {
        {R"({"type": "pelk", "channel": ["web"]})", false, -80, -1},
        {R"({"type": "ldap", "channel": ["web", "native"]})", false, kSignOnThroughWebPage, 36},
        {R"({"type": "ldap", "channel": ["native"]})", false, -80, 19},
        {R"({"type": "solvane", "client_endpoint": "sso.example", "org_name": "org",
             "channel": ["native"]})",
         false, -78, 19},
        {R"({"type": "solvane", "client_endpoint": "sso.example", "org_name": "org",
             "channel": ["web"]})",
         false, kSignOnThroughWebPage, 36},
        {R"({"type": "solvane", "client_endpoint": "", "org_name": "org", "channel": []})", false,
         -80, -1},
    };
    std::string subdomains;
    // Gives every case its own subdomain, s0 to s5, so one started server answers the whole table.
    // For i = 1 the text added is a comma, the key "s1" and that case's answer; the first entry
    // goes without the comma.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        subdomains += (i ? ", \"s" : "\"s") + std::to_string(i) + "\": " + cases[i].answer;
    }
    start(std::string(kSsoClient) + R"("subdomains": {)" + subdomains + "}}");
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        // Both settings survive from the previous case, so they are reset first; a -1 read back
        // afterwards means that this case stored no channel.
        StateSettings::Section()->SetString("auth_type", "");
        StateSettings::SetAuthChannel(-1);
        run([&](QVL& qvl) {
            TokenPair pair;
            EXPECT_EQ(signOn(qvl, "s" + std::to_string(i), pair), c.code) << c.answer;
            EXPECT_TRUE(pair.first.empty());
        });
        // A stored channel does not imply success: the ldap case with native alone fails with -80
        // yet leaves 19 behind. The setting is read back as text, hence the formatted number.
        EXPECT_EQ(StateSettings::Section()->GetEncryptedString("auth_channel", ""),
                  wxString::Format("%ld", c.channel))
            << c.answer;
        EXPECT_EQ(StateSettings::GetAuthType().empty(), c.channel == -1) << c.answer;
    }
}

TEST_F(SignOnTest, AnUnknownSubdomainOrMissingServerFails) {
    SKIP_WITHOUT_ACCOUNT_SERVICE();
    start(std::string(kSsoClient) +
          R"("subdomains": {}}, "answers": {"/config": {"status": 404}})");
    run([&](QVL& qvl) {
        TokenPair pair;
        EXPECT_EQ(signOn(qvl, "acme", pair), -74);
    });
}

// Computes the PKCE S256 challenge of a verifier: SHA-256, then base64 in the URL alphabet without
// padding. The 32 digest bytes encode to 44 characters, the last of them an equals sign, so 43
// remain. EVP_EncodeBlock also writes a terminating zero, 45 bytes in all, which fits the 64-byte
// buffer.
std::string Challenge(const std::string& verifier) {
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(verifier.data(), verifier.size(), digest, &length, EVP_sha256(), nullptr);
    unsigned char text[64];
    int n = EVP_EncodeBlock(text, digest, static_cast<int>(length));
    std::string out(reinterpret_cast<char*>(text), static_cast<std::size_t>(n));
    for (char& c : out)
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!out.empty() && out.back() == '=')
        out.pop_back();
    return out;
}

// The web sign-in's code goes to the token service with the PKCE verifier; the token is kept
// only when the exchange succeeds, and neither code nor token reaches the log.
TEST_F(SignOnTest, WebSignInExchangesTheCodeWithItsVerifier) {
    SKIP_WITHOUT_ACCOUNT_SERVICE();
    const std::string verifier = "verifier-0123456789-0123456789-0123456789";
    start(std::string(kSsoClient) +
          R"("subdomains": {"acme": {"type": "ldap"}}, "codes": ["CODE-1"],
             "code_challenges": {"CODE-1": ")" +
          Challenge(verifier) + R"("},
             "token": {"access_token": "AT-1", "token_secret": "TS-1", "username": "ann@acme"}})");
    StateSettings::Section()->SetString("auth_type", "ldap");
    UserInfoSettings::SetNetworkCredAccessToken("", "");
    UserInfoSettings::SetNetworkCredAuthCode("CODE-1");
    testing_support::LogCapture log("brelloc:auth", Veltan::Log::TRACE);
    run([&](QVL& qvl) {
        qvl.SetUseAuthorizationCode(true);
        TokenPair pair;
        // The wrong verifier comes first: its challenge differs from the one listed for CODE-1, so
        // the exchange must fail without storing a token. The code is not set again, so the second
        // attempt also shows that a refused exchange leaves it usable.
        qvl.SetCodeVerifier("wrong-verifier");
        EXPECT_NE(signOn(qvl, "acme", pair), 0);
        EXPECT_TRUE(UserInfoSettings::GetNetworkCredAccessToken().first.empty());
        qvl.SetCodeVerifier(verifier);
        EXPECT_EQ(signOn(qvl, "acme", pair), 0);
        EXPECT_EQ(pair, TokenPair("AT-1", "TS-1"));
        EXPECT_EQ(qvl.GetSignedInUser(), "ann@acme");
    });
    EXPECT_EQ(UserInfoSettings::GetNetworkCredAccessToken(), TokenPair("AT-1", "TS-1"));
    auto last = requests().back();
    EXPECT_EQ(field(last, "path"), "/acme/token");
    EXPECT_NE(field(last, "body").find("redirect_uri="), std::string::npos);
    EXPECT_EQ(header(last, "authorization"), "<absent>") << "a public client sends no secret";
    std::string logged = log.text();
    EXPECT_EQ(logged.find("CODE-1"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("AT-1"), std::string::npos) << logged;
    // Shows that the capture did see the masked values; without this the two searches above would
    // also pass on an empty log.
    EXPECT_NE(logged.find("<hidden>"), std::string::npos) << logged;

    UserInfoSettings::SetNetworkCredAuthCode("");
    run([&](QVL& qvl) {
        qvl.SetUseAuthorizationCode(true);
        TokenPair pair;
        EXPECT_EQ(signOn(qvl, "acme", pair), EC_SSO_INVALID_CODE);
    });
}

// During an interactive sign-on the token stays in the wrapper.
TEST_F(SignOnTest, SignOnInProgressKeepsTheTokenInMemory) {
    SKIP_WITHOUT_ACCOUNT_SERVICE();
    start(std::string(kSsoClient) + R"("subdomains": {"acme": {"type": "ldap"}},
             "codes": ["C"], "token": {"access_token": "AT-2", "token_secret": "TS-2"}})");
    StateSettings::Section()->SetString("auth_type", "ldap");
    UserInfoSettings::SetNetworkCredAuthCode("C");
    run([&](QVL& qvl) {
        qvl.BeginSignOn();
        qvl.SetUseAuthorizationCode(true);
        TokenPair pair;
        EXPECT_EQ(signOn(qvl, "acme", pair), 0);
        std::string token;
        // Calls the callback directly, as the OAuth2 broker of a storage client would, to show
        // that it finds the token held by this QVL.
        EXPECT_TRUE(QVL::OAuth2CB(&qvl, Veltan::URI("https://x/"), token, 0));
        EXPECT_EQ(token, "AT-2");
    });
    EXPECT_TRUE(UserInfoSettings::GetNetworkCredAccessToken().first.empty());
}

TEST_F(SignOnTest, AuthorizationCodeOffersPartnersFirst) {
    SKIP_WITHOUT_ACCOUNT_SERVICE();
    start(R"("users": [{"user": "ann", "password": "pw", "partners": [
                 {"partner_id": 7, "partner_name": "p7", "name": "Seven"},
                 {"partner_id": 9, "partner_name": "p9", "name": "Nine"}]}],
             "oauth2": {"client_id": "backup-key", "client_secret": "backup-secret",
                        "access_token": "OAUTH2-AT"})");
    wxMemoryBuffer password;
    password.AppendData("pw", 2);
    run([&](QVL& qvl) {
        std::map<std::int64_t, std::pair<wxString, wxString>> partners;
        wxString token;
        // Without a partner id, this account with two partners gets no token: the call fills the
        // map, keyed by partner_id, and returns kChoosePartner. The second call repeats the
        // credentials with the chosen id, here 9.
        EXPECT_EQ(qvl.GetAuthorizationCode(partners, "ann", password, "", token), kChoosePartner);
        ASSERT_EQ(partners.size(), 2u);
        EXPECT_EQ(partners[9], std::make_pair(wxString("p9"), wxString("Nine")));
        EXPECT_TRUE(token.empty());
        // Emptied so that the check after the second call shows that it adds no partners.
        partners.clear();
        EXPECT_EQ(qvl.GetAuthorizationCode(partners, "ann", password, "9", token), 0);
        EXPECT_EQ(token, "OAUTH2-AT");
        EXPECT_TRUE(partners.empty());

        wxString result;
        EXPECT_EQ(qvl.ActivateDevice("laptop", "sid", "MACHINE-1", "mac", "eu", "de", "OAUTH2-AT",
                                     result),
                  0);
        Cobrin::QVL::UserResources resources;
        EXPECT_EQ(qvl.GetUserResources("OAUTH2-AT", resources), 0);
        // Leaves the lambda unless there is exactly one device, since front() on an empty vector
        // is undefined.
        ASSERT_EQ(resources.devices.size(), 1u);
        EXPECT_EQ(resources.devices.front().device_hash, "MACHINE-1");
        EXPECT_EQ(resources.devices.front().alias, "laptop");
        EXPECT_NE(qvl.GetUserResources("stale", resources), 0);
    });
}

TEST_F(SignOnTest, ExpiredCredentialsAreMarkedOnce) {
    testing_support::WxLogCapture log;
    // A code of 0 must not mark anything. The next call sets the mark and warns; the third has a
    // different code but comes with the mark already set, and must add no second warning.
    CheckCredentialsExpired(0, "op");
    EXPECT_FALSE(StateSettings::GetCredExpired());
    CheckCredentialsExpired(EC_AUTHENTICATION_FAILED, "op");
    EXPECT_TRUE(StateSettings::GetCredExpired());
    CheckCredentialsExpired(EC_DIRECTORY_AUTHENTICATION_FAILED, "op");
    log.flush();
    int warnings = 0;
    for (const auto& [level, text] : log.messages()) {
        if (text.find("Current credentials expired") != std::string::npos)
            ++warnings;
    }
    EXPECT_EQ(warnings, 1);
    // The two expiry codes leave the password-change mark alone; it has a code of its own.
    EXPECT_FALSE(StateSettings::GetPasswordChangeRequired());
    CheckCredentialsExpired(EC_PASSWORD_CHANGE_REQUIRED, "op");
    EXPECT_TRUE(StateSettings::GetPasswordChangeRequired());
}

}  // namespace
