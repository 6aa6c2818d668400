// Proxy auto-configuration scripts, evaluated in a confined helper process.
//
// A script is outside input run by design, so it never runs in the caller: runProxyScript
// starts the helper program (service/pac: the script engine and the scripts' standard
// functions) with an empty environment and
// - an unprivileged user: started by root it drops to nobody (65534) and no groups;
// - no network: a network namespace of its own where it may make one (root, or any user
//   through a user namespace where the kernel allows them), and in every case a system-call
//   filter under which it cannot make a socket, nor an io_uring ring (which makes sockets
//   without socket(2)); it keeps only the socket its request and answer travel over;
// - no children: the same filter refuses fork, vfork and clone, so nothing outlives a helper
//   killed at its deadline;
// - bounded memory (an address-space limit), time (a wall deadline, then it is killed, and a
//   CPU limit) and no file it could write (file-size limit 0, no new privileges).
// When any of these cannot be set up the helper does not run at all.
//
// The helper resolves no names itself: the caller gives it the addresses of the host asked
// about and the machine's own address (dnsResolve answers the host, an address literal, and
// nothing else).
//
// WinHttpGetProxyForUrl (winhttp.h) takes scripts from https:// addresses (through the
// session's fetcher, which checks the server's certificate and bounds the size; each address is
// fetched once for the session's life, as every connection asks for its proxies) and file://
// paths (a regular file, read as the caller) only: anyone on the path of a plain http download
// could choose the proxies. It answers access type 3 with the answer's proxies as "host:port"
// rules separated by ";" (no bypass), or access type 1 for a direct connection
// (parseProxyScriptAnswer). Failures, with the record not written:
// ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT for an address of another scheme, a file that is not
// a regular one or is too large, an https:// address without a fetcher or whose fetch failed;
// runProxyScript's codes when the helper fails; ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT for an
// answer that does not parse. WinHttpLastScriptError() then says why in words. The script
// never sees the credentials of the address asked about.
//
// Thread safety: every function may be called from any thread; each call blocks its thread
// until the helper answered or was killed. Fault injection under "runProxyScript".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/types.h"
#include "platform/winhttp.h"

namespace platform {

// A proxy script that failed or gave an answer that does not parse.
inline constexpr DWORD ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT = 12166;

// The largest proxy script read or fetched.
inline constexpr std::size_t kMaxProxyScriptBytes = 1u << 20;

// Downloads the script at an https:// address: true with its body (at most
// kMaxProxyScriptBytes), false when it could not. Runs on the thread that asks for proxies.
using ProxyScriptFetcher = std::function<bool(const std::string& url, std::string& body)>;

// Gives a WinHTTP session the fetcher of its https:// scripts (none: they cannot be
// downloaded). FALSE with ERROR_INVALID_HANDLE for a value that is no live session.
BOOL WinHttpSetProxyScriptFetcher(HINTERNET session, ProxyScriptFetcher fetcher);

// Why the calling thread's last WinHttpGetProxyForUrl failed, in words for the log (the
// script's messages and the helper's, never the address's credentials); empty after a success.
std::string WinHttpLastScriptError();

struct ProxyScriptRequest {
    std::string script;
    std::string url;                         // the address asked about
    std::string host;                        // its host
    std::vector<std::string> hostAddresses;  // the host's addresses, as text
    std::string myAddress;                   // the machine's address, as text
};

struct ProxyScriptLimits {
    std::uint32_t wallMilliseconds = 5000;
    std::uint64_t addressSpaceBytes = 256ull << 20;
};

// Evaluates FindProxyForURL(url, host). ERROR_SUCCESS with the script's answer as it returned
// it; otherwise an error code with a message for the log in `error`: ERROR_FILE_NOT_FOUND (no
// helper program), ERROR_NOT_SUPPORTED (the confinement could not be set up),
// ERROR_TIMEOUT (killed at the deadline), ERROR_NOT_ENOUGH_MEMORY (stopped at the memory
// limit), ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT (the script failed or the helper refused it),
// another code for a failure to start it.
DWORD runProxyScript(const std::string& helperPath, const ProxyScriptRequest& request,
                     const ProxyScriptLimits& limits, std::string& answer, std::string& error);

// The helper program: brellocpac beside the running program unless a test chose another.
std::string proxyScriptHelperPath();
void setProxyScriptHelperPathForTesting(const std::string& path);  // empty: the default

// Whether scripts can be evaluated on this machine: the helper exists and answers a trivial
// script under its confinement. Asked once per helper path and remembered.
bool proxyScriptHelperAvailable();
// What proxyScriptHelperAvailable() found for the current helper, without asking it (nothing
// when it was not asked yet): a window learns the answer without waiting on the helper.
std::optional<bool> proxyScriptHelperKnown();

// A script's answer in the rule format of the proxy callers. Entries are separated by ";":
// "DIRECT", or "PROXY host:port" (also written "HTTP host:port"), with the keyword in any case
// and blanks around the parts. "PROXY" entries become "host:port" rules in order; entries of
// kinds the callers cannot speak ("HTTPS", "SOCKS", "SOCKS4", "SOCKS5") are left out; the
// first "DIRECT" ends the list (with no proxy before it the answer is a direct connection,
// `rules` empty). False with `error` for anything else: an unknown keyword, a missing or
// malformed host or port, an empty answer, or one without a usable entry.
bool parseProxyScriptAnswer(const std::string& answer, std::string& rules, std::string& error);

// The first IPv4 addresses of `host` (empty when it has none), and the address the machine
// would reach the network from ("127.0.0.1" when it has no route).
std::vector<std::string> proxyScriptHostAddresses(const std::string& host);
std::string proxyScriptMyAddress();

}  // namespace platform
