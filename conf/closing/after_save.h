// What follows a saved change of the backup selection when the main window closes: the service
// is asked to read the selection again at its next backup (the seeding suggestion that may
// follow is conf/seeding's).
//
// Threads: RequestRescan writes settings: a worker (or the last moments of the program).
#pragma once

class wxDateTime;

namespace brelloc::conf {

// The next backup scans the file system and the sets again and rebuilds the scan cache;
// "configmtime" becomes `now`. False when a write failed (a user outside the admin group, who
// cannot have saved the selection either).
bool RequestRescan(const wxDateTime& now);

}  // namespace brelloc::conf
