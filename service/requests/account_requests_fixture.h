// Test fixture of the account request threads: a private settings root with a secret codec, a
// reply queue standing in for the pipe server's, and account calls that tests script and read.
#pragma once

#include <gtest/gtest.h>
#include <wx/init.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/db/config_database.h"
#include "service/pipe/pipe_server.h"
#include "service/requests/network_cred_validation.h"
#include "service/secrets/storedvaluecipher.h"
#include "service/secrets/userkeys.h"
#include "service/settings/settings_testing.h"
#include "veltan/iomanager_iocp.h"

namespace brelloc::app {

// What the fake account service answers, and what it was asked.
struct FakeAccountScript {
    // Result codes the fake returns; 0 means success, so a script left untouched describes an
    // account where the calls succeed.
    int authToken = 0;
    int machineInfo = 0;
    Cobrin::QVL::MachineInfo info;
    int config = 0;
    std::string configFile;  // copied into the download; empty: nothing sent
    wxString site;
    wxString storageHost;
    bool seeding = false;
    std::size_t seedDestinations = 0;
    std::optional<std::string> urlKey;  // none: the key location cannot be read
    int encryptionKeys = 0;
    EscrowedKeyMap escrowed;
    // Makes GetAuthTypeAndToken throw, the one way that call can report a failure, as it returns
    // no code.
    bool signOnFails = false;
    std::pair<std::string, std::string> token{"net-token", "net-secret"};
    wxString signedInUser;
    wxString saml;
    // Without a value the assertion counts as unreadable; an empty string in it would be a
    // successful answer with an empty name.
    std::optional<wxString> samlAccount;

    // Recorded.
    std::vector<wxString> authUsers;
    std::vector<std::string> authPasswords;
    struct SetEncryptionCall {
        wxString machineId;
        long type;
        std::string keyHash;
        std::string escrowKey;
    };
    std::vector<SetEncryptionCall> setEncryption;
    int manifests = 0;
    int configs = 0;
    int keyFetches = 0;
    // Holds the argument of the last Prepare; empty both before a call and after one made without
    // a user.
    std::optional<uid_t> user;
    bool webAuth = false;
    std::string codeVerifier;
    bool oauth2 = false;
};

// Keeps no state of its own. The factories make a new FakeAccount for each request, while the
// script stays in the fixture, so recordings add up over several requests and a test can change
// the answers between them.
class FakeAccount : public NetworkSignOnCalls {
public:
    explicit FakeAccount(FakeAccountScript& script) : m_s(script) {}
    int GetAuthToken(const wxString& user, const std::string& password) override {
        m_s.authUsers.push_back(user);
        m_s.authPasswords.push_back(password);
        return m_s.authToken;
    }
    void UseStoredLegacyCredentials() override {}
    int MachineGetInfo(Cobrin::QVL::MachineInfo& info) override {
        // As in the real wrapper, a failing call leaves the caller's structure alone, so a test
        // can see whether old values are used by mistake.
        if (m_s.machineInfo == 0) {
            info = m_s.info;
        }
        return m_s.machineInfo;
    }
    int GetConfig(const std::string& path, wxString& site, wxString& host, bool* seeding) override {
        // Counted before the scripted code is looked at, so refused attempts count as well.
        ++m_s.configs;
        if (m_s.config != 0) {
            return m_s.config;
        }
        if (!m_s.configFile.empty()) {
            // Overwriting is allowed because the caller may have created the target file before
            // asking; without the option the copy would throw.
            std::filesystem::copy_file(m_s.configFile, path,
                                       std::filesystem::copy_options::overwrite_existing);
        }
        site = m_s.site;
        host = m_s.storageHost;
        if (seeding) {
            *seeding = m_s.seeding;
        }
        return 0;
    }
    // The file name output stays untouched: the fake never reports a key read from a local file.
    bool FetchUrlKey(const wxString&, std::string& key, wxString&) override {
        ++m_s.keyFetches;
        if (!m_s.urlKey) {
            return false;
        }
        key = *m_s.urlKey;
        return true;
    }
    void DropIdleConnections() override {}
    int GetEncryptionKeys(EscrowedKeyMap& keys) override {
        // The keys are handed over whatever the code is, so a test can pair a failure with a
        // filled map and see whether the caller heeds the code.
        keys = m_s.escrowed;
        return m_s.encryptionKeys;
    }
    int SetEncryption(const wxString& machineId, long type, const std::string& keyHash,
                      const std::string& escrowKey) override {
        // Recorded without any check and answered with 0, so a test judges the arguments
        // afterwards from the script.
        m_s.setEncryption.push_back({machineId, type, keyHash, escrowKey});
        return 0;
    }
    void DownloadInitialManifest() override { ++m_s.manifests; }
    void Prepare(const std::vector<std::string>&, std::optional<uid_t> user, bool webAuth,
                 const std::string& codeVerifier) override {
        m_s.user = user;
        m_s.webAuth = webAuth;
        m_s.codeVerifier = codeVerifier;
    }
    std::pair<std::string, std::string> GetAuthTypeAndToken(const wxString&) override {
        if (m_s.signOnFails) {
            throw std::runtime_error("sign-on refused");
        }
        return m_s.token;
    }
    void UseOAuth2Broker() override { m_s.oauth2 = true; }
    int GetDataSeedDestinations(std::size_t& count) override {
        count = m_s.seedDestinations;
        return 0;
    }
    wxString GetSignedInUser() override { return m_s.signedInUser; }
    wxString GetSaml() override { return m_s.saml; }
    bool ReadSamlAccount(const wxString&, wxString& account) override {
        if (!m_s.samlAccount) {
            return false;
        }
        account = *m_s.samlAccount;
        return true;
    }

private:
    FakeAccountScript& m_s;
};

// The base class redirects the settings to a private root. This one adds the secret codec, the two
// queues of a request context and the script behind the fake account.
class AccountRequestsTest : public SettingsTestRoot {
protected:
    void SetUp() override {
        SettingsTestRoot::SetUp();
        SettingsSection::SetSecretCodec(&m_cipher);
        std::filesystem::create_directories(platform::serviceDataDir());
    }
    void TearDown() override {
        // The settings hold a plain pointer to m_cipher, which dies with the fixture, so it is
        // withdrawn before the root is taken down.
        SettingsSection::SetSecretCodec(nullptr);
        SettingsTestRoot::TearDown();
    }

    // A request context for connection 7, the number Replies checks. It points into the fixture's
    // queues, so it must not be used after the test. By default the peer is root and an
    // administrator.
    pipe::PipeRequestContext Context(bool admin = true, uid_t uid = 0) {
        return {7, uid, 0, 0, admin, &m_replies, &m_broadcast, {}};
    }
    // The replies so far, in order.
    std::vector<std::unique_ptr<pipe::PipeMessageBase>> Replies() {
        std::vector<std::unique_ptr<pipe::PipeMessageBase>> out;
        // Empties the queue: a second call returns only what was answered since the first.
        while (auto item = m_replies.Pop()) {
            EXPECT_EQ(item->connection, 7u);
            out.push_back(std::move(item->message));
        }
        return out;
    }
    // A server configuration database with these parameters.
    std::string ServerConfig(const std::vector<std::pair<wxString, wxString>>& params) {
        // The counter gives each database its own file, server0.db, then server1.db, so a later
        // configuration never inherits parameters from an earlier one.
        const std::string path =
            (m_root.path() / ("server" + std::to_string(m_configs++) + ".db")).string();
        // A local object: it is gone when the path reaches the caller, before the fake copies the
        // file.
        ConfigDatabase config(wxString::FromUTF8(path), true);
        EXPECT_TRUE(config.IsUsable());
        for (const auto& [name, value] : params) {
            EXPECT_TRUE(config.SetParam(name, value));
        }
        return path;
    }
    // The server configuration's key sources: those allowed, those to escrow, the key's address.
    void Sources(const wxString& allowed, const wxString& escrow = wxString(),
                 const wxString& url = "https://keys.invalid/k") {
        std::vector<std::pair<wxString, wxString>> params{
            {"userinfo.allowed_encryption_key_sources", allowed},
            {"userinfo.encryption_key_url", url}};
        // An empty escrow list leaves the parameter out altogether; a server that says nothing is
        // a different case from one that sends an empty value.
        if (!escrow.empty()) {
            params.emplace_back("userinfo.escrow_encryption_key_sources", escrow);
        }
        m_script.configFile = ServerConfig(params);
    }
    // A machine not configured yet and without a key, whose server offers these key sources and
    // serves `urlKey` at the key's address (none: the address cannot be reached).
    void UnconfiguredWithKeySources(const wxString& allowed, const wxString& escrow,
                                    const std::optional<std::string>& urlKey) {
        // Undoes what an earlier round in the same test may have stored: the configured flag, the
        // type and the key. With the recorded calls cleared below, each round can count from zero.
        StateSettings::SetConfigured(false);
        UserInfoSettings::SetEncryptionType(kEncryptionTypeNotSet);
        DeleteUserKey();
        m_script.setEncryption.clear();
        m_script.urlKey = urlKey;
        Sources(allowed, escrow);
    }
    AccountSetupFactory SetupCalls() {
        // Captures the fixture, so the factory must not outlive the test. It drops the manager and
        // the non-interactive flag, which the fake has no use for.
        return [this](Veltan::IOManager&, bool) { return std::make_unique<FakeAccount>(m_script); };
    }
    NetworkSignOnFactory SignOnCalls() {
        return [this](Veltan::IOManager&) { return std::make_unique<FakeAccount>(m_script); };
    }

    // Declared first so that the toolkit is up before the other members are built and goes down
    // after them.
    wxInitializer m_toolkit;
    StoredValueCipher m_cipher;
    pipe::TargetedQueue m_replies;
    pipe::ThreadSafePipeMessageQueue m_broadcast;
    FakeAccountScript m_script;
    int m_configs = 0;
};

// The cast is not checked at run time: use it only on a reply known to be a PipeMessage, not on
// one with a result class of its own.
inline const pipe::PipeMessage& Generic(const std::unique_ptr<pipe::PipeMessageBase>& message) {
    return static_cast<const pipe::PipeMessage&>(*message);
}

}  // namespace brelloc::app
