/*
 * Looks the logger up on first use and keeps it.
 */
#include "service/localbackup/local_backup_log.h"

Veltan::Logger::ptr LocalBackupLog() {
    static Veltan::Logger::ptr log = Veltan::lookupLogger("brelloc:localbackup");
    return log;
}
