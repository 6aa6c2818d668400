// The service's checked entries for changes that programs ask of the configuration: only the
// service writes conf.dat, and it writes a user's change only when that user may read every
// folder the change selects, so that no user can have the root service back up (and so let
// them restore) files they cannot read themselves. Each accepted change is logged with the
// requester's uid.
//
// Run on the request thread that serves the program; each opens its own store.
#pragma once

#include <vector>

#include <wx/string.h>

#include "platform/userids.h"
#include "service/selection/backup_set.h"

// Why `requester` may not select what `sets` include; empty when it may. Root may select
// anything. Configured paths with tokens count by their expansions.
wxString CheckSetsForUser(uid_t requester, const std::vector<BackupSet>& sets);
// Why `requester` may not store the folder selection `entries`; empty when it may.
wxString CheckSelectionForUser(uid_t requester, const BackupFilesystemEntries& entries);

// Replaces the stored sets with `sets` (result codes of set_definition.h: 0 done, 5 the store
// could not be loaded or saved, 6 refused).
int SaveSetsForUser(uid_t requester, std::vector<BackupSet> sets);
// Replaces the stored folder selection with `entries` (the stored compact form).
int SaveFileSystemForUser(uid_t requester, const BackupFilesystemEntries& entries);
