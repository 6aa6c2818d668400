/*
 * Answers proxy questions from the process environment and from proxy scripts, behind calls shaped
 * like WinHTTP's. The two settings calls read the variables, translate them into rule and bypass
 * texts, and hand those out as malloc'ed UTF-16 strings that GlobalFree releases. The per-address
 * call needs a live session. It takes the script from the session's cache or loads it, runs it
 * through the helper, and turns the parsed answer into a record. Sessions live in one
 * mutex-guarded set that handles are checked against, while the reason for a script failure is
 * kept per thread.
 */
#include "platform/winhttp.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/proxyscript.h"

namespace platform {

namespace {

// What a HINTERNET points to. Apart from the agent text, which is set before the handle is
// published, its members are read and written under the mutex of Sessions, not a lock of their
// own.
struct Session {
    std::u16string agent;
    ProxyScriptFetcher fetcher;
    // Scripts fetched once for the session's life: every connection asks for its proxies.
    std::map<std::string, std::string> fetched;
};

// Per thread, so that a failure on one thread does not overwrite the reason another thread is
// about to read.
thread_local std::string t_lastScriptError;

// The registry of open handles. Its mutex also guards the fetcher and the cached scripts inside
// each Session, so code that touches those must hold it.
struct Sessions {
    std::mutex mutex;
    std::set<Session*> live;
};

Sessions& sessions() {
    static Sessions* s = new Sessions;  // never destroyed: sessions may be closed at exit
    return *s;
}

// Compares the handle's address with the set and never dereferences it, so a stale or arbitrary
// value gives false instead of a bad memory access. Takes the registry mutex, which is not
// recursive: do not call it with the lock held.
bool isLiveSession(HINTERNET handle) {
    Sessions& s = sessions();
    std::lock_guard lock(s.mutex);
    return s.live.count(static_cast<Session*>(handle)) != 0;
}

// Letters, digits, "-", "." and "_". Leaving out ":", ";", "=" and blanks keeps a host from
// breaking the rule text it is pasted into.
bool isHostChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

bool isHexOrColon(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
           c == '.';
}

// The five-digit cap keeps the later atoi far from overflow: the largest text that passes is
// 99999.
bool allDigits(const std::string& text) {
    if (text.empty() || text.size() > 5) {
        return false;
    }
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// Accepts 1 to 65535. "0", "65536" and the empty text left by a trailing colon fail. Leading zeros
// pass, and callers keep the text as written.
bool validPort(const std::string& text) {
    return allDigits(text) && std::atoi(text.c_str()) >= 1 && std::atoi(text.c_str()) <= 65535;
}

// Accepts a name, an IPv4 address or a bracketed IPv6 address. The bracketed form is checked only
// for its characters, not for a well-formed address, and needs at least one character between the
// brackets.
bool validHost(const std::string& host) {
    if (host.empty()) {
        return false;
    }
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']') {
            return false;
        }
        for (size_t i = 1; i + 1 < host.size(); ++i) {
            if (!isHexOrColon(host[i])) {
                return false;
            }
        }
        return true;
    }
    for (char c : host) {
        if (!isHostChar(c)) {
            return false;
        }
    }
    return true;
}

// Folds only ASCII letters, so the result does not depend on the process locale.
std::string lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

std::string trim(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) {
        return std::string();
    }
    size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

// "host:port" of a proxy variable's value, or empty when the value is not a plain HTTP proxy.
std::string proxyHostPort(const std::string& value) {
    std::string rest = trim(value);
    size_t schemeEnd = rest.find("://");
    if (schemeEnd != std::string::npos) {
        if (lower(rest.substr(0, schemeEnd)) != "http") {
            return std::string();
        }
        rest = rest.substr(schemeEnd + 3);
    }
    // The path is cut before the "@" search, so an "@" in a path or query is not taken for the end
    // of the userinfo.
    rest = rest.substr(0, rest.find_first_of("/?#"));
    // The last "@" counts, so a password that contains an unescaped "@" is dropped whole.
    size_t at = rest.rfind('@');
    if (at != std::string::npos) {
        rest = rest.substr(at + 1);
    }
    std::string host = rest;
    std::string port = "80";
    size_t colon = rest.rfind(':');
    size_t bracket = rest.rfind(']');
    // A colon separates a port only when it comes after any closing bracket: "[::1]" keeps port
    // 80, while "[::1]:8080" splits into "[::1]" and "8080". An unbracketed "::1" splits into ":"
    // and "1", and the host check then refuses it.
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
    }
    if (!validHost(host) || !validPort(port)) {
        return std::string();
    }
    return host + ":" + port;
}

// One no_proxy entry in the rule format, or empty when it cannot be expressed.
std::string bypassEntry(std::string entry) {
    // A "/" marks a CIDR suffix or a URL, and the other characters belong to the rule syntax, so
    // such an entry would change the meaning of the joined list.
    if (entry.empty() || entry.find_first_of(";!=/") != std::string::npos) {
        return std::string();
    }
    for (char c : entry) {
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
            return std::string();
        }
    }
    // Both are already patterns of the rule format and must skip the domain expansion below.
    if (entry == "*" || entry == "<local>") {
        return entry;
    }
    // A bare IPv6 address has more than one colon; brackets keep its last group from being
    // read as a port.
    if (entry.front() != '[' && entry.find(':') != entry.rfind(':')) {
        entry = "[" + entry + "]";
    }
    std::string host = entry;
    std::string port;
    size_t colon = entry.rfind(':');
    size_t bracket = entry.rfind(']');
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
        host = entry.substr(0, colon);
        port = entry.substr(colon + 1);
        // An entry with a bad port is dropped whole; keeping just its host would bypass the proxy
        // for more than was asked.
        if (!validPort(port)) {
            return std::string();
        }
    }
    if (host.empty()) {
        return std::string();
    }
    std::string suffix = port.empty() ? std::string() : ":" + port;
    // Digits and dots alone count as an IPv4 address, for which a subdomain pattern would make no
    // sense. A leading dot marks a domain suffix instead, so ".1" goes on to the suffix branch.
    if (host.front() == '[' ||
        (host.front() != '.' && host.find_first_not_of("0123456789.") == std::string::npos)) {
        return host + suffix;  // an address stands for itself only
    }
    if (lower(host) == "localhost") {
        // The rule "<local>" has no place for a port, so "localhost:8080" stays a literal host and
        // port.
        return port.empty() ? "<local>" : host + suffix;
    }
    // Reduces "*.corp" to ".corp", so both spellings share the next branch and give "*.corp". A
    // lone "." or "*." names no domain and is dropped.
    if (host.rfind("*.", 0) == 0) {
        host = host.substr(1);
    }
    if (host.front() == '.') {
        return host.size() > 1 ? "*" + host + suffix : std::string();
    }
    // The port goes on both halves: "corp.lan:8080" gives "corp.lan:8080;*.corp.lan:8080".
    return host + suffix + ";*." + host + suffix;
}

// A lower-case variable that is set but empty counts as unset, so the upper-case one still
// applies. Neither being set gives an empty text.
std::string environment(const char* lowerName, const char* upperName) {
    const char* value = std::getenv(lowerName);
    if (value == nullptr || *value == '\0') {
        value = std::getenv(upperName);
    }
    return value != nullptr ? value : "";
}

// The texts are ASCII (every translated piece is checked), so widening is enough. Null for an
// empty text; sets ERROR_NOT_ENOUGH_MEMORY and returns false when allocation fails.
bool allocateText(const std::string& text, char16_t** out) {
    *out = nullptr;
    if (text.empty()) {
        return true;
    }
    // Must come from malloc, since callers release the text with GlobalFree, which calls free. The
    // extra unit holds the terminator.
    auto* wide = static_cast<char16_t*>(std::malloc((text.size() + 1) * sizeof(char16_t)));
    if (wide == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        wide[i] = static_cast<char16_t>(static_cast<unsigned char>(text[i]));
    }
    wide[text.size()] = u'\0';
    *out = wide;
    return true;
}

// Addresses are ASCII: anything else leaves the text empty, which no caller accepts.
std::string narrowAscii(const char16_t* text) {
    std::string out;
    for (; *text != u'\0'; ++text) {
        // Blanks and control characters are refused along with non-ASCII ones; only 0x21 to 0x7e
        // pass. The caller must have ruled out a null pointer.
        if (*text < 0x21 || *text > 0x7e) {
            return std::string();
        }
        out += static_cast<char>(*text);
    }
    return out;
}

// The host of "scheme://[userinfo@]host[:port][/...]", without brackets; empty when none.
std::string hostOfUrl(const std::string& url) {
    const std::size_t scheme = url.find("://");
    if (scheme == std::string::npos) {
        return std::string();
    }
    std::string authority = url.substr(scheme + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    const std::size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        authority = authority.substr(at + 1);
    }
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        // For "[::1]:443" the closing bracket is at index 4, so three characters from index 1 give
        // "::1". A missing bracket gives no host.
        return close == std::string::npos ? std::string() : authority.substr(1, close - 1);
    }
    return authority.substr(0, authority.find(':'));
}

std::string withoutUserInfo(const std::string& url) {
    const std::size_t scheme = url.find("://");
    if (scheme == std::string::npos) {
        return url;
    }
    const std::size_t end = url.find_first_of("/?#", scheme + 3);
    // The search runs backwards from the end of the authority, so an "@" in the path or query is
    // not seen.
    const std::size_t at = url.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at == std::string::npos || at < scheme + 3) {
        return url;
    }
    return url.substr(0, scheme + 3) + url.substr(at + 1);
}

// Appends the file to `body`, which the caller has emptied; on failure `body` may hold part of the
// file.
bool readScriptFile(const std::string& path, std::string& body) {
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and O_NOFOLLOW refuses a
    // path whose last component is a symbolic link.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        t_lastScriptError = "the script file cannot be opened";
        return false;
    }
    struct stat status {};
    // Checks the opened descriptor, not the path, so the file that is checked is the one that is
    // read.
    bool ok = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
              static_cast<std::size_t>(status.st_size) <= kMaxProxyScriptBytes;
    if (!ok) {
        t_lastScriptError = "the script is not a regular file of at most 1 MiB";
    }
    char buffer[65536];
    while (ok) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        body.append(buffer, static_cast<std::size_t>(n));
        // Checked again while reading, because the file can grow after fstat.
        if (body.size() > kMaxProxyScriptBytes) {
            t_lastScriptError = "the script is larger than 1 MiB";
            ok = false;
        }
    }
    ::close(fd);
    return ok;
}

// The script at an https:// address (through `fetcher`) or a file:// path.
bool loadProxyScript(const std::string& address, const ProxyScriptFetcher& fetcher,
                     std::string& body) {
    body.clear();
    const std::string scheme = lower(address.substr(0, 8));
    if (scheme.rfind("https://", 0) == 0) {
        if (!fetcher) {
            t_lastScriptError = "nothing here downloads https:// scripts";
            return false;
        }
        // The size limit is applied here too, whatever the fetcher reports, and a refused body is
        // cleared so that no partial script is left with the caller.
        if (!fetcher(address, body) || body.size() > kMaxProxyScriptBytes) {
            t_lastScriptError = "the script could not be downloaded";
            body.clear();
            return false;
        }
        return true;
    }
    if (scheme.rfind("file://", 0) == 0) {
        std::string path = address.substr(7);
        if (path.rfind("localhost/", 0) == 0) {
            path = path.substr(9);
        }
        // Nothing here decodes percent escapes, so a path with "%" is refused instead of being
        // opened under its undecoded name. Another host name fails the leading slash test.
        if (path.empty() || path.front() != '/' || path.find('%') != std::string::npos) {
            t_lastScriptError = "a file:// address names an absolute path without escapes";
            return false;
        }
        return readScriptFile(path, body);
    }
    t_lastScriptError = "scripts are taken from https:// and file:// addresses only";
    return false;
}

// Reads the variables afresh on each call, so a change in the environment shows in the next query.
void currentSettings(std::string& proxy, std::string& bypass) {
    translateProxyEnvironment(environment("http_proxy", "HTTP_PROXY"),
                              environment("https_proxy", "HTTPS_PROXY"),
                              environment("no_proxy", "NO_PROXY"), proxy, bypass);
}

// Both texts or neither: a failure frees what was allocated.
bool allocatePair(const std::string& proxy, const std::string& bypass, char16_t** proxyOut,
                  char16_t** bypassOut) {
    if (!allocateText(proxy, proxyOut)) {
        return false;
    }
    if (!allocateText(bypass, bypassOut)) {
        std::free(*proxyOut);
        *proxyOut = nullptr;
        return false;
    }
    return true;
}

}  // namespace

// The two outputs are independent: `bypass` can be filled while `proxy` stays empty, and callers
// must allow for that.
void translateProxyEnvironment(const std::string& httpProxy, const std::string& httpsProxy,
                               const std::string& noProxy, std::string& proxy,
                               std::string& bypass) {
    proxy.clear();
    bypass.clear();
    std::string http = proxyHostPort(httpProxy);
    std::string https = proxyHostPort(httpsProxy);
    if (!http.empty()) {
        proxy = "http=" + http;
    }
    if (!https.empty()) {
        proxy += (proxy.empty() ? "" : ";") + std::string("https=") + https;
    }
    // For "localhost, .corp" the first entry ends at index 9 and gives "<local>", the blank at
    // index 10 gives an empty entry that is skipped, and ".corp" from index 11 gives "*.corp". The
    // result is "<local>;*.corp".
    size_t pos = 0;
    while (pos < noProxy.size()) {
        size_t end = noProxy.find_first_of(", \t\r\n", pos);
        if (end == std::string::npos) {
            end = noProxy.size();
        }
        std::string entry = bypassEntry(noProxy.substr(pos, end - pos));
        if (!entry.empty()) {
            bypass += (bypass.empty() ? "" : ";") + entry;
        }
        pos = end + 1;
    }
}

// The handle is the address of a heap Session, which the live set keeps until WinHttpCloseHandle.
// The proxy, bypass and flags arguments are ignored; a null agent leaves the agent text empty.
HINTERNET WinHttpOpen(const char16_t* agent, DWORD accessType, const char16_t*, const char16_t*,
                      DWORD) {
    if (takeInjectedFault("WinHttpOpen")) {
        return nullptr;
    }
    if (accessType != WINHTTP_ACCESS_TYPE_DEFAULT_PROXY &&
        accessType != WINHTTP_ACCESS_TYPE_NO_PROXY &&
        accessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY && accessType != 4) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto session = std::make_unique<Session>();
    if (agent != nullptr) {
        session->agent = agent;
    }
    Sessions& s = sessions();
    std::lock_guard lock(s.mutex);
    Session* handle = session.release();
    s.live.insert(handle);
    return handle;
}

BOOL WinHttpCloseHandle(HINTERNET handle) {
    if (takeInjectedFault("WinHttpCloseHandle")) {
        return FALSE;
    }
    Sessions& s = sessions();
    // Declared outside the locked block so that the Session, with its fetcher and cached scripts,
    // is destroyed after the mutex is released. A fetcher's destructor may run caller code, which
    // could otherwise deadlock by calling back into these functions.
    std::unique_ptr<Session> session;
    {
        std::lock_guard lock(s.mutex);
        auto it = s.live.find(static_cast<Session*>(handle));
        if (it == s.live.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        session.reset(*it);
        s.live.erase(it);
    }
    return TRUE;
}

BOOL WinHttpGetDefaultProxyConfiguration(WINHTTP_PROXY_INFO* info) {
    if (takeInjectedFault("WinHttpGetDefaultProxyConfiguration")) {
        return FALSE;
    }
    if (info == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string proxy, bypass;
    currentSettings(proxy, bypass);
    if (proxy.empty()) {
        // Without a proxy a bypass list means nothing.
        info->dwAccessType = WINHTTP_ACCESS_TYPE_NO_PROXY;
        info->lpszProxy = nullptr;
        info->lpszProxyBypass = nullptr;
        return TRUE;
    }
    char16_t* proxyText = nullptr;
    char16_t* bypassText = nullptr;
    // The record is filled in only after both allocations succeed, so a failure leaves it
    // untouched.
    if (!allocatePair(proxy, bypass, &proxyText, &bypassText)) {
        return FALSE;
    }
    info->dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    info->lpszProxy = proxyText;
    info->lpszProxyBypass = bypassText;
    return TRUE;
}

BOOL WinHttpGetIEProxyConfigForCurrentUser(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG* config) {
    if (takeInjectedFault("WinHttpGetIEProxyConfigForCurrentUser")) {
        return FALSE;
    }
    if (config == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string proxy, bypass;
    currentSettings(proxy, bypass);
    char16_t* proxyText = nullptr;
    char16_t* bypassText = nullptr;
    if (!allocatePair(proxy, bypass, &proxyText, &bypassText)) {
        return FALSE;
    }
    config->fAutoDetect = FALSE;
    config->lpszAutoConfigUrl = nullptr;
    config->lpszProxy = proxyText;
    config->lpszProxyBypass = bypassText;
    return TRUE;
}

BOOL WinHttpGetProxyForUrl(HINTERNET session, const char16_t* url,
                           WINHTTP_AUTOPROXY_OPTIONS* options, WINHTTP_PROXY_INFO* info) {
    if (takeInjectedFault("WinHttpGetProxyForUrl")) {
        return FALSE;
    }
    if (!isLiveSession(session)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The config URL flag requires a script address, and at least one of the two flags must be
    // set.
    if (url == nullptr || options == nullptr || info == nullptr ||
        (options->dwFlags & (WINHTTP_AUTOPROXY_AUTO_DETECT | WINHTTP_AUTOPROXY_CONFIG_URL)) == 0 ||
        ((options->dwFlags & WINHTTP_AUTOPROXY_CONFIG_URL) &&
         options->lpszAutoConfigUrl == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Cleared only after the argument checks, so a call refused above leaves the thread's earlier
    // reason in place.
    t_lastScriptError.clear();
    // Reached when only detection is asked for. With both flags set, the script address is used
    // and detection is skipped.
    if ((options->dwFlags & WINHTTP_AUTOPROXY_CONFIG_URL) == 0) {
        t_lastScriptError = "automatic detection takes plain http addresses, which are refused";
        return failWith(ERROR_WINHTTP_AUTODETECTION_FAILED);
    }
    // An address with a character outside printable ASCII becomes empty here and is refused later:
    // the script's by the scheme check, the target's by the host check.
    const std::string scriptUrl = narrowAscii(options->lpszAutoConfigUrl);
    const std::string target = narrowAscii(url);
    ProxyScriptFetcher fetcher;
    ProxyScriptRequest request;
    bool known = false;
    {
        Sessions& s = sessions();
        std::lock_guard lock(s.mutex);
        auto* live = static_cast<Session*>(session);
        // The fetcher and any cached script are copied out under the lock, so that the download
        // and the script run, which can be slow, do not block other sessions.
        fetcher = live->fetcher;
        auto it = live->fetched.find(scriptUrl);
        if (it != live->fetched.end()) {
            request.script = it->second;
            known = true;
        }
    }
    if (!known) {
        if (!loadProxyScript(scriptUrl, fetcher, request.script)) {
            return failWith(ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT);
        }
        if (lower(scriptUrl.substr(0, 8)) == "https://") {
            Sessions& s = sessions();
            std::lock_guard lock(s.mutex);
            // The session may have been closed while the download ran without the lock, so it is
            // looked up again before its cache is touched. If two threads loaded the same script,
            // emplace keeps the first copy.
            if (s.live.count(static_cast<Session*>(session)) != 0) {
                static_cast<Session*>(session)->fetched.emplace(scriptUrl, request.script);
            }
        }
    }
    // The script is outside code: it never sees the credentials an address may carry.
    request.url = withoutUserInfo(target);
    request.host = hostOfUrl(target);
    if (request.host.empty()) {
        t_lastScriptError = "the address asked about has no host";
        return failWith(ERROR_INVALID_PARAMETER);
    }
    // Both address values are worked out before the run and travel to the script inside the
    // request.
    request.hostAddresses = proxyScriptHostAddresses(request.host);
    request.myAddress = proxyScriptMyAddress();
    std::string answer, error;
    const DWORD result =
        runProxyScript(proxyScriptHelperPath(), request, ProxyScriptLimits{}, answer, error);
    if (result != ERROR_SUCCESS) {
        t_lastScriptError = error;
        return failWith(result);
    }
    std::string rules;
    if (!parseProxyScriptAnswer(answer, rules, error)) {
        t_lastScriptError = "the script's answer: " + error;
        return failWith(ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT);
    }
    char16_t* proxyText = nullptr;
    if (!allocateText(rules, &proxyText)) {
        return FALSE;
    }
    // Empty rules mean a direct connection: allocateText has then left the text null, which
    // matches the no-proxy access type. The record is written only here, after the last step that
    // can fail.
    info->dwAccessType =
        rules.empty() ? WINHTTP_ACCESS_TYPE_NO_PROXY : WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    info->lpszProxy = proxyText;
    info->lpszProxyBypass = nullptr;
    return TRUE;
}

// Replaces the session's fetcher. Scripts already cached stay in use, and a query that has copied
// the old fetcher finishes with it.
BOOL WinHttpSetProxyScriptFetcher(HINTERNET session, ProxyScriptFetcher fetcher) {
    Sessions& s = sessions();
    std::lock_guard lock(s.mutex);
    auto it = s.live.find(static_cast<Session*>(session));
    if (it == s.live.end()) {
        return failWith(ERROR_INVALID_HANDLE);
    }
    (*it)->fetcher = std::move(fetcher);
    return TRUE;
}

// Must be called on the thread whose query failed. The text is empty when that thread's last query
// passed the argument checks and succeeded.
std::string WinHttpLastScriptError() {
    return t_lastScriptError;
}

// Counterpart of the malloc in allocateText; free accepts null, so a record's empty fields can be
// passed without a check.
void* GlobalFree(void* memory) {
    std::free(memory);
    return nullptr;
}

}  // namespace platform
