/*
 * Exercises the Negotiate token exchange at three levels: with injected provider faults, against a
 * Kerberos realm started for the test, and end to end through a request broker talking to Apache.
 * Failures go through expectFailure, which compares the status and API name attached to the
 * exception. The realm and Apache tests are skipped when their tools are not installed. User and
 * service must be added to the realm before a token is requested, and the Apache server needs the
 * realm's keytab when it starts.
 */
#include "veltan/http/negotiate.h"

#include <signal.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/faults.h"
#include "testing/support/announcing_child.h"
#include "testing/support/kerberos_realm.h"
#include "testing/support/testing.h"
#include "testing/support/veltan_testing.h"
#include "veltan/http/chain.h"
#include "veltan/http/client.h"
#include "veltan/string.h"

namespace Veltan {
namespace HTTP {
namespace {

using testing_support::KerberosRealm;

// "A\\B\\c" is the telling case: only the first backslash splits, so the domain is "A" and the
// user keeps "B\\c".
TEST(NegotiateAuth, SplitsDomainAtTheFirstBackslash) {
    struct Case {
        const char* given;
        const char16_t* domain;
        const char16_t* user;
    } cases[] = {
        {"EXAMPLE\\alice", u"EXAMPLE", u"alice"},
        {"alice", u"", u"alice"},
        {"A\\B\\c", u"A", u"B\\c"},
        {"", u"", u""},
    };
    for (const auto& c : cases) {
        NegotiateAuth auth(c.given, "pw");
        EXPECT_EQ(toUtf8(auth.domain()), toUtf8(c.domain)) << c.given;
        EXPECT_EQ(toUtf8(auth.username()), toUtf8(c.user)) << c.given;
    }
}

// With no token in `param`, authorize takes its opening path, which acquires credentials or, if it
// already has them, returns false.
AuthParams bare(const char* scheme) {
    AuthParams challenge;
    challenge.scheme = scheme;
    return challenge;
}

// The provider's failures become the mapped exception with the status and the call's name.
void expectFailure(const std::function<void()>& call, std::int32_t status, const char* api) {
    try {
        call();
        // Reached only when the call did not throw. It records a failure without throwing, so the
        // handler below does not run for it.
        ADD_FAILURE() << "no exception for " << api;
    } catch (const ::Veltan::Exception& e) {
        // get_error_info gives a null pointer when the exception lacks that detail, hence the two
        // assertions before the values are dereferenced.
        const std::uint32_t* code = boost::get_error_info<errinfo_lasterror>(e);
        const char* const* function = boost::get_error_info<boost::errinfo_api_function>(e);
        ASSERT_NE(code, nullptr);
        ASSERT_NE(function, nullptr);
        // Provider failures are negative 32-bit numbers while the exception stores the code
        // unsigned, so the expected status gets the same cast as in authorize.
        EXPECT_EQ(*code, static_cast<std::uint32_t>(status));
        EXPECT_STREQ(*function, api);
    }
}

TEST(NegotiateAuth, ProviderFailuresAreRaised) {
    NegotiateAuth auth("alice", "pw");
    AuthParams authorization;
    // A value that authorize would overwrite on success; finding it unchanged afterwards shows
    // that a failure leaves the caller's record alone.
    authorization.scheme = "Basic";
    platform::injectFault("AcquireCredentialsHandleW",
                          static_cast<platform::DWORD>(platform::SEC_E_LOGON_DENIED));
    expectFailure([&] { auth.authorize(bare("Negotiate"), authorization, URI("http://h/")); },
                  platform::SEC_E_LOGON_DENIED, "AcquireCredentialsHandleW");
    // Removed at once so that the fault cannot reach provider calls made by later tests.
    platform::clearInjectedFaults();
    EXPECT_EQ(authorization.scheme, "Basic");
}

// Each block builds its own NegotiateAuth, because one object acquires credentials only once and
// answers a second bare challenge with false.
TEST(NegotiateAuth, FirstTokenFromARealRealm) {
    std::string missing = KerberosRealm::missingTools();
    SKIP_WITHOUT_PEER(missing.empty(), "Kerberos tools missing: " << missing);
    KerberosRealm realm;
    realm.addUser("alice", "secret pw");
    realm.addService("HTTP/localhost");

    {
        NegotiateAuth auth("alice", "secret pw");
        AuthParams authorization;
        // A leftover from an earlier record, which a successful authorize has to clear.
        authorization.parameters["stale"] = "x";
        ASSERT_TRUE(
            auth.authorize(bare("Negotiate"), authorization, URI("http://localhost:8080/p")));
        EXPECT_EQ(authorization.scheme, "Negotiate");
        EXPECT_TRUE(authorization.parameters.empty());
        EXPECT_FALSE(base64decode(authorization.param).empty()) << authorization.param;
        // The server restarting the exchange means it refused the credentials.
        EXPECT_FALSE(auth.authorize(bare("Negotiate"), authorization, URI("http://localhost/")));
    }
    {
        // The realm is given explicitly as the domain here. The wrong password already fails while
        // credentials are acquired, before any context exists.
        NegotiateAuth auth(std::string(KerberosRealm::kRealm) + "\\alice", "wrong");
        AuthParams authorization;
        expectFailure(
            [&] { auth.authorize(bare("Negotiate"), authorization, URI("http://localhost/")); },
            platform::SEC_E_LOGON_DENIED, "AcquireCredentialsHandleW");
    }
    {
        NegotiateAuth auth("alice", "secret pw");
        AuthParams authorization;
        // The password is right, so acquiring the credentials succeeds for real and the fault
        // strikes the second provider call, with that call's name expected in the exception.
        platform::injectFault("InitializeSecurityContextW",
                              static_cast<platform::DWORD>(platform::SEC_E_INTERNAL_ERROR));
        expectFailure(
            [&] { auth.authorize(bare("Negotiate"), authorization, URI("http://localhost/")); },
            platform::SEC_E_INTERNAL_ERROR, "InitializeSecurityContextW");
        platform::clearInjectedFaults();
    }
}

// Apache httpd with mod_auth_gssapi (testing/servers/apache_gssapi.sh) on a free loopback port,
// accepting Negotiate for the realm's HTTP/localhost under /protected/.
class ApacheGssapiServer {
public:
    static bool available() {
        return std::filesystem::exists("/usr/sbin/apache2") &&
               std::filesystem::exists("/usr/lib/apache2/modules/mod_auth_gssapi.so");
    }

    // Returns only when the port accepts connections, so a constructed server can be used straight
    // away.
    explicit ApacheGssapiServer(const KerberosRealm& realm) {
        m_port = testing_support::freeLoopbackPort();
        testing_support::SpawnOptions options;
        options.output = testing_support::Redirection::file(m_dir / "launcher.log");
        options.error = testing_support::Redirection::sameAsOutput();
        m_pid = testing_support::spawnProcess(
            {"bash", (testing_support::sourceDir() / "testing/servers/apache_gssapi.sh").string(),
             std::to_string(m_port), realm.keytab().string(), m_dir.path().string()},
            options);
        if (testing_support::waitUntilReady(
                m_pid, [this] { return testing_support::loopbackAccepts(m_port); })) {
            return;
        }
        m_pid = -1;
        // The logs are copied into the message because m_dir is destroyed as the exception leaves
        // the constructor.
        throw std::runtime_error("apache2 with mod_auth_gssapi did not start: " +
                                 testing_support::readWhole(m_dir / "launcher.log") +
                                 testing_support::readWhole(m_dir / "logs/error.log"));
    }
    ~ApacheGssapiServer() { stop(); }
    ApacheGssapiServer(const ApacheGssapiServer&) = delete;
    ApacheGssapiServer& operator=(const ApacheGssapiServer&) = delete;

    std::string errorLog() const { return testing_support::readWhole(m_dir / "logs/error.log"); }
    // The host has to be "localhost", since the realm only knows the service HTTP/localhost.
    std::string uri(const std::string& path) const {
        return "http://localhost:" + std::to_string(m_port) + path;
    }

private:
    void stop() {
        // m_pid is positive only while a server is held, so a second call does nothing.
        if (m_pid > 0) {
            testing_support::terminateProcess(m_pid, SIGTERM);
            m_pid = -1;
        }
    }

    // Members are destroyed after the destructor's body has run, so the directory outlives the
    // server that writes its logs there.
    testing_support::TempDir m_dir;
    int m_port = 0;
    pid_t m_pid = -1;
};

// Negotiate end to end: the chain answers the server's bare challenge with a Kerberos token for
// HTTP/localhost and is let in; with a wrong password it gets no token and the 401 stands.
TEST(NegotiateAuth, ApacheLetsTheChainInWithTheRightPassword) {
    std::string missing = KerberosRealm::missingTools();
    SKIP_WITHOUT_PEER(missing.empty(), "Kerberos tools missing: " << missing);
    SKIP_WITHOUT_PEER(ApacheGssapiServer::available(),
                      "apache2 with mod_auth_gssapi is not installed");
    KerberosRealm realm;
    realm.addUser("alice", "secret pw");
    realm.addService("HTTP/localhost");
    ApacheGssapiServer server(realm);

    // The right password must bring the page; the wrong one may end either in an exception from
    // the broker or in a 401 response, and both are accepted below.
    struct Case {
        const char* password;
        int status;
    } cases[] = {{"secret pw", 200}, {"wrong", 401}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.password);
        testing_support::onIOManager([&](IOManager& iom) {
            RequestBrokerOptions options;
            options.ioManager = &iom;
            options.serverCredentialsCallback =
                [&](const URI&, std::shared_ptr<ClientRequest>, std::string& scheme, std::string&,
                    std::string& username, std::string& password, unsigned attempt) {
                    // For attempt 1 the callback supplies the credentials; for any other number it
                    // returns false, so a refused password is not offered again.
                    if (attempt != 1) {
                        return false;  // nothing before the challenge, one try after it
                    }
                    scheme = "Negotiate";
                    username = "alice";
                    password = c.password;
                    return true;
                };
            RequestBroker::ptr broker = createRequestBroker(options).first;
            Request record;
            record.requestLine.method = GET;
            record.requestLine.uri = URI(server.uri("/protected/index.html"));
            std::shared_ptr<ClientRequest> request;
            try {
                // The broker makes the whole exchange inside this call, challenge and token
                // included, so a provider failure surfaces here as an exception.
                request = broker->request(record);
            } catch (const std::exception& e) {
                // A refused password fails in the provider before any token is sent.
                ASSERT_EQ(c.status, 401) << e.what();
                // Leaves only the lambda, and the loop goes on with the next case. In the 200 case
                // the assertion before it has already failed the test.
                return;
            }
            // The server's error log is added to a failure message, as it can tell why Apache
            // turned the token down.
            EXPECT_EQ(request->response().status.status, c.status) << server.errorLog();
            if (c.status == 200) {
                EXPECT_EQ(testing_support::readAll(*request->responseStream()), "hello\n");
            }
            request->finish();
        });
    }
}

}  // namespace
}  // namespace HTTP
}  // namespace Veltan
