// Calls into subsystems that are not part of the service yet, with the signatures their
// callers keep. Each logs once that it is not available yet and answers as a failed or empty
// call does, so start-up and stop run their whole order today.
//
// Threads: any thread. Nothing throws.
#pragma once

#include <wx/string.h>

#include "service/settings/cancellablethread.h"

namespace brelloc::app {

// Temporary folders: logs the candidates; deletes left-over prepared files.
void LogTempDirectories();
void CleanPreparedFiles();
// Restore: deletes left-over restore staging folders.
void CleanRestoreStagingDirectories();
// TLS: the process-wide client context with its trusted certificates.
bool InitializeSsl();
void ShutdownSsl();
// VSS writers: builds the list of files they own; false when it failed.
bool BuildVssFileList(bool onlyIfWritersChanged);
// The seeding manager's volume-added handler.
void OnSeedVolumeAdded(const wxString& drivePath);
// Corporate auto-configuration; 0 on success.
int CorpAutoConfigure(const wxString& user, const std::string& password);
// Account service: the connection check, and one keep-alive record; true on an answer.
bool CheckAccountConnection();
bool SendKeepAliveRecord();

// The change-log handler: runs until cancelled.
class FilterHandler : public CancellableThread {
protected:
    ExitCode Body() override;
};

}  // namespace brelloc::app
