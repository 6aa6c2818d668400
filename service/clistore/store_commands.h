// The commands whose work opens the local stores (history, manifest, conf.dat) or runs the
// service's configuration and selection code. They run in the service library only: the command
// line's own library, which runs every other command, loads neither the stores' database
// wrapper nor the toolkit's GUI libraries that it drags in.
#pragma once

#include <string>

#include "service/cli/command_line.h"

namespace brelloc::cli {

// The handler of a store command's word (lower case, without "/"), or null.
CommandHandler StoreCommand(const std::string& word);

}  // namespace brelloc::cli
