// "restore": queues one file version for the service's restores thread and starts it. The
// request is queued for the user behind the command (the one who ran sudo, under sudo): the
// queue refuses targets that user may not write, and the machine's registered user check
// fails closed. A user who may not open the manifest copy asks the service instead
// (QM_RESTORE_FOR_USER), which restores for them only what they may have back.
#pragma once

#include "platform/userids.h"

#include "service/cli/settings_commands.h"

namespace brelloc::cli {

int RestoreCommand(const Args& args, CliIo& io);

// Whether `uid` may restore from the command line: without directory sign-on anyone whom the
// queue's own checks let through; with it only the registered user ("mauid"), and nobody when
// none is registered.
bool CommandUserIsMau(uid_t uid);

}  // namespace brelloc::cli
