// The local backup's logger, "brelloc:localbackup".
#pragma once

#include "veltan/log.h"

Veltan::Logger::ptr LocalBackupLog();
