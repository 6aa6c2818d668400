#include "platform/proxyscript.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>

#include "platform/errors.h"
#include "platform/winhttp.h"
#include "testing/support/beside_program.h"
#include "testing/support/testing.h"

using namespace platform;

namespace {

class ProxyScript : public ::testing::Test {
protected:
    void SetUp() override { setProxyScriptHelperPathForTesting(PAC_HELPER_PATH); }
    void TearDown() override { setProxyScriptHelperPathForTesting(std::string()); }

    static ProxyScriptRequest Request(const std::string& script) {
        ProxyScriptRequest request;
        request.script = script;
        request.url = "https://www.example.org/path/index.html";
        request.host = "www.example.org";
        request.hostAddresses = {"10.1.2.3", "10.9.9.9"};
        request.myAddress = "192.168.7.20";
        return request;
    }

    // FindProxyForURL returning String(expression).
    static std::string Returning(const std::string& expression) {
        return "function FindProxyForURL(url, host) { return String(" + expression + "); }";
    }
};

struct ExpressionCase {
    const char* expression;
    const char* answer;
};

TEST_F(ProxyScript, StandardFunctionsAnswerFromTheRequest) {
    const ExpressionCase cases[] = {
        {"url + ' ' + host", "https://www.example.org/path/index.html www.example.org"},
        {"[isPlainHostName(host), isPlainHostName('intranet')]", "false,true"},
        {"[dnsDomainIs(host, '.example.org'), dnsDomainIs(host, '.example.com'),"
         " dnsDomainIs('org', '.example.org')]",
         "true,false,false"},
        {"[localHostOrDomainIs('www', 'www.example.org'),"
         " localHostOrDomainIs('www.example.org', 'www.example.org'),"
         " localHostOrDomainIs('www.example.com', 'www.example.org'),"
         " localHostOrDomainIs('home', 'www.example.org')]",
         "true,true,false,false"},
        {"[dnsDomainLevels(host), dnsDomainLevels('intranet')]", "2,0"},
        {"[shExpMatch(url, '*.example.org/*'), shExpMatch(url, '*/index.htm?'),"
         " shExpMatch('a.b', 'a?b'), shExpMatch('axb', 'a.b'), shExpMatch(host, '*.com')]",
         "true,true,true,false,false"},
        // The host resolves to the first address the caller found; addresses to themselves;
        // every other name to nothing: a script reaches no name server through these.
        {"[dnsResolve(host), dnsResolve('WWW.EXAMPLE.ORG'), dnsResolve('172.16.0.1'),"
         " dnsResolve('other.example.org'), dnsResolve('999.1.1.1')]",
         "10.1.2.3,10.1.2.3,172.16.0.1,,"},
        {"[isResolvable(host), isResolvable('other.example.org')]", "true,false"},
        {"myIpAddress()", "192.168.7.20"},
        {"[isInNet(host, '10.0.0.0', '255.0.0.0'), isInNet(host, '10.1.3.0', '255.255.255.0'),"
         " isInNet('192.168.7.200', '192.168.7.128', '255.255.255.128'),"
         " isInNet('200.1.1.1', '200.0.0.0', '255.0.0.0'),"
         " isInNet('other.example.org', '0.0.0.0', '0.0.0.0'), isInNet(host, 'x', '255.0.0.0')]",
         "true,false,true,true,false,false"},
        // The clock functions against the engine's own clock: every range that holds today.
        {"[weekdayRange('SUN', 'SAT'), weekdayRange('MON', 'SUN'),"
         " weekdayRange(['SUN','MON','TUE','WED','THU','FRI','SAT'][new Date().getDay()]),"
         " weekdayRange(['SUN','MON','TUE','WED','THU','FRI','SAT'][(new Date().getDay() + 1) "
         "% 7]), weekdayRange('XYZ')]",
         "true,true,true,false,false"},
        {"[dateRange(1, 31), dateRange('JAN', 'DEC'), dateRange(new Date().getFullYear()),"
         " dateRange(new Date().getFullYear() + 1), dateRange(new Date().getDate()),"
         " dateRange(1, 'JAN', 1970, 31, 'DEC', 9999), dateRange('JAN', 2000),"
         " dateRange('MON')]",
         "true,true,true,false,true,true,false,false"},
        {"[timeRange(0, 24), timeRange(new Date().getHours()),"
         " timeRange(new Date().getUTCHours(), 'GMT'), timeRange(0, 0, 23, 59),"
         " timeRange(0, 0, 0, 23, 59, 59), timeRange(1, 2, 3)]",
         "true,true,true,true,true,false"},
    };
    for (const ExpressionCase& c : cases) {
        SCOPED_TRACE(c.expression);
        std::string answer, error;
        EXPECT_EQ(runProxyScript(PAC_HELPER_PATH, Request(Returning(c.expression)),
                                 ProxyScriptLimits{}, answer, error),
                  ERROR_SUCCESS)
            << error;
        EXPECT_EQ(answer, c.answer);
    }
}

struct FailureCase {
    const char* name;
    std::string script;
    ProxyScriptLimits limits;
    DWORD code;
    const char* errorPart;
};

TEST_F(ProxyScript, FailuresAreStoppedAndSaySo) {
    const ProxyScriptLimits quick{1000, 256ull << 20};
    const ProxyScriptLimits small{5000, 64ull << 20};
    const FailureCase cases[] = {
        {"syntax error",
         "function FindProxyForURL(url, host) { return 'DIRECT' ",
         {},
         ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT,
         "the script: SyntaxError"},
        {"no function",
         "var x = 1;",
         {},
         ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT,
         "no function FindProxyForURL"},
        {"throws",
         "function FindProxyForURL() { throw new Error('boom'); }",
         {},
         ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT,
         "boom"},
        {"not a text",
         "function FindProxyForURL() { return 42; }",
         {},
         ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT,
         "no text"},
        {"two lines",
         "function FindProxyForURL() { return 'DIRECT\\nPROXY a:1'; }",
         {},
         ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT,
         "more than one line"},
        {"endless loop", "function FindProxyForURL() { for (;;) {} }", quick, ERROR_TIMEOUT,
         "within 1000 ms"},
        {"endless loop at load", "for (;;) {}", quick, ERROR_TIMEOUT, "stopped"},
        {"endless allocation",
         "function FindProxyForURL() { var a = [], s = 'x'; for (;;) { s = s + s; a.push(s); } }",
         small, ERROR_NOT_ENOUGH_MEMORY, "memory limit"},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string answer = "stale", error;
        EXPECT_EQ(runProxyScript(PAC_HELPER_PATH, Request(c.script), c.limits, answer, error),
                  c.code);
        EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
        EXPECT_EQ(answer, "");
    }
    std::string answer, error;
    EXPECT_EQ(runProxyScript("/nonexistent/brellocpac", Request(Returning("1")), {}, answer, error),
              ERROR_FILE_NOT_FOUND);
}

// The helper is opened before the identity drops: it runs from a folder only its owner may walk
// (a build in an owner-only temporary folder).
TEST_F(ProxyScript, HelperRunsFromAFolderOnlyItsOwnerMayWalk) {
    testing_support::TempDir closed;
    ASSERT_EQ(::chmod(closed.path().c_str(), 0700), 0);
    const std::filesystem::path copy = closed.path() / "brellocpac";
    std::filesystem::copy_file(PAC_HELPER_PATH, copy);
    std::string answer, error;
    EXPECT_EQ(runProxyScript(copy.string(), Request(Returning("'DIRECT'")), {}, answer, error),
              ERROR_SUCCESS)
        << error;
    EXPECT_EQ(answer, "DIRECT");
}

// What the confinement left a helper, as a program that tries what a script engine might be
// made to do reports it: Python reads the request as its program (the four request lines are
// comments) and prints its ids, what became of a connection, a child and an io_uring ring (each
// "made" or the errno), its network namespace and whether it has an environment.
struct Confined {
    std::string uid, gid, groups, net, child, ring, netns, environment;
};

bool RunConfinedProbe(Confined& seen, std::string& error) {
    ProxyScriptRequest request;
    request.url = request.host = request.myAddress = "#";
    request.script =
        "import ctypes, os, socket\n"
        "def attempt(make):\n"
        "    try:\n"
        "        make()\n"
        "        return 'made'\n"
        "    except OSError as e:\n"
        "        return 'errno%d' % e.errno\n"
        "def child():\n"
        "    if os.fork() == 0:\n"
        "        os._exit(0)\n"
        "def ring():\n"
        "    libc = ctypes.CDLL(None, use_errno=True)\n"
        "    params = ctypes.create_string_buffer(120)\n"
        "    if libc.syscall(425, 4, params) < 0:\n"  // io_uring_setup on every architecture
        "        raise OSError(ctypes.get_errno(), 'io_uring_setup')\n"
        "net = attempt(lambda: socket.create_connection(('127.0.0.1', " +
        std::to_string(testing_support::freeLoopbackPort()) +
        "), timeout=2))\n"
        "print('OK', os.getuid(), os.getgid(), len(os.getgroups()), net, attempt(child),"
        " attempt(ring), os.readlink('/proc/self/ns/net'),"
        " int('PATH' in os.environ or 'HOME' in os.environ))\n";
    std::string answer;
    if (runProxyScript(testing_support::pythonProgram(), request, ProxyScriptLimits{}, answer,
                       error) != ERROR_SUCCESS) {
        return false;
    }
    std::istringstream fields(answer);
    fields >> seen.uid >> seen.gid >> seen.groups >> seen.net >> seen.child >> seen.ring >>
        seen.netns >> seen.environment;
    if (seen.environment.empty()) {
        error = "unexpected answer: " + answer;
        return false;
    }
    return true;
}

std::string OwnNetworkNamespace() {
    return std::filesystem::read_symlink("/proc/self/ns/net").string();
}

void ExpectConfined(const Confined& seen) {
    EXPECT_EQ(seen.net, "errno13");    // EACCES: no socket
    EXPECT_EQ(seen.child, "errno13");  // no child
    EXPECT_EQ(seen.ring, "errno13");   // no ring
    EXPECT_EQ(seen.environment, "0");
}

TEST_F(ProxyScript, HelperRunsWithoutNetworkChildrenOrPrivilege) {
    SKIP_WITHOUT_PEER(!testing_support::pythonProgram().empty(), "python3");
    Confined seen;
    std::string error;
    ASSERT_TRUE(RunConfinedProbe(seen, error)) << error;
    ExpectConfined(seen);
    if (::geteuid() == 0) {
        EXPECT_EQ(seen.uid + " " + seen.gid + " " + seen.groups, "65534 65534 0");
        EXPECT_NE(seen.netns, OwnNetworkNamespace());
    } else {
        EXPECT_EQ(seen.uid, std::to_string(::getuid()));
    }
}

// Started by a user other than root, the helper is just as confined, and has a network
// namespace of its own where the kernel lets that user make one inside a user namespace.
TEST_F(ProxyScript, HelperStartedByAnotherUserHasANetworkOfItsOwn) {
    SKIP_WITHOUT_PEER(!testing_support::pythonProgram().empty(), "python3");
    SKIP_WITHOUT_PEER(::geteuid() == 0, "root, to become another user");
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(report[0]);
        const gid_t nobody = 65534;
        if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
            ::setresuid(nobody, nobody, nobody) != 0) {
            ::_exit(2);
        }
        // Whether this user may make the namespaces at all, asked of a child of its own.
        const pid_t probe = ::fork();
        if (probe == 0) {
            ::_exit(::unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0 ? 0 : 1);
        }
        int status = 0;
        ::waitpid(probe, &status, 0);
        const bool allowed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        Confined seen;
        std::string error;
        const bool ran = RunConfinedProbe(seen, error);
        const std::string text = ran ? seen.uid + " " + seen.net + " " + seen.child + " " +
                                           seen.ring + " " + seen.netns + " " + seen.environment +
                                           " " + (allowed ? "1" : "0")
                                     : "FAILED " + error;
        (void)!::write(report[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(report[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::istringstream fields(text);
    Confined seen;
    std::string allowed;
    fields >> seen.uid >> seen.net >> seen.child >> seen.ring >> seen.netns >> seen.environment >>
        allowed;
    ASSERT_FALSE(allowed.empty()) << text;
    EXPECT_EQ(seen.uid, "65534");
    ExpectConfined(seen);
    if (allowed == "1") {
        EXPECT_NE(seen.netns, OwnNetworkNamespace()) << "a user namespace was possible";
    }
}

struct AnswerCase {
    const char* answer;
    bool ok;
    const char* rules;
};

TEST(ProxyScriptAnswer, ParsesStrictly) {
    const AnswerCase cases[] = {
        {"DIRECT", true, ""},
        {"  direct ; ", true, ""},
        {"PROXY proxy.example:3128", true, "proxy.example:3128"},
        {"PROXY a:1; PROXY [::1]:8080;DIRECT", true, "a:1;[::1]:8080"},
        {"proxy a:1;HTTP b", true, "a:1;b:80"},
        {"SOCKS s:1080; PROXY a:1", true, "a:1"},
        {"PROXY a:1; DIRECT; PROXY b:2", true, "a:1"},
        {"SOCKS5 s:1080; DIRECT", true, ""},
        {"", false, ""},
        {" ; ", false, ""},
        {"SOCKS s:1080", false, ""},
        {"PROXY", false, ""},
        {"PROXY a:0", false, ""},
        {"PROXY a:65536", false, ""},
        {"PROXY a:b", false, ""},
        {"PROXY a=b:1", false, ""},
        {"PROXY a!b:1", false, ""},
        {"PROXY http://a:1", false, ""},
        {"PROXY a:1 b:2", false, ""},
        {"DIRECT a:1", false, ""},
        {"FTP a:1", false, ""},
        {"PROXY -a:1", false, ""},
    };
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.answer);
        std::string rules = "stale", error;
        EXPECT_EQ(parseProxyScriptAnswer(c.answer, rules, error), c.ok) << error;
        EXPECT_EQ(rules, c.rules);
        EXPECT_EQ(error.empty(), c.ok);
    }
}

// The WinHTTP call: where the script comes from, and the record it fills.
TEST_F(ProxyScript, GetProxyForUrlRunsTheScript) {
    testing_support::TempDir dir;
    const std::string script =
        "function FindProxyForURL(url, host) {\n"
        "  if (dnsDomainIs(host, '.example.org')) return 'PROXY proxy.example:3128; DIRECT';\n"
        "  if (host == 'bad.example.com') return 'PROXY a;b';\n"
        "  if (host == 'leak.example.com' && url == 'https://leak.example.com/')\n"
        "    return 'PROXY seen.example:1';\n"
        "  return 'DIRECT';\n"
        "}\n";
    testing_support::writeWhole(dir / "proxy.pac", script);
    HINTERNET session = WinHttpOpen(u"agent", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
    ASSERT_NE(session, nullptr);
    std::string fetched;
    ASSERT_TRUE(
        WinHttpSetProxyScriptFetcher(session, [&](const std::string& url, std::string& body) {
            fetched = url;
            if (url.find("missing") != std::string::npos) {
                return false;
            }
            body = script;
            return true;
        }));
    const std::string file = "file://" + (dir / "proxy.pac").string();
    const std::u16string fileUrl(file.begin(), file.end());
    const std::string folder = "file://" + dir.path().string();
    const std::u16string folderUrl(folder.begin(), folder.end());
    struct Case {
        const char16_t* scriptUrl;
        const char16_t* url;
        DWORD error;  // ERROR_SUCCESS: the record holds `access` and `proxy`
        DWORD access;
        const char* proxy;
    } cases[] = {
        {fileUrl.c_str(), u"https://www.example.org/x", ERROR_SUCCESS,
         WINHTTP_ACCESS_TYPE_NAMED_PROXY, "proxy.example:3128"},
        {fileUrl.c_str(), u"https://other.example.com/", ERROR_SUCCESS,
         WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr},
        {fileUrl.c_str(), u"https://bad.example.com/", ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT, 0,
         nullptr},
        {u"HTTPS://pac.example/proxy.pac", u"https://u:p@www.example.org:8443/x", ERROR_SUCCESS,
         WINHTTP_ACCESS_TYPE_NAMED_PROXY, "proxy.example:3128"},
        // The script never sees an address's credentials.
        {fileUrl.c_str(), u"https://me:secret@leak.example.com/", ERROR_SUCCESS,
         WINHTTP_ACCESS_TYPE_NAMED_PROXY, "seen.example:1"},
        {u"https://pac.example/missing.pac", u"https://www.example.org/",
         ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT, 0, nullptr},
        {u"http://pac.example/proxy.pac", u"https://www.example.org/",
         ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT, 0, nullptr},
        {folderUrl.c_str(), u"https://www.example.org/", ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT, 0,
         nullptr},
        {u"file://relative.pac", u"https://www.example.org/",
         ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT, 0, nullptr},
        {fileUrl.c_str(), u"no address", ERROR_INVALID_PARAMETER, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.scriptUrl,
                                 c.scriptUrl + std::char_traits<char16_t>::length(c.scriptUrl)));
        WINHTTP_AUTOPROXY_OPTIONS options{};
        options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
        options.lpszAutoConfigUrl = c.scriptUrl;
        WINHTTP_PROXY_INFO info{7, nullptr, nullptr};
        const BOOL ok = WinHttpGetProxyForUrl(session, c.url, &options, &info);
        if (c.error != ERROR_SUCCESS) {
            EXPECT_EQ(ok, 0);
            EXPECT_EQ(GetLastError(), c.error);
            EXPECT_FALSE(WinHttpLastScriptError().empty());
            EXPECT_EQ(info.dwAccessType, 7u);
            continue;
        }
        ASSERT_NE(ok, 0) << WinHttpLastScriptError();
        EXPECT_EQ(info.dwAccessType, c.access);
        if (c.proxy == nullptr) {
            EXPECT_EQ(info.lpszProxy, nullptr);
        } else {
            ASSERT_NE(info.lpszProxy, nullptr);
            EXPECT_EQ(std::u16string(info.lpszProxy),
                      std::u16string(c.proxy, c.proxy + std::strlen(c.proxy)));
        }
        EXPECT_EQ(info.lpszProxyBypass, nullptr);
        GlobalFree(info.lpszProxy);
    }
    EXPECT_EQ(fetched, "https://pac.example/missing.pac");
    EXPECT_TRUE(WinHttpCloseHandle(session));
    EXPECT_FALSE(WinHttpSetProxyScriptFetcher(session, nullptr));
    EXPECT_TRUE(proxyScriptHelperAvailable());
    setProxyScriptHelperPathForTesting("/nonexistent/brellocpac");
    EXPECT_FALSE(proxyScriptHelperAvailable());
}

}  // namespace
