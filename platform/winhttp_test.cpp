/*
 * Checks how proxy settings from the environment become WinHTTP rule text, and how the calls
 * answer when automatic discovery finds nothing. One table feeds strings straight to
 * translateProxyEnvironment; the fixture test goes through the process environment and expects the
 * same rule format from both configuration calls. The fixture clears the proxy variables before
 * its test and puts them back afterwards, because the whole process shares them. The session test
 * follows one handle from opening through failing lookups to closing, and then expects it to be
 * refused.
 */
#include "platform/winhttp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "platform/errors.h"
#include "platform/faults.h"

using namespace platform;

namespace {

// One row: three inputs in the order of the call's parameters, then the exact proxy and bypass
// text they must give.
struct TranslationCase {
    const char* http;
    const char* https;
    const char* noProxy;
    const char* proxy;
    const char* bypass;
};

TEST(WinHttpEnvironment, TranslatesToTheRuleFormat) {
    // A worked row: "corp *.example.org\tintra:8080" splits at the space and the tab into three
    // entries. "corp" gives corp and *.corp, so the host and its subdomains both match;
    // "*.example.org" stays as it is; "intra:8080" keeps its port in both forms. Numeric addresses
    // get no wildcard twin, and a bare IPv6 address gains brackets.
    const TranslationCase cases[] = {
        {"", "", "", "", ""},
        {"http://p:3128", "", "", "http=p:3128", ""},
        {"http://p:3128/", "http://q:8080", "", "http=p:3128;https=q:8080", ""},
        // Scheme-less values, no port, upper-case scheme.
        {"p", "HTTP://Q", "", "http=p:80;https=Q:80", ""},
        // Credentials never reach the rule text.
        {"http://user:secret@p:3128", "", "", "http=p:3128", ""},
        // The callers speak plain HTTP to a proxy: TLS or SOCKS proxies are left out.
        {"socks5://p:1080", "https://q:443", "", "", ""},
        {"http://[::1]:3128", "", "", "http=[::1]:3128", ""},
        // Malformed values are left out, not passed on.
        {"http://p:99999", "http://p;x:1", "", "", ""},
        {"http://:3128", " ", "", "", ""},
        {"", "", ".corp,localhost", "", "*.corp;<local>"},
        {"", "", "corp *.example.org\tintra:8080", "",
         "corp;*.corp;*.example.org;intra:8080;*.intra:8080"},
        {"", "", "10.1.2.3,::1,[fe80::1]:443,*", "", "10.1.2.3;[::1];[fe80::1]:443;*"},
        // Entries the rule format cannot express, or that would inject into it, are dropped.
        {"", "", "10.0.0.0/8,a;b,a!b,a=b,.,x:port,,", "", ""},
    };
    for (const TranslationCase& c : cases) {
        // Both outputs start with text that no row expects, so a translation with nothing to say
        // has to clear them; a call that left them untouched would fail even the all-empty row.
        std::string proxy = "stale", bypass = "stale";
        translateProxyEnvironment(c.http, c.https, c.noProxy, proxy, bypass);
        EXPECT_EQ(proxy, c.proxy) << c.http << " | " << c.https;
        EXPECT_EQ(bypass, c.bypass) << c.noProxy;
    }
}

// Keeps the low byte of each UTF-16 unit, which is exact for the ASCII text compared here. A null
// pointer gives an empty string, so an unset field fails its comparison instead of crashing the
// test.
std::string narrow(const char16_t* text) {
    std::string out;
    for (; text != nullptr && *text != u'\0'; ++text) {
        out += static_cast<char>(*text);
    }
    return out;
}

// Sets the proxy variables for one test and restores them after it.
class ProxyEnvironment : public ::testing::Test {
protected:
    static constexpr const char* kNames[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                             "HTTPS_PROXY", "no_proxy",   "NO_PROXY"};

    void SetUp() override {
        for (const char* name : kNames) {
            const char* value = std::getenv(name);
            // nullopt keeps an unset variable apart from one set to an empty string, so TearDown
            // knows whether to set or unset it. The value is copied because the pointer from
            // getenv need not survive unsetenv.
            m_saved[name] = value ? std::optional<std::string>(value) : std::nullopt;
            unsetenv(name);
        }
    }
    void TearDown() override {
        for (const auto& [name, value] : m_saved) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }

private:
    std::map<std::string, std::optional<std::string>> m_saved;
};

TEST_F(ProxyEnvironment, DefaultConfigurationComesFromTheVariables) {
    WINHTTP_PROXY_INFO info{};
    ASSERT_TRUE(WinHttpGetDefaultProxyConfiguration(&info));
    EXPECT_EQ(info.dwAccessType, WINHTTP_ACCESS_TYPE_NO_PROXY);
    EXPECT_EQ(info.lpszProxy, nullptr);
    EXPECT_EQ(info.lpszProxyBypass, nullptr);

    // A bypass list alone is no proxy.
    setenv("no_proxy", ".corp", 1);
    ASSERT_TRUE(WinHttpGetDefaultProxyConfiguration(&info));
    EXPECT_EQ(info.dwAccessType, WINHTTP_ACCESS_TYPE_NO_PROXY);

    // Lower case wins over upper case; upper case alone counts.
    setenv("HTTP_PROXY", "http://upper:1", 1);
    setenv("http_proxy", "http://lower:2", 1);
    setenv("HTTPS_PROXY", "http://secure:3", 1);
    // The lower-case no_proxy set earlier is still there, so this value must not appear in the
    // bypass list.
    setenv("NO_PROXY", "ignored", 1);
    ASSERT_TRUE(WinHttpGetDefaultProxyConfiguration(&info));
    EXPECT_EQ(info.dwAccessType, WINHTTP_ACCESS_TYPE_NAMED_PROXY);
    EXPECT_EQ(narrow(info.lpszProxy), "http=lower:2;https=secure:3");
    EXPECT_EQ(narrow(info.lpszProxyBypass), "*.corp");
    // The returned strings belong to the caller, who releases each one with GlobalFree.
    GlobalFree(info.lpszProxy);
    GlobalFree(info.lpszProxyBypass);

    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG user{};
    // Set beforehand so that the check below proves the call clears the flag.
    user.fAutoDetect = TRUE;
    ASSERT_TRUE(WinHttpGetIEProxyConfigForCurrentUser(&user));
    EXPECT_FALSE(user.fAutoDetect);
    EXPECT_EQ(user.lpszAutoConfigUrl, nullptr);
    EXPECT_EQ(narrow(user.lpszProxy), "http=lower:2;https=secure:3");
    EXPECT_EQ(narrow(user.lpszProxyBypass), "*.corp");
    GlobalFree(user.lpszProxy);
    GlobalFree(user.lpszProxyBypass);

    EXPECT_FALSE(WinHttpGetDefaultProxyConfiguration(nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // The arguments of the next call are valid, so its failure and its error code can only come
    // from the injected fault.
    injectFault("WinHttpGetDefaultProxyConfiguration", ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_FALSE(WinHttpGetDefaultProxyConfiguration(&info));
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
}

TEST(WinHttpSession, AutomaticDiscoveryNeverFindsAProxy) {
    HINTERNET session = WinHttpOpen(u"agent", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
    ASSERT_NE(session, nullptr);

    WINHTTP_AUTOPROXY_OPTIONS options{};
    options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
    options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    // The 7 is a marker: finding it again after the failed lookup shows that the output was left
    // unwritten.
    WINHTTP_PROXY_INFO info{7, nullptr, nullptr};
    EXPECT_FALSE(WinHttpGetProxyForUrl(session, u"http://a/", &options, &info));
    EXPECT_EQ(GetLastError(), ERROR_WINHTTP_AUTODETECTION_FAILED);
    EXPECT_EQ(info.dwAccessType, 7u);

    // A script address in place of detection must fail with an error of its own, so a caller can
    // tell the two cases apart.
    options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
    options.lpszAutoConfigUrl = u"http://wpad/wpad.dat";
    EXPECT_FALSE(WinHttpGetProxyForUrl(session, u"http://a/", &options, &info));
    EXPECT_EQ(GetLastError(), ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT);

    ASSERT_TRUE(WinHttpCloseHandle(session));
    // A closed session is no session.
    EXPECT_FALSE(WinHttpGetProxyForUrl(session, u"http://a/", &options, &info));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(WinHttpCloseHandle(session));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    EXPECT_EQ(WinHttpOpen(u"agent", 2, nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
