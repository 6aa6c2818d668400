/*
 * Answers calls into subsystems the service does not have yet with a fixed failure or with no
 * effect. Each function first reports through notAvailable(), which keeps one shared set of names
 * for the whole process.
 */
#include "service/requests/pending_subsystems.h"

#include <wx/log.h>

#include <mutex>
#include <set>
#include <string>

#include "service/log/servicelog.h"

namespace brelloc::app {

namespace {

// insert().second is true only for a new name, so repeated calls log once. The mutex guards the
// set between threads.
void notAvailable(const char* what) {
    static std::mutex mutex;
    static std::set<std::string> logged;
    std::lock_guard lock(mutex);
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

void OnSeedVolumeAdded(const wxString&) {
    notAvailable("The seeding manager");
}

std::uint32_t ConnectNetworkShare(const wxString&, const wxString&, const wxString&) {
    notAvailable("Share connections (ConnectNetworkShare)");
    return 120;  // ERROR_CALL_NOT_IMPLEMENTED
}

bool NetworkShareCredentials(const wxString&, const wxString&) {
    notAvailable("Share credentials (NetworkShareCredentials)");
    return false;
}

}  // namespace brelloc::app
