/*
 * Watches the network state on its own thread and passes it on, after clearing the proxy cache.
 * Body prefers a change handle and waits on it together with the cancel event; when no handle can
 * be created, it polls. Both ways go through Refresh, which holds the last state and decides
 * whether to broadcast.
 */
#include "service/scheduler/nla_thread.h"

#include <wx/log.h>

#include "platform/errors.h"
#include "platform/handle.h"
#include "platform/systemstate.h"
#include "platform/thread.h"
#include "platform/wait.h"
#include "service/log/servicelog.h"

namespace brelloc::app {

namespace {

constexpr platform::DWORD kPollMs = 5000;

}  // namespace

NlaThread::NlaThread(Broadcast broadcast, std::function<void()> clearProxyCache)
    : m_broadcast(std::move(broadcast)), m_clearProxyCache(std::move(clearProxyCache)) {}

// With `always` false, an unchanged state does nothing; with true it is broadcast regardless.
void NlaThread::Refresh(bool always) {
    const platform::NetworkState state = platform::getNetworkState();
    const bool changed =
        state.connected != m_connected.load() || state.internet != m_internet.load();
    if (!always && !changed) {
        return;
    }
    // Cleared before the broadcast, so a listener that connects at once does not meet the old
    // entries.
    if (m_clearProxyCache) {
        m_clearProxyCache();
    }
    m_connected.store(state.connected);
    m_internet.store(state.internet);
    if (m_broadcast) {
        m_broadcast(state.connected, state.internet);
    }
}

wxThread::ExitCode NlaThread::Body() {
    platform::setThreadName(platform::GetCurrentThreadId(), "NlaThread");
    AttachThreadToServiceLog();
    platform::HANDLE changes = platform::createNetworkChangeHandle();
    if (changes) {
        // Announces the initial state, since no change has been signalled yet.
        Refresh(true);
        // The cancel event comes first because the wait reports the lowest signalled index, so a
        // stop wins over a simultaneous change.
        platform::HANDLE handles[2] = {GetCancelEvent(), changes};
        for (;;) {
            const platform::DWORD r =
                platform::WaitForMultipleObjects(2, handles, FALSE, platform::INFINITE);
            if (r == platform::WAIT_OBJECT_0 + 1) {
                Refresh(true);
                continue;
            }
            if (r == platform::WAIT_FAILED) {
                wxLogError("Wait failed in NLM thread: %u",
                           static_cast<unsigned>(platform::GetLastError()));
            }
            break;
        }
        platform::CloseHandle(changes);
        return nullptr;
    }
    // Without change notifications: poll, broadcasting changes only.
    while (!TestDestroy()) {
        Refresh(false);
        // Waiting on the cancel event instead of sleeping lets a stop end the pause early.
        if (platform::WaitForSingleObject(GetCancelEvent(), kPollMs) != platform::WAIT_TIMEOUT) {
            break;
        }
    }
    return nullptr;
}

}  // namespace brelloc::app
