// The support bundle: the client's logs, databases and crash dumps with a set of reports about
// the machine, in one zip archive for the support desk. It runs in the command process alone.
//
// The archive is a new file: its name is reserved with O_EXCL (a second run within the same
// second takes the next free "_N" name), it is written under a temporary name beside it and
// renamed over the reservation when complete, so no half-written archive is ever left under
// the final name. The system reports come from programs started with argument vectors (no
// shell); a missing program or file leaves its entry out or empty.
#pragma once

#include "service/cli/settings_commands.h"

namespace brelloc::cli {

int CollectLogCommand(const Args& args, CliIo& io);

// The reports: entry name and the argument vector whose output it holds.
struct BundleReport {
    const char* entry;
    std::vector<std::string> argv;
};
std::vector<BundleReport> SupportReports();

}  // namespace brelloc::cli
