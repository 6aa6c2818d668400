// What the service asks of the machine's state: a 64-bit tick, processor times, the power
// line, the users' last input, and whether the machine has a network and the internet.
//
// On Linux: ticks are CLOCK_MONOTONIC milliseconds (never wrapping); processor times come from
// /proc/stat; the power line from /sys/class/power_supply (no supply at all counts as AC, a
// desktop); the last input from logind's IdleSinceHintMonotonic over the system bus; the network
// from /sys/class/net and the routing table, with NetworkManager's connectivity when it runs.
// Where the system bus, logind or NetworkManager is absent the calls give the defaults that
// their comments state, and `systemStateNotes` says once what was missing.
//
// Thread safety: every function may be called from any thread. Nothing throws.
#pragma once

#include <string>
#include <vector>

#include "platform/types.h"

namespace platform {

// Milliseconds since an arbitrary start (boot), monotonic, 64-bit.
ULONGLONG GetTickCount64();

// Idle, kernel and user time of all processors since boot, in 100 ns units (kernel includes
// idle, as on Windows). FALSE when /proc/stat cannot be read ("GetSystemTimes" injectable).
BOOL GetSystemTimes(ULONGLONG* idle, ULONGLONG* kernel, ULONGLONG* user);

struct SYSTEM_POWER_STATUS {
    BYTE ACLineStatus;  // 0 offline, 1 online, 255 unknown
    BYTE BatteryFlag;
    BYTE BatteryLifePercent;
    BYTE SystemStatusFlag;
    DWORD BatteryLifeTime;
    DWORD BatteryFullLifeTime;
};
// ACLineStatus 1 when a mains supply is online or no power supply exists at all; 0 when only
// batteries are present and none charges from a mains supply. ("GetSystemPowerStatus")
BOOL GetSystemPowerStatus(SYSTEM_POWER_STATUS* status);

// The tick (GetTickCount64 clock) of the users' last input as logind reports it (the latest of
// all sessions). FALSE when logind cannot be asked; *tick is then untouched.
BOOL getLastUserInputTick(ULONGLONG* tick);

struct NetworkState {
    bool connected = false;  // an interface other than loopback is up with an address
    bool internet = false;   // NetworkManager says full connectivity; without it: a default route
};
// Reads the current state.
NetworkState getNetworkState();

// A waitable handle (WaitForMultipleObjects) signalled when links, addresses or routes change
// (a netlink route socket); each successful wait drains the pending notifications. Null when
// the socket cannot be made ("createNetworkChangeHandle" injectable). Close with CloseHandle.
HANDLE createNetworkChangeHandle();

// Texts of the defaults in force because a system facility is missing ("no system bus: ..."),
// each once per process; empty when all is there.
std::vector<std::string> systemStateNotes();

// SetThreadExecutionState: ES_CONTINUOUS | ES_SYSTEM_REQUIRED keeps the machine from sleeping
// until the same thread calls again with ES_CONTINUOUS alone. Each thread's request is its own,
// as on Windows: the machine stays awake while any thread's request stands.
// On Linux a logind inhibitor lock ("sleep:idle", mode "block") held while the request stands;
// without a system bus or logind the call succeeds without holding anything (noted once).
// Returns the previous flags, 0 on failure ("SetThreadExecutionState" injectable).
inline constexpr DWORD ES_SYSTEM_REQUIRED = 0x00000001;
inline constexpr DWORD ES_CONTINUOUS = 0x80000000;
DWORD SetThreadExecutionState(DWORD flags);
// Whether an inhibitor lock is held now (tests).
bool holdsSleepInhibitor();

}  // namespace platform
