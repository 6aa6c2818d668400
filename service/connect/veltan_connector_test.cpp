// The job connector against the storage test service over https: one connector for each kind
// of job that builds one, the credentials each sends, the refusal of a storage host that is not
// https, the base address, and cancellation of a retry sleep.

#include "service/connect/veltan_connector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "service/connect/connector_fixture.h"
#include "service/connect/qvl.h"
#include "service/pipe/pipe_thread.h"
#include "service/results/errorcodes.h"
#include "service/settings/userinfosettings.h"
#include "veltan/config.h"
#include "veltan/parallel.h"
#include "veltan/sleep.h"
#include "veltan/string.h"
#include "veltan/timer.h"

namespace {

using connect_testing::ConnectorTest;
using connect_testing::JobThread;

// The Authorization header of the storage service's last request.
std::string LastAuthorization(const testing_support::StorageServer& storage) {
    std::vector<std::string> lines = storage.requests();
    if (lines.empty())
        return "<no request>";
    Veltan::JSON::Value root;
    Veltan::JSON::Parser parser(root);
    parser.run(lines.back());
    const auto& headers =
        boost::get<Veltan::JSON::Object>(boost::get<Veltan::JSON::Object>(root).at("headers"));
    auto it = headers.find("Authorization");
    return it == headers.end() ? "<absent>" : boost::get<std::string>(it->second);
}

// The client ports (one per connection) of the storage service's requests after the first
// `skip`.
std::set<std::int64_t> RequestPorts(const testing_support::StorageServer& storage,
                                    std::size_t skip) {
    std::set<std::int64_t> ports;
    const std::vector<std::string> lines = storage.requests();
    for (std::size_t i = skip; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        Veltan::JSON::Value root;
        Veltan::JSON::Parser parser(root);
        parser.run(line);
        ports.insert(boost::get<std::int64_t>(boost::get<Veltan::JSON::Object>(root).at("port")));
    }
    return ports;
}

// Reads the manifest through the connector's storage client.
std::string FetchManifest(VeltanConnector& connector) {
    Veltan::HTTP::HTTPStream::ptr stream = connector.GetStorageClient()->getManifest();
    return testing_support::readAll(*stream);
}

// Fetches the manifest on a fiber of `iom` while another fiber calls `stop` once `ready` answers
// true (asked every millisecond until the fetch ends); the fetch's result code.
int FetchManifestStoppedWhen(VeltanConnector& connector, Veltan::IOManager& iom,
                             const std::function<bool()>& ready,
                             const std::function<void()>& stop) {
    // Read by the watching fiber after we return too: it ends at its next look.
    auto done = std::make_shared<bool>(false);
    iom.schedule([&iom, done, &ready, &stop] {
        while (!*done && !ready()) {
            Veltan::sleep(iom, 1000);
        }
        if (!*done) {
            stop();
        }
    });
    int code = 0;
    try {
        FetchManifest(connector);
    } catch (...) {
        code = TranslateCurrentException("manifest");
    }
    *done = true;
    return code;
}

class Connector : public ConnectorTest {
protected:
    void SetUp() override {
        ConnectorTest::SetUp();
        startServices();
        if (IsSkipped())
            return;
        StateSettings::SetUsername("ann");
        StateSettings::SetPartnerId(7);
        UserInfoSettings::SetPassword("pass word");
        UserInfoSettings::SetBackupToken("backup-token", "backup-token-secret");
    }
};

TEST_F(Connector, EachJobGetsAStorageClientWithItsCredentials) {
    struct Case {
        const char* job;
        bool nonInteractive, restoreCredentials, withThread, throttle, withQueue, withAccount,
            withCheck, oauth;
        std::string authorization;  // prefix of the header the storage service receives
    };
    const std::string basic = "Basic " + Veltan::base64encode("7 ann:pass word");
    const Case cases[] = {
        {"backup agent", true, false, true, false, false, true, true, false, basic},
        {"send thread", true, false, true, true, true, true, true, false, basic},
        {"restore job", true, false, false, false, false, true, false, false, basic},
        {"restore file connector", true, true, false, false, false, true, false, false, basic},
        {"initial manifest", false, false, true, false, false, false, false, false, basic},
        {"backup agent, OAuth", true, false, true, false, false, true, true, true,
         "OAuth oauth_consumer_key=backup-key,"},
        {"restore file connector, OAuth", true, true, false, false, false, true, false, true,
         "OAuth oauth_consumer_key=restore-key,"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.job);
        BrandedSettingsDefaults defaults = GetBrandedSettingsDefaults();
        defaults.oauthHost = c.oauth ? wxString::FromUTF8(service->uri("/oauth/token")) : "";
        SetBrandedSettingsDefaults(defaults);
        std::string body, authorization;
        int checks = 0;
        brelloc::pipe::ThreadSafePipeMessageQueue queue;
        onJobThread([&](JobThread& thread, Veltan::IOManager& iom) {
            QVL qvl(&iom, c.nonInteractive);
            qvl.SetRestoreToken({"restore-token", "restore-token-secret"});
            VeltanConnector connector(&iom, c.nonInteractive, c.restoreCredentials);
            VeltanConnector::NetworkCheck check;
            if (c.withCheck)
                check = [&checks] { return ++checks, 0; };
            ASSERT_EQ(connector.Init(c.withThread ? &thread : nullptr, c.throttle,
                                     c.withQueue ? &queue : nullptr, c.withAccount ? &qvl : nullptr,
                                     check),
                      0);
            ASSERT_TRUE(connector.GetStorageClient());
            EXPECT_EQ(connector.IsThrottled(), c.throttle);
            body = FetchManifest(connector);
            connector.Shutdown();
        });
        EXPECT_EQ(body.rfind("FILES\n", 0), 0u) << body;
        EXPECT_EQ(checks, c.withCheck ? 1 : 0);
        EXPECT_EQ(LastAuthorization(*storage).rfind(c.authorization, 0), 0u)
            << LastAuthorization(*storage);
    }
}

TEST_F(Connector, RefusesAStorageHostThatIsNotHttps) {
    OptionsSettings::Section()->SetString("thost", wxString::FromUTF8(storage->httpUri()));
    onJobThread([&](JobThread& thread, Veltan::IOManager& iom) {
        VeltanConnector connector(&iom, true, false);
        EXPECT_EQ(connector.Init(&thread, false, nullptr, nullptr, {}), EC_CONFIGURATION_ERROR);
        EXPECT_FALSE(connector.GetStorageClient());
    });
    EXPECT_TRUE(storage->requests().empty());
}

TEST_F(Connector, StorageBaseAddress) {
    struct Case {
        const char* option;
        const char* state;
        const char* expected;
    };
    const Case cases[] = {
        {"store.example:8443", "", "https://store.example:8443/"},
        {"store.example", "", "https://store.example:443/"},
        {"http://plain.example:80/", "", "http://plain.example:80/"},
        {"", "state.example", "https://state.example:443/"},
        {"", "", "https://storage.brelloc.example:443/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        OptionsSettings::Section()->SetString("thost", c.option);
        StateSettings::SetThost(c.state);
        EXPECT_EQ(GetStorageBaseURI().utf8_string(), c.expected);
    }
    loadBranding("string - 20535 branded.example:444\n");
    OptionsSettings::Section()->SetString("thost", "");
    StateSettings::SetThost("");
    EXPECT_EQ(GetStorageBaseURI().utf8_string(), "https://branded.example:444/");
}

TEST_F(Connector, CancellingTheJobEndsARetrySleepAtOnce) {
    // An hour between attempts: only the cancellation can end the wait.
    OptionsSettings::Section()->SetString("noninteractiveretryparams", "3:3600000:1.0");
    storage->faults(R"([{"path": "/manifest/", "status": 503, "count": 100}])");
    int code = 0;
    onJobThread([&](JobThread& thread, Veltan::IOManager& iom) {
        VeltanConnector connector(&iom, true, false);
        ASSERT_EQ(connector.Init(&thread, false, nullptr, nullptr, {}), 0);
        // Cancels the job as soon as the request sleeps before its retry.
        code = FetchManifestStoppedWhen(
            connector, iom, [&] { return connector.PendingRetryWaits() > 0; },
            [&] { thread.RequestCancel(); });
    });
    EXPECT_NE(code, 0);
    // One answer and no retry after the cancellation.
    EXPECT_EQ(storage->requests().size(), 1u);
}

// A job on a thread of its own (not a toolkit thread) hands the connector its cancel event: its
// stop ends a download whose answer stopped coming and a sleep before a retry. Without the stop
// each would end only after the 20 s below, with another outcome.
TEST_F(Connector, AStopReachesEveryWaitOfAJobOnAThreadOfItsOwn) {
    const auto timeout = Veltan::Config::lookup<std::uint64_t>("http.timeout", 900000000);
    const std::string was = timeout->toString();
    timeout->fromString("20000000");
    OptionsSettings::Section()->SetString("noninteractiveretryparams", "2:20000:1.0");
    struct Case {
        const char* what;
        const char* faults;
        bool retrySleep;  // else: stopped once the request reached the service
    };
    const Case cases[] = {
        {"an answer that stops coming", R"([{"path": "/manifest/", "stall_after": 0}])", false},
        {"a sleep before a retry", R"([{"path": "/manifest/", "status": 503, "count": 100}])",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        storage->faults(c.faults);
        const std::size_t before = storage->requests().size();
        int code = 0;
        connect_testing::OwnThreadJob job(
            [&](connect_testing::OwnThreadJob& self, Veltan::IOManager& iom) {
                VeltanConnector connector(&iom, true, false);
                ASSERT_EQ(connector.Init(nullptr, false, nullptr, nullptr, {}), 0);
                connector.StopOn(self.CancelEvent());
                code = FetchManifestStoppedWhen(
                    connector, iom,
                    [&] {
                        return c.retrySleep ? connector.PendingRetryWaits() > 0
                                            : storage->requests().size() > before;
                    },
                    [&] { self.AskToStop(); });
            });
        job.Start();
        job.Wait();
        // A cut answer ends as stopped; a woken sleep with the refusal it would have retried.
        if (!c.retrySleep) {
            EXPECT_EQ(code, EC_CANCELLED);
        }
        EXPECT_NE(code, 0);
        // Nothing was tried again after the stop.
        EXPECT_EQ(storage->requests().size(), before + 1);
    }
    storage->faults("[]");
    timeout->fromString(was);
}

TEST_F(Connector, ARedirectNeverLeavesHttps) {
    storage->faults(R"([{"path": "/manifest/", "redirect": 302, "to": ")" + storage->httpUri() +
                    R"("}])");
    int code = 0;
    onJobThread([&](JobThread& thread, Veltan::IOManager& iom) {
        VeltanConnector connector(&iom, true, false);
        ASSERT_EQ(connector.Init(&thread, false, nullptr, nullptr, {}), 0);
        try {
            FetchManifest(connector);
        } catch (...) {
            code = TranslateCurrentException("manifest");
        }
    });
    EXPECT_NE(code, 0);
    // Only the https request: nothing, credentials least of all, went to the http port.
    EXPECT_EQ(storage->requests().size(), 1u);
}

// Requests asked side by side spread over a few connections; one at a time they keep to one.
TEST_F(Connector, StorageRequestsSideBySideSpreadOverAFewConnections) {
    const struct {
        int parallelism;
        std::size_t connections;
    } cases[] = {{1, 1}, {3 * static_cast<int>(kStorageConnections), kStorageConnections}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.parallelism);
        const std::size_t before = storage->requests().size();
        // Each answer waits, so that the requests of a round overlap.
        storage->faults(R"([{"path": "/manifest/", "delay_ms": 100, "count": 100}])");
        std::vector<std::string> bodies(static_cast<std::size_t>(c.parallelism) * 2);
        onJobThread([&](JobThread& thread, Veltan::IOManager& iom) {
            VeltanConnector connector(&iom, true, false);
            ASSERT_EQ(connector.Init(&thread, false, nullptr, nullptr, {}), 0);
            std::vector<std::size_t> indexes(bodies.size());
            for (std::size_t i = 0; i < indexes.size(); ++i)
                indexes[i] = i;
            Veltan::parallel_for(
                indexes.begin(), indexes.end(),
                [&](std::size_t i) { bodies[i] = FetchManifest(connector); }, c.parallelism);
            connector.Shutdown();
        });
        for (const std::string& body : bodies)
            EXPECT_EQ(body.rfind("FILES\n", 0), 0u) << body;
        EXPECT_EQ(RequestPorts(*storage, before).size(), c.connections);
    }
}

}  // namespace
