// Commands that print what the history and the settings tell of the last backup, and the few
// user settings a script may switch (display name, local backup). They need no service: they
// read state.dat and the settings store directly, and report a failed write as a failure.
#pragma once

#include "service/cli/settings_commands.h"

namespace brelloc::cli {

int LastBackupCommand(const Args& args, CliIo& io);
int LastBackupResultCommand(const Args& args, CliIo& io);
int FilesBackedUpCommand(const Args& args, CliIo& io);
int QuotaUsedCommand(const Args& args, CliIo& io);
int UserDisplayNameCommand(const Args& args, CliIo& io);
int EnableLocalBackupCommand(const Args& args, CliIo& io);
int DisableLocalBackupCommand(const Args& args, CliIo& io);

}  // namespace brelloc::cli
