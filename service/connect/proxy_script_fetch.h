// The download of proxy auto-configuration scripts at https:// addresses for the proxy caches
// of the service's connections (platform::ProxyScriptFetcher).
#pragma once

#include <string>

namespace Veltan {
class IOManager;
}

// The script at `url`, fetched on the calling fiber of `ioManager` directly (a script cannot
// name the proxy it is fetched through), its server's certificate and name checked as for
// every https peer, at most platform::kMaxProxyScriptBytes. False (logged) when it cannot be
// had.
bool FetchProxyScript(Veltan::IOManager* ioManager, const std::string& url, std::string& body);
