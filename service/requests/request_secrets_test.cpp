// Share and account passwords handed to request threads never reach a log line.
#include <gtest/gtest.h>

#include <fstream>

#include "service/branding/branding.h"
#include "service/requests/account_requests_fixture.h"
#include "service/requests/request_handlers.h"
#include "service/requests/update_versions.h"
#include "service/requests/vss_files.h"
#include "service/restore/restores_thread.h"
#include "testing/support/wx_log_capture.h"

namespace brelloc::app {
namespace {

// Serves as the password in both tests and is searched for verbatim in each captured message.
constexpr const char* kPlanted = "pl4nted-Secret";

// Holds what the handlers refer to. Each test makes its handlers as a local, so their destructor
// ends the request threads while these members still exist. `jobs` is declared before `restores`,
// which is constructed from it.
class RequestSecretsTest : public AccountRequestsTest {
protected:
    // `seen` must be logged (the capture works); the planted secret never.
    void ExpectNotLogged(const std::string& seen) {
        log.flush();
        // Without a message known to be logged, an empty capture would pass the search for the
        // secret.
        bool found = false;
        for (const auto& [level, text] : log.messages()) {
            EXPECT_EQ(text.find(kPlanted), std::string::npos) << text;
            found = found || text.find(seen) != std::string::npos;
        }
        EXPECT_TRUE(found) << seen;
    }

    pipe::JobControls jobs;
    RestoresController restores{jobs};
    UpdateVersionTable updates{"/nonexistent", {}};
    VssFilesBuilder vss{[](bool) { return true; }};
    testing_support::WxLogCapture log;
};

TEST_F(RequestSecretsTest, AShareCheckAnswersWithTheShareAndTheSystemError) {
    ServiceRequestHandlers handlers(restores, updates, vss, jobs);
    handlers.ValidateShareCredentials(
        pipe::ValidateShareCredentialsPipeMessage("//nas/backup", "ann", kPlanted), Context());
    // The reply comes from a request thread, so the replies are collected only once that thread is
    // done.
    handlers.RequestThreads().WaitIdle();
    auto replies = Replies();
    ASSERT_EQ(replies.size(), 1u);
    const auto& m = Generic(replies[0]);
    EXPECT_EQ(m.id, pipe::PipeMessageId::QM_VALIDATE_SHARE_CREDS_RESULT);
    // The field is unsigned: -43 travels as 4294967253 and the cast turns it back.
    EXPECT_EQ(static_cast<std::int32_t>(m.int1), -43);
    EXPECT_EQ(m.int2, 120u);  // no share connections on this system yet
    EXPECT_EQ(m.text, "//nas/backup");
    ExpectNotLogged("not available yet");
}

TEST_F(RequestSecretsTest, AnAssistedActivationKeepsThePasswordOutOfTheLog) {
    const auto bundle = m_root.path() / "oem.dat";
    std::ofstream(bundle) << "blob 5001 01\n";
    ASSERT_TRUE(Branding::LoadFrom(bundle));
    m_script.configFile = ServerConfig({{"userinfo.allowed_encryption_key_sources", "DEFAULT"}});
    // This does not fail the activation: the reply below still carries 0.
    m_script.machineInfo = 13;  // logged with its code
    ServiceRequestHandlers handlers(restores, updates, vss, jobs);
    AutoConfigureEnvironment environment;
    environment.calls = SetupCalls();
    handlers.SetAutoConfigureEnvironment(environment);
    handlers.RequestActivation("ann@corp", kPlanted, true, Context());
    handlers.RequestThreads().WaitIdle();
    auto replies = Replies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(Generic(replies[0]).int1, 0u);
    // Shows that the password did reach the sign-in call, so its absence from the log is not due
    // to it never being used.
    ASSERT_EQ(m_script.authPasswords.size(), 1u);
    EXPECT_EQ(m_script.authPasswords[0], kPlanted);
    ExpectNotLogged("Unable to login to server");
    // The loaded branding is shared by the whole process and would otherwise carry over into later
    // tests.
    Branding::Unload();
}

}  // namespace
}  // namespace brelloc::app
