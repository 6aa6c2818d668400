// Commands that list what the command process itself can see: the configuration variables
// and loggers registered at load, the files the local manifest copy knows as backed up (a CSV
// file), and the backup sets of the configuration store (dump, add, remove).
#pragma once

#include "service/cli/settings_commands.h"
#include "veltan/config.h"

namespace brelloc::cli {

int ListConfigVarsCommand(const Args& args, CliIo& io);
int ListLoggersCommand(const Args& args, CliIo& io);
// Writes the shadow-copy information dump to the data folder's "vssinfo.txt" and shows it;
// 0 when written, else 1 with an error line.
int VssInfoCommand(const Args& args, CliIo& io);
int BackedUpFilesCommand(const Args& args, CliIo& io);
int DumpBackupSetCommand(const Args& args, CliIo& io);
int AddBackupSetCommand(const Args& args, CliIo& io);
int RmBackupSetCommand(const Args& args, CliIo& io);

// The type text of a configuration variable, as support staff know it.
std::string ConfigVarTypeText(const Veltan::ConfigVarBase& var);

}  // namespace brelloc::cli
