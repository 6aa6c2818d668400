/*
 * Both calls only report through notAvailable; BuildVssFileList answers false whatever its
 * argument.
 */
#include "service/app/pending_subsystems.h"

#include <wx/log.h>

#include <mutex>
#include <set>
#include <string>

#include "service/log/servicelog.h"

namespace brelloc::app {

namespace {

void notAvailable(const char* what) {
    static std::mutex mutex;
    static std::set<std::string> logged;
    std::lock_guard lock(mutex);
    // insert reports true only for a new text, so repeated calls log one line.
    if (logged.insert(what).second) {
        wxLogMessage("%s is not available yet", what);
    }
}

}  // namespace

void CleanRestoreStagingDirectories() {
    notAvailable("Restore staging clean-up");
}

bool BuildVssFileList(bool) {
    notAvailable("The VSS writers' file list");
    return false;
}

}  // namespace brelloc::app
