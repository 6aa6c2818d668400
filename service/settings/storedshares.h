// The network shares with a stored logon, as the settings hold them: the value names of the
// machine layer of "network_user" (the shares backup sets name) or of "localb_network_user"
// (the local backup's destination), each the share's path as entered ("\\server\share" or
// "//server/share"). The service connects them; the programs show them.
// Any thread; the sections are read when called.
#pragma once

#include <wx/string.h>

#include <set>

class SettingsSection;

inline constexpr const char* kBackupSetShareUsers = "network_user";
inline constexpr const char* kLocalBackupShareUsers = "localb_network_user";

// The share names stored in `users` (one of the sections above).
std::set<wxString> StoredShareNames(SettingsSection& users);
// Those of the backup sets' shares, read from a fresh section.
std::set<wxString> StoredBackupSetShares();
// A share path in the form shares are compared in: "/" separators, no trailing one.
wxString NormalizedSharePath(const wxString& path);
