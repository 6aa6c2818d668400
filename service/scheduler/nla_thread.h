// Network awareness: keeps whether the machine has a network and whether it reaches the
// internet, and tells every client on each change (message 79 "QM_NETWORK_STATUS").
//
// Changes come from a netlink route socket (links, addresses, routes); each wakes a fresh read
// of the state (platform::getNetworkState), which clears the proxy answers and is broadcast,
// also when neither fact changed. Without the socket the thread polls every 5 seconds and
// broadcasts only changes.
//
// Threads: the facts are atomics, read from any thread. The callbacks run on this thread.
#pragma once

#include <atomic>
#include <functional>

#include "service/settings/cancellablethread.h"

namespace brelloc::app {

class NlaThread : public CancellableThread {
public:
    using Broadcast = std::function<void(bool connected, bool internet)>;

    // `broadcast` sends message 79; `clearProxyCache` forgets cached proxy answers (may be
    // empty).
    NlaThread(Broadcast broadcast, std::function<void()> clearProxyCache);

    bool IsConnected() const { return m_connected.load(); }
    bool IsConnectedToInternet() const { return m_internet.load(); }

protected:
    ExitCode Body() override;

private:
    void Refresh(bool always);

    Broadcast m_broadcast;
    std::function<void()> m_clearProxyCache;
    std::atomic<bool> m_connected{false};
    std::atomic<bool> m_internet{false};
};

}  // namespace brelloc::app
