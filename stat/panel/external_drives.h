// Whether a removable drive that the backup selection names is absent, for the notice the
// status program gives when a backup starts or ends without it.
//
// Threads: Check reads conf.dat and the mounted volumes, so it runs off the GUI thread (the
// program's store worker); the rest is pure. Nothing throws but bad_alloc.
#pragma once

#include <set>
#include <vector>

#include <wx/string.h>

namespace brelloc::stat {

// True when one of `storedIds` (the drives conf.dat lists) is not among `attachedIds` (the ids of
// the drives mounted now, at their own place or another). A drive stored without an id is never
// seen: it counts as absent.
bool AnyExternalDriveMissing(const std::vector<wxString>& storedIds,
                             const std::set<wxString>& attachedIds);

// The same from conf.dat (read only) and the volumes mounted now; false when conf.dat cannot be
// read (no drive is known to be missing then).
bool HasMissingExternalDrive();

}  // namespace brelloc::stat
