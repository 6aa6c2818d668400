/*
 * Runs the network-credential request against scripted server calls, then checks the answer and
 * what is left in the settings. Run() builds a request, executes it on a job IOManager and reduces
 * the replies to the single QM_LOGIN_INFO. A test therefore sets m_script and the stored settings
 * first, calls Run(), and compares the reply, the settings and the calls the script recorded. The
 * MAU table calls UpdateMauInfo directly instead. The dispatch fixture goes through
 * ServiceRequestHandlers, so that the rules on who may ask and the request thread take part as
 * well.
 */
#include "service/requests/network_cred_validation.h"

#include <gtest/gtest.h>

#include "service/helpers/privileges.h"
#include "service/requests/account_requests_fixture.h"
#include "service/requests/mau_record.h"
#include "service/requests/request_handlers.h"
#include "service/requests/request_threads.h"
#include "service/requests/update_versions.h"
#include "service/requests/vss_files.h"
#include "service/restore/restores_thread.h"
#include "service/secrets/userkeys.h"

namespace brelloc::app {
namespace {

using pipe::LoginResultPipeMessage;

class NetworkCredTest : public AccountRequestsTest {
protected:
    // The base set-up runs first so that the values set here win. Tests that need another server
    // state change m_script afterwards, as the key check does with encryption 1.
    void SetUp() override {
        AccountRequestsTest::SetUp();
        OptionsSettings::Section()->SetBool("serversupport", true);
        m_script.info.quota = 10;
        m_script.info.spaceUsed = 5;
        m_script.info.encryption = 0;
        m_script.signedInUser = "ann@corp";
        Sources("DEFAULT");
    }
    // Runs a request of uid 1000 and returns its one QM_LOGIN_INFO.
    std::unique_ptr<LoginResultPipeMessage> Run(bool refresh, bool webAuth, bool autoActivate) {
        NetworkCredRequest request;
        request.subdomain = "corp";
        request.refreshToken = refresh;
        request.webAuth = webAuth;
        request.autoActivate = autoActivate;
        // Matches what the dispatcher builds: with the web sign-in page the request names no local
        // user.
        if (!webAuth) {
            request.user = 1000;
        }
        RunOnJobIOManager([&](Veltan::IOManager& io) {
            // No VSS list is started, and the stop test stays false, so a wait is not cut short by
            // a stopping service.
            ValidateNetworkCred(request, Context(), io, SignOnCalls(), {}, [] { return false; });
        });
        std::unique_ptr<LoginResultPipeMessage> login;
        for (auto& reply : Replies()) {
            if (reply->type == pipe::PipeMessageType::QM_LOGIN_INFO) {
                EXPECT_EQ(login, nullptr) << "a second answer";
                // The cast relies on the type test above. release() moves ownership out of the
                // reply list, so the message outlives the list when it is returned.
                login.reset(static_cast<LoginResultPipeMessage*>(reply.release()));
            } else {
                // Besides the login answer only QM_GET_MANIFEST may be sent; another message id
                // fails the test.
                EXPECT_EQ(toU32(Generic(reply).id), toU32(pipe::PipeMessageId::QM_GET_MANIFEST));
            }
        }
        EXPECT_NE(login, nullptr);
        return login;
    }
};

TEST_F(NetworkCredTest, ATokenRefreshChangesOnlyTheTokenTheQuotaAndTheMau) {
    // The stored site differs from the scripted one, so a refresh that took over the machine's
    // record would show as site-b.
    StateSettings::SetSite("site-a");
    m_script.site = "site-b";
    auto reply = Run(true, false, false);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->result, 0u);
    EXPECT_EQ(reply->quota, 10u);
    EXPECT_EQ(reply->quotaUsed, 5u);
    EXPECT_TRUE(reply->escrowedKeys.empty());
    EXPECT_TRUE(reply->urlKey.empty());
    EXPECT_EQ(reply->seedingMode, 0);
    EXPECT_EQ(UserInfoSettings::GetNetworkCredAccessToken(), m_script.token);
    EXPECT_TRUE(m_script.oauth2);
    // The server's quota of 10 is cached times 1024, 10 * 1024 = 10240, while the reply carries
    // the 10 unscaled.
    EXPECT_EQ(CacheSettings::GetQuota(), 10240);
    EXPECT_EQ(m_script.configs, 0);
    EXPECT_EQ(StateSettings::GetSite(), "site-a");
    EXPECT_EQ(StateSettings::GetMauName(), "ann@corp");
    EXPECT_EQ(StateSettings::GetMauId(), SharedSid::FromUser(1000).ToString());
    EXPECT_EQ(m_script.user, std::optional<uid_t>(1000));
}

TEST_F(NetworkCredTest, AFailedSignOnKeepsTheStoredTokenAndAnswersOnce) {
    // A known old pair is stored first, so that both a cleared and a replaced token would be
    // noticed.
    UserInfoSettings::SetNetworkCredAccessToken("old", "old-secret");
    m_script.signOnFails = true;
    auto reply = Run(false, false, false);
    ASSERT_NE(reply, nullptr);
    EXPECT_NE(reply->result, 0u);
    EXPECT_EQ(UserInfoSettings::GetNetworkCredAccessToken(),
              std::make_pair(std::string("old"), std::string("old-secret")));
    EXPECT_EQ(m_script.configs, 0);
}

TEST_F(NetworkCredTest, AutoActivationChoosesTheKeyAndConfiguresTheMachine) {
    struct Case {
        const char* allowed;
        const char* escrow;
        std::optional<std::string> urlKey;
        std::uint32_t result;
        std::uint32_t encryption;
        std::size_t keyBytes;
        bool escrowSent;
    };
    // A failing row expects -19 as an unsigned number, 4294967277, with 0x40000000 as the
    // encryption and no stored key. Where a key is stored its length tells the source: 32 bytes
    // for the random one, 40 for the scripted URL text, which is kept whole.
    const Case cases[] = {
        {"DEFAULT", "", std::nullopt, 0, 0, 0, false},
        {"RANDOM", "RANDOM", std::nullopt, 0, 17, 32, true},
        // The first allowed source decides: the random source is not tried.
        {"URL,RANDOM", "", std::nullopt, static_cast<std::uint32_t>(-19), 0x40000000, 0, false},
        {"URL", "", std::string(40, 'u'), 0, 17, 40, false},
        {"CUSTOMFROMFILE", "", std::nullopt, static_cast<std::uint32_t>(-19), 0x40000000, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.allowed);
        UnconfiguredWithKeySources(c.allowed, c.escrow, c.urlKey);
        auto reply = Run(false, false, true);
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(reply->result, c.result);
        EXPECT_EQ(reply->encryption, c.encryption);
        EXPECT_EQ(GetUserKeyText().size(), c.keyBytes);
        EXPECT_EQ(StateSettings::GetConfigured(), c.result == 0);
        if (c.result != 0) {
            // Without a key nothing may reach the server, and the checks below hold only for a
            // configured machine.
            EXPECT_TRUE(m_script.setEncryption.empty());
            continue;
        }
        EXPECT_EQ(StateSettings::Section()->GetInt("activationtype", 0), 2);
        ASSERT_EQ(m_script.setEncryption.size(), 1u);
        EXPECT_EQ(m_script.setEncryption[0].type, static_cast<long>(c.encryption));
        // The hash goes out exactly when a key exists. The escrow copy is separate: the URL row
        // has a 40-byte key but must send an empty escrow key.
        EXPECT_EQ(m_script.setEncryption[0].keyHash.empty(), c.keyBytes == 0);
        EXPECT_EQ(m_script.setEncryption[0].escrowKey,
                  c.escrowSent ? GetUserKeyText() : std::string());
    }
}

TEST_F(NetworkCredTest, TheKeyCheckFollowsTheServerAndNeverFailsWithoutTheUrlSource) {
    // A personal key on the server, none here: the type follows and the key is missing.
    m_script.info.encryption = 1;
    UserInfoSettings::SetEncryptionType(0);
    m_script.escrowed["m1"] = {"machine one", std::string(32, 'e')};
    auto reply = Run(false, false, false);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->result, 0u);
    EXPECT_EQ(reply->prevEncryptionType, 17u);
    // 0x80000011 is the type 17 (0x11) with the top bit set, which here goes with the missing key
    // although the result is 0.
    EXPECT_EQ(reply->encryption, 0x80000011u);
    EXPECT_EQ(UserInfoSettings::GetEncryptionType(), 17);
    EXPECT_EQ(reply->escrowedKeys.size(), 1u);
    EXPECT_EQ(m_script.manifests, 1);

    // Only the URL source, unreachable: -19.
    Sources("URL");
    reply = Run(false, false, false);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->result, static_cast<std::uint32_t>(-19));
}

TEST_F(NetworkCredTest, TheMauRecord) {
    StateSettings::Section()->SetString("auth_type", "solvane");
    struct Case {
        MauSignOn signOn;
        std::optional<wxString> samlAccount;
        wxString name;
        wxString id;
    };
    // The id of uid 1234 is stored before each case. It differs from that of uid 1000 and from an
    // empty text, so an id that was kept, replaced or emptied can be told apart.
    const wxString before = SharedSid::FromUser(1234).ToString();
    const Case cases[] = {
        {{"ann@corp", "", false, 1000},
         std::nullopt,
         "ann@corp",
         SharedSid::FromUser(1000).ToString()},
        // Web sign-in leaves the local user as it was.
        {{"bob@corp", "", true, std::nullopt}, std::nullopt, "bob@corp", before},
        // Directory sign-on without a user name: the SAML assertion names the account.
        {{"", "<assertion/>", false, 1000},
         wxString("carl@corp"),
         "carl@corp",
         SharedSid::FromUser(1000).ToString()},
        {{"", "<bad", false, 1000}, std::nullopt, "", SharedSid::FromUser(1000).ToString()},
        // No local user: the id is emptied.
        {{"ann@corp", "", false, std::nullopt}, std::nullopt, "ann@corp", ""},
    };
    for (const Case& c : cases) {
        StateSettings::SetMauId(before);
        // Takes the place of ReadSamlAccount: a row without an account behaves like an unreadable
        // assertion.
        UpdateMauInfo(c.signOn, [&](const wxString&, wxString& account) {
            if (!c.samlAccount) {
                return false;
            }
            account = *c.samlAccount;
            return true;
        });
        // The name is not reset between cases. The row with the unreadable assertion runs after
        // carl@corp was stored, so its empty name shows that an old name is cleared, not kept.
        EXPECT_EQ(StateSettings::GetMauName(), c.name);
        EXPECT_EQ(StateSettings::GetMauId(), c.id);
    }
}

class NetworkCredDispatchTest : public NetworkCredTest {
protected:
    // Declared before restores, which is built from it: members are initialised in declaration
    // order and destroyed in reverse.
    pipe::JobControls jobs;
    RestoresController restores{jobs};
    UpdateVersionTable updates{"/nonexistent", {}};
    VssFilesBuilder vss{[](bool) { return true; }};
};

TEST_F(NetworkCredDispatchTest, OthersThanAdministratorsMayOnlyRefreshTheirOwnSignOn) {
    ServiceRequestHandlers handlers(restores, updates, vss, jobs);
    handlers.SetNetworkSignOnCalls(SignOnCalls());
    const auto result = [&](const pipe::PipeRequestContext& context, bool refresh) {
        handlers.ValidateNetworkCred(
            pipe::ValidateNetworkCredPipeMessage("corp", 0, refresh, false, false), context);
        // The handler may only start a thread, so the replies are complete only once the request
        // threads are idle.
        handlers.RequestThreads().WaitIdle();
        // 1234 is neither 0 nor 5, so a request that got no login answer cannot pass for an
        // accepted or a refused one.
        std::uint32_t code = 1234;
        for (auto& reply : Replies()) {
            if (reply->type == pipe::PipeMessageType::QM_LOGIN_INFO) {
                code = static_cast<LoginResultPipeMessage&>(*reply).result;
            }
        }
        return code;
    };
    // Uid 65534 is neither an administrator nor the registered user yet, so even the refresh is
    // refused.
    EXPECT_EQ(result(Context(false, 65534), false), 5u);
    EXPECT_EQ(result(Context(false, 65534), true), 5u);
    EXPECT_EQ(m_script.configs, 0);
    EXPECT_TRUE(UserInfoSettings::GetNetworkCredAccessToken().first.empty());

    EXPECT_EQ(result(Context(), false), 0u);
    // The registered user refreshes the token; the session they name is not theirs to choose.
    StateSettings::SetMauId(SharedSid::FromUser(65534).ToString());
    EXPECT_EQ(result(Context(false, 65534), true), 0u);
    EXPECT_EQ(m_script.user, std::optional<uid_t>(65534));
    // Being the registered user admits the refresh only; a full validation still needs an
    // administrator.
    EXPECT_EQ(result(Context(false, 65534), false), 5u);
}

}  // namespace
}  // namespace brelloc::app
