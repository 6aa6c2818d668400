// Calls into subsystems that are not part of the service yet, with the signatures their
// callers keep. Each logs once that it is not available yet and answers as a failed or empty
// call does, so start-up and stop run their whole order today.
//
// Threads: any thread. Nothing throws.
#pragma once

#include <wx/string.h>

#include <cstdint>

namespace brelloc::app {

// Restore: deletes left-over restore staging folders.
void CleanRestoreStagingDirectories();
// VSS writers: builds the list of files they own; false when it failed.
bool BuildVssFileList(bool onlyIfWritersChanged);

}  // namespace brelloc::app
