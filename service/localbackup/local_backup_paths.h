// Where a local backup keeps things, and the helpers its threads share.
//
// The store lies on a destination (a local disk's folder or a share, destination.h) whose root
// is the configured local-backup path; below it the store folder "<directory>/<machine>" and
// the archive of older versions beside it, "<directory>/<machine>-history". A backed-up path
// maps to a path below the store folder (MapToStorePath):
//   /home/a/f.txt          ->  home/a/f.txt
//   //server/share/d/f.txt ->  NTLM/server/share/d/f.txt
// A local path whose first folder is "NTLM" (or "_NTLM", "__NTLM", ...) gets one more leading
// "_", so no local folder can meet the shares' tree; StorePathToOriginalPath undoes both.
//
// Thread safety: any thread. Nothing throws but std::bad_alloc.
#pragma once

#include <cstdint>
#include <string>

#include <wx/string.h>

#include "service/storelocation/store_location.h"

namespace localbackup {

// The path below the store folder for a backed-up path ("/" or "//server/share" form); empty
// for a path that is neither, or that holds an empty, "." or ".." component.
std::string MapToStorePath(const wxString& path);
// The backed-up path of a path below the store folder; empty when it maps from nothing.
wxString StorePathToOriginalPath(const std::string& storePath);

// The folder of a "/"-separated path below the store (empty at the top) and its last name.
std::string FolderOf(const std::string& path);
std::string NameOf(const std::string& path);

// Sleeps `milliseconds` on the calling thread; false at once when the calling toolkit thread is
// asked to stop (its cancel event, or its stop test in 50 ms steps).
bool InterruptibleSleep(unsigned milliseconds);
// The stop test of the calling toolkit thread; false on the main thread and on other threads.
bool TestDestroyCurrentThread();
// Names the calling thread for debuggers (cut to what the system takes).
void SetThreadName(const char* name);

}  // namespace localbackup
