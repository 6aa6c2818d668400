// Choosing the local backup's destination: a folder on a local disk (its mount point or a
// folder on it) or a share ("//server/share" or "\\server\share", signed on with the logon
// stored for it). The destination is recorded with its volume's identity, so that a disk that
// comes back under another mount point is recognised and another one is never written to.
//
// Settings of the machine are changed: callers must be administrators. Any thread; nothing
// throws but std::bad_alloc.
#pragma once

#include <wx/string.h>

#include <cstdint>

namespace shares {

// Makes `destination` the local backup's destination and creates its store folder (0700).
// False, with a log line, when the destination is forced by the administrator's policy, cannot
// be opened (a missing folder, a share that refuses its stored logon) or the store folder
// cannot be made.
bool SetLocalBackupDrive(const wxString& destination);

// Why `folder` cannot be the destination a desktop program names (a Windows error code), 0
// when it can: it must be an absolute path with no link on the way and no "." or "..", to an
// existing folder on a local disk (not a share, a memory or a pseudo file system).
std::uint32_t LocalFolderDestinationProblem(const wxString& folder);

// Whether `destination` names a share ("//server/share..." or "\\server\share...").
bool IsShareDestination(const wxString& destination);
// Why the share `destination` cannot be the destination a desktop program names, 0 when it
// can: a server and a share, then folders, none of them empty, "." or "..". Whether the share
// takes its stored logon is for SetLocalBackupDrive to find.
std::uint32_t ShareDestinationProblem(const wxString& destination);

}  // namespace shares
