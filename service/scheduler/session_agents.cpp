/*
 * Answers when a user last gave input by asking the platform anew on each call, and returns the
 * tick kept from construction when that query fails.
 */
#include "service/scheduler/session_agents.h"

#include <wx/log.h>

#include "platform/systemstate.h"

namespace brelloc::app {

SessionAgents::SessionAgents(std::uint64_t fallbackTick) : m_fallbackTick(fallbackTick) {}

void SessionAgents::StartAgent(platform::DWORD sessionId) {
    wxLogVerbose("Session %u logged on", static_cast<unsigned>(sessionId));
}

std::uint64_t SessionAgents::GetLastInputTick() const {
    platform::ULONGLONG tick = 0;
    if (platform::getLastUserInputTick(&tick)) {
        return tick;
    }
    return m_fallbackTick;
}

}  // namespace brelloc::app
