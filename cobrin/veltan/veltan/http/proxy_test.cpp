#include "veltan/http/proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/faults.h"
#include "platform/modules.h"
#include "testing/support/http_peers.h"
#include "testing/support/testing.h"
#include "testing/support/veltan_testing.h"
#include "veltan/entrypoints.h"
#include "veltan/exception.h"
#include "veltan/http/broker.h"
#include "veltan/http/client.h"
#include "veltan/iomanager_iocp.h"
#include "veltan/log.h"

using namespace Veltan;
using namespace Veltan::HTTP;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

std::vector<std::string> texts(const std::vector<URI>& list) {
    std::vector<std::string> out;
    for (const URI& uri : list) {
        out.push_back(uri.toString());
    }
    return out;
}

class CapturingSink : public LogSink {
public:
    void log(const std::string& logger, boost::posix_time::ptime, std::uint64_t, std::uint32_t,
             const void*, Log::Level level, const std::string& text, const char*, int) override {
        if (logger == "veltan:http:proxy") {
            lines.push_back((level == Log::ERROR ? "E " : "D ") + text);
        }
    }
    std::vector<std::string> lines;
};

// Captures the proxy logger's lines at DEBUG, restores the proxy environment and WinHTTP.
class Proxy : public ::testing::Test {
protected:
    static constexpr const char* kNames[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                             "HTTPS_PROXY", "no_proxy",   "NO_PROXY"};

    void SetUp() override {
        m_logger = lookupLogger("veltan:http:proxy");
        m_savedLevel = m_logger->level();
        m_logger->addSink(m_sink);
        m_logger->setLevel(Log::DEBUG);
        for (const char* name : kNames) {
            const char* value = std::getenv(name);
            m_savedEnv[name] = value ? std::optional<std::string>(value) : std::nullopt;
            unsetenv(name);
        }
        ProxyCache::resetDetectionResultCache();
    }
    void TearDown() override {
        m_logger->removeSink(m_sink);
        m_logger->setLevel(m_savedLevel);
        for (const auto& [name, value] : m_savedEnv) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
        for (const char* name : m_absent) {
            platform::setEntryPointAbsent(name, false);
            resetEntryPointForTesting(name);
        }
        platform::clearInjectedFaults();
        ProxyCache::resetDetectionResultCache();
    }

    // Binds the WinHTTP entry point to its fallback, as on a system without WinHTTP.
    void withoutWinHttp(const char* name) {
        platform::setEntryPointAbsent(name, true);
        resetEntryPointForTesting(name);
        m_absent.push_back(name);
    }

    std::vector<std::string>& lines() { return m_sink->lines; }

    size_t errorLines() const {
        size_t n = 0;
        for (const std::string& line : m_sink->lines) {
            n += line.rfind("E ", 0) == 0;
        }
        return n;
    }

private:
    Logger::ptr m_logger;
    Log::Level m_savedLevel = Log::NONE;
    std::shared_ptr<CapturingSink> m_sink = std::make_shared<CapturingSink>();
    std::map<std::string, std::optional<std::string>> m_savedEnv;
    std::vector<const char*> m_absent;
};

struct RuleCase {
    const char* target;
    const char* rules;
    const char* bypass;
    std::vector<std::string> expected;
};

TEST_F(Proxy, RulesAndBypassLists) {
    const RuleCase cases[] = {
        // The proxy takes the target's scheme; a scheme written in the entry is dropped.
        {"https://h/", "p:8080", "", {"https://p:8080"}},
        {"http://h/", "p:8080", "", {"http://p:8080"}},
        {"https://h/", "http://p:3128", "", {"https://p:3128"}},
        // Per-scheme entries, the scheme name compared without case.
        {"http://h/", "http=p1:80;https=p2:443", "", {"http://p1:80"}},
        {"https://h/", "http=p1:80;https=p2:443", "", {"https://p2:443"}},
        {"http://h/", "HTTP=p1:80", "", {"http://p1:80"}},
        {"ftp://h/", "http=p1:80;https=p2:443", "", {}},
        // Entry order is kept; empty entries name no proxy.
        {"http://h/", "p1:1;;p2:2;", "", {"http://p1:1", "http://p2:2"}},
        {"http://h/", "", "", {}},
        // The bypass list after "!", unless a separate one is given.
        {"http://a.corp/", "p:1!*.corp;<local>", "", {}},
        {"http://A.Corp/", "p:1!*.corp;<local>", "", {}},
        {"http://intranet/", "p:1!*.corp;<local>", "", {}},
        {"http://a.corp.x/", "p:1!*.corp;<local>", "", {"http://p:1"}},
        {"http://a.corp/", "p:1!a.corp", "b.corp", {"http://p:1"}},
        {"http://b.corp/", "p:1!a.corp", "b.corp", {}},
        // A port in the entry needs the same explicit port in the target.
        {"https://h:8443/", "p:1", "h:8443", {}},
        {"https://h/", "p:1", "h:8443", {"https://p:1"}},
        // A scheme in the entry limits it to that scheme.
        {"http://h/", "p:1", "http://h", {}},
        {"https://h/", "p:1", "http://h", {"https://p:1"}},
        // Every character other than "*" stands for itself.
        {"http://ab.corp/", "p:1", "a?b.corp", {"http://p:1"}},
        {"http://axcorp/", "p:1", "a.corp", {"http://p:1"}},
        {"http://(x).corp/", "p:1", "(x).corp", {}},
        {"http://a+b.corp/", "p:1", "a+b.corp", {}},
        // A malformed entry fails itself only: the next entries still count.
        {"http://x.corp/", "p:1", "[;h:99999999999;*.corp", {}},
        {"http://h/", "p:1", "[;h:99999999999", {"http://p:1"}},
        {"http://h/", "p:1", "a\\", {"http://p:1"}},
    };
    for (const RuleCase& c : cases) {
        EXPECT_EQ(texts(proxyFromList(URI(c.target), c.rules, c.bypass)), c.expected)
            << c.target << " | " << c.rules << " | " << c.bypass;
    }
}

TEST_F(Proxy, LogsTheDecisionWithoutCredentials) {
    EXPECT_THAT(proxyFromList(URI("http://h/"), ""), IsEmpty());
    EXPECT_THAT(lines(),
                ElementsAre("D Finding proxy for URI http://h/.", "D Empty proxy string!"));
    lines().clear();

    std::vector<URI> list =
        proxyFromList(URI("https://me:pw@h/"), "ftp=x:1;https=user:secret@p:3128!*.corp");
    // The proxy's credentials travel with its URI for the proxy authentication to use.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].authority.userinfo(), "user:secret");
    EXPECT_THAT(lines(), ElementsAre("D Finding proxy for URI https://h/.",
                                     "D Considering bypass list entry \"*.corp\".",
                                     "D Considering proxy \"ftp=x:1\".",
                                     "D Considering proxy \"https=p:3128\".",
                                     "D Proxy matches. Using proxy URI \"https://p:3128\"."));

    lines().clear();
    EXPECT_THAT(proxyFromList(URI("http://a.corp/"), "p:1;", "[;*.corp"), IsEmpty());
    EXPECT_THAT(lines(),
                ElementsAre("D Finding proxy for URI http://a.corp/.",
                            "D Considering bypass list entry \"[\".",
                            "D Considering bypass list entry \"*.corp\".", "D Entry matched!"));
    lines().clear();
    EXPECT_THAT(texts(proxyFromList(URI("http://h/"), ";p:1", "h:99999999999")),
                ElementsAre("http://p:1"));
    EXPECT_THAT(lines(),
                ElementsAre("D Finding proxy for URI http://h/.",
                            "D Considering bypass list entry \"h:99999999999\".",
                            "D Invalid rule \"h:99999999999\".", "D Considering proxy \"\".",
                            "D Invalid proxy \"\".", "D Considering proxy \"p:1\".",
                            "D Proxy matches. Using proxy URI \"http://p:1\"."));
}

TEST_F(Proxy, AProxyThatIsNoAuthorityIsAnError) {
    EXPECT_THROW(proxyFromList(URI("http://h/"), "p q:80"), std::invalid_argument);
}

TEST_F(Proxy, MachineDefaultComesFromTheEnvironment) {
    EXPECT_THAT(proxyFromMachineDefault(URI("http://x.org/")), IsEmpty());

    setenv("http_proxy", "http://user:pw@p:3128/", 1);
    setenv("no_proxy", ".corp,localhost", 1);
    EXPECT_THAT(texts(proxyFromMachineDefault(URI("http://x.org/"))), ElementsAre("http://p:3128"));
    EXPECT_THAT(proxyFromMachineDefault(URI("http://a.corp/")), IsEmpty());
    EXPECT_THAT(proxyFromMachineDefault(URI("http://localhost:8080/")), IsEmpty());
    // No https_proxy: https goes direct.
    EXPECT_THAT(proxyFromMachineDefault(URI("https://x.org/")), IsEmpty());
    for (const std::string& line : lines()) {
        EXPECT_THAT(line, Not(HasSubstr("pw")));
    }

    setenv("https_proxy", "q:8080", 1);
    EXPECT_THAT(texts(proxyFromMachineDefault(URI("https://x.org/"))),
                ElementsAre("https://q:8080"));
}

TEST_F(Proxy, MachineDefaultWithoutWinHttpThrows) {
    withoutWinHttp("WinHttpGetDefaultProxyConfiguration");
    try {
        proxyFromMachineDefault(URI("http://x.org/"));
        FAIL() << "no exception";
    } catch (const NativeException& e) {
        const std::uint32_t* error = boost::get_error_info<errinfo_lasterror>(e);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(*error, platform::ERROR_CALL_NOT_IMPLEMENTED);
        const char* const* api = boost::get_error_info<boost::errinfo_api_function>(e);
        ASSERT_NE(api, nullptr);
        EXPECT_STREQ(*api, "WinHttpGetDefaultProxyConfiguration");
    }
}

TEST_F(Proxy, FailedDetectionIsRememberedUntilReset) {
    ProxyCache cache("agent/1.0");
    const URI target("http://me:pw@x.org/");
    std::vector<URI> list{URI("http://untouched/")};

    // No discovery on this platform: nothing is found, and the list is left alone.
    EXPECT_FALSE(cache.autoDetectProxy(target, "", list));
    EXPECT_THAT(texts(list), ElementsAre("http://untouched/"));
    ASSERT_EQ(errorLines(), 1u);
    EXPECT_THAT(lines(),
                ::testing::Contains("E WinHttpGetProxyForUrl: (12180, \"No proxy could be found by "
                                    "automatic detection.\") : http://x.org/ :  : automatic "
                                    "detection takes plain http addresses, which are refused"));
    EXPECT_FALSE(cache.autoDetectProxy(target, "", list));
    EXPECT_EQ(errorLines(), 1u);
    EXPECT_EQ(lines().back(), "D Using cached auto-detection result.");

    // Each PAC URL has its own entry, shared by every cache of the process.
    ProxyCache other("agent/2.0");
    EXPECT_FALSE(other.autoDetectProxy(target, "http://u:secret@wpad/a.pac", list));
    EXPECT_EQ(errorLines(), 2u);
    EXPECT_THAT(lines().back(), HasSubstr("(12167, "));
    EXPECT_THAT(lines().back(), HasSubstr(" : http://wpad/a.pac"));
    EXPECT_FALSE(cache.autoDetectProxy(target, "http://u:secret@wpad/a.pac", list));
    EXPECT_EQ(lines().back(), "D Using cached auto-config result.");
    EXPECT_FALSE(cache.autoDetectProxy(target, "http://wpad/b.pac", list));
    EXPECT_EQ(errorLines(), 3u);

    ProxyCache::resetDetectionResultCache();
    EXPECT_FALSE(cache.autoDetectProxy(target, "", list));
    EXPECT_FALSE(cache.autoDetectProxy(target, "http://u:secret@wpad/a.pac", list));
    EXPECT_EQ(errorLines(), 5u);
    EXPECT_THAT(texts(list), ElementsAre("http://untouched/"));
    for (const std::string& line : lines()) {
        EXPECT_THAT(line, Not(HasSubstr("secret")));
        EXPECT_THAT(line, Not(HasSubstr("pw")));
    }
}

TEST_F(Proxy, CacheWithoutWinHttpNeverDetects) {
    withoutWinHttp("WinHttpOpen");
    ProxyCache cache("agent");
    std::vector<URI> list;
    EXPECT_FALSE(cache.autoDetectProxy(URI("http://x.org/"), "", list));
    EXPECT_EQ(lines().back(), "D No HTTP session!");
    EXPECT_EQ(errorLines(), 0u);
}

TEST_F(Proxy, CacheRefusesOtherOpenFailures) {
    platform::injectFault("WinHttpOpen", platform::ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_THROW(ProxyCache("agent"), NativeException);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// CONNECT tunnels through real proxies.

namespace {

using testing_support::NginxServer;
using testing_support::PeerScript;
using testing_support::RawPeer;

using testing_support::baseChain;
using testing_support::onIOManager;
using testing_support::readUpTo;
using testing_support::TinyProxy;

// The tunnel is the connection's buffered stream: what is written leaves on flush.
void writeText(Stream& stream, const std::string& text) {
    for (std::size_t done = 0; done < text.size();) {
        done += stream.write(text.data() + done, text.size() - done);
    }
    stream.flush();
}

}  // namespace

TEST(Tunnel, TargetsThatCannotBeNamedAreRefused) {
    RequestBroker::ptr none;
    URI proxy("http://127.0.0.1:1");
    try {
        tunnel(none, proxy, URI("/relative"));
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "No host defined");
    }
    try {
        tunnel(none, proxy, URI("ftp://host/"));
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Unknown protocol for proxying connection");
    }
}

// The head as a proxy receives it, without the proxy's userinfo; after the 200 the stream is a
// byte pipe in both directions. Any other answer is InvalidResponseException with the request.
TEST(Tunnel, ConnectHeadAndBytesThroughARawProxy) {
    SKIP_WITHOUT_RAW_PEER();
    RawPeer peer(PeerScript()
                     .connection()
                     .expectHead()
                     .send("HTTP/1.1 200 Connection established\r\n\r\n")
                     .read(4)
                     .send("pong")
                     .connection()
                     .expectHead()
                     .send("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n"));
    URI proxy("http://user:secret@127.0.0.1:" + std::to_string(peer.port()));
    onIOManager([&](IOManager& iom) {
        Stream::ptr stream = tunnel(baseChain(iom), proxy, URI("https://example.test/x"));
        writeText(*stream, "ping");
        EXPECT_EQ(readUpTo(*stream, 4), "pong");
        EXPECT_TRUE(peer.waitFinished(0));
        EXPECT_EQ(peer.received(0),
                  "CONNECT example.test:443 HTTP/1.1\r\n"
                  "Connection: Proxy-Connection\r\n"
                  "Proxy-Connection: Keep-Alive\r\n"
                  "Host: example.test:443\r\n"
                  "\r\n"
                  "ping");
        try {
            tunnel(baseChain(iom), proxy, URI("http://example.test:8080/"));
            ADD_FAILURE() << "no exception";
        } catch (const InvalidResponseException& e) {
            EXPECT_STREQ(e.what(), "Proxy connection failed");
            ASSERT_TRUE(e.request());
            EXPECT_EQ(e.request()->response().status.status, 502);
        }
        EXPECT_TRUE(peer.waitFinished(1));
        EXPECT_EQ(peer.received(1).rfind("CONNECT example.test:8080 HTTP/1.1\r\n", 0), 0u);
    });
}

// tinyproxy tunnels to its allowed port, refuses others with 403 and asks for credentials
// with 407 when it wants them.
TEST(Tunnel, ThroughTinyproxy) {
    SKIP_WITHOUT_NGINX();
    SKIP_WITHOUT_TINYPROXY();
    NginxServer nginx("");
    testing_support::writeWhole(nginx.documentRoot() / "a.txt", "alpha");
    URI target("http://127.0.0.1:" + std::to_string(nginx.port()) + "/a.txt");
    struct Case {
        std::string config;
        URI target;
        int status;  // 0: the tunnel opens
    } cases[] = {
        {"ConnectPort " + std::to_string(nginx.port()), target, 0},
        {"ConnectPort " + std::to_string(nginx.port()),
         URI("http://127.0.0.1:" + std::to_string(nginx.port() == 1 ? 2 : 1) + "/"), 403},
        {"ConnectPort " + std::to_string(nginx.port()) + "\nBasicAuth user secret", target, 407},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        TinyProxy proxy(c.config);
        onIOManager([&](IOManager& iom) {
            if (c.status == 0) {
                Stream::ptr stream = tunnel(baseChain(iom), URI(proxy.uri()), c.target);
                writeText(*stream,
                          "GET /a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
                std::string answer = readUpTo(*stream, 1 << 16);
                EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
                EXPECT_NE(answer.find("\r\n\r\nalpha"), std::string::npos) << answer;
                return;
            }
            try {
                tunnel(baseChain(iom), URI(proxy.uri()), c.target);
                ADD_FAILURE() << "no exception";
            } catch (const InvalidResponseException& e) {
                EXPECT_EQ(e.request()->response().status.status, c.status);
            }
        });
    }
}
