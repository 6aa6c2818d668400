// The command line's library: its one export runs every command that needs neither the stores
// nor the service's own code (the launcher decides, command_words.h).
#include "service/cli/command_line.h"

extern "C" __attribute__((visibility("default"))) int DllWinMain(int argc, char** argv) {
    brelloc::cli::PrepareHostProcess();
    return brelloc::cli::RunCommandLineHost(argc, argv, brelloc::cli::HostCommands());
}
