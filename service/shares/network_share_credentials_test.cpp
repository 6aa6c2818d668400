/*
 * Tests the share logons at two levels. The first fixture needs only a settings store and a secret
 * codec, and its tests check keys, sealing and path matching. The second adds a running Samba
 * server and checks real connections, the backup's share step and, through injected faults, the
 * retries. Both share one teardown, which resets the process-wide port, faults and codec so that
 * no test hands them to the next.
 */
#include "service/shares/network_share_credentials.h"

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/smbclient.h"
#include "service/secrets/storedvaluecipher.h"
#include "service/settings/settings_testing.h"
#include "service/settings/settingssection.h"
#include "testing/support/samba_server.h"
#include "testing/support/wx_log_capture.h"

namespace {

using shares::NetworkShareCredentials;

class ShareCredentialsTest : public SettingsTestRoot {
protected:
    void SetUp() override {
        SettingsTestRoot::SetUp();
        // Passwords are stored only while a codec is installed, so this has to come before any
        // SetPassword.
        SettingsSection::SetSecretCodec(&m_cipher);
    }
    void TearDown() override {
        platform::setSmbPortForTesting(0);
        platform::clearInjectedFaults();
        // The section holds a pointer to a member of this fixture, so it is withdrawn before the
        // fixture is destroyed.
        SettingsSection::SetSecretCodec(nullptr);
        SettingsTestRoot::TearDown();
    }

    StoredValueCipher m_cipher;
};

TEST_F(ShareCredentialsTest, StoresUsersAndProtectedPasswordsPerShare) {
    SettingsSection options("options", false);
    ASSERT_TRUE(options.SetBool("localnetworkbackup", true));
    NetworkShareCredentials local(true);
    std::set<wxString> shares;
    // With the switch off the answer would be true, so the option set above is what makes this
    // check meaningful.
    EXPECT_FALSE(local.GetShares(shares));  // on, and nothing stored

    ASSERT_TRUE(local.SetUser("\\\\nas\\one", "ann"));
    ASSERT_TRUE(local.SetPassword("\\\\nas\\one", "pw one"));
    // The local backup keeps one destination share.
    ASSERT_TRUE(local.SetUser("\\\\nas\\two", "bob"));
    ASSERT_TRUE(local.GetShares(shares));
    EXPECT_EQ(shares, std::set<wxString>{"\\\\nas\\two"});

    // The password is kept sealed, never as its text.
    SettingsSection passwords("network_auth", false);
    wxMemoryBuffer raw;
    // Storing the second share removed the user of the first but not its password, which is why
    // the value can still be read here.
    ASSERT_TRUE(passwords.ReadBinary(passwords.MachineKey(), "\\\\nas\\one", raw));
    const std::string sealed(static_cast<const char*>(raw.GetData()), raw.GetDataLen());
    EXPECT_FALSE(sealed.empty());
    EXPECT_EQ(sealed.find("pw one"), std::string::npos);
    EXPECT_EQ(passwords.GetEncryptedString("\\\\nas\\one", ""), "pw one");
    ASSERT_TRUE(local.SetPassword("\\\\nas\\one", ""));
    // The default given is "none" rather than an empty text, so a deleted value can be told from
    // one stored empty.
    EXPECT_EQ(passwords.GetEncryptedString("\\\\nas\\one", "none"), "none");

    // Backup-set shares are a store of their own, behind their own switch.
    NetworkShareCredentials sets(false);
    ASSERT_TRUE(sets.SetUser("//srv/a", "carl"));
    ASSERT_TRUE(sets.SetUser("//srv/b", "dora"));
    // The switch for backup sets has not been touched yet, so this also relies on its being on by
    // default. The local store's share must not show up here.
    ASSERT_TRUE(sets.GetShares(shares));
    EXPECT_EQ(shares, (std::set<wxString>{"//srv/a", "//srv/b"}));
    ASSERT_TRUE(options.SetBool("networksharesupport", false));
    EXPECT_TRUE(sets.GetShares(shares));
    // The set still held two names before the call, so this also shows that GetShares clears what
    // it is given.
    EXPECT_TRUE(shares.empty());
}

TEST_F(ShareCredentialsTest, APathFindsOnlyTheShareThatHoldsIt) {
    NetworkShareCredentials sets(false);
    // One name is the beginning of the other, and the two use different separators. A plain prefix
    // comparison would give "//srv/docs-old/x" to the wrong share.
    ASSERT_TRUE(sets.SetUser("\\\\srv\\docs", "ann"));
    ASSERT_TRUE(sets.SetUser("//srv/docs-old", "bob"));
    struct Case {
        const char* path;
        const char* found;  // null: none
    } cases[] = {
        {"//srv/docs", "\\\\srv\\docs"},
        {"//srv/docs/a/b.txt", "\\\\srv\\docs"},
        {"\\\\srv\\docs\\a", "\\\\srv\\docs"},
        {"//srv/docs-old/x", "//srv/docs-old"},
        // Another share of the same server, or the server itself, borrows nothing.
        {"//srv/music/x", nullptr},
        {"//srv", nullptr},
        {"//srv/doc", nullptr},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case, since FindShareForPath overwrites its argument with the
        // stored name.
        wxString path = c.path;
        EXPECT_EQ(sets.FindShareForPath(path), c.found != nullptr) << c.path;
        if (c.found != nullptr) {
            EXPECT_EQ(path, c.found) << c.path;
        }
    }
}

// A share entered again with the other separators or in another case keeps one logon, under the
// name stored first; its password and its removal reach that one too.
TEST_F(ShareCredentialsTest, AShareEnteredAgainKeepsTheKeyStoredFirst) {
    SettingsSection options("options", false);
    ASSERT_TRUE(options.SetBool("localnetworkbackup", true));
    SettingsSection passwords("network_auth", false);
    // Both modes run because SetUser takes different ways: the local store first removes what it
    // has and then writes the user again, which must still land on the first key. The password
    // section is common to both, so the first pass has to leave it empty for the second.
    for (const bool local : {false, true}) {
        NetworkShareCredentials store(local);
        ASSERT_TRUE(store.SetUser("\\\\Nas\\Docs", "ann"));
        ASSERT_TRUE(store.SetUser("//nas/docs", "bob"));
        // The trailing slash is a third way to write the same share.
        ASSERT_TRUE(store.SetPassword("//NAS/DOCS/", "pw"));
        std::set<wxString> shares;
        ASSERT_TRUE(store.GetShares(shares));
        EXPECT_EQ(shares, std::set<wxString>{"\\\\Nas\\Docs"}) << local;
        wxString share, user, password;
        // The path is written in the stored case, as matching a path to its share minds the case.
        // The user is the one set last, the key the one set first.
        ASSERT_TRUE(store.StoredLogon("\\\\Nas\\Docs\\x", &share, &user, &password)) << local;
        EXPECT_EQ("bob", user);
        EXPECT_EQ("pw", password);

        // Another share is stored as entered.
        if (!local) {
            ASSERT_TRUE(store.SetUser("//nas/music", "carl"));
            ASSERT_TRUE(store.GetShares(shares));
            EXPECT_EQ(shares, (std::set<wxString>{"\\\\Nas\\Docs", "//nas/music"}));
            ASSERT_TRUE(store.RemoveShare("//nas/music"));
        }
        // The password goes before the share: the other spelling leads to the stored key only
        // while the share still has its user.
        ASSERT_TRUE(store.SetPassword("//nas/docs", ""));
        ASSERT_TRUE(store.RemoveShare("//nas/DOCS"));
        EXPECT_FALSE(store.GetShares(shares)) << local << ": none left";
        // Read with the exact key, past KeyOf, so a value left under the first spelling would be
        // seen.
        EXPECT_EQ("none", passwords.GetEncryptedString("\\\\Nas\\Docs", "none"));
    }
}

// Adds a Samba server to the settings fixture and points the SMB client at its port. The inherited
// TearDown resets the port while the server is still alive, since members are destroyed after it.
class ShareConnectionTest : public ShareCredentialsTest {
protected:
    void SetUp() override {
        ShareCredentialsTest::SetUp();
        SKIP_WITHOUT_SAMBA();
        m_server = std::make_unique<testing_support::SambaServer>();
        ASSERT_TRUE(m_server->running()) << m_server->log();
        platform::setSmbPortForTesting(m_server->port());
    }

    std::unique_ptr<testing_support::SambaServer> m_server;
};

TEST_F(ShareConnectionTest, ConnectsWithTheStoredLogonOfTheShareOnly) {
    testing_support::WxLogCapture log;
    NetworkShareCredentials sets(false);
    const wxString share = wxString::FromUTF8(m_server->share());
    const wxString other = "//127.0.0.1/other";
    ASSERT_TRUE(sets.SetUser(share, wxString::FromUTF8(m_server->user())));
    // The wrong password comes first, so the success below also shows that a second SetPassword
    // replaces the first.
    ASSERT_TRUE(sets.SetPassword(share, "wrong"));
    EXPECT_EQ(sets.Connect(share), platform::ERROR_LOGON_FAILURE);

    ASSERT_TRUE(sets.SetPassword(share, wxString::FromUTF8(m_server->password())));
    EXPECT_EQ(sets.Connect(share), 0u);
    // The file need not exist: StoredLogon cuts the path down to the share, and only the share is
    // connected.
    EXPECT_EQ(sets.Connect(share + "/some/file.txt"), 0u);
    // No stored logon: no guest logon instead, and no other share's logon lent.
    EXPECT_EQ(sets.Connect(other), platform::ERROR_LOGON_FAILURE);
    // The password section is common to both stores, but the local one has no user for this share,
    // and without a user there is no logon.
    EXPECT_EQ(NetworkShareCredentials(true).Connect(share), platform::ERROR_LOGON_FAILURE);

    log.flush();
    bool failureLogged = false;
    for (const auto& [level, line] : log.messages()) {
        // The right and the wrong password have both been used by now, and neither may appear in
        // any captured line.
        EXPECT_EQ(line.find(m_server->password()), std::string::npos) << line;
        EXPECT_EQ(line.find("wrong"), std::string::npos) << line;
        // One matching line is enough. The attempts without a stored logon write another message,
        // so this one comes from the wrong password.
        failureLogged |= line == "Failed to connect to network share " + m_server->share() + ": " +
                                     std::to_string(platform::ERROR_LOGON_FAILURE);
    }
    EXPECT_TRUE(failureLogged);
}

// The backup's share step connects the stored shares that hold a folder the job walks, a
// selected root or a base folder alike, and the share roots no stored logon covers (which
// fail); a stored share holding nothing the job walks is left alone.
TEST_F(ShareConnectionTest, TheShareStepConnectsTheStoredSharesThatHoldWhatTheJobWalks) {
    NetworkShareCredentials sets(false);
    const wxString share = wxString::FromUTF8(m_server->share());
    ASSERT_TRUE(sets.SetUser(share, wxString::FromUTF8(m_server->user())));
    ASSERT_TRUE(sets.SetPassword(share, wxString::FromUTF8(m_server->password())));
    const wxString unselected = "//127.0.0.1/unselected";
    // Were this share tried, it would add an entry to the result whatever came of the connection,
    // so an exact comparison of the lists is enough to notice it.
    ASSERT_TRUE(sets.SetUser(unselected, "nobody"));
    const wxString uncovered = "//127.0.0.1/nologon/folder";

    struct Case {
        const char* name;
        std::set<wxString> roots;
        std::vector<std::pair<wxString, std::uint32_t>> tried;
    };
    // In the first case "/home/ann" adds nothing, because it lies on no stored share and does not
    // start with "//". The uncovered root is reported in full, folder included, as no stored share
    // shortens it.
    const Case cases[] = {
        {"base_folder_on_a_share", {share + "/base/folder", "/home/ann"}, {{share, 0}}},
        {"the_share_itself", {share}, {{share, 0}}},
        {"uncovered_root", {uncovered}, {{uncovered, platform::ERROR_LOGON_FAILURE}}},
        {"nothing_on_shares", {"/home/ann"}, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::pair<wxString, std::uint32_t>> tried;
        for (const shares::ShareConnection& connection : shares::ConnectSharesOfRoots(c.roots))
            tried.emplace_back(connection.share, connection.error);
        EXPECT_EQ(tried, c.tried) << c.name;
    }
}

TEST_F(ShareConnectionTest, ALogonSessionFailureTriesTheServersOwnAccountOnce) {
    const wxString share = wxString::FromUTF8(m_server->share());
    const wxString password = wxString::FromUTF8(m_server->password());
    // The fault meets the first connection. It is no session conflict, so the loop ends, and the
    // second connection, with the server's name before the user, reaches the real server and
    // succeeds.
    platform::injectFault("WNetAddConnection2W", platform::ERROR_NO_SUCH_LOGON_SESSION);
    EXPECT_EQ(shares::ConnectNetworkShare(wxString::FromUTF8(m_server->user()), share, password),
              0u);
    // A user that names its domain is not retried.
    platform::injectFault("WNetAddConnection2W", platform::ERROR_NO_SUCH_LOGON_SESSION);
    EXPECT_EQ(shares::ConnectNetworkShare("TESTGROUP\\" + wxString::FromUTF8(m_server->user()),
                                          share, password),
              platform::ERROR_NO_SUCH_LOGON_SESSION);
    // A session conflict is given up and the logon tried again, three times at most.
    platform::injectFault("WNetAddConnection2W", platform::ERROR_SESSION_CREDENTIAL_CONFLICT, 2);
    EXPECT_EQ(shares::ConnectNetworkShare(wxString::FromUTF8(m_server->user()), share, password),
              0u);
    platform::injectFault("WNetAddConnection2W", platform::ERROR_SESSION_CREDENTIAL_CONFLICT, 3);
    EXPECT_EQ(shares::ConnectNetworkShare(wxString::FromUTF8(m_server->user()), share, password),
              platform::ERROR_SESSION_CREDENTIAL_CONFLICT);
}

}  // namespace
