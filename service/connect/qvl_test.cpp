#include "service/connect/qvl.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <wx/init.h>

#include <algorithm>

#include "platform/proxyscript.h"
#include "service/connect/connect_test_fixture.h"
#include "service/connect/connector_fixture.h"
#include "service/connect/proxy_script_fetch.h"
#include "service/results/errorcodes.h"
#include "service/settings/statesettings.h"
#include "service/settings/userinfosettings.h"
#include "testing/support/beside_program.h"
#include "testing/support/http_peers.h"
#include "testing/support/log_capture.h"
#include "testing/support/testing.h"
#include "veltan/config.h"
#include "veltan/scheduler.h"

using connect_testing::ConnectTest;
using Veltan::URI;

namespace {

class QvlWrapperTest : public ConnectTest {};

TEST_F(QvlWrapperTest, HostTextsBecomeBaseUris) {
    struct Case {
        const char* bhost;
        const char* expected;
    } cases[] = {
        {"account.example", "https://account.example"},
        {"account.example:80", "http://account.example:80"},
        {"account.example:8443/api", "https://account.example:8443/api"},
        {"http://plain.example/x", "http://plain.example/x"},
        {"", "https://account.brelloc.example/"},
    };
    loadBranding("string - 20536 https://account.brelloc.example/\n");
    for (const Case& c : cases) {
        OptionsSettings::Section()->SetString("bhost", c.bhost);
        EXPECT_EQ(GetQVLBaseURI().toString(), c.expected) << c.bhost;
    }
    loadBranding("");
    OptionsSettings::Section()->SetString("bhost", "");
    EXPECT_EQ(GetQVLBaseURI().toString(), "");
}

// The legacy scheme sends the hashed login name: the partner id and a blank before the user
// name when a partner is stored.
TEST_F(QvlWrapperTest, LegacyCredentialsCarryThePartner) {
    SKIP_WITHOUT_ACCOUNT_SERVICE();
    for (int partner : {-1, 42}) {
        start(R"("users": [{"user": "ann", "password": "pw", "partner_id": )" +
              std::to_string(partner) +
              R"(}], "keys": [{"name": "m1", "label": "laptop", "key": "a2V5"}])");
        StateSettings::SetPartnerId(partner);
        StateSettings::SetUsername("ann");
        UserInfoSettings::SetPassword("pw");
        EscrowedKeyMap keys;
        run([&](QVL& qvl) { EXPECT_EQ(qvl.GetEncryptionKeys(keys, false), 0); });
        ASSERT_EQ(keys.size(), 1u) << partner;
        EXPECT_EQ(keys.begin()->first, "m1");
        EXPECT_EQ(keys.begin()->second.first, "laptop");
        EXPECT_EQ(keys.begin()->second.second, "key");
        service.reset();
        ShutdownSsl();
    }
}

TEST_F(QvlWrapperTest, CallbacksAnswerOnlyTheFirstConsultation) {
    UserInfoSettings::SetBackupToken("stored", "secret");
    std::string method, token;
    TokenPair consumer, pair;
    URI uri("https://storage.example/a/simple.map");
    EXPECT_FALSE(QVL::OAuthCB(nullptr, uri, method, consumer, pair, 1));
    EXPECT_TRUE(pair.first.empty());
    EXPECT_TRUE(QVL::OAuthCB(nullptr, uri, method, consumer, pair, 0));
    EXPECT_EQ(pair, TokenPair("stored", "secret"));
    EXPECT_EQ(method, "HMAC-SHA1");
    EXPECT_EQ(consumer, TokenPair("backup-key", "backup-secret"));
    EXPECT_FALSE(QVL::OAuth2CB(nullptr, uri, token, 1));
    // Without a wrapper and without a stored token there is nobody to sign on through.
    EXPECT_FALSE(QVL::OAuth2CB(nullptr, uri, token, 0));
}

// The configuration objects ("/folder/simple.map", "/folder/conf.dat") go with the account's
// own token during a restore; everything else with the restore token.
TEST_F(QvlWrapperTest, RestoreCallbacksPickTheTokenByObject) {
    UserInfoSettings::SetNetworkCredAccessToken("access", "access-secret");
    StateSettings::Section()->SetString("auth_type", "ldap");
    struct Case {
        const char* uri;
        const char* token;
    } cases[] = {
        {"https://s.example/folder/simple.map", "access"},
        {"https://s.example/folder/conf.dat", "access"},
        {"https://s.example/a/folder/simple.map", "restore"},
        {"https://s.example/folder/data.bin", "restore"},
    };
    testing_support::onIOManager([&](Veltan::IOManager& iom) {
        QVL qvl(&iom, true);
        qvl.SetRestoreToken({"restore", "restore-secret"});
        for (const Case& c : cases) {
            std::string token;
            EXPECT_TRUE(QVL::OAuth2RestoreCB(&qvl, URI(c.uri), token, 0)) << c.uri;
            EXPECT_EQ(token, c.token) << c.uri;
            std::string method;
            TokenPair consumer, pair;
            EXPECT_TRUE(QVL::OAuthMixedRestoreCB(&qvl, URI(c.uri), method, consumer, pair, 0));
            EXPECT_EQ(pair.first, c.token);
            EXPECT_EQ(consumer.first,
                      std::string(c.token) == "access" ? "backup-key" : "restore-key");
        }
        qvl.SetRestoreToken(TokenPair());
        std::string token;
        try {
            QVL::OAuth2RestoreCB(&qvl, URI("https://s.example/a/b/c/simple.map"), token, 0);
            ADD_FAILURE() << "an empty restore token must not be sent";
        } catch (const BrellocException& e) {
            EXPECT_EQ(e.code(), EC_AUTHENTICATION_FAILED);
        }
    });
}

TEST_F(QvlWrapperTest, AbortCheckStopsCallsBeforeTheyConnect) {
    SKIP_WITHOUT_ACCOUNT_SERVICE();
    start(R"("keys": [])");
    run([&](QVL& qvl) {
        qvl.SetAbortCheck([] { return -9; });
        EscrowedKeyMap keys;
        EXPECT_EQ(qvl.GetEncryptionKeys(keys, false), EC_CANCELLED);
        qvl.SetAbortCheck([] { return 0; });
        EXPECT_NE(qvl.GetEncryptionKeys(keys, false), EC_CANCELLED);
    });
    // Only the second call reached the service.
    EXPECT_EQ(paths(), std::vector<std::string>{"/client/get_encryption_keys"});
}

TEST_F(QvlWrapperTest, ProbesReportReachability) {
    SKIP_WITHOUT_ACCOUNT_SERVICE();
    start("");
    run([&](QVL& qvl) {
        EXPECT_TRUE(qvl.CheckConnection());
        qvl.MeasureNetworkLatency();
        EXPECT_GE(qvl.Statistics().accountNetworkLatency, 0);
    });
    EXPECT_EQ(paths(), (std::vector<std::string>{"/dev/null", "/dev/null"}));
    testing_support::ClosedLoopbackPort closed;
    OptionsSettings::Section()->SetString("bhost",
                                          "https://127.0.0.1:" + std::to_string(closed.port()));
    run([&](QVL& qvl) {
        EXPECT_FALSE(qvl.CheckConnection());
        qvl.MeasureNetworkLatency();
        EXPECT_EQ(qvl.Statistics().accountNetworkLatency, -1);
    });
}

// A proxy script served over https (the account service's own, whose authority the service
// trusts) chooses the proxy of the account's requests: through tinyproxy they arrive, through a
// closed port they fail, since no direct attempt follows.
TEST_F(QvlWrapperTest, ProxyScriptOverHttpsChoosesTheProxy) {
    SKIP_WITHOUT_ACCOUNT_SERVICE();
    SKIP_WITHOUT_TINYPROXY();
    platform::setProxyScriptHelperPathForTesting(PAC_HELPER_PATH);
    testing_support::TinyProxy proxy("");
    testing_support::ClosedLoopbackPort closed;
    const auto script = [](int port) {
        return "function FindProxyForURL(url, host) { if (shExpMatch(url, '*.pac')) return "
               "'DIRECT'; return 'PROXY 127.0.0.1:" +
               std::to_string(port) + "'; }";
    };
    start(R"("answers": {"/proxy.pac": {"body": ")" + script(proxy.port()) +
          R"("}, "/closed.pac": {"body": ")" + script(closed.port()) + R"("}})");
    auto* fallback = Veltan::Config::lookup<bool>("connect.proxyfallback", true, "").get();
    fallback->val(false);
    OptionsSettings::Section()->SetString("interactiveretryparams", "1:0:1.0");  // no retries
    OptionsSettings::Section()->SetInt("proxytype", 4);
    OptionsSettings::Section()->SetString("proxypacurl",
                                          wxString::FromUTF8(service->uri("/proxy.pac")));
    testing_support::LogCapture log("veltan:http:proxy", Veltan::Log::DEBUG);
    run([&](QVL& qvl) {
        EXPECT_TRUE(qvl.CheckConnection());
        qvl.MeasureNetworkLatency();
        EXPECT_GE(qvl.Statistics().accountNetworkLatency, 0);
    });
    // Every connection took the script's answer: no failure fell back to a direct one.
    EXPECT_TRUE(log.matching("WinHttpGetProxyForUrl", Veltan::Log::ERROR).empty()) << log.text();
    EXPECT_FALSE(log.matching("Proxy: 127.0.0.1:" + std::to_string(proxy.port())).empty())
        << log.text();
    OptionsSettings::Section()->SetString("proxypacurl",
                                          wxString::FromUTF8(service->uri("/closed.pac")));
    run([&](QVL& qvl) {
        EXPECT_FALSE(qvl.CheckConnection());
        qvl.MeasureNetworkLatency();
        EXPECT_EQ(qvl.Statistics().accountNetworkLatency, -1);
    });
    fallback->val(true);
    platform::setProxyScriptHelperPathForTesting(std::string());
    const std::vector<std::string> seen = paths();
    EXPECT_NE(std::find(seen.begin(), seen.end(), "/proxy.pac"), seen.end());
    EXPECT_NE(std::find(seen.begin(), seen.end(), "/closed.pac"), seen.end());
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "/dev/null"), 2)
        << "only through tinyproxy: " << ::testing::PrintToString(seen);
}

// The same script fetched again in one process, past any cache of it, while another client
// holds a connection to the server without a word: each fetch is a whole answer (the test
// server once made its handshakes one after another, so a silent client held up the next
// fetch until its handshake timed out).
TEST_F(QvlWrapperTest, TheSameProxyScriptFetchedAgainIsAnsweredEachTime) {
    SKIP_WITHOUT_ACCOUNT_SERVICE();
    const std::string script = "function FindProxyForURL(url, host) { return 'DIRECT'; }";
    start(R"("answers": {"/again.pac": {"body": ")" + script + R"("}})");
    const std::string url = service->uri("/again.pac");
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(service->port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::connect(silent, reinterpret_cast<sockaddr*>(&address), sizeof address));
    for (int round = 0; round < 2; ++round) {
        // Twice on one I/O manager, then once more on a fresh one.
        testing_support::onIOManager([&](Veltan::IOManager& iom) {
            for (int fetch = 0; fetch < 2; ++fetch) {
                std::string body;
                EXPECT_TRUE(FetchProxyScript(&iom, url, body)) << round << "/" << fetch;
                EXPECT_EQ(script, body);
            }
        });
    }
    ::close(silent);
    const std::vector<std::string> seen = paths();
    EXPECT_EQ(4, std::count(seen.begin(), seen.end(), "/again.pac"));
}

// A retry sleeps on a timer that the owner can cut short through the list of waits.
TEST_F(QvlWrapperTest, RetryDelayCountsAttemptsAndCanBeWoken) {
    testing_support::onIOManager([&](Veltan::IOManager& iom) {
        RetryParams none{3, 0, 1.0f};
        EXPECT_TRUE(RetryDelay(1, none, &iom, nullptr));
        EXPECT_TRUE(RetryDelay(2, none, &iom, nullptr));
        EXPECT_FALSE(RetryDelay(3, none, &iom, nullptr));

        RetryParams hour{2, 3600000, 1.0f};
        RetryWaitList waits;
        bool returned = false;
        iom.schedule([&] { returned = RetryDelay(1, hour, &iom, &waits); });
        iom.schedule([&] {
            ASSERT_EQ(waits.size(), 1u);
            auto [timer, scheduler, fiber] = waits.front();
            ASSERT_TRUE(timer->cancel());
            scheduler->schedule(fiber);
        });
        Veltan::Scheduler::yield();
        while (!returned)
            Veltan::Scheduler::yield();
        EXPECT_TRUE(waits.empty());
    });
}

// A job's stop ends its account call at once, even asleep before a retry an hour away.
TEST_F(QvlWrapperTest, AStoppedJobsCallEndsAtOnceWithoutRetrying) {
    SKIP_WITHOUT_ACCOUNT_SERVICE();
    start(R"("keys": [])");
    OptionsSettings::Section()->SetString("noninteractiveretryparams", "3:3600000:1.0");
    testing_support::ClosedLoopbackPort closed;
    OptionsSettings::Section()->SetString("bhost",
                                          "https://127.0.0.1:" + std::to_string(closed.port()));
    wxInitializer toolkit;
    int code = 0;
    std::size_t slept = 0;
    connect_testing::JobThread thread(
        [&](connect_testing::JobThread& self, Veltan::IOManager& iom) {
            QVL qvl(&iom, true);
            qvl.StopOn(self.GetCancelEvent());
            // Stops the job as soon as the call sleeps before its retry.
            bool done = false;
            std::function<void()> watch = [&] {
                if (done) {
                    return;
                }
                if (qvl.PendingRetryWaits() > 0) {
                    slept = qvl.PendingRetryWaits();
                    self.RequestCancel();
                    return;
                }
                iom.registerTimer(1000, [&] { iom.schedule(watch); });
            };
            iom.schedule(watch);
            EscrowedKeyMap keys;
            code = qvl.GetEncryptionKeys(keys, false);
            done = true;
        });
    ASSERT_EQ(thread.Run(), wxTHREAD_NO_ERROR);
    thread.Wait();
    EXPECT_EQ(slept, 1u);
    EXPECT_NE(code, 0);
}

// The one test of a stop sees the stop of a job on a thread of its own (not a toolkit thread):
// its retry pacing neither sleeps nor retries (20 s apart, so that a sleep shows as a retry).
TEST_F(QvlWrapperTest, AJobOnAThreadOfItsOwnAskedToStopRetriesNothing) {
    bool before = true;
    bool after = false;
    bool retried = true;
    platform::HANDLE event = nullptr;
    connect_testing::OwnThreadJob job(
        [&](connect_testing::OwnThreadJob& self, Veltan::IOManager& iom) {
            before = ThreadStopRequested();
            self.AskToStop();
            after = ThreadStopRequested();
            event = ThreadCancelEvent();
            retried = RetryDelay(1, RetryParams{3, 20000, 1.0f}, &iom, nullptr);
        });
    job.Start();
    job.Wait();
    EXPECT_FALSE(before);
    EXPECT_TRUE(after);
    EXPECT_EQ(event, job.CancelEvent());
    EXPECT_NE(event, nullptr);
    EXPECT_FALSE(retried);
    EXPECT_FALSE(ThreadStopRequested());  // the test's own thread
}

TEST_F(QvlWrapperTest, PlatformParametersNameTheSystem) {
    std::map<std::string, std::string> parameters;
    GetPlatformParameters(parameters);
    EXPECT_EQ(parameters.size(), 8u);
    EXPECT_EQ(parameters["platform"], "win");
    EXPECT_TRUE(parameters.count("os6"));
}

}  // namespace
