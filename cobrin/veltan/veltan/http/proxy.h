// Proxy discovery: through which proxies a connection to a URI should go.
//
// Every answer is an ordered proxy list: an empty list means a direct connection, and an empty
// URI inside a list stands for a direct attempt at that point. Each proxy taken from a rule
// string carries the target's scheme, so that the connection cache sends plain http requests
// through it and tunnels https requests through it with CONNECT (`tunnel`).
//
// proxyFromList            a rule string ("[scheme=][scheme://]host[:port]" entries separated by
//                          ";", optionally "!" and a bypass list) and a bypass list
//                          ("[scheme://]pattern[:port]" entries separated by ";", "*" for any
//                          run of characters, "<local>" for a host without a dot).
// proxyFromMachineDefault  the machine's default settings (on Linux: the proxy environment,
//                          see platform/winhttp.h).
// ProxyCache               a PAC script (run by platform/proxyscript.h's confined helper)
//                          or automatic detection (which finds nothing on Linux), with a
//                          process-wide cache of failed detections. Owns one WinHTTP session,
//                          closed with it; owned through a shared pointer.
//
// Rule strings never fail as a whole: unusable entries are logged and skipped, a malformed
// bypass entry matches nothing. A proxy entry whose host:port is not a valid URI authority
// throws std::invalid_argument "uri" (a configuration error the caller must see).
//
// Everything runs on the calling fiber; only the negative detection cache is shared between
// threads, under one process-wide mutex that is never held across a WinHTTP call. Detection
// blocks the calling thread for as long as WinHTTP takes.
//
// tunnel opens a CONNECT tunnel through an HTTP proxy with the caller's request broker and
// returns the proxy connection's own stream, now a byte pipe to the target. The proxy's
// userinfo never reaches the request; proxy credentials travel in Proxy-Authorization, set
// by an authentication broker in the chain.
//
// Logged URIs and rule entries never show userinfo.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/proxyscript.h"
#include "platform/winhttp.h"
#include "veltan/streams/stream.h"
#include "veltan/uri.h"

namespace Veltan {
namespace HTTP {

// The proxies for `target` under the rules `proxies`; `bypass`, when not empty, replaces the
// bypass list written after "!" in the rules. Throws std::invalid_argument "uri" for a proxy
// entry that does not form a URI.
std::vector<URI> proxyFromList(const URI& target, const std::string& proxies,
                               const std::string& bypass = std::string());

// The machine default's proxies for `target`. Throws the exception mapped from the failure of
// WinHttpGetDefaultProxyConfiguration (a NativeException with code 120 when WinHTTP is
// missing), and what proxyFromList throws.
std::vector<URI> proxyFromMachineDefault(const URI& target);

class RequestBroker;

// A CONNECT tunnel to `target` (host and port, else 80 for http and 443 for https) through
// the proxy `proxy`, issued with `broker` on the calling fiber. Throws std::invalid_argument
// "No host defined" or "Unknown protocol for proxying connection" for a target it cannot
// name, InvalidResponseException "Proxy connection failed" (carrying the request) for any
// answer but 200, and whatever the broker and the request raise.
Stream::ptr tunnel(std::shared_ptr<RequestBroker> broker, const URI& proxy, const URI& target);

class ProxyCache {
public:
    using ptr = std::shared_ptr<ProxyCache>;

    // Opens the WinHTTP session with `userAgent`. Without WinHTTP the cache works with no
    // session and detection always fails; any other failure of WinHttpOpen throws the mapped
    // exception.
    explicit ProxyCache(const std::string& userAgent);
    ~ProxyCache();
    ProxyCache(const ProxyCache&) = delete;
    ProxyCache& operator=(const ProxyCache&) = delete;

    // Detects the proxies for `target`: by the PAC script at `pacUrl`, or by automatic
    // detection when `pacUrl` is empty. True with `proxyList` set on success; false, with
    // `proxyList` untouched, on any failure. A failure is remembered for the process (per PAC
    // URL, or once for automatic detection) until resetDetectionResultCache.
    bool autoDetectProxy(const URI& target, const std::string& pacUrl, std::vector<URI>& proxyList);

    // Downloads the cache's https:// PAC scripts (platform::ProxyScriptFetcher); without one
    // they cannot be used. Called before the first detection.
    void setScriptFetcher(platform::ProxyScriptFetcher fetcher);

    // Forgets every remembered failure (called when the machine's network changes).
    static void resetDetectionResultCache();

private:
    platform::HINTERNET m_hHttpSession = nullptr;
};

}  // namespace HTTP
}  // namespace Veltan
