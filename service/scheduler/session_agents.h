// The users' idle time. The service reads the latest input of every session from logind
// (IdleSinceHint), so no agent process runs in the users' sessions: an agent would be a
// root-owned process in each session. Without logind, the idle time counts from the tick
// given at construction (the service's start), as the service's own session never sees input.
//
// Threads: any thread. Nothing throws.
#pragma once

#include <cstdint>

#include "platform/types.h"

namespace brelloc::app {

class SessionAgents {
public:
    // `fallbackTick`: the last input assumed when logind cannot be asked.
    explicit SessionAgents(std::uint64_t fallbackTick = 0);
    // A log-on: nothing to start, logind covers the new session; logged at verbose level.
    void StartAgent(platform::DWORD sessionId);
    // The latest user input of the machine, on the GetTickCount64 clock.
    std::uint64_t GetLastInputTick() const;

private:
    std::uint64_t m_fallbackTick;
};

}  // namespace brelloc::app
