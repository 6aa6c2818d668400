// Process-wide state that start-up and the control handler write and the service's threads
// read. Every field is an atomic: readers take no lock. Ticks are the 64-bit monotonic
// milliseconds of platform::GetTickCount64, so no comparison wraps.
#pragma once

#include <atomic>
#include <cstdint>

namespace brelloc::app {

struct StandbyState {
    std::atomic<bool> inStandby{false};
    std::atomic<std::uint64_t> standbyTick{0};  // when standby began
    std::atomic<std::uint64_t> resumeTick{0};   // when the machine last woke
};

struct ProcessState {
    StandbyState standby;
    // Start-up stopped early (sealed image): nothing was started.
    std::atomic<bool> serviceStartDeferred{false};
    // The backup and restore capabilities are enabled and confirmed.
    std::atomic<bool> backupPrivilegesHeld{false};
};

ProcessState& GetProcessState();

}  // namespace brelloc::app
