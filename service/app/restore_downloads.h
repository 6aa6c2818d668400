// The service's storage connection for restore jobs: the job connector with the account's
// restore credentials, signed by a QVL wrapper that holds the restore token.
//
// Made, opened, used and closed on the restore job's thread (its IOManager); nothing throws
// out of Open or Close.
#pragma once

#include <memory>

#include "service/restore/restore_agent.h"

namespace brelloc::app {

// A new connection for one restore job.
std::unique_ptr<restore::RestoreDownloads> ServiceRestoreDownloads();

}  // namespace brelloc::app
