// Commands of the local backup destination ("localbackup": a drive, or a share whose
// credentials the service checks first) and of seeding by shipped disk: the share used for
// seeding ("dsunc"), and cancelling or finishing a seeding through the service.
#pragma once

#include "service/cli/settings_commands.h"

namespace brelloc::cli {

int LocalBackupCommand(const Args& args, CliIo& io);
int DsUncCommand(const Args& args, CliIo& io);
int CancelSeedingCommand(const Args& args, CliIo& io);
int FinishSeedingCommand(const Args& args, CliIo& io);

// Why `share` is no "\\server\share" path (the text after "Invalid UNC path: <share>"), empty
// when it is one.
std::string UncProblem(const std::string& share);

}  // namespace brelloc::cli
