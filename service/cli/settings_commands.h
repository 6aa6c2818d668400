// Commands that read and change the schedule, throttle, performance and suspension settings
// directly (no service needed). Each takes the whole argument vector, as the dispatcher's
// table does, and returns its result code.
#pragma once

#include <string>
#include <vector>

#include "service/cli/command_line.h"

namespace brelloc::cli {

using Args = std::vector<std::string>;

int ScheduleCommand(const Args& args, CliIo& io);
int ThrottleCommand(const Args& args, CliIo& io);
int PerformanceCommand(const Args& args, CliIo& io);
int SuspendCommand(const Args& args, CliIo& io);
int SwitchSuspendedModeCommand(const Args& args, CliIo& io);
int NextBackupCommand(const Args& args, CliIo& io);

// The whole text is one base-10 integer as strtol reads it (leading blanks and a sign allowed,
// nothing after the digits).
bool ParseWholeNumber(const std::string& text, long long& value);

}  // namespace brelloc::cli
