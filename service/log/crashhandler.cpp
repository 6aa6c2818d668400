/*
 * Hands the platform's crash dump handler the service log's path, a dump folder and the name
 * prefixes, installs it, and logs any failure.
 */
#include "service/log/crashhandler.h"

#include <wx/log.h>

#include "platform/crashdump.h"
#include "platform/errors.h"
#include "platform/locations.h"
#include "service/log/servicelog.h"

bool InstallCrashHandler(const std::string& folder) {
    platform::CrashDumpSettings settings;
    settings.logPath = ServiceLogPath();
    settings.folder = folder;
    if (settings.folder.empty()) {
        // The log path is cut at its last slash, so /a/b/s.log gives /a/b.
        settings.folder = settings.logPath.empty()
                              ? platform::serviceLogDir().string()
                              : settings.logPath.substr(0, settings.logPath.rfind('/'));
    }
    settings.prefix = platform::productCodeName();
    settings.logLinePrefix = ServiceLogProgramName() + ": ";
    if (!platform::installCrashDumpHandler(settings)) {
        // Read before logging, which could change the last error.
        const platform::DWORD error = platform::GetLastError();
        wxLogError("Unable to install the crash handler (error %u: %s)", error,
                   platform::errorMessageText(error));
        return false;
    }
    return true;
}
