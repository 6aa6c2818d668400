// The service's implementations of BackupJobServices: the change monitor's driver check, flush
// and locks (service/changes), the manifest check through the job's connector
// (service/connect). Installed once at start-up with SetBackupJobServices.
//
// Until the change monitor's host runs on this machine no control device answers: a job then
// logs once that it has no change monitor and walks in full (a device that answers with a
// version older than 1.8.6.9 still ends the job with -36).
#pragma once

#include "service/backup/backup_agent.h"

BackupJobServices ServiceBackupJobServices();

// The driver check: -36 for a monitor older than 1.8.6.9, -9 when stopped, else 0; `present`
// tells whether a monitor answered (six attempts a second apart; one when nothing listens at
// the monitor's socket).
int CheckFilterDriver(const JobStop& stop, bool& present);
