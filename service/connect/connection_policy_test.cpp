// The connection policy of the job connector against the storage and account test services:
// the network check, bandwidth-on-demand sessions, the throttle with its state messages and the
// rate measured over the stream's clock, a paused schedule cancelled, and the interface choice.

#include "service/connect/connection_policy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "platform/netconnections.h"
#include "platform/systemstate.h"
#include "service/connect/connector_fixture.h"
#include "service/pipe/pipe_thread.h"
#include "service/results/errorcodes.h"
#include "service/settings/cachesettings.h"
#include "service/settings/throttle.h"
#include "veltan/address.h"
#include "veltan/json.h"
#include "veltan/sleep.h"
#include "veltan/socket.h"
#include "veltan/streams/file.h"

namespace {

using connect_testing::ConnectorTest;
using connect_testing::JobThread;

class ConnectionPolicy : public ConnectorTest {
protected:
    void SetUp() override {
        ConnectorTest::SetUp();
        startServices(R"("bod": {"services": ["backup-lane"]})");
        if (IsSkipped())
            return;
        OptionsSettings::Section()->SetString("noninteractiveretryparams", "1:0:1.0");
    }
    void TearDown() override {
        SetLastInputTickSource(nullptr);
        ConnectorTest::TearDown();
    }

    // Uploads `size` bytes as `name` through the connector.
    void upload(VeltanConnector& connector, const std::string& name, std::size_t size) {
        const std::filesystem::path source =
            m_root.path() / ("source" + std::to_string(++m_sources));
        testing_support::writeWhole(source, testing_support::patterned(size));
        connector.GetStorageClient()->put(
            name,
            std::make_shared<Veltan::FileStream>(source.string(), Veltan::FileStream::READ,
                                                 Veltan::FileStream::OPEN_EXISTING),
            nullptr, {}, "", Veltan::URI(), nullptr, nullptr, false, "", nullptr);
    }

    // The session is asked for on a fiber of its own that the job's end cuts short: a job of two
    // small uploads may end before the request is out. Waits (bounded) until `reached` holds.
    static bool sessionSettled(Veltan::IOManager& iom, const std::function<bool()>& reached) {
        for (int tries = 0; tries < 3000; ++tries) {
            if (reached())
                return true;
            Veltan::sleep(iom, 10000);
        }
        return false;
    }

    // Whether the storage service holds `size` patterned bytes as `name`.
    bool holds(const std::string& name, std::size_t size) {
        return storage->stored(kContainer, name) == testing_support::patterned(size);
    }

    // The account service's requests whose path starts with `prefix`, as (path, query).
    std::vector<std::pair<std::string, std::string>> accountRequests(const std::string& prefix) {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& request : requests()) {
            std::string path = field(request, "path");
            if (path.rfind(prefix, 0) == 0)
                out.emplace_back(path, field(request, "query"));
        }
        return out;
    }

    int m_sources = 0;
};

TEST_F(ConnectionPolicy, ARefusingNetworkCheckOpensNoConnection) {
    int code = 0;
    onJobThread([&](JobThread& thread, Veltan::IOManager& iom) {
        VeltanConnector connector(&iom, true, false);
        ASSERT_EQ(connector.Init(&thread, false, nullptr, nullptr, [] { return -49; }), 0);
        try {
            upload(connector, "/refused", 10);
        } catch (...) {
            code = TranslateCurrentException("upload");
        }
    });
    EXPECT_EQ(code, -49);
    EXPECT_TRUE(storage->requests().empty());
}

TEST_F(ConnectionPolicy, ABandwidthSessionFollowsThePeerAndEndsWithTheJob) {
    OptionsSettings::Section()->SetString("bodhost", wxString::FromUTF8(service->uri()));
    OptionsSettings::Section()->SetString("bodservice", "backup-lane");
    std::string session;
    onJobThread([&](JobThread& thread, Veltan::IOManager& iom) {
        VeltanConnector connector(&iom, true, false);
        ASSERT_EQ(connector.Init(&thread, false, nullptr, nullptr, {}), 0);
        upload(connector, "/one", 100);
        upload(connector, "/two", 100);
        ASSERT_TRUE(sessionSettled(iom, [&] { return !connector.GetBodSessionId().empty(); }));
        connector.Shutdown();
        EXPECT_TRUE(connector.GetBodSessionId().empty());
    });
    const auto created = accountRequests("/bod/createSession.do");
    ASSERT_EQ(created.size(), 1u) << "one connection, one session";
    EXPECT_NE(created[0].second.find("DESTIP=127.0.0.1"), std::string::npos) << created[0].second;
    EXPECT_NE(created[0].second.find("DESTPORT=" + std::to_string(storage->tlsPort())),
              std::string::npos)
        << created[0].second;
    const auto deleted = accountRequests("/bod/deleteSession.do");
    ASSERT_EQ(deleted.size(), 1u);
    EXPECT_NE(deleted[0].second.find("SSID=S1-127.0.0.1-" + std::to_string(storage->tlsPort())),
              std::string::npos)
        << deleted[0].second;
}

// A job that ends while its session request is still out cuts the request: it neither waits
// for the answer nor makes a session that it would then have to delete.
class HeldBandwidthSession : public ConnectionPolicy {
protected:
    void SetUp() override {
        ConnectorTest::SetUp();
        // An answer that comes long after the job has ended, if it is ever waited for.
        startServices(
            R"("bod": {"services": ["backup-lane"]}, "answers": {"/bod/createSession.do": )"
            R"({"status": 200, "headers": {"Content-Type": "text/xml"}, "delay_ms": 30000, )"
            R"("body": "<?xml version=\"1.0\"?><RESPONSE><STATUS>success</STATUS>)"
            R"(<SSID>S-held</SSID><FAILUREREASON></FAILUREREASON></RESPONSE>"}})");
        if (IsSkipped())
            return;
        OptionsSettings::Section()->SetString("noninteractiveretryparams", "1:0:1.0");
    }
};

TEST_F(HeldBandwidthSession, TheJobsEndCutsTheSessionRequest) {
    OptionsSettings::Section()->SetString("bodhost", wxString::FromUTF8(service->uri()));
    OptionsSettings::Section()->SetString("bodservice", "backup-lane");
    const auto asked = [&](const char* call) {
        std::size_t count = 0;
        for (const auto& request : requests())
            count += field(request, "path") == std::string("/bod/") + call;
        return count;
    };
    onJobThread([&](JobThread& thread, Veltan::IOManager& iom) {
        VeltanConnector connector(&iom, true, false);
        ASSERT_EQ(connector.Init(&thread, false, nullptr, nullptr, {}), 0);
        upload(connector, "/one", 100);
        for (int tries = 0; tries < 3000 && asked("createSession.do") == 0; ++tries)
            Veltan::sleep(iom, 10000);
        ASSERT_EQ(asked("createSession.do"), 1u);
        connector.Shutdown();
        EXPECT_TRUE(connector.GetBodSessionId().empty());
    });
    EXPECT_TRUE(holds("/one", 100));
    EXPECT_EQ(asked("deleteSession.do"), 0u) << "the session request was answered, not cut";
}

TEST_F(ConnectionPolicy, ARefusedSessionLeavesTheTransferAlone) {
    OptionsSettings::Section()->SetString("bodhost", wxString::FromUTF8(service->uri()));
    OptionsSettings::Section()->SetString("bodservice", "unknown-lane");
    onJobThread([&](JobThread& thread, Veltan::IOManager& iom) {
        VeltanConnector connector(&iom, true, false);
        ASSERT_EQ(connector.Init(&thread, false, nullptr, nullptr, {}), 0);
        upload(connector, "/one", 100);
        ASSERT_TRUE(
            sessionSettled(iom, [&] { return !accountRequests("/bod/createSession.do").empty(); }));
        connector.Shutdown();
    });
    EXPECT_TRUE(holds("/one", 100));
    EXPECT_EQ(accountRequests("/bod/createSession.do").size(), 1u);
    EXPECT_TRUE(accountRequests("/bod/deleteSession.do").empty());
}

TEST_F(ConnectionPolicy, WithoutAServiceNameNoSessionIsAskedFor) {
    OptionsSettings::Section()->SetString("bodhost", wxString::FromUTF8(service->uri()));
    OptionsSettings::Section()->SetString("bodservice", "");
    onJobThread([&](JobThread& thread, Veltan::IOManager& iom) {
        VeltanConnector connector(&iom, true, false);
        ASSERT_EQ(connector.Init(&thread, false, nullptr, nullptr, {}), 0);
        upload(connector, "/one", 100);
    });
    EXPECT_TRUE(accountRequests("/bod/").empty());
}

TEST_F(ConnectionPolicy, AThrottledTransferKeepsToTheScheduledRate) {
    constexpr std::uint32_t kRate = 2000000;  // bits per second
    OptionsSettings::Section()->SetString("throttle", wxString::Format("0:86400:%u:127", kRate));
    OptionsSettings::Section()->SetInt64("speedcap", -1);
    ResetThrottleCacheForTesting();
    CacheSettings::SetBandwidth(12345);
    // The user is at the machine throughout.
    SetLastInputTickSource([] { return platform::GetTickCount64(); });
    brelloc::pipe::ThreadSafePipeMessageQueue queue;
    TransferStatistics statistics;
    onJobThread([&](JobThread& thread, Veltan::IOManager& iom) {
        QVL qvl(&iom, true);
        VeltanConnector connector(&iom, true, false);
        ASSERT_EQ(connector.Init(&thread, true, &queue, &qvl, {}), 0);
        // More than five seconds' worth at the rate: one measurement window at least.
        upload(connector, "/throttled", 1600000);
        statistics = qvl.Statistics();
    });
    EXPECT_TRUE(holds("/throttled", 1600000));
    ASSERT_GE(statistics.rateSamples, 1u);
    EXPECT_GE(statistics.bytesSent, 1600000u);
    // Bytes over the time spent in writes on the stream's own clock: the limit, plus the share
    // of the throttle's pause that the sender spent between writes (unthrottled, a loopback
    // transfer runs at tens of megabits or more).
    EXPECT_LE(statistics.highestRate, kRate * 2.0);
    EXPECT_GT(statistics.lowestRate, 0);
    // A throttled transfer says nothing of the line: the estimate stays.
    EXPECT_EQ(CacheSettings::GetBandwidth(), 12345);
    // The user was active from the first query on: one "begin" message, no "end".
    std::vector<std::uint32_t> ids;
    while (auto message = queue.Pop())
        ids.push_back(message->MessageId());
    EXPECT_EQ(ids, std::vector<std::uint32_t>{static_cast<std::uint32_t>(
                       brelloc::pipe::PipeMessageId::QM_BEGIN_PELK_FACTOR_SEND)});
}

TEST_F(ConnectionPolicy, APausedScheduleEndsWhenTheJobIsCancelled) {
    OptionsSettings::Section()->SetString("throttle", "0:86400:0:127");
    OptionsSettings::Section()->SetInt64("speedcap", -1);
    ResetThrottleCacheForTesting();
    int code = 0;
    onJobThread([&](JobThread& thread, Veltan::IOManager& iom) {
        VeltanConnector connector(&iom, true, false);
        ASSERT_EQ(connector.Init(&thread, true, nullptr, nullptr, {}), 0);
        // Stopped while the schedule pauses transfers: the wait ends, the transfer with it.
        thread.RequestCancel();
        try {
            upload(connector, "/paused", 100);
        } catch (...) {
            code = TranslateCurrentException("upload");
        }
    });
    EXPECT_EQ(code, EC_CANCELLED);
    EXPECT_TRUE(storage->stored(kContainer, "/paused").empty());
}

TEST_F(ConnectionPolicy, TheBandwidthServiceMustProveItsIdentity) {
    // A service whose certificate no authority of the trust store signed.
    testing_support::StorageServer stranger;
    OptionsSettings::Section()->SetString("bodhost", wxString::FromUTF8(stranger.httpsUri()));
    OptionsSettings::Section()->SetString("bodservice", "backup-lane");
    onJobThread([&](JobThread& thread, Veltan::IOManager& iom) {
        VeltanConnector connector(&iom, true, false);
        ASSERT_EQ(connector.Init(&thread, false, nullptr, nullptr, {}), 0);
        upload(connector, "/one", 100);
        connector.Shutdown();
    });
    EXPECT_TRUE(holds("/one", 100));
    EXPECT_TRUE(stranger.requests().empty()) << "no request passed the failed handshake";
}

// Interfaces as the connection filter sees them: eth0 wired (type 6), lo loopback (type 24).
bool FakeConnections(const std::string& name, platform::NetworkConnectionInfo* info) {
    if (name == "lo") {
        *info = {"loop-connection", 1, 24, {}, {}, {}};
        return true;
    }
    *info = {"wired-connection", 2, 6, {}, {}, {}};
    return true;
}

TEST_F(ConnectionPolicy, ARestrictedNetworkBindsToAnAllowedInterfaceOfThePeersFamily) {
    SetNetworkConnectionInfoSourceForTesting(&FakeConnections);
    OptionsSettings::Section()->SetString("net_iftype", "6");
    testing_support::onIOManager([&](Veltan::IOManager& iom) {
        VeltanConnector connector(&iom, true, false);
        for (int family : {2, 23}) {
            SCOPED_TRACE(family);
            auto socket = std::make_shared<Veltan::Socket>(iom, family, SOCK_STREAM, 0);
            connector.FilterNetworkCallback(socket);
            std::ostringstream bound;
            bound << *socket->localAddress();
            EXPECT_EQ(bound.str().rfind(family == 2 ? "127.0.0.1" : "[::1]", 0), 0u) << bound.str();
        }
    });
    SetNetworkConnectionInfoSourceForTesting(nullptr);
}

TEST_F(ConnectionPolicy, NoAllowedInterfaceRefusesTheConnection) {
    SetNetworkConnectionInfoSourceForTesting(&FakeConnections);
    OptionsSettings::Section()->SetString("net_connfilter", "loop-connection wired-connection");
    int code = 0;
    onJobThread([&](JobThread& thread, Veltan::IOManager& iom) {
        VeltanConnector connector(&iom, true, false);
        ASSERT_EQ(connector.Init(&thread, false, nullptr, nullptr, {}), 0);
        try {
            upload(connector, "/nowhere", 10);
        } catch (...) {
            code = TranslateCurrentException("upload");
        }
    });
    SetNetworkConnectionInfoSourceForTesting(nullptr);
    EXPECT_EQ(code, EC_NO_UNRESTRICTED_NETWORK);
    EXPECT_TRUE(storage->requests().empty());
}

}  // namespace
