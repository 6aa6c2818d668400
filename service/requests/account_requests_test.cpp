/*
 * Runs account requests end to end: a raw client on the service's pipe, the real request handlers
 * and a local account service. A typical test calls Start, stores settings, sends a message with
 * Ask, and then checks the reply, the stored settings and the requests the account service
 * recorded. A request thread may still be at work when its reply arrives, so tests wait for the
 * threads before they read what is stored late. Clients under another uid are forked during
 * set-up, before threads exist, and held on a pipe until the test releases them. Settings,
 * branding and the SSL context belong to the process, so set-up and tear-down follow a fixed
 * order.
 */
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <gtest/gtest.h>
#include <wx/init.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/namedpipe.h"
#include "service/branding/branding.h"
#include "service/connect/connect_test_fixture.h"
#include "service/connect/manifest_sync.h"
#include "service/connect/qvl.h"
#include "service/db/database.h"
#include "service/db/manifest_fixture.h"
#include "service/dbsettings/database_settings.h"
#include "service/helpers/osinfo.h"
#include "service/helpers/privileges.h"
#include "service/pipe/raw_client_test_support.h"
#include "service/requests/account_request.h"
#include "service/requests/request_handlers.h"
#include "service/requests/set_encryption_thread.h"
#include "service/requests/update_versions.h"
#include "service/requests/vss_files.h"
#include "service/restore/restores_thread.h"
#include "service/results/errorcodes.h"
#include "service/results/translate.h"
#include "service/secrets/openssl_helper.h"
#include "service/secrets/storedvaluecipher.h"
#include "service/secrets/userkeys.h"
#include "service/settings/brandeddefaults.h"
#include "service/settings/machineidentity.h"
#include "service/settings/settings_testing.h"
#include "service/translators/servicetranslators.h"
#include "testing/support/account_service.h"
#include "testing/support/storage_server.h"
#include "testing/support/wx_log_capture.h"
#include "veltan/json.h"
#include "veltan/uri.h"

namespace brelloc::app {
namespace {

using pipe::PipeMessage;
using pipe::PipeMessageType;
using pipe::RawClient;
using Id = pipe::PipeMessageId;

// An unusual word, so that finding it in captured log text can only mean that the password was
// written there.
constexpr char kPassword[] = "planted-secret-7f3a";

// Computes the digest apart from the service's own code, so a test can compare the key hash that
// was sent with an independent value.
std::string hexSha1(const std::string& bytes) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    ::SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char byte : digest) {
        // The high half of the byte comes first: 0x3a gives '3' and then 'a'.
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    return hex;
}

std::string base64(const std::string& bytes) {
    // Four characters for each started group of three bytes, and one more for the zero that
    // EVP_EncodeBlock writes at the end. A 32-byte key needs 4 * 11 + 1 = 45.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = ::EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                    reinterpret_cast<const unsigned char*>(bytes.data()),
                                    static_cast<int>(bytes.size()));
    // The returned length leaves out the final zero, so it is cut off here: 44 characters remain
    // for a 32-byte key.
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// The account service's data (members without braces): one user with an OAuth 1.0 token and
// OAuth 2.0 access, this machine with the server's encryption type, another machine, and the
// sign-on client, all under the consumer of the test branding.
std::string accountState(const std::string& machineId, const std::string& serverEncryption,
                         const std::string& extra) {
    // Pasted together as text, without escaping: arguments must already be valid inside JSON, and
    // a non-empty `extra` has to begin with a comma because it follows the last member.
    return R"("users": [{"user": "ann@example.com", "password": ")" + std::string(kPassword) +
           R"("}],
  "oauth1": {"consumer_key": "backup-key", "consumer_secret": "backup-secret",
             "token": "tok", "token_secret": "sec"},
  "oauth2": {"client_id": "backup-key", "client_secret": "backup-secret", "access_token": "at-1", "total_storage": 5000,
             "devices": [{"kind": "backup", "id": 7, "device_hash": "dh", "alias": "box"}]},
  "machines": [{"id": ")" +
           machineId + R"(", "alias": "zeta", "info": "i1", "flag": true, "quota": 10,
                "spaceused": 3, "encryption": ")" +
           serverEncryption + R"("},
               {"id": "m-2", "alias": "alpha", "info": "i2", "flag": false}],
  "login_href": "web-token-1")" +
           extra;
}

// Owns both ends of a request. Start brings up the account service and then the pipe server;
// StartAccountService alone swaps the account service in the middle of a test, while the pipe and
// its connections stay.
class AccountRequestsTest : public SettingsTestRoot {
protected:
    void SetUp() override {
        SKIP_WITHOUT_ACCOUNT_SERVICE();
        ::setenv(platform::kLocationRootVariable, m_root.path().c_str(), 1);
        // The second user of some tests must reach the socket.
        ::chmod(m_root.path().c_str(), 0755);
        // Process id and counter together keep pipe names apart, both between test programs
        // running side by side and between tests of one program.
        static std::atomic<int> counter{0};
        m_name =
            L"\\\\.\\pipe\\acct" + std::to_wstring(::getpid()) + L"_" + std::to_wstring(counter++);
        // Clients connect by this file system path, and it has to be known before the forks below,
        // because the children take it with them.
        m_path = platform::namedPipePath(m_name);
        // Comes before the settings and servers are set up: a forked child keeps only the thread
        // that forked, so a lock held by another thread at that moment would stay locked in it.
        ForkClients();
        SettingsTestRoot::SetUp();
        SettingsSection::SetSecretCodec(&m_cipher);
        ClearExceptionTranslatorsForTesting();
        RegisterServiceExceptionTranslators();
        // One consumer for backup and restore tokens, the sign-on client and OAuth 2.0.
        const std::string branding = (m_root.path() / "oem.dat").string();
        // The keys and secrets repeat those in accountState; if one side is changed alone, the
        // account service no longer recognises the service as its consumer.
        std::ofstream(branding) << "string - 1004 brelloc\n"
                                   "string - 1013 backup-key\nstring - 1014 backup-secret\n"
                                   "string - 1015 backup-key\nstring - 1016 backup-secret\n";
        ASSERT_TRUE(Branding::LoadFrom(branding));
    }
    // Where clients of other users are forked: before any thread of the test runs.
    virtual void ForkClients() {}

    void TearDown() override {
        // Request threads still use the handlers, the settings and the account service, so they
        // must end before any of those is taken away.
        WaitForAccountRequests();
        // The server goes before the handlers it calls, and the handlers before the restores,
        // updates and file builder they hold by reference.
        m_server.reset();
        m_handlers.reset();
        m_restores.reset();
        m_updates.reset();
        m_vssFiles.reset();
        service.reset();
        ShutdownSsl();
        // These defaults belong to the process; reset so that the next test does not start with
        // what a sign-in here applied.
        SetBrandedSettingsDefaults(BrandedSettingsDefaults());
        SettingsSection::SetSecretCodec(nullptr);
        SettingsTestRoot::TearDown();
    }

    // The account service (with this machine's type on the server as `serverEncryption`) and
    // the pipe server with the service's handlers.
    void Start(const std::string& extra = "", bool oauth = false,
               const std::string& serverEncryption = "1") {
        // The account service comes first, so the hosts are already set when the pipe server
        // accepts its first client.
        StartAccountService(extra, oauth, serverEncryption);
        m_jobs = std::make_shared<pipe::JobControls>();
        m_restores = std::make_unique<RestoresController>(*m_jobs);
        // The handlers need an update table, but these tests exercise no update: its key file does
        // not exist and its callback does nothing.
        m_updates = std::make_unique<UpdateVersionTable>(
            m_root.path() / "no-key.pem", [](const UpdateVersion&, const wxString&, bool, bool) {});
        m_vssFiles = std::make_unique<VssFilesBuilder>([](bool) { return true; });
        m_handlers =
            std::make_shared<ServiceRequestHandlers>(*m_restores, *m_updates, *m_vssFiles, *m_jobs);
        m_server = std::make_unique<pipe::PipeServerThread>(m_name, m_handlers, m_jobs);
        m_server->Run();
        // Clients try to connect right after Start returns, so it waits until the pipe is ready.
        ASSERT_TRUE(m_server->Manager().WaitReady());
    }
    void StartAccountService(const std::string& extra, bool oauth,
                             const std::string& serverEncryption) {
        // The old service and the SSL context that trusts it go first, because the new one is
        // trusted through its own authority. requests() reads the new instance from here on, so
        // record what you need before a restart.
        service.reset();
        ShutdownSsl();
        service = std::make_unique<testing_support::AccountService>(
            "{" +
            accountState(RootSettings::GetMachineId().utf8_string(), serverEncryption, extra) +
            "}");
        // An ASSERT returns from this helper only; the calling test goes on and fails at its first
        // request.
        ASSERT_TRUE(connect_testing::pointHostsAt(*service, m_root.path(), oauth));
        // The sign-in's manifest download goes to a host that answers at once (404).
        OptionsSettings::Section()->SetString("thost", wxString::FromUTF8(service->uri()));
    }

    // What the account service received, in order.
    std::vector<Veltan::JSON::Object> requests() const {
        return connect_testing::receivedRequests(*service);
    }

    std::unique_ptr<RawClient> Connect() {
        auto client = std::make_unique<RawClient>(m_path);
        EXPECT_TRUE(client->connected());
        // The server greets each connection with its state. Reading it here leaves the stream at
        // the first real answer, and also shows that the server has taken the connection.
        auto first = client->Receive();
        EXPECT_TRUE(first && first->type == PipeMessageType::QM_STATE);
        return client;
    }

    // Sends `request` on a fresh connection and returns the reply of `type`.
    template <class Reply>
    std::unique_ptr<Reply> Ask(const pipe::PipeMessageBase& request, PipeMessageType type) {
        // The connection closes when this function returns, so a test that expects later messages
        // must keep a client of its own from Connect.
        auto client = Connect();
        client->Send(request);
        auto reply = client->ReceiveType(type);
        EXPECT_NE(reply, nullptr) << "no reply of class " << static_cast<int>(type);
        // The cast trusts the caller: `type` has to be the message type that belongs to Reply,
        // since only the type is compared.
        return std::unique_ptr<Reply>(static_cast<Reply*>(reply.release()));
    }

    // Ann's sign-in with `password` on a fresh connection; its reply.
    std::unique_ptr<pipe::LoginResultPipeMessage> SignIn(const std::string& password,
                                                         bool firstTime = false) {
        return Ask<pipe::LoginResultPipeMessage>(
            pipe::LoginPipeMessage("ann@example.com", password, firstTime, ""),
            PipeMessageType::QM_LOGIN_INFO);
    }

    // Sends a query on `client` and waits for its answer, so that everything sent before it
    // has been dispatched; then waits for every request thread.
    void Settle(RawClient& client) {
        // This query takes no sign-in lock, so it is answered even while another request waits for
        // that lock; only the wait for the threads below covers such a request.
        client.Send(PipeMessage(Id::QM_GET_AUTH_CONFIG));
        EXPECT_NE(client.ReceiveType(PipeMessageType::PM_GENERIC), nullptr);
        WaitForAccountRequests();
    }

    // The result QM_SET_ENCRYPTION is answered with.
    static std::uint32_t EncryptionAnswer(RawClient& client) {
        auto reply = client.ReceiveType(PipeMessageType::PM_GENERIC);
        if (reply == nullptr) {
            ADD_FAILURE() << "no answer";
            // A value that none of the expected answers has, so the caller's comparison fails as
            // well.
            return ~0u;
        }
        const auto& result = static_cast<const PipeMessage&>(*reply);
        // Many answers are of the generic class. The id says that this one is a result, `value`
        // names the request it belongs to, and int1 carries the code.
        EXPECT_EQ(result.id, Id::QM_REQUEST_RESULT);
        EXPECT_EQ(result.value, pipe::toU32(Id::QM_SET_ENCRYPTION));
        return result.int1;
    }

    // Waits until no request thread of the service's handlers runs.
    void WaitForAccountRequests() {
        // The handlers are missing when a test was skipped or failed before Start; tear-down still
        // comes through here and must not fail on that.
        if (m_handlers) {
            m_handlers->RequestThreads().WaitIdle();
        }
    }

    // Everything logged while `body` runs, as one text.
    template <class F>
    std::string loggedDuring(F body) {
        // In place before the body runs, and flushed only after the request threads have ended, so
        // lines written after the reply are in the text too.
        testing_support::WxLogCapture capture;
        body();
        WaitForAccountRequests();
        capture.flush();
        std::string all;
        for (const auto& [level, text] : capture.messages()) {
            all += text + "\n";
        }
        return all;
    }

    // The last request the account service received for `path`.
    Veltan::JSON::Object LastRequest(const std::string& path) const {
        Veltan::JSON::Object found;
        for (const Veltan::JSON::Object& request : requests()) {
            if (boost::get<std::string>(request.at("path")) == path) {
                // Overwritten at each match, so the newest one remains; with two sign-ins in a
                // test this is the second one's request.
                found = request;
            }
        }
        EXPECT_FALSE(found.empty()) << "no request for " << path;
        return found;
    }

    // First among the members: the toolkit must be running before the rest is built and must
    // outlast it.
    wxInitializer m_toolkit;
    StoredValueCipher m_cipher;
    std::unique_ptr<testing_support::AccountService> service;
    std::wstring m_name;
    std::filesystem::path m_path;
    std::shared_ptr<pipe::JobControls> m_jobs;
    std::unique_ptr<RestoresController> m_restores;
    std::unique_ptr<UpdateVersionTable> m_updates;
    std::unique_ptr<VssFilesBuilder> m_vssFiles;
    std::shared_ptr<ServiceRequestHandlers> m_handlers;
    std::unique_ptr<pipe::PipeServerThread> m_server;
};

// One request of another user and what must come of it.
struct OtherUserCase {
    // Printed when a case fails: the child can report only a number, and the test turns that back
    // into this name.
    const char* name;
    std::function<std::unique_ptr<pipe::PipeMessageBase>()> request;
    PipeMessageType reply;
    bool open;  // answered for every user
};

// The result field of each reply class these cases use.
std::uint32_t resultOf(const pipe::PipeMessageBase& m) {
    // Chooses the cast by the message's own type, because the code sits in a different field in
    // each class. A type not listed is read as a generic message, so a case with a new reply class
    // needs a branch here.
    switch (m.type) {
        case PipeMessageType::QM_LOGIN_INFO:
            return static_cast<const pipe::LoginResultPipeMessage&>(m).result;
        case PipeMessageType::QM_GET_MACHINES_RESULT:
            return static_cast<const pipe::GetMachinesResultPipeMessage&>(m).result;
        case PipeMessageType::QM_REFRESH_TOKEN_RESULT:
            return static_cast<const pipe::RefreshTokenResultPipeMessage&>(m).result;
        case PipeMessageType::QM_REFRESH_ACCESS_TOKEN_RESULT:
        case PipeMessageType::QM_ACTIVATE_DEVICE_RESULT:
            // Both replies derive from one partner result class, so one cast serves the two.
            return static_cast<const pipe::PartnerResultPipeMessage&>(m).result;
        case PipeMessageType::QM_LOGIN_TOKEN_RESULT:
            return static_cast<const pipe::LoginTokenResultPipeMessage&>(m).result;
        case PipeMessageType::QM_USER_RESOURCES_RESULT:
            return static_cast<const pipe::UserResourcesResultPipeMessage&>(m).returnCode;
        default:
            return static_cast<const PipeMessage&>(m).int1;
    }
}

const std::vector<OtherUserCase>& otherUserCases() {
    using namespace pipe;
    // Built on first use, in the children as well as in the test. Both run the same code, so an
    // index reported by a child means the same entry in the parent.
    static const std::vector<OtherUserCase> cases = {
        {"sign-in",
         [] { return std::make_unique<LoginPipeMessage>("ann@example.com", "", false, ""); },
         PipeMessageType::QM_LOGIN_INFO, false},
        {"machine list",
         [] { return std::make_unique<GetMachinesPipeMessage>("ann@example.com", ""); },
         PipeMessageType::QM_GET_MACHINES_RESULT, false},
        {"backup token",
         [] { return std::make_unique<RefreshTokenPipeMessage>("ann@example.com", "", false); },
         PipeMessageType::QM_REFRESH_TOKEN_RESULT, false},
        {"network token",
         [] { return std::make_unique<RefreshNetworkCredTokenPipeMessage>("x", false, 0, true); },
         PipeMessageType::QM_REFRESH_TOKEN_RESULT, false},
        {"access token",
         [] { return std::make_unique<RefreshAccessTokenPipeMessage>("ann@example.com", "", ""); },
         PipeMessageType::QM_REFRESH_ACCESS_TOKEN_RESULT, false},
        {"device activation", [] { return std::make_unique<ActivateDevicePipeMessage>(); },
         PipeMessageType::QM_ACTIVATE_DEVICE_RESULT, false},
        {"web login token",
         [] { return std::make_unique<PipeMessage>(Id::QM_REQUEST_LOGIN_TOKEN); },
         PipeMessageType::QM_LOGIN_TOKEN_RESULT, false},
        {"account resources", [] { return std::make_unique<PipeMessage>(Id::QM_USER_RESOURCES); },
         PipeMessageType::QM_USER_RESOURCES_RESULT, false},
        {"auth type", [] { return std::make_unique<PipeMessage>(Id::QM_GET_AUTH_CONFIG); },
         PipeMessageType::PM_GENERIC, true},
    };
    return cases;
}

// Sends every case in turn; 0 when each refused one came back with 5 and each open one with
// anything else, else 20 + the index of the first case that did not.
int askEveryCase(RawClient& client, bool registered) {
    const auto& cases = otherUserCases();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        client.Send(*cases[i].request());
        auto reply = client.ReceiveType(cases[i].reply);
        const bool refused = reply && resultOf(*reply) == kAccessDenied;
        // A refusal is wanted exactly when the case is not open and the sender is not registered.
        // Any other code passes for a registered user: this asks whether the request was let in,
        // not whether it succeeded.
        if (!reply || refused != (!cases[i].open && !registered)) {
            // The index travels in the exit status: 23 is case 3, "network token". Starting at 20
            // leaves the lower numbers to failures before the first case, which the test prints as
            // "no start".
            return static_cast<int>(20 + i);
        }
    }
    return 0;
}

// Two children with the same uid wait from set-up on, one to ask before that user is registered
// and one to ask after.
class OtherUserAccountRequestsTest : public AccountRequestsTest {
protected:
    void ForkClients() override {
        ASSERT_EQ(::pipe(m_goStranger), 0);
        ASSERT_EQ(::pipe(m_goRegistered), 0);
        m_stranger = pipe::ForkOtherUserClient(m_path, m_goStranger[0],
                                               [](RawClient& c) { return askEveryCase(c, false); });
        m_registered = pipe::ForkOtherUserClient(
            m_path, m_goRegistered[0], [](RawClient& c) { return askEveryCase(c, true); });
    }
    void TearDown() override {
        for (pid_t child : {m_stranger, m_registered}) {
            // The test for a positive id matters: -1 marks a child already reaped or never forked,
            // and kill with -1 would signal every process the test may reach.
            if (child > 0) {
                ::kill(child, SIGKILL);
                ::waitpid(child, nullptr, 0);
            }
        }
        AccountRequestsTest::TearDown();
    }

    // Lets the child go and returns its exit status.
    static int Release(int go[2], pid_t& child) {
        // A child blocks on the read end of its pipe; a single byte starts it.
        EXPECT_EQ(::write(go[1], "g", 1), 1);
        int status = 0;
        EXPECT_EQ(::waitpid(child, &status, 0), child);
        // Marks the child as reaped, so that tear-down neither signals nor waits for it again.
        child = -1;
        // A child ended by a signal has no exit status; -1 keeps that apart from its own codes.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    int m_goStranger[2] = {-1, -1};
    int m_goRegistered[2] = {-1, -1};
    pid_t m_stranger = -1;
    pid_t m_registered = -1;
};

TEST_F(OtherUserAccountRequestsTest, OnlyTheRegisteredUserMayUseTheAccount) {
    Start();
    // With password, user and access token in place, a request that slipped past the check could
    // reach the account, so the refusals cannot be due to missing credentials.
    UserInfoSettings::SetPassword(kPassword);
    StateSettings::SetUsername("ann@example.com");
    UserInfoSettings::SetAccessToken("at-1");

    int status = Release(m_goStranger, m_stranger);
    EXPECT_EQ(status, 0) << (status >= 20 ? otherUserCases().at(status - 20).name : "no start");
    WaitForAccountRequests();
    for (const Veltan::JSON::Object& request : requests()) {
        // The open query for the auth type may lead to a /config request; any other path would
        // mean that a refused request got as far as the account service.
        EXPECT_EQ(boost::get<std::string>(request.at("path")), "/config") << "asked for a stranger";
    }

    // Only the registration changes here. The second child has the same uid as the first and is
    // now let in.
    StateSettings::SetMauId(SharedSid::FromUser(65534).ToString());
    status = Release(m_goRegistered, m_registered);
    EXPECT_EQ(status, 0) << (status >= 20 ? otherUserCases().at(status - 20).name : "no start");
}

// ---- sign-in ----

TEST_F(AccountRequestsTest, SignInStoresTheNewTokenAndSettlesTheEncryptionType) {
    // OAuth is switched on, so the password is traded for a token pair and need not be kept
    // afterwards.
    Start("", true);
    std::unique_ptr<pipe::LoginResultPipeMessage> reply;
    const std::string log = loggedDuring([&] { reply = SignIn(kPassword); });
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->result, 0u);
    EXPECT_EQ(reply->quota, 10u);
    EXPECT_EQ(reply->quotaUsed, 3u);
    // The server's Blowfish reads as AES; without a stored key the reply says it is missing.
    EXPECT_EQ(reply->prevEncryptionType, 17u);
    // 0x80000011 is the type 17 (0x11) with the top bit set; the bit says that the key is missing.
    EXPECT_EQ(reply->encryption, 0x80000011u);
    EXPECT_EQ(UserInfoSettings::GetEncryptionType(), 17);
    // The reply carries the quota as the server sent it, 10, while the cache holds it times 1024:
    // 10 * 1024 = 10240.
    EXPECT_EQ(CacheSettings::GetQuota(), 10240);
    EXPECT_EQ(StateSettings::GetUsername(), "ann@example.com");
    EXPECT_EQ(UserInfoSettings::GetBackupToken(),
              std::make_pair(std::string("tok"), std::string("sec")));
    EXPECT_EQ(UserInfoSettings::GetPassword().GetDataLen(), 0u) << "the token replaces it";
    EXPECT_EQ(log.find(kPassword), std::string::npos) << log;
}

// The credentials are kept, but a server edition ends the sign-in unless servers are allowed.
TEST_F(AccountRequestsTest, AServerEditionEndsTheSignInUnlessServersAreSupported) {
    Start("", true);
    // Sets the edition back in its destructor, so a failed ASSERT, which leaves the test at once,
    // does not pass the server edition on to the next test.
    struct ServerEdition {
        ServerEdition() { SetServerEditionForTesting(1); }
        ~ServerEdition() { SetServerEditionForTesting(-1); }
    } edition;
    for (const bool supported : {false, true}) {
        OptionsSettings::Section()->SetBool("serversupport", supported);
        // Emptied in each round, so the pair checked below must come from this round's sign-in.
        UserInfoSettings::SetBackupToken("", "");
        auto reply = SignIn(kPassword);
        ASSERT_NE(reply, nullptr);
        // The reply field is unsigned, so -33 arrives as 0xffffffdf and the expected code is
        // converted in the same way.
        EXPECT_EQ(reply->result, supported ? 0u : static_cast<std::uint32_t>(-33)) << supported;
        EXPECT_EQ(StateSettings::GetUsername(), "ann@example.com") << supported;
        EXPECT_EQ(UserInfoSettings::GetBackupToken(),
                  std::make_pair(std::string("tok"), std::string("sec")))
            << supported;
    }
}

TEST_F(AccountRequestsTest, AFailedSignInKeepsTheStoredTokenPair) {
    Start("", true);
    // Differs from the pair the server would issue, so the check at the end tells a pair put back
    // from one newly obtained or left empty.
    UserInfoSettings::SetBackupToken("old-key", "old-secret");
    auto reply = SignIn("wrong password");
    ASSERT_NE(reply, nullptr);
    EXPECT_NE(reply->result, 0u);
    EXPECT_TRUE(reply->escrowedKeys.empty());
    // The reply alone does not prove that the thread has finished with the settings, so the pair
    // is read after the threads are idle.
    WaitForAccountRequests();
    EXPECT_EQ(UserInfoSettings::GetBackupToken(),
              std::make_pair(std::string("old-key"), std::string("old-secret")));
}

TEST_F(AccountRequestsTest, AnEmptyPasswordMeansTheStoredOneExceptOnAFirstSignIn) {
    Start();
    StateSettings::SetUsername("ann@example.com");
    UserInfoSettings::SetPassword(kPassword);
    struct Case {
        const char* user;  // empty: the stored user, for a program that cannot read the name
        bool firstTime;
        std::uint32_t result;
    };
    // The first-time flag decides the result and the user name does not: with the flag an empty
    // password is taken as given and refused with 4, with or without a name; otherwise the stored
    // password signs in.
    for (const Case& c : {Case{"ann@example.com", false, 0u}, Case{"", false, 0u},
                          Case{"ann@example.com", true, 4u}, Case{"", true, 4u}}) {
        auto reply = Ask<pipe::LoginResultPipeMessage>(
            pipe::LoginPipeMessage(c.user, "", c.firstTime, ""), PipeMessageType::QM_LOGIN_INFO);
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(reply->result, c.result) << "user '" << c.user << "' first time " << c.firstTime;
        // Checked after the refused rounds too: an empty name in a message must not replace the
        // stored one.
        EXPECT_EQ("ann@example.com", StateSettings::GetUsername()) << "the stored user stays";
    }
}

TEST_F(AccountRequestsTest, TheStoredKeyIsDeletedOnlyWhenBothSidesUseTheDefaultKey) {
    Start();
    struct Case {
        long local;
        const char* server;
        bool kept;
    };
    // Only the first row has the default key on both sides, so only there the stored key is of no
    // use. In the second neither side has chosen a type, and dropping the key would lose it before
    // the choice is made.
    const Case cases[] = {
        {kEncryptionTypeDefault, "0", false},
        {kEncryptionTypeNotSet, "NOT SET", true},
        {kEncryptionTypeAes, "1", true},
    };
    for (const Case& c : cases) {
        // The server's type is part of the account service's start data, so each row needs a new
        // one; the pipe server stays.
        StartAccountService("", false, c.server);
        UserInfoSettings::SetEncryptionType(c.local);
        // Saved again for each row, because the row before may have deleted it.
        ASSERT_TRUE(SaveUserKey(std::string(32, 'k')));
        auto reply = SignIn(kPassword);
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(reply->result, 0u);
        WaitForAccountRequests();
        EXPECT_EQ(!GetUserKeyText().empty(), c.kept) << c.local << " / " << c.server;
    }
}

// ---- tokens ----

TEST_F(AccountRequestsTest, AccessTokenAsksForAPartnerThenStoresTokenUserAndPassword) {
    // Repeats the "users" member that accountState has already written. Bob exists only in this
    // later one, so the test depends on the account service using it.
    Start(R"(, "users": [{"user": "bob@example.com", "password": "pw", "partners":
        [{"partner_id": 4, "partner_name": "p4", "name": "Four"},
         {"partner_id": 9, "partner_name": "p9", "name": "Nine"}]}])");
    UserInfoSettings::SetAccessToken("old-token");
    auto first = Ask<pipe::RefreshAccessTokenResultPipeMessage>(
        pipe::RefreshAccessTokenPipeMessage("bob@example.com", "pw", ""),
        PipeMessageType::QM_REFRESH_ACCESS_TOKEN_RESULT);
    ASSERT_NE(first, nullptr);
    // Bob belongs to two partners and the request names none, so the answer is a question: this
    // special result together with the choices.
    EXPECT_EQ(first->result, pipe::kChoosePartnerResult);
    ASSERT_EQ(first->partners.size(), 2u);
    // The map is keyed by partner id, and the second request sends the same id back as text, "9".
    EXPECT_EQ(first->partners.at(9).name, "Nine");
    WaitForAccountRequests();
    EXPECT_EQ(UserInfoSettings::GetAccessToken(), "old-token") << "replaced only on success";

    auto chosen = Ask<pipe::RefreshAccessTokenResultPipeMessage>(
        pipe::RefreshAccessTokenPipeMessage("bob@example.com", "pw", "9"),
        PipeMessageType::QM_REFRESH_ACCESS_TOKEN_RESULT);
    ASSERT_NE(chosen, nullptr);
    EXPECT_EQ(chosen->result, 0u);
    EXPECT_TRUE(chosen->partners.empty());
    WaitForAccountRequests();
    // The same request with a partner chosen now stores three things together: the token, the user
    // it belongs to and the password just used.
    EXPECT_EQ(UserInfoSettings::GetAccessToken(), "at-1");
    EXPECT_EQ(StateSettings::GetUsername(), "bob@example.com");
    const wxMemoryBuffer password = UserInfoSettings::GetPassword();
    EXPECT_EQ(std::string(static_cast<const char*>(password.GetData()), password.GetDataLen()),
              "pw");
}

TEST_F(AccountRequestsTest, TokenRefreshTouchesOnlyTheChosenPairAndKeepsItOnFailure) {
    Start("", true);
    struct Case {
        bool forRestore;
        const char* password;
        bool succeeds;
    };
    for (const Case& c : {Case{false, kPassword, true}, Case{true, kPassword, true},
                          Case{false, "wrong", false}, Case{true, "wrong", false}}) {
        // Both pairs are set again in each round, so a change to the wrong one shows, and no round
        // profits from the one before.
        UserInfoSettings::SetBackupToken("b-key", "b-secret");
        StateSettings::SetRestoreToken("r-key", "r-secret");
        auto reply = Ask<pipe::RefreshTokenResultPipeMessage>(
            pipe::RefreshTokenPipeMessage("ann@example.com", c.password, c.forRestore),
            PipeMessageType::QM_REFRESH_TOKEN_RESULT);
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(reply->result == 0, c.succeeds);
        WaitForAccountRequests();
        const auto fresh = std::make_pair(std::string("tok"), std::string("sec"));
        const auto backup = std::make_pair(std::string("b-key"), std::string("b-secret"));
        const auto restore = std::make_pair(std::string("r-key"), std::string("r-secret"));
        // Example: for a restore refresh that succeeds, the backup pair must still read b-key and
        // the restore pair becomes tok. After a wrong password both keep their old values.
        EXPECT_EQ(UserInfoSettings::GetBackupToken(), c.succeeds && !c.forRestore ? fresh : backup);
        EXPECT_EQ(StateSettings::GetRestoreToken(), c.succeeds && c.forRestore ? fresh : restore);
    }
}

TEST_F(AccountRequestsTest, WebLoginTokenComesFromTheAccountService) {
    Start();
    StateSettings::SetUsername("ann@example.com");
    UserInfoSettings::SetPassword(kPassword);
    auto reply = Ask<pipe::LoginTokenResultPipeMessage>(PipeMessage(Id::QM_REQUEST_LOGIN_TOKEN),
                                                        PipeMessageType::QM_LOGIN_TOKEN_RESULT);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->result, 0u);
    EXPECT_EQ(reply->token, "web-token-1");
}

// Only a refused credential (4) clears the stored password; other failures keep it.
TEST_F(AccountRequestsTest, ARefusedWebLoginTokenClearsTheStoredPassword) {
    struct Case {
        const char* name;
        const char* answers;
        bool cleared;
    };
    // A 401 speaks about the credentials, a 500 about the server. The second must not cost the
    // user the stored password, which may still be good.
    const Case cases[] = {
        {"refused", R"(, "answers": {"/client/get_login_href": {"status": 401,
             "headers": {"WWW-Authenticate": "Basic realm=\"account\""}}})",
         true},
        {"server error", R"(, "answers": {"/client/get_login_href": {"status": 500}})", false},
    };
    for (const Case& c : cases) {
        // The first round brings up everything; the second replaces only the account service,
        // because the pipe server is already running.
        if (m_server) {
            StartAccountService(c.answers, false, "1");
        } else {
            Start(c.answers);
        }
        StateSettings::SetUsername("ann@example.com");
        // Stored again in each round, since the first one is expected to clear it.
        UserInfoSettings::SetPassword(kPassword);
        auto reply = Ask<pipe::LoginTokenResultPipeMessage>(PipeMessage(Id::QM_REQUEST_LOGIN_TOKEN),
                                                            PipeMessageType::QM_LOGIN_TOKEN_RESULT);
        ASSERT_NE(reply, nullptr) << c.name;
        EXPECT_NE(reply->result, 0u) << c.name;
        // Ties the code to the effect: the row that clears the password must answer 4, and the
        // other row must answer anything but 4 or 0.
        EXPECT_EQ(reply->result == 4u, c.cleared) << c.name << ": " << reply->result;
        EXPECT_EQ(reply->token, "") << c.name;
        EXPECT_EQ(UserInfoSettings::GetPassword().GetDataLen() == 0, c.cleared) << c.name;
    }
}

TEST_F(AccountRequestsTest, ACredentialRequestWaitsForTheSignInThatRuns) {
    Start();
    auto asker = Connect();
    // The test takes the lock itself and so plays the running sign-in. No timing is involved: the
    // token request cannot go on before the unlock below.
    std::unique_lock running(SignInLock());  // a sign-in in progress
    asker->Send(pipe::RefreshAccessTokenPipeMessage("ann@example.com", kPassword, ""));
    // A query that takes no lock is answered meanwhile; the token request has asked nothing.
    auto other = Connect();
    other->Send(PipeMessage(Id::QM_GET_AUTH_CONFIG));
    ASSERT_NE(other->ReceiveType(PipeMessageType::PM_GENERIC), nullptr);
    for (const Veltan::JSON::Object& request : requests()) {
        // Asking for authorization would be the token request's first step at the account service;
        // its absence shows that it waits before it sends anything.
        EXPECT_NE(boost::get<std::string>(request.at("path")), "/login/oauth/authorize");
    }
    running.unlock();
    // Once the lock is free, the request that waited runs to its normal end; waiting must not turn
    // into a failure.
    auto reply = asker->ReceiveType(PipeMessageType::QM_REFRESH_ACCESS_TOKEN_RESULT);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(static_cast<pipe::RefreshAccessTokenResultPipeMessage&>(*reply).result, 0u);
}

// ---- encryption type, devices, resources, machines, auth type ----

TEST_F(AccountRequestsTest, EncryptionTypeReachesTheServerWithDigestAndEscrowedKey) {
    Start();
    StateSettings::SetUsername("ann@example.com");
    UserInfoSettings::SetPassword(kPassword);
    const std::string key(32, 'q');
    auto client = Connect();
    // The last argument asks for the key to be escrowed; that is why the key itself, and not only
    // its digest, is expected at the server below.
    client->Send(pipe::EncryptionPipeMessage(17, key, true));
    EXPECT_EQ(EncryptionAnswer(*client), 0u);
    // The answer says that the type was stored locally; telling the server may still be under way,
    // so the flags and the request are read after this.
    Settle(*client);
    // Both flags mark work still owed to the server, and they are cleared once it has been told.
    EXPECT_FALSE(StateSettings::GetSetEncrypt());
    EXPECT_FALSE(StateSettings::GetEscrow());
    const Veltan::JSON::Object request = LastRequest("/client/machine_set_encryption");
    const std::string query = boost::get<std::string>(request.at("query"));
    EXPECT_NE(query.find("encryption=aes"), std::string::npos) << query;
    // The digest travels in the query, and the key itself in a header as base64.
    EXPECT_NE(query.find("key_hash=" + hexSha1(key)), std::string::npos) << query;
    EXPECT_EQ(boost::get<std::string>(
                  boost::get<Veltan::JSON::Object>(request.at("headers")).at("x-encryption-key")),
              base64(key));
}

// The set-up waits for the answer: only a type the service stored is answered 0.
TEST_F(AccountRequestsTest, TheEncryptionAnswerTellsWhetherTheTypeWasStored) {
    Start();
    StateSettings::SetUsername("ann@example.com");
    UserInfoSettings::SetPassword(kPassword);
    // The rows build on each other: the first stores 17, the next two are refused and must leave
    // that 17 in place, and the last replaces it with 0.
    const struct {
        std::uint32_t type;
        std::string key;
        std::uint32_t answer;
        long stored;
    } cases[] = {
        {17, std::string(32, 'k'), 0, 17},
        {17, std::string(), static_cast<std::uint32_t>(EC_NO_ENCRYPTION_KEY), 17},
        {5, std::string(32, 'k'), platform::ERROR_INVALID_PARAMETER, 17},
        {0, std::string(), 0, 0},
    };
    auto client = Connect();
    // One connection is used throughout, so the answers come in the order of the rows.
    for (const auto& c : cases) {
        client->Send(pipe::EncryptionPipeMessage(c.type, c.key, false));
        EXPECT_EQ(EncryptionAnswer(*client), c.answer) << c.type;
        EXPECT_EQ(UserInfoSettings::GetEncryptionType(), c.stored) << c.type;
        // Telling the server about one type ends before the next is sent, so two rows never work
        // on the settings at once.
        WaitForAccountRequests();
    }
}

TEST_F(AccountRequestsTest, ARefusedEncryptionTypeStaysPending) {
    Start();
    StateSettings::SetUsername("ann@example.com");
    // Storing the type needs no server, but reporting it does, and that fails with this password.
    UserInfoSettings::SetPassword("not the password");
    auto client = Connect();
    client->Send(pipe::EncryptionPipeMessage(0, std::string(), false));
    Settle(*client);
    // The flag stays set, so the type is still marked as owed to the server and the refusal is not
    // taken for a delivery.
    EXPECT_TRUE(StateSettings::GetSetEncrypt());
}

TEST_F(AccountRequestsTest, DeviceActivationAndResourcesUseTheStoredAccessToken) {
    Start();
    // The refused query runs first, so the empty answer cannot hold leftovers of a later success.
    UserInfoSettings::SetAccessToken("wrong token");
    auto refused = Ask<pipe::UserResourcesResultPipeMessage>(
        PipeMessage(Id::QM_USER_RESOURCES), PipeMessageType::QM_USER_RESOURCES_RESULT);
    ASSERT_NE(refused, nullptr);
    EXPECT_NE(refused->returnCode, 0u);
    EXPECT_EQ(refused->totalStorage, 0u);
    EXPECT_TRUE(refused->devices.empty());

    UserInfoSettings::SetAccessToken("at-1");
    // The kind chosen reaches the account; no kind, or a word that is none, sends none.
    const std::pair<wxString, std::string> kinds[] = {
        {"", ""}, {pipe::kDeviceKindServer, "Server"}, {"Mainframe", ""}};
    for (const auto& [kind, sent] : kinds) {
        // Counted before each activation, so the check below proves that it took one request, and
        // that the last request is the one to look at.
        const std::size_t before = requests().size();
        auto activated = Ask<pipe::ActivateDeviceResultPipeMessage>(
            pipe::ActivateDevicePipeMessage(kind), PipeMessageType::QM_ACTIVATE_DEVICE_RESULT);
        ASSERT_NE(activated, nullptr);
        EXPECT_EQ(activated->result, 0u);
        EXPECT_TRUE(activated->partners.empty());
        const std::vector<Veltan::JSON::Object> asked = requests();
        ASSERT_EQ(asked.size(), before + 1) << kind;
        const std::string body = boost::get<std::string>(asked.back().at("body"));
        // This line asks whether the field was sent at all, the next whether it has the right
        // value. With no kind to send the two ask the same, and both must find nothing.
        EXPECT_EQ(body.find("device_kind=") != std::string::npos, !sent.empty()) << body;
        EXPECT_EQ(body.find("device_kind=" + sent) != std::string::npos, !sent.empty()) << body;
    }

    auto resources = Ask<pipe::UserResourcesResultPipeMessage>(
        PipeMessage(Id::QM_USER_RESOURCES), PipeMessageType::QM_USER_RESOURCES_RESULT);
    ASSERT_NE(resources, nullptr);
    EXPECT_EQ(resources->returnCode, 0u);
    EXPECT_EQ(resources->totalStorage, 5000u);
    // One device from the start data and the three activated above make four.
    ASSERT_EQ(resources->devices.size(), 4u);
    EXPECT_EQ(resources->devices[1].alias, GetComputerNameCached()) << "the device just activated";
}

TEST_F(AccountRequestsTest, MachineListComesSortedByAliasWithItsFlags) {
    Start();
    auto reply = Ask<pipe::GetMachinesResultPipeMessage>(
        pipe::GetMachinesPipeMessage("ann@example.com", kPassword),
        PipeMessageType::QM_GET_MACHINES_RESULT);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->result, 0u);
    ASSERT_EQ(reply->machines.size(), 2u);
    // The account service lists zeta first, so alpha at the front shows that the reply sorts by
    // alias. The flags differ between the two machines, which shows that each kept its own.
    EXPECT_EQ(reply->machines.begin()->alias, "alpha");
    EXPECT_FALSE(reply->machines.begin()->flag);
    EXPECT_EQ(reply->machines.rbegin()->alias, "zeta");
    EXPECT_TRUE(reply->machines.rbegin()->flag);

    auto refused = Ask<pipe::GetMachinesResultPipeMessage>(
        pipe::GetMachinesPipeMessage("ann@example.com", "wrong"),
        PipeMessageType::QM_GET_MACHINES_RESULT);
    ASSERT_NE(refused, nullptr);
    EXPECT_NE(refused->result, 0u);
    EXPECT_TRUE(refused->machines.empty());
}

TEST_F(AccountRequestsTest, AuthTypeAnswersAreStoredAndAnOwnSignOnClearsTheSubdomain) {
    Start(R"(, "sso": {"user": "backup-key", "password": "backup-secret", "subdomains": {
        "acme": {"type": "solvane", "partner_subdomain": "acme-eu"},
        "acme-eu": {"type": "pelk", "partner_subdomain": ""},
        "blank": {"type": "", "partner_subdomain": ""}}})");
    struct Case {
        const char* stored;
        const char* type;
        const char* subdomain;
    };
    // Stored in advance for the first row: "blank" answers with an empty type, and that must leave
    // "ldap" in place.
    StateSettings::SetAuthType("ldap");
    // "acme" points to a partner's subdomain, which is stored in its stead; "acme-eu" points to
    // none, so the stored subdomain is cleared. Each row stores its own subdomain first, but the
    // type carries over from row to row.
    for (const Case& c : {Case{"blank", "ldap", "blank"}, Case{"acme", "solvane", "acme-eu"},
                          Case{"acme-eu", "pelk", ""}}) {
        StateSettings::SetSubdomain(c.stored);
        auto reply =
            Ask<PipeMessage>(PipeMessage(Id::QM_GET_AUTH_CONFIG), PipeMessageType::PM_GENERIC);
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(reply->int1, 0u) << c.stored;
        WaitForAccountRequests();
        EXPECT_EQ(StateSettings::GetAuthType(), c.type) << c.stored;
        EXPECT_EQ(StateSettings::GetSubdomain(), c.subdomain) << c.stored;
    }
}

// The account service's sign-on for three organisations: one signs on natively (its assertion
// made as the user at the desktop), one through its web page, one natively with a directory
// kind this computer cannot sign on with.
constexpr char kOrganisations[] = R"(, "sso": {"user": "backup-key", "password": "backup-secret",
    "subdomains": {
        "native": {"type": "solvane", "client_endpoint": "localhost", "org_name": "acme",
                   "channel": ["native"]},
        "web": {"type": "ldap", "channel": ["web"]},
        "plain": {"type": "ldap", "channel": ["native"]}},
    "token": {"access_token": "AT-1", "token_secret": "TS-1"}})";

// `ask`'s reply; a reply that does not come within the bound ends the test program, as the
// request thread that never answers would hold the test's end.
template <class Ask>
auto answeredWithinBound(const char* what, Ask ask) {
    // Runs on a thread of its own so that the wait can be bounded. The future of std::async joins
    // that thread in its destructor, so returning without an answer would hang here; _Exit runs no
    // destructors.
    auto asked = std::async(std::launch::async, ask);
    if (asked.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        std::fprintf(stderr, "no answer to %s\n", what);
        std::_Exit(1);
    }
    return asked.get();
}

// A password sign-in while a directory kind is stored signs on for the stored organisation
// and always answers, with the sign-on's outcome; so does the machine list asked before it.
TEST_F(AccountRequestsTest, APasswordSignInOfADirectoryAccountIsAnswered) {
    Start(kOrganisations);
    struct Case {
        const char* type;
        const char* subdomain;
        std::int32_t result;
    };
    // Each organisation stops at a different point: the assertion cannot be made, the sign-on
    // belongs in a web page, or the server's configuration fits no sign-on here. All three are
    // failures, and the test is about getting them as answers.
    for (const Case& c : {Case{"solvane", "native", EC_SSO_INVALID_SAML},
                          Case{"ldap", "web", kSignOnThroughWebPage},
                          Case{"ldap", "plain", EC_AUTH_SERVER_CONFIG_INVALID}}) {
        StateSettings::SetAuthType(c.type);
        StateSettings::SetSubdomain(c.subdomain);
        // The machine list takes the same sign-on path and is asked first, so it meets the
        // directory settings before any sign-in has touched them.
        auto machines = answeredWithinBound(c.subdomain, [&] {
            return Ask<pipe::GetMachinesResultPipeMessage>(
                pipe::GetMachinesPipeMessage("ann@example.com", kPassword),
                PipeMessageType::QM_GET_MACHINES_RESULT);
        });
        ASSERT_NE(machines, nullptr) << c.subdomain;
        EXPECT_EQ(machines->result, static_cast<std::uint32_t>(c.result)) << c.subdomain;
        // Both kinds of sign-in are tried, because a first sign-in treats stored values
        // differently and must still not wait without end.
        for (const bool firstTime : {false, true}) {
            auto reply =
                answeredWithinBound(c.subdomain, [&] { return SignIn(kPassword, firstTime); });
            ASSERT_NE(reply, nullptr) << c.subdomain;
            EXPECT_EQ(reply->result, static_cast<std::uint32_t>(c.result))
                << c.subdomain << " first " << firstTime;
            EXPECT_TRUE(reply->escrowedKeys.empty()) << c.subdomain;
        }
    }
}

// A sign-on host on loopback that drops the first connection it takes, with a reset, as soon as
// the client has spoken.
class RefusingSignOnHost {
public:
    RefusingSignOnHost() {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // Loopback only, with the port left at 0 so that the kernel picks a free one; getsockname
        // below reads which it was.
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // Each call gives 0 on success, so the chain stops at the first failure and later calls do
        // not run on a socket that is not ready.
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), length) ||
            ::listen(m_listener, 4) ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length)) {
            // A constructor can return no error, so the failure is recorded here and the port
            // stays 0.
            ADD_FAILURE() << "no loopback listener";
            return;
        }
        m_port = ntohs(address.sin_port);
    }
    ~RefusingSignOnHost() {
        if (m_listener >= 0) {
            ::close(m_listener);
        }
    }
    // The scheme is https although no TLS is spoken here: the connection is reset as soon as the
    // client's first bytes have come, before a handshake could end.
    std::string Uri() const { return "https://127.0.0.1:" + std::to_string(m_port); }
    // Waits (bounded) for a connection and its first bytes, then resets it; true when it came.
    bool Refuse() {
        pollfd waiting{m_listener, POLLIN, 0};
        if (::poll(&waiting, 1, 60000) != 1) {
            return false;
        }
        const int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            return false;
        }
        char head[64];
        // Waits for the client's first bytes, so the reset meets a request under way and not a
        // connection that is still idle.
        pollfd reading{connection, POLLIN, 0};
        const bool spoke =
            ::poll(&reading, 1, 60000) == 1 && ::recv(connection, head, sizeof head, 0) > 0;
        // Lingering for zero seconds makes close send a reset in place of an orderly end, so the
        // client sees a broken connection at once.
        const linger now{1, 0};
        ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &now, sizeof now);
        ::close(connection);
        return spoke;
    }

private:
    int m_listener = -1;
    int m_port = 0;
};

// A directory token refresh retries as the scheduler does, holding the sign-in lock; when its
// sign-on host refuses it and the next try is an hour away, a newer refresh and then a password
// sign-in are answered all the same: the one that holds the lock gives way, answering as
// cancelled.
TEST_F(AccountRequestsTest, ASignInDoesNotWaitBehindADirectoryTokenRefreshsRetries) {
    Start(kOrganisations);
    // 3600000 milliseconds are one hour, far beyond the 60 seconds each answer is given here. An
    // answer within the bound therefore cannot come from a retry.
    ASSERT_TRUE(OptionsSettings::Section()->SetString("noninteractiveretryparams", "3:3600000:1"));
    StateSettings::SetAuthType("ldap");
    StateSettings::SetSubdomain("web");
    RefusingSignOnHost host;
    ASSERT_TRUE(OptionsSettings::Section()->SetString("ahost", host.Uri()));
    // Waits for a refresh's result. A missing reply returns 0, which differs from the cancelled
    // code, so the caller's comparison fails too.
    const auto refreshedAs = [](RawClient& refresher) {
        auto refreshed = answeredWithinBound("a refresh", [&] {
            return refresher.ReceiveType(PipeMessageType::QM_REFRESH_TOKEN_RESULT);
        });
        EXPECT_NE(refreshed, nullptr);
        return refreshed ? static_cast<pipe::RefreshTokenResultPipeMessage&>(*refreshed).result
                         : 0u;
    };
    auto older = Connect();
    older->Send(pipe::RefreshNetworkCredTokenPipeMessage("web", false, 0, false));
    // More than a check: the refused connection proves that the older refresh holds the lock and
    // has made its first try, so the newer request is sure to find it in the way.
    ASSERT_TRUE(host.Refuse()) << "the refresh asked the sign-on host";
    auto newer = Connect();
    newer->Send(pipe::RefreshNetworkCredTokenPipeMessage("web", false, 0, false));
    // The older refresh is answered although its next try is far away: the newer one cancelled it,
    // and it reports that.
    EXPECT_EQ(refreshedAs(*older), static_cast<std::uint32_t>(EC_CANCELLED));
    // Now the newer refresh holds the lock and waits in its turn, which sets the scene for the
    // sign-in.
    ASSERT_TRUE(host.Refuse()) << "the newer refresh asked the sign-on host";
    // The sign-in itself finds the sign-on host answering.
    ASSERT_TRUE(OptionsSettings::Section()->SetString("ahost", wxString::FromUTF8(service->uri())));
    auto reply = answeredWithinBound("the sign-in", [&] { return SignIn(kPassword); });
    ASSERT_NE(reply, nullptr);
    // The sign-in's own outcome for this organisation, not an error of waiting: it got the lock
    // and asked the sign-on host itself.
    EXPECT_EQ(reply->result, static_cast<std::uint32_t>(kSignOnThroughWebPage));
    // Read after the sign-in's reply; the message waited on its own connection in the meantime.
    EXPECT_EQ(refreshedAs(*newer), static_cast<std::uint32_t>(EC_CANCELLED));
}

// The same sign-in from the user at the desktop, for whom the native sign-on makes the
// assertion (here without the sign-on library, which fails it).
class DesktopDirectorySignInTest : public AccountRequestsTest {
protected:
    void ForkClients() override {
        ASSERT_EQ(::pipe(m_go), 0);
        m_child = pipe::ForkOtherUserClient(m_path, m_go[0], [](RawClient& c) {
            ::alarm(60);  // no answer ends the child by its signal
            // Runs in the child, where a failed expectation would not reach the test; the outcome
            // has to travel in the exit status.
            c.Send(pipe::LoginPipeMessage("ann@example.com", kPassword, false, ""));
            auto reply = c.ReceiveType(PipeMessageType::QM_LOGIN_INFO);
            // An exit status has only 8 bits, so the low byte of the result is returned and the
            // test masks the expected code in the same way. 30 stands for a missing reply.
            return reply ? static_cast<int>(
                               static_cast<pipe::LoginResultPipeMessage&>(*reply).result & 0xff)
                         : 30;
        });
    }
    void TearDown() override {
        // Positive only while the child has not been reaped; -1 must not reach kill, where it
        // would mean every process.
        if (m_child > 0) {
            ::kill(m_child, SIGKILL);
            ::waitpid(m_child, nullptr, 0);
        }
        AccountRequestsTest::TearDown();
    }
    int m_go[2] = {-1, -1};
    pid_t m_child = -1;
};

TEST_F(DesktopDirectorySignInTest, ItsPasswordSignInIsAnsweredWithTheSignOnsFailure) {
    Start(kOrganisations);
    // Registers the child's uid, for without that the sign-in would be refused before any sign-on
    // is tried.
    StateSettings::SetMauId(SharedSid::FromUser(65534).ToString());
    StateSettings::SetAuthType("solvane");
    StateSettings::SetSubdomain("native");
    ASSERT_EQ(::write(m_go[1], "g", 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(m_child, &status, 0), m_child);
    m_child = -1;
    // A child ended by its alarm did not exit by itself, so a missing answer fails here and not in
    // the comparison of codes.
    ASSERT_TRUE(WIFEXITED(status)) << "no answer within the bound: " << status;
    EXPECT_EQ(WEXITSTATUS(status), EC_SSO_INVALID_SAML & 0xff) << "the assertion could not be made";
}

// ---- web sign-in ----

// A parameter of the query of `address`; empty when absent.
std::string queryField(const std::string& address, const std::string& name) {
    // With no '?' in the address, find gives npos, and adding 1 wraps to 0: the whole text is then
    // read as a query.
    const Veltan::URI::QueryString fields(address.substr(address.find('?') + 1));
    auto found = fields.find(name);
    return found == fields.end() ? std::string() : found->second;
}

// Another user (uid 65534) who learns the state of root's web sign-in through `m_state` and
// hands in a code with it, after making itself the pipe's signing-in user.
class WebSignInTest : public AccountRequestsTest {
protected:
    void ForkClients() override {
        ASSERT_EQ(::pipe(m_go), 0);
        ASSERT_EQ(::pipe(m_state), 0);
        // Copied into the lambda by value, so the child needs nothing from the fixture object.
        const int stateFd = m_state[0];
        m_thief = pipe::ForkOtherUserClient(m_path, m_go[0], [stateFd](RawClient& c) {
            // Zeroed and read with one byte to spare, so the state is a terminated string when it
            // is joined to the code below.
            char buffer[256] = {};
            if (::read(stateFd, buffer, sizeof buffer - 1) <= 0) {
                // 20, 21 and 22 tell the steps apart: no state received, no reply to the refresh,
                // no reply to the last query.
                return 20;
            }
            // Its outcome does not matter; sending it makes this user the one who is signing in,
            // so its code is not ignored for lack of a sign-in.
            c.Send(pipe::RefreshNetworkCredTokenPipeMessage("acme", false, 0, true));
            if (!c.ReceiveType(PipeMessageType::QM_REFRESH_TOKEN_RESULT)) {
                return 21;
            }
            c.Send(pipe::NetworkCredAuthCodePipeMessage(wxString("STOLEN&state=") + buffer));
            // A query that must be answered, sent after the code on the same connection: its reply
            // shows that the service has dealt with the code message.
            c.Send(PipeMessage(Id::QM_GET_AUTH_CONFIG));
            return c.ReceiveType(PipeMessageType::PM_GENERIC) ? 0 : 22;
        });
    }
    void TearDown() override {
        if (m_thief > 0) {
            ::kill(m_thief, SIGKILL);
            ::waitpid(m_thief, nullptr, 0);
        }
        AccountRequestsTest::TearDown();
    }
    // Lets the other user go with `state` and returns its exit status.
    int RunThief(const std::string& state) {
        // The state is written before the child is released, so it is already in the pipe when the
        // child reads it.
        EXPECT_EQ(::write(m_state[1], state.data(), state.size()),
                  static_cast<ssize_t>(state.size()));
        EXPECT_EQ(::write(m_go[1], "g", 1), 1);
        int status = 0;
        EXPECT_EQ(::waitpid(m_thief, &status, 0), m_thief);
        m_thief = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string BeginWebSignIn(RawClient& client) {
        client.Send(PipeMessage(Id::QM_BEGIN_WEB_SIGN_IN));
        // Other generic messages may arrive on this connection first, so it reads on until the one
        // with the right id; when none comes, the result is an empty string.
        for (;;) {
            auto reply = client.ReceiveType(PipeMessageType::PM_GENERIC);
            if (!reply) {
                return std::string();
            }
            const auto& generic = static_cast<const PipeMessage&>(*reply);
            if (generic.id == Id::QM_BEGIN_WEB_SIGN_IN) {
                return generic.text.utf8_string();
            }
        }
    }
    std::uint32_t RefreshWithCode(RawClient& client) {
        client.Send(pipe::RefreshNetworkCredTokenPipeMessage("acme", false, 0, true));
        auto reply = client.ReceiveType(PipeMessageType::QM_REFRESH_TOKEN_RESULT);
        EXPECT_NE(reply, nullptr);
        // The expectation above has already failed when there is no reply; the 0 only gives the
        // function something to return.
        return reply ? static_cast<pipe::RefreshTokenResultPipeMessage&>(*reply).result : 0;
    }

    int m_go[2] = {-1, -1};
    int m_state[2] = {-1, -1};
    pid_t m_thief = -1;
};

// The service keeps each sign-in's state and verifier: a code is taken only with the state of
// its sender's latest sign-in, and the exchange shows that sign-in's verifier.
TEST_F(WebSignInTest, TheCodeCountsOnlyFromItsSignInAndIsExchangedWithItsVerifier) {
    Start();
    StateSettings::SetSubdomain("acme");
    auto client = Connect();
    // Two sign-ins are begun on one connection, so that a state which was valid once but has been
    // replaced can be tried below.
    const std::string first = BeginWebSignIn(*client);
    const std::string second = BeginWebSignIn(*client);
    ASSERT_FALSE(first.empty());
    ASSERT_EQ(second.rfind(service->uri() + "/acme/authorize?", 0), 0u) << second;
    const std::string oldState = queryField(first, "state");
    const std::string state = queryField(second, "state");
    // The two states must differ, or the stale one could not be told from the current one.
    ASSERT_NE(oldState, state);
    // The code the account service will issue answers the second sign-in's challenge.
    StartAccountService(R"(, "sso": {"user": "backup-key", "password": "backup-secret",
        "subdomains": {"acme": {"type": "ldap"}}, "codes": ["CODE-1"],
        "code_challenges": {"CODE-1": ")" +
                            queryField(second, "code_challenge") +
                            R"("}, "token": {"access_token": "AT-1", "token_secret": "TS-1"}})",
                        false, "1");
    // Both are emptied, so whatever is found at the end was stored by this exchange.
    UserInfoSettings::SetNetworkCredAuthCode("");
    UserInfoSettings::SetNetworkCredAccessToken("", "");

    std::string logged = loggedDuring([&] {
        // No code yet: nothing to exchange. This also makes root the signing-in user.
        EXPECT_NE(RefreshWithCode(*client), 0u);
        // The other user sends the current state and a code of its own; the exit status 0 says
        // only that the service answered it, and the check below that the code was not kept.
        EXPECT_EQ(RunThief(state), 0);
        Settle(*client);
        EXPECT_EQ(UserInfoSettings::GetNetworkCredAuthCode(), "") << "taken from another user";

        // Opened before the right code is sent, because it has to be connected when the notice
        // goes out.
        auto other = Connect();
        // Three ways to be wrong: the state of the replaced sign-in, no state at all, and the
        // right state with a character put before it. The code is correct each time, so only the
        // state can be the reason.
        for (const std::string& answer :
             {"CODE-1&state=" + oldState, std::string("CODE-1"), "CODE-1&state=x" + state}) {
            // The other user's refresh made that user the one signing in; this one puts root back,
            // so the answers below are judged by their state and not by their sender.
            client->Send(pipe::RefreshNetworkCredTokenPipeMessage("acme", false, 0, true));
            client->ReceiveType(PipeMessageType::QM_REFRESH_TOKEN_RESULT);
            client->Send(pipe::NetworkCredAuthCodePipeMessage(wxString::FromUTF8(answer)));
            Settle(*client);
            EXPECT_EQ(UserInfoSettings::GetNetworkCredAuthCode(), "") << answer;
        }
        client->Send(
            pipe::NetworkCredAuthCodePipeMessage(wxString::FromUTF8("CODE-1&state=" + state)));
        // Connections of the user are told that the code came, without the code.
        auto told = other->ReceiveType(PipeMessageType::QM_NETWORK_CRED_AUTH_CODE);
        ASSERT_NE(told, nullptr);
        EXPECT_EQ(static_cast<pipe::NetworkCredAuthCodePipeMessage&>(*told).authCode, "");
        // The same request that failed at the start of this block succeeds now that the code has
        // been kept.
        EXPECT_EQ(RefreshWithCode(*client), 0u);
    });
    EXPECT_EQ(UserInfoSettings::GetNetworkCredAccessToken(),
              std::make_pair(std::string("AT-1"), std::string("TS-1")));
    // The exchange is a public client's: its id and the verifier, never its secret.
    const Veltan::JSON::Object exchange = LastRequest("/acme/token");
    const std::string body = boost::get<std::string>(exchange.at("body"));
    // The verifier answers the challenge the account service was restarted with, which came from
    // the second sign-in; the exchange would fail with the first one's.
    EXPECT_NE(body.find("code_verifier="), std::string::npos) << body;
    EXPECT_NE(body.find("client_id=backup-key"), std::string::npos) << body;
    EXPECT_EQ(boost::get<Veltan::JSON::Object>(exchange.at("headers")).count("authorization"), 0u);
    // Each of these alone would help someone who reads the log, so the text captured over the
    // whole exchange must contain none of them.
    for (const std::string& secret : {std::string("CODE-1"), state, std::string("AT-1")}) {
        EXPECT_EQ(logged.find(secret), std::string::npos) << secret << " in\n" << logged;
    }
}

// A first sign-in fills the local manifest from the storage service: into a fresh file that
// becomes the current copy, as the backup's download does.
TEST_F(AccountRequestsTest, SignInDownloadsTheInitialManifest) {
    SKIP_WITHOUT_PEER(testing_support::StorageServer::available(), "python3 is not installed");
    Start("", true);
    testing_support::StorageServer storage;
    const std::filesystem::path bundle = m_root.path() / "authorities.pem";
    // Two servers with two authorities take part and the process has one SSL context, so both
    // certificates go into one file.
    testing_support::writeWhole(bundle, testing_support::readWhole(service->authority()) + "\n" +
                                            testing_support::readWhole(storage.authority()));
    // The context made by Start trusts only the account service; it is closed so that a new one
    // can be made from the joined file.
    ShutdownSsl();
    ASSERT_TRUE(InitSslContextFrom(bundle, m_root.path() / "no-system-certs"));
    OptionsSettings::Section()->SetString("thost", wxString::FromUTF8(storage.httpsUri()));
    StateSettings::SetContainer(42);
    const std::string hash = "5151000000000000000000000000000000000001";
    // The file is named after the container number set above; that is how the storage server finds
    // this machine's manifest.
    testing_support::writeWhole(storage.root() / "manifests" / "42",
                                FixtureManifest(FixtureFiles(25), hash));
    ServiceDatabaseSettings databaseSettings;
    SetDatabaseSettings(&databaseSettings);
    // A shared_ptr runs its deleter even for a null pointer, which a unique_ptr would not.
    // Declared after databaseSettings, it withdraws the pointer before that object is destroyed,
    // also when an ASSERT leaves early.
    std::shared_ptr<void> restore(nullptr, [](void*) { SetDatabaseSettings(nullptr); });
    std::unique_ptr<pipe::LoginResultPipeMessage> reply;
    // Gathering the log also waits for the request threads, so a download that goes on after the
    // reply has ended before the manifest is opened.
    const std::string log = loggedDuring([&] { reply = SignIn(kPassword, true); });
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->result, 0u);
    EXPECT_EQ(StateSettings::GetManifestNumber(), 1) << log;
    ManifestHandle manifest(SqliteManifest::Open(nullptr, "", true, false));
    ASSERT_TRUE(manifest && manifest->IsOpen());
    // The hash and the count of 25 files are those the fixture was made with, so the opened copy
    // is the downloaded one and not an empty manifest.
    EXPECT_EQ(manifest->GetHash(), hash);
    std::int64_t files = 0, size = 0;
    manifest->GetTotals(-1, files, size);
    EXPECT_EQ(files, 25);
    EXPECT_EQ(log.find("initial manifest"), std::string::npos) << log;
}

// A failed download is logged, naming the sign-in's thread class, and the sign-in still ends
// well.
TEST_F(AccountRequestsTest, AFailedInitialDownloadIsLoggedAndLeavesTheSignIn) {
    Start("", true);
    // Credentials never go to a storage host over plain http: the connector refuses it.
    OptionsSettings::Section()->SetString("thost", "http://127.0.0.1:9/");
    std::unique_ptr<pipe::LoginResultPipeMessage> reply;
    const std::string log = loggedDuring([&] { reply = SignIn(kPassword, true); });
    ASSERT_NE(reply, nullptr);
    // The account part of the sign-in is complete without the manifest, so the failure must show
    // in the log and not in the reply.
    EXPECT_EQ(reply->result, 0u);
    // The code is printed as unsigned hexadecimal: 0xffffffeb is -21.
    EXPECT_NE(log.find("Failed to initialize connector to download initial manifest in "
                       "LoginThread: 0xffffffeb"),
              std::string::npos)
        << log;
}

// The locked sets kept from the configuration last applied belong to the account signed in:
// a sign-in again keeps them, a first sign-in (the machine set up anew) drops them, even when
// the new account's configuration brings none to replace them.
TEST_F(AccountRequestsTest, AFirstSignInDropsTheLockedSetsKeptForTheAccountBefore) {
    Start("", true);
    // Plain http makes the first manifest download fail quickly; it plays no part in what is
    // checked here.
    OptionsSettings::Section()->SetString("thost", "http://127.0.0.1:9/");
    const std::filesystem::path kept = DataFilePath("lockedsets.dat");
    std::filesystem::create_directories(kept.parent_path());
    testing_support::writeWhole(kept, "the account before");
    // Makes sure that the file is there to begin with, or its absence after the second round would
    // prove nothing.
    ASSERT_TRUE(std::filesystem::exists(kept));
    // The order matters: the ordinary sign-in must leave the file for the first-time one to
    // remove. The other way round, the second round would have no file to keep.
    for (const bool firstTime : {false, true}) {
        std::unique_ptr<pipe::LoginResultPipeMessage> reply;
        // The text is not used; the helper is called because it returns only after the request
        // threads have ended.
        loggedDuring([&] { reply = SignIn(kPassword, firstTime); });
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(reply->result, 0u);
        // Read as one statement: the file exists exactly when this was not a first sign-in.
        EXPECT_EQ(!firstTime, std::filesystem::exists(kept)) << "first time " << firstTime;
    }
}

}  // namespace
}  // namespace brelloc::app
