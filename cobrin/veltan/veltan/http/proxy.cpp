/*
 * Works out which proxies a request to a target URI should go through, and opens a CONNECT tunnel
 * through a chosen one. Proxy settings arrive as rule strings, either passed in directly, read
 * from the machine's WinHTTP default or returned by WinHTTP auto-detection, and all of them end in
 * proxyFromList, which applies the bypass entries and then yields candidate URIs in rule order. An
 * empty list means a direct connection. Failed detections are remembered process-wide under one
 * mutex until they are reset, so a ProxyCache can be refused by a failure that another one met.
 * Text that may hold proxy credentials passes through the forLog helpers before it is logged.
 */
#include "veltan/http/proxy.h"

#include <charconv>
#include <cstdint>
#include <mutex>
#include <set>
#include <sstream>

#include <boost/regex.hpp>

#include "platform/errors.h"
#include "veltan/config.h"
#include "veltan/entrypoints.h"
#include "veltan/exception.h"
#include "veltan/http/broker.h"
#include "veltan/http/client.h"
#include "veltan/log.h"
#include "veltan/string.h"

namespace Veltan {
namespace HTTP {

namespace {

Logger::ptr g_log = lookupLogger("veltan:http:proxy");

// Registered for the service's settings; no operation here reads it, every caller passes its
// rules explicitly.
ConfigVar<std::string>::ptr g_httpProxy =
    Config::lookup<std::string>("http.proxy", std::string(), "HTTP Proxy Server");

// Failed detections, shared by every ProxyCache of the process.
struct NegativeCache {
    // Guards both fields below. It is held only to read or update them, not while WinHTTP runs a
    // detection.
    std::mutex mutex;
    // Covers detection without a script URL, which has no key of its own, so a single flag is
    // enough.
    bool autoDetectionFailed = false;
    // Keyed by the exact script URL text. The target is not part of the key, so a script that
    // failed for one target is skipped for all others too.
    std::set<std::string> failedPacUrls;
};

// A function-local static is built on first use and its initialization is thread-safe, so callers
// need no setup order.
NegativeCache& negativeCache() {
    static NegativeCache cache;
    return cache;
}

// Two strings are equal when neither sorts before the other under the case-insensitive order; the
// size test also demands equal length.
bool equalsIgnoringCase(const std::string& a, const std::string& b) {
    caseinsensitiveless less;
    return !less(a, b) && !less(b, a) && a.size() == b.size();
}

// The URI as logged: credentials are not written.
std::string forLog(const URI& uri) {
    if (!uri.authority.userinfoDefined()) {
        return uri.toString();
    }
    // Clears the flag on a copy, because the caller's URI still needs its credentials for the
    // connection.
    URI copy(uri);
    copy.authority.userinfoDefined(false);
    return copy.toString();
}

bool isAsciiLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Past a leading run of letters followed by `marker`, or `from` when there is none.
size_t skipLettersAnd(const std::string& text, size_t from, const char* marker) {
    // At least one letter must precede the marker, so text that starts with the marker itself is
    // left at `from`.
    size_t i = from;
    while (i < text.size() && isAsciiLetter(text[i])) {
        ++i;
    }
    return i > from && text.compare(i, std::char_traits<char>::length(marker), marker) == 0
               ? i + std::char_traits<char>::length(marker)
               : from;
}

// A rule entry or script URL as logged: any "userinfo@" in its authority is left out.
std::string forLog(const std::string& text) {
    size_t start = skipLettersAnd(text, 0, "=");
    start = skipLettersAnd(text, start, "://");
    size_t end = text.find_first_of("/?#", start);
    if (end == std::string::npos) {
        end = text.size();
    }
    // Takes the last "@" before the end of the authority, so a password that itself contains "@"
    // is removed whole. The test for 0 keeps end - 1 from wrapping around on empty text.
    size_t at = text.find_last_of('@', end == 0 ? 0 : end - 1);
    if (end == start || at == std::string::npos || at < start) {
        return text;
    }
    return text.substr(0, start) + text.substr(at + 1);
}

// A rule string as logged, entry by entry.
std::string rulesForLog(const std::string& rules) {
    std::string out;
    for (const std::string& entry : split(rules, ';')) {
        out += (out.empty() ? "" : ";") + forLog(entry);
    }
    return out;
}

// A host pattern as a regular expression: "*" is any run of characters, everything else stands
// for itself (every metacharacter escaped, so that no pattern can be an invalid expression).
std::string patternToRegex(const std::string& pattern) {
    // "*" is absent because the loop translates it before this set is consulted. "*.example.com"
    // becomes ".*\.example\.com".
    static const std::string kMeta = ".[]{}()\\+?|^$";
    std::string regex;
    for (char c : pattern) {
        if (c == '*') {
            regex += ".*";
        } else {
            if (kMeta.find(c) != std::string::npos) {
                regex += '\\';
            }
            regex += c;
        }
    }
    return regex;
}

bool proxyBypassMatches(const std::string& entry, const URI& target) {
    if (entry.empty()) {
        return false;
    }
    // The host group is lazy so that a trailing ":digits" lands in the port group: "*.corp:8080"
    // gives host "*.corp" and port 8080. A greedy host would swallow the port.
    static const boost::regex kRule("(?:([a-zA-Z]+)://)?(.*?)(?::(\\d+))?");
    boost::smatch match;
    // Zero stands for "no port given" and is accepted for any target port in the final test.
    std::int32_t port = 0;
    if (!boost::regex_match(entry, match, kRule)) {
        VELTAN_LOG_DEBUG(g_log) << "Invalid rule \"" << entry << "\".";
        return false;
    }
    if (match[3].matched) {
        const std::string digits = match[3].str();
        // Digits too large for 32 bits are reported through ec, which rejects the entry instead of
        // comparing a wrapped number.
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
        if (ec != std::errc() || end != digits.data() + digits.size()) {
            VELTAN_LOG_DEBUG(g_log) << "Invalid rule \"" << entry << "\".";
            return false;
        }
    }
    const std::string scheme = match[1].str();
    const std::string host = match[2].str();
    if (!scheme.empty() && !equalsIgnoringCase(scheme, target.scheme())) {
        return false;
    }
    const std::string targetHost = target.authority.host();
    // "<local>" stands for host names without a dot, such as "intranet"; "intranet.example.com"
    // goes on to the pattern test.
    if (host == "<local>" && targetHost.find('.') == std::string::npos) {
        return true;
    }
    try {
        boost::regex hostRegex(patternToRegex(host), boost::regex::perl | boost::regex::icase);
        if (!boost::regex_match(targetHost, hostRegex)) {
            return false;
        }
    } catch (const std::runtime_error&) {
        // The engine gives up on a pattern too complex to match (many "*"): this entry only.
        VELTAN_LOG_DEBUG(g_log) << "Invalid rule \"" << entry << "\".";
        return false;
    }
    return port == 0 || port == target.authority.port();
}

// The record's two texts in UTF-8 (empty for a missing one). Both are freed with GlobalFree
// however the conversion ends.
void takeProxyInfoTexts(platform::WINHTTP_PROXY_INFO& info, std::string& proxy,
                        std::string& bypass) {
    // A scope guard, because toUtf8 may throw between the two conversions. Clearing the pointers
    // keeps the caller's record from referring to freed memory.
    struct Free {
        platform::WINHTTP_PROXY_INFO& info;
        ~Free() {
            platform::GlobalFree(info.lpszProxy);
            platform::GlobalFree(info.lpszProxyBypass);
            info.lpszProxy = nullptr;
            info.lpszProxyBypass = nullptr;
        }
    } free{info};
    proxy = info.lpszProxy != nullptr ? toUtf8(info.lpszProxy) : std::string();
    bypass = info.lpszProxyBypass != nullptr ? toUtf8(info.lpszProxyBypass) : std::string();
}

std::vector<URI> proxyFromProxyTexts(platform::DWORD accessType, const std::string& proxy,
                                     const std::string& bypass, const URI& target) {
    // Only a named proxy names proxies; every other access type is a direct connection.
    if (accessType != platform::WINHTTP_ACCESS_TYPE_NAMED_PROXY) {
        return {};
    }
    return proxyFromList(target, proxy, bypass);
}

}  // namespace

// Bypass entries are tested before any rule, and the first match returns the empty list. Otherwise
// each rule that fits the target's scheme adds one URI, in the order written, so callers can treat
// the result as a preference list.
std::vector<URI> proxyFromList(const URI& target, const std::string& proxies,
                               const std::string& bypass) {
    VELTAN_LOG_DEBUG(g_log) << "Finding proxy for URI " << forLog(target) << ".";
    std::vector<URI> result;
    if (proxies.empty()) {
        VELTAN_LOG_DEBUG(g_log) << "Empty proxy string!";
        return result;
    }
    std::string rules = proxies;
    std::string bypassList = bypass;
    // A rule string may carry its own bypass list after "!": "p1:80;p2:80!*.corp" gives two
    // proxies and one bypass entry. A non-empty bypass argument takes precedence over the embedded
    // list.
    std::vector<std::string> parts = split(proxies, '!');
    if (parts.size() >= 2) {
        rules = parts[0];
        if (bypassList.empty()) {
            bypassList = parts[1];
        }
    }
    for (const std::string& entry : split(bypassList, ';')) {
        VELTAN_LOG_DEBUG(g_log) << "Considering bypass list entry \"" << entry << "\".";
        if (proxyBypassMatches(entry, target)) {
            VELTAN_LOG_DEBUG(g_log) << "Entry matched!";
            return result;
        }
    }
    static const boost::regex kEntry("(?:([a-zA-Z]+)=)?(.*)");
    static const boost::regex kHost("(?:[a-zA-Z]+://)?(.*)");
    for (const std::string& entry : split(rules, ';')) {
        VELTAN_LOG_DEBUG(g_log) << "Considering proxy \"" << forLog(entry) << "\".";
        boost::smatch match;
        if (!boost::regex_match(entry, match, kEntry)) {
            VELTAN_LOG_DEBUG(g_log) << "Invalid proxy \"" << forLog(entry) << "\".";
            continue;
        }
        // An entry without "scheme=" serves every target. For an https target,
        // "http=p1:80;https=p2:443;p3:8080" yields p2 and then p3.
        if (match[1].matched && !equalsIgnoringCase(match[1].str(), target.scheme())) {
            continue;
        }
        const std::string hostPart = match[2].str();
        boost::smatch hostMatch;
        // An empty entry ("p1;;p2", a trailing ";") names no host: it would become a proxy
        // URI with an empty host, which no connection can use.
        if (!boost::regex_match(hostPart, hostMatch, kHost) || hostMatch[1].length() == 0) {
            VELTAN_LOG_DEBUG(g_log) << "Invalid proxy \"" << forLog(entry) << "\".";
            continue;
        }
        const std::string text = target.scheme() + "://" + hostMatch[1].str();
        VELTAN_LOG_DEBUG(g_log) << "Proxy matches. Using proxy URI \"" << forLog(text) << "\".";
        result.emplace_back(text);
    }
    return result;
}

// Throws when the configuration cannot be read, so an empty result here is a real answer and not a
// failed lookup.
std::vector<URI> proxyFromMachineDefault(const URI& target) {
    platform::WINHTTP_PROXY_INFO info{};
    if (!Veltan::WinHttpGetDefaultProxyConfiguration(&info)) {
        VELTAN_THROW_EXCEPTION_FROM_LAST_ERROR_API("WinHttpGetDefaultProxyConfiguration");
    }
    std::string proxy, bypass;
    takeProxyInfoTexts(info, proxy, bypass);
    return proxyFromProxyTexts(info.dwAccessType, proxy, bypass, target);
}

ProxyCache::ProxyCache(const std::string& userAgent) {
    const std::u16string agent = toUtf16(userAgent);
    m_hHttpSession = Veltan::WinHttpOpen(agent.c_str(), platform::WINHTTP_ACCESS_TYPE_NO_PROXY,
                                         nullptr, nullptr, 0);
    // A platform that does not implement WinHTTP sessions is tolerated: the handle stays null and
    // autoDetectProxy then returns false. Any other failure throws.
    if (m_hHttpSession == nullptr &&
        platform::GetLastError() != platform::ERROR_CALL_NOT_IMPLEMENTED) {
        VELTAN_THROW_EXCEPTION_FROM_LAST_ERROR_API("WinHttpOpen");
    }
}

ProxyCache::~ProxyCache() {
    if (m_hHttpSession != nullptr) {
        Veltan::WinHttpCloseHandle(m_hHttpSession);
    }
}

// Returns true when detection gave an answer, which may be an empty list meaning a direct
// connection. On false, proxyList is left untouched. An empty pacUrl asks for network discovery;
// otherwise that script is used.
bool ProxyCache::autoDetectProxy(const URI& target, const std::string& pacUrl,
                                 std::vector<URI>& proxyList) {
    VELTAN_LOG_DEBUG(g_log) << "Auto-detecting proxy for URI \"" << forLog(target) << "\".";
    if (m_hHttpSession == nullptr) {
        VELTAN_LOG_DEBUG(g_log) << "No HTTP session!";
        return false;
    }
    NegativeCache& cache = negativeCache();
    {
        // The lock ends with this block, so a slow detection does not hold up other threads. Two
        // threads may therefore try the same script at once, which is harmless because recording a
        // failure twice changes nothing.
        std::lock_guard lock(cache.mutex);
        if (!pacUrl.empty() && cache.failedPacUrls.count(pacUrl) != 0) {
            VELTAN_LOG_DEBUG(g_log) << "Using cached auto-config result.";
            return false;
        }
        if (pacUrl.empty() && cache.autoDetectionFailed) {
            VELTAN_LOG_DEBUG(g_log) << "Using cached auto-detection result.";
            return false;
        }
    }
    try {
        // Both strings are named locals because the options and the call hold raw pointers into
        // them until WinHTTP returns.
        const std::u16string url = toUtf16(target.toString());
        const std::u16string script = toUtf16(pacUrl);
        platform::WINHTTP_AUTOPROXY_OPTIONS options{};
        if (!pacUrl.empty()) {
            options.dwFlags = platform::WINHTTP_AUTOPROXY_CONFIG_URL;
            options.lpszAutoConfigUrl = script.c_str();
        } else {
            options.dwFlags = platform::WINHTTP_AUTOPROXY_AUTO_DETECT;
            options.dwAutoDetectFlags =
                platform::WINHTTP_AUTO_DETECT_TYPE_DHCP | platform::WINHTTP_AUTO_DETECT_TYPE_DNS_A;
        }
        options.fAutoLogonIfChallenged = platform::TRUE;
        platform::WINHTTP_PROXY_INFO info{};
        if (!Veltan::WinHttpGetProxyForUrl(m_hHttpSession, url.c_str(), &options, &info)) {
            // Read at once, before locking or logging can overwrite the thread's last error.
            const platform::DWORD error = platform::GetLastError();
            {
                std::lock_guard lock(cache.mutex);
                if (pacUrl.empty()) {
                    cache.autoDetectionFailed = true;
                } else {
                    cache.failedPacUrls.insert(pacUrl);
                }
            }
            if (g_log->enabled(Log::ERROR)) {
                std::ostringstream text;
                formatLastError(text, error);
                const std::string why = platform::WinHttpLastScriptError();
                VELTAN_LOG_ERROR(g_log)
                    << "WinHttpGetProxyForUrl: (" << text.str() << ") : " << forLog(target) << " : "
                    << forLog(pacUrl) << (why.empty() ? "" : " : ") << why;
            }
            return false;
        }
        std::string proxy, bypass;
        takeProxyInfoTexts(info, proxy, bypass);
        VELTAN_LOG_DEBUG(g_log) << "Auto-detected proxy: "
                                << "Access Type: " << info.dwAccessType
                                << "\nProxy: " << (proxy.empty() ? "(null)" : rulesForLog(proxy))
                                << "\nProxy Bypass: " << (bypass.empty() ? "(null)" : bypass);
        proxyList = proxyFromProxyTexts(info.dwAccessType, proxy, bypass, target);
        return true;
    } catch (const std::exception&) {
        // A text that does not convert, or a rule that does not parse: detection failed.
        return false;
    }
}

void ProxyCache::setScriptFetcher(platform::ProxyScriptFetcher fetcher) {
    if (m_hHttpSession != nullptr) {
        platform::WinHttpSetProxyScriptFetcher(m_hHttpSession, std::move(fetcher));
    }
}

// Clears the process-wide record, so every ProxyCache tries detection again. Needed after a
// network change, since failures do not expire on their own.
void ProxyCache::resetDetectionResultCache() {
    NegativeCache& cache = negativeCache();
    std::lock_guard lock(cache.mutex);
    cache.failedPacUrls.clear();
    cache.autoDetectionFailed = false;
}

// Asks the proxy to connect to the target's host and port, and returns the raw stream once it
// agrees. Throws std::invalid_argument when the target has no host, or has neither a port nor an
// http or https scheme.
Stream::ptr tunnel(std::shared_ptr<RequestBroker> broker, const URI& proxy, const URI& target) {
    if (!target.authority.hostDefined()) {
        VELTAN_THROW(std::invalid_argument("No host defined"));
    }
    std::string authority = target.authority.host() + ":";
    if (target.authority.portDefined()) {
        authority += std::to_string(target.authority.port());
    } else if (target.scheme() == "http") {
        authority += "80";
    } else if (target.scheme() == "https") {
        authority += "443";
    } else {
        VELTAN_THROW(std::invalid_argument("Unknown protocol for proxying connection"));
    }

    Request request;
    request.requestLine.method = CONNECT;
    URI& uri = request.requestLine.uri;
    uri.scheme("http");
    // The URI's authority names the proxy, while the destination travels in the path and the Host
    // header.
    uri.authority = proxy.authority;
    // Credentials for the proxy go in Proxy-Authorization, never in the request target.
    uri.authority.userinfo(std::string());
    uri.authority.userinfoDefined(false);
    uri.path.segments = {std::string(), authority};
    request.request.host = authority;
    request.general.connection = {"Proxy-Connection"};
    request.general.proxyConnection = {"Keep-Alive"};

    std::shared_ptr<ClientRequest> exchange = broker->request(request, false, {});
    exchange->ensureResponse();
    // Any other status means no tunnel exists. The exception carries the exchange, so the caller
    // can still examine the proxy's response.
    if (exchange->response().status.status == 200) {
        return exchange->stream();
    }
    VELTAN_THROW(InvalidResponseException("Proxy connection failed", exchange));
}

}  // namespace HTTP
}  // namespace Veltan
