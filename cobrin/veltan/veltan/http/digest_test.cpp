/*
 * Checks the answers built for both schemes against known values, then against a real httpd when
 * one is installed. Several cases put leftovers into the AuthParams first, so what authorize
 * clears, keeps or must not touch on failure is pinned along with the hash. The last test goes
 * round the full loop: a plain request draws a 401, digestChallenge turns its header into an
 * AuthParams, authorize answers it, and the printed record goes back on a new connection.
 */
#include "veltan/http/digest.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/regex.hpp>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "testing/support/announcing_child.h"
#include "testing/support/http_peers.h"
#include "testing/support/testing.h"

namespace Veltan {
namespace HTTP {
namespace {

TEST(BasicAuth, Rfc7617Examples) {
    struct Case {
        const char* user;
        const char* password;
        const char* expected;
    } cases[] = {
        {"Aladdin", "open sesame", "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
        // The bytes as given: a UTF-8 password stays UTF-8 (RFC 7617
        // section 2.1).
        {"test", "123\xC2\xA3", "dGVzdDoxMjPCow=="},
        {"", "", "Og=="},
    };
    for (const auto& c : cases) {
        AuthParams authorization;
        // Basic carries its credentials in param alone. A leftover named parameter would be
        // printed after them, so authorize has to empty the map.
        authorization.parameters["stale"] = "x";
        BasicAuth::authorize(authorization, c.user, c.password);
        EXPECT_EQ(authorization.scheme, "Basic");
        EXPECT_EQ(authorization.param, c.expected) << c.user;
        EXPECT_TRUE(authorization.parameters.empty());
    }
}

AuthParams challenge(StringMap parameters) {
    AuthParams result;
    result.scheme = "Digest";
    result.parameters = std::move(parameters);
    return result;
}

// A case's name also selects its settings: "sess" in it asks for MD5-sess, and "no qop" leaves the
// qop parameter out. Renaming a case can therefore change what it tests.
TEST(DigestAuth, KnownAnswers) {
    const StringMap rfc2617{{"realm", "testrealm@host.com"},
                            {"nonce", "dcd98b7102dd2f0e8b11d0f600bfb0c093"},
                            {"opaque", "5ccc069c403ebaf9f0171e9517f40e41"}};
    const StringMap rfc7616{{"realm", "http-auth@example.org"},
                            {"nonce", "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v"},
                            {"opaque", "FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS"}};
    struct Case {
        const char* name;
        StringMap challenge;
        const char* password;
        const char* cnonce;
        const char* response;
    } cases[] = {
        // RFC 2617 section 3.5 and RFC 7616 section 3.9.1 (MD5); the other values
        // computed
        // independently from the RFC 2617 formulas.
        {"rfc2617", rfc2617, "Circle Of Life", "0a4f113b", "6629fae49393a05397450978507c4ef1"},
        {"rfc7616", rfc7616, "Circle of Life", "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ",
         "8ca523f5e9506fed4657c9700eebdbec"},
        {"rfc2617 sess", rfc2617, "Circle Of Life", "0a4f113b", "8e3825c57e897f5a0dec6c2d4e5059d0"},
        {"rfc7616 sess", rfc7616, "Circle of Life", "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ",
         "e783283f46242139c486a698fec7211d"},
        {"rfc2617 no qop", rfc2617, "Circle Of Life", "0a4f113b",
         "670fd8c2df070c60b045671b8b24ff02"},
    };
    for (auto c : cases) {
        std::string name = c.name;
        bool sess = name.find("sess") != std::string::npos;
        bool qop = name.find("no qop") == std::string::npos;
        if (sess) {
            c.challenge["algorithm"] = "MD5-sess";
        }
        if (qop) {
            // Only the case named exactly "rfc2617" offers "auth,auth-int". The others offer
            // "auth-int, AUTH", which shows that order, the space and letter case do not matter;
            // the answer still says "auth" in lower case.
            c.challenge["qop"] = name == "rfc2617" ? "auth,auth-int" : "auth-int, AUTH";
        }
        AuthParams authorization;
        // Digest works with named parameters, so an old param has to go, while a parameter that
        // the scheme does not set stays. In the Basic test it is the map that is emptied.
        authorization.param = "stale";
        authorization.parameters["keep"] = "me";
        DigestAuth::authorize(challenge(c.challenge), authorization, URI("/dir/index.html"), "GET",
                              "Mufasa", c.password, c.cnonce);
        SCOPED_TRACE(name);
        EXPECT_EQ(authorization.scheme, "Digest");
        EXPECT_EQ(authorization.param, "");
        // The whole map is compared, so an extra parameter fails too: in the case without qop a
        // cnonce is passed in but must not show up. With no algorithm in the challenge the answer
        // still names "MD5".
        StringMap expected{{"username", "Mufasa"},
                           {"realm", c.challenge["realm"]},
                           {"nonce", c.challenge["nonce"]},
                           {"uri", "/dir/index.html"},
                           {"algorithm", sess ? "MD5-sess" : "MD5"},
                           {"response", c.response},
                           {"opaque", c.challenge["opaque"]},
                           {"keep", "me"}};
        if (qop) {
            expected["qop"] = "auth";
            expected["nc"] = "00000001";
            expected["cnonce"] = c.cnonce;
        }
        EXPECT_EQ(authorization.parameters, expected);
    }
}

TEST(DigestAuth, RandomClientNonceAndAbsentParameters) {
    // No realm, no opaque: realm is sent empty, opaque not at all; the URI is
    // written as the URI type writes it (an absolute URI through a proxy).
    AuthParams first, second;
    AuthParams offer = challenge({{"nonce", "n"}, {"qop", "auth"}});
    URI uri("http://h:81/a%20b?x=1");
    DigestAuth::authorize(offer, first, uri, "PUT", "u", "p");
    DigestAuth::authorize(offer, second, uri, "PUT", "u", "p");
    EXPECT_EQ(first.parameters.at("realm"), "");
    EXPECT_EQ(first.parameters.count("opaque"), 0u);
    EXPECT_EQ(first.parameters.at("uri"), uri.toString());
    EXPECT_EQ(first.parameters.at("cnonce").size(), 16u);
    EXPECT_NE(first.parameters.at("cnonce"), second.parameters.at("cnonce"));
    EXPECT_NE(first.parameters.at("response"), second.parameters.at("response"));
}

TEST(DigestAuth, RefusedChallengesLeaveTheRecord) {
    // kind names the expected exception. "md5" fails because the name is matched in exact case,
    // "auth-int" alone is a well-formed list without "auth", and the "bad" ones break the list
    // syntax with a semicolon or an empty element.
    struct Case {
        StringMap parameters;
        const char* kind;
    } cases[] = {
        {{{"algorithm", "md5"}}, "algorithm"}, {{{"algorithm", "SHA-256"}}, "algorithm"},
        {{{"qop", "auth-int"}}, "qop"},        {{{"qop", "auth;x"}}, "bad"},
        {{{"qop", "auth,,auth-int"}}, "bad"},  {{{"qop", "auth,"}}, "bad"},
    };
    for (const auto& c : cases) {
        AuthParams authorization;
        authorization.scheme = "Basic";
        authorization.param = "kept";
        std::string kind = c.kind;
        try {
            DigestAuth::authorize(challenge(c.parameters), authorization, URI("/"), "GET", "u", "p",
                                  "c");
            ADD_FAILURE() << "accepted: " << c.parameters.begin()->second;
        } catch (const DigestAuth::InvalidAlgorithmException& e) {
            EXPECT_EQ(kind, "algorithm");
            EXPECT_EQ(e.algorithm, c.parameters.at("algorithm"));
        } catch (const DigestAuth::InvalidQopException& e) {
            EXPECT_EQ(kind, "qop");
            EXPECT_EQ(e.qop, c.parameters.at("qop"));
        } catch (const BadMessageHeaderException&) {
            EXPECT_EQ(kind, "bad") << c.parameters.begin()->second;
        }
        EXPECT_EQ(authorization.scheme, "Basic");
        EXPECT_EQ(authorization.param, "kept");
        EXPECT_TRUE(authorization.parameters.empty());
    }
}

// Apache httpd with mod_auth_digest on a loopback port, run in the foreground from a private
// folder; /protected/ needs Digest for user "Mufasa" in realm "private area".
class ApacheDigestServer {
public:
    static constexpr const char* kModules = "/usr/lib/apache2/modules";
    static bool available() {
        return std::filesystem::exists("/usr/sbin/apache2") &&
               std::filesystem::exists(std::string(kModules) + "/mod_auth_digest.so");
    }

    // Files are written before the spawn because httpd reads its configuration at start-up. If it
    // does not come up, the constructor throws with the error log as text; the log is read while
    // m_dir still exists, since unwinding destroys it only afterwards.
    explicit ApacheDigestServer(const std::string& password) {
        namespace fs = std::filesystem;
        m_port = testing_support::freeLoopbackPort();
        fs::path dir = m_dir.path();
        // Started as root, httpd serves as nobody, which must read the files.
        ::chmod(dir.c_str(), 0755);
        fs::create_directories(dir / "htdocs" / "protected");
        testing_support::writeWhole(dir / "htdocs" / "protected" / "index.html", "secret\n");
        // One line of the form user:realm:MD5(user:realm:password). The realm has to match
        // AuthName in the configuration, and the user the one in the test, or even the right
        // password would get a 401.
        testing_support::writeWhole(
            dir / "digest.pw",
            "Mufasa:private area:" + md5Hex("Mufasa:private area:" + password) + "\n");
        std::ostringstream conf;
        for (const char* module : {"mpm_prefork", "authn_core", "authn_file", "authz_core",
                                   "authz_user", "auth_digest"}) {
            conf << "LoadModule " << module << "_module " << kModules << "/mod_" << module
                 << ".so\n";
        }
        conf << "ServerName localhost\nListen 127.0.0.1:" << m_port << "\n"
             << "DefaultRuntimeDir " << dir.string() << "\nPidFile " << dir.string()
             << "/httpd.pid\nErrorLog " << dir.string() << "/error.log\n"
             << (::geteuid() == 0 ? "User nobody\nGroup nogroup\n" : "") << "DocumentRoot "
             << dir.string() << "/htdocs\n"
             << "<Location /protected/>\n  AuthType Digest\n  AuthName \"private area\"\n"
             << "  AuthDigestProvider file\n  AuthUserFile " << dir.string()
             << "/digest.pw\n  Require valid-user\n</Location>\n";
        testing_support::writeWhole(dir / "httpd.conf", conf.str());
        testing_support::SpawnOptions inherit;
        inherit.input = inherit.output = inherit.error = testing_support::Redirection::inherited();
        // -X keeps httpd a single foreground process, so m_pid is the server itself and the signal
        // in stop() reaches it.
        m_pid = testing_support::spawnProcess(
            {"/usr/sbin/apache2", "-X", "-f", (dir / "httpd.conf").string()}, inherit);
        if (testing_support::waitUntilReady(m_pid, [this] { return connectable(); })) {
            return;
        }
        m_pid = -1;
        throw std::runtime_error("apache2 does not listen: " +
                                 testing_support::readWhole(dir / "error.log"));
    }
    ~ApacheDigestServer() { stop(); }

    // One request on its own connection; the whole answer.
    std::string exchange(const std::string& head) const {
        // The answer ends when the server closes, so head has to ask for "Connection: close";
        // otherwise recv would wait for the keep-alive timeout. After a failed connect, recv on -1
        // fails at once and the empty answer fails the caller's status check.
        int fd = connectSocket();
        EXPECT_GE(fd, 0);
        ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        std::string answer;
        char buffer[4096];
        ssize_t n;
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
            answer.append(buffer, static_cast<size_t>(n));
        }
        ::close(fd);
        return answer;
    }
    int port() const { return m_port; }

private:
    // Returns a connected descriptor that the caller must close, or -1 when the connect fails.
    // Close-on-exec keeps it out of programs started meanwhile.
    int connectSocket() const {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(m_port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    bool connectable() const {
        int fd = connectSocket();
        if (fd < 0) {
            return false;
        }
        ::close(fd);
        return true;
    }
    // Resets m_pid, so a second call does nothing and cannot signal a process id that has since
    // been reused.
    void stop() {
        if (m_pid > 0) {
            testing_support::terminateProcess(m_pid, SIGTERM);
            m_pid = -1;
        }
    }

    // Members are destroyed after the destructor body, so httpd has been told to stop before its
    // folder object goes.
    testing_support::TempDir m_dir;
    pid_t m_pid = -1;
    int m_port = 0;
};

// The Digest challenge of a 401 answer, read with a pattern: enough for this one server.
AuthParams digestChallenge(const std::string& answer) {
    AuthParams result;
    boost::smatch header;
    // The group stops at CR, the end of the header line. With no such header the scheme stays
    // empty, which the test asserts on.
    if (!boost::regex_search(answer, header, boost::regex("WWW-Authenticate: Digest ([^\r]*)"))) {
        return result;
    }
    result.scheme = "Digest";
    std::string text = header[1];
    // Group 2 is the value as written, group 3 the text inside quotes. realm="private area" gives
    // private area from group 3; algorithm=MD5 has no group 3 and takes group 2. Trying the quoted
    // form first keeps a comma inside quotes from ending the value.
    boost::regex pair("([A-Za-z]+)=(\"([^\"]*)\"|[^,]*)");
    for (auto it = boost::sregex_iterator(text.begin(), text.end(), pair);
         it != boost::sregex_iterator(); ++it) {
        result.parameters[(*it)[1]] = (*it)[3].matched ? (*it)[3].str() : (*it)[2].str();
    }
    return result;
}

TEST(DigestAuth, ApacheAcceptsTheAnswer) {
    SKIP_WITHOUT_PEER(ApacheDigestServer::available(),
                      "apache2 with mod_auth_digest is not installed");
    ApacheDigestServer server("Circle Of Life");
    // Left without its closing blank line, so that an Authorization line can be appended for the
    // later requests.
    const std::string head =
        "GET /protected/index.html HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
        "\r\nConnection: close\r\n";
    std::string first = server.exchange(head + "\r\n");
    ASSERT_EQ(first.rfind("HTTP/1.1 401", 0), 0u) << first;
    AuthParams offer = digestChallenge(first);
    ASSERT_EQ(offer.scheme, "Digest") << first;

    // The right password proves the answer is well formed, the wrong one that the server really
    // checks it. Both answer the same challenge.
    for (const char* password : {"Circle Of Life", "wrong"}) {
        AuthParams authorization;
        // Method and URI are hashed into the response, so they have to be those of the request
        // line in head.
        DigestAuth::authorize(offer, authorization, URI("/protected/index.html"), "GET", "Mufasa",
                              password);
        std::ostringstream request;
        request << head << "Authorization: " << authorization << "\r\n\r\n";
        std::string answer = server.exchange(request.str());
        if (std::string(password) == "wrong") {
            EXPECT_EQ(answer.rfind("HTTP/1.1 401", 0), 0u) << answer;
        } else {
            EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
            EXPECT_NE(answer.find("secret"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace HTTP
}  // namespace Veltan
