// The service's storage connection for restore jobs.
#pragma once

#include <memory>

#include "service/restore/restore_agent.h"

namespace brelloc::app {

// A new connection for one restore job (made on the job's thread).
std::unique_ptr<restore::RestoreDownloads> ServiceRestoreDownloads();

}  // namespace brelloc::app
