// The proxy settings half of WinHTTP, over the proxy environment of the process.
//
// The machine default and the user's settings both come from the variables http_proxy,
// https_proxy and no_proxy (the lower-case name wins over HTTP_PROXY, HTTPS_PROXY, NO_PROXY
// when both are set), translated to the rule format of the callers: "http=host:port",
// "https=host:port" joined by ";", and a bypass list of ";"-separated host patterns ("*" for any
// run of characters, "<local>" for every host without a dot). WinHttpGetProxyForUrl runs proxy
// scripts from https:// and file:// addresses in a confined helper (platform/proxyscript.h,
// which also says what it answers); automatic detection finds nothing, since its discovery
// takes plain http addresses (ERROR_WINHTTP_AUTODETECTION_FAILED).
//
// Strings handed out in the records are allocated by the layer; the caller frees each with
// GlobalFree. Sessions (HINTERNET) belong to the caller until WinHttpCloseHandle.
//
// Thread safety: every function may be called from any thread. Each call supports fault
// injection under its own name (platform/faults.h).
#pragma once

#include <string>

#include "platform/errors.h"
#include "platform/types.h"

namespace platform {

using HINTERNET = void*;

inline constexpr DWORD WINHTTP_ACCESS_TYPE_DEFAULT_PROXY = 0;
inline constexpr DWORD WINHTTP_ACCESS_TYPE_NO_PROXY = 1;
inline constexpr DWORD WINHTTP_ACCESS_TYPE_NAMED_PROXY = 3;

inline constexpr DWORD WINHTTP_AUTOPROXY_AUTO_DETECT = 0x00000001;
inline constexpr DWORD WINHTTP_AUTOPROXY_CONFIG_URL = 0x00000002;
inline constexpr DWORD WINHTTP_AUTO_DETECT_TYPE_DHCP = 0x00000001;
inline constexpr DWORD WINHTTP_AUTO_DETECT_TYPE_DNS_A = 0x00000002;

struct WINHTTP_PROXY_INFO {
    DWORD dwAccessType;
    char16_t* lpszProxy;        // null when there is none
    char16_t* lpszProxyBypass;  // null when there is none
};

struct WINHTTP_CURRENT_USER_IE_PROXY_CONFIG {
    BOOL fAutoDetect;
    char16_t* lpszAutoConfigUrl;
    char16_t* lpszProxy;
    char16_t* lpszProxyBypass;
};

struct WINHTTP_AUTOPROXY_OPTIONS {
    DWORD dwFlags;
    DWORD dwAutoDetectFlags;
    const char16_t* lpszAutoConfigUrl;
    void* lpvReserved;
    DWORD dwReserved;
    BOOL fAutoLogonIfChallenged;
};

// A session for the proxy queries. Access types 0, 1, 3 and 4 are accepted (the session makes
// no requests, so they change nothing); another gives null with ERROR_INVALID_PARAMETER.
HINTERNET WinHttpOpen(const char16_t* agent, DWORD accessType, const char16_t* proxy,
                      const char16_t* proxyBypass, DWORD flags);

// Ends a session; FALSE with ERROR_INVALID_HANDLE for a value that is no live session.
BOOL WinHttpCloseHandle(HINTERNET handle);

// The machine default from the environment: access type 3 with the rule and bypass texts
// (the bypass null when no_proxy is empty), or access type 1 and two nulls when no proxy
// variable is set. FALSE with ERROR_INVALID_PARAMETER for a null record, ERROR_NOT_ENOUGH_MEMORY
// when a string cannot be allocated.
BOOL WinHttpGetDefaultProxyConfiguration(WINHTTP_PROXY_INFO* info);

// The same settings as the user's: never auto-detect, no script URL, the rule and bypass texts
// or nulls.
BOOL WinHttpGetIEProxyConfigForCurrentUser(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG* config);

// The proxies of `url` by the script at options->lpszAutoConfigUrl (platform/proxyscript.h);
// automatic detection alone gives ERROR_WINHTTP_AUTODETECTION_FAILED. Bad arguments give
// ERROR_INVALID_HANDLE (no live session) or ERROR_INVALID_PARAMETER. Failures write no record.
BOOL WinHttpGetProxyForUrl(HINTERNET session, const char16_t* url,
                           WINHTTP_AUTOPROXY_OPTIONS* options, WINHTTP_PROXY_INFO* info);

// Frees a string of the records above; returns null (success). Null is accepted.
void* GlobalFree(void* memory);

// The translation behind the two settings calls, from the variables' values (empty = unset).
// `proxy` gets "http=host:port;https=host:port" with the parts that are set; `bypass` the
// translated no_proxy list. A proxy value of another scheme than http (socks, https to the
// proxy) or without a host is left out, since the callers can only speak plain HTTP to a proxy;
// a proxy value's userinfo is left out too (the rule format has no place for it). Without a
// port, 80 is written. no_proxy entries (separated by "," or white space): ".d" and "*.d" give
// "*.d"; "d" gives "d;*.d" (the domain and its subdomains); "localhost" gives "<local>";
// "*" gives "*"; a bare IPv6 address is written in brackets; an entry with a CIDR suffix or a
// character of the rule syntax (";", "!", "=") is left out.
void translateProxyEnvironment(const std::string& httpProxy, const std::string& httpsProxy,
                               const std::string& noProxy, std::string& proxy, std::string& bypass);

}  // namespace platform
