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
// The seeding manager's volume-added handler.
void OnSeedVolumeAdded(const wxString& drivePath);

// Local backup to a share: connects `share` ("//server/share") with the user name and
// password; a Windows error code, 0 on success. A share here is a CIFS mount, which needs
// root's mount helper and a credentials file: until the local-backup subsystem provides that
// this fails with ERROR_CALL_NOT_IMPLEMENTED and never puts the password on a command line.
std::uint32_t ConnectNetworkShare(const wxString& user, const wxString& share,
                                  const wxString& password);
// Local backup: stores the user name for a share.
bool NetworkShareCredentials(const wxString& share, const wxString& user);

}  // namespace brelloc::app
