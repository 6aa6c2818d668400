// Web addresses the programs open for the user. Values from the service, the account or a
// downloaded file fill the account placeholders percent-encoded, so that none can add a path,
// a query or a header; only "https://" addresses and a plain "mailto:" with one valid address
// are opened, through xdg-open with an argument vector (no shell).
#pragma once

#include <functional>

#include <wx/string.h>

namespace brelloc::gui {

// Every byte of the UTF-8 text outside A-Z a-z 0-9 - . _ ~ as %XX.
wxString PercentEncode(const wxString& value);
// The same for a path, its "/" kept: the path part of a "file://" address.
std::string PercentEncodePath(const std::string& path);

// "$extpartnerid", "$extusergroupid", "$extuserid", "$extmachineid" (in this order, every
// occurrence) replaced by the encoded value `lookup` gives for the state value of that name
// ("extid_partner" ...).
wxString ExpandUrlPlaceholders(const wxString& url,
                               const std::function<wxString(const char* key)>& lookup);

bool IsOpenableAddress(const wxString& url);
// False when the address is refused (logged) or the desktop's opener cannot be started.
// `holdsSecret`: the address carries a sign-in: the log does not name it, and the opener is
// given a page in the user's private folder that leads on to it (a command line is readable by
// every local user).
bool OpenAddress(const wxString& url, bool holdsSecret = false);

// Opens the folder `folder` names (an absolute path) in the desktop's file manager; false when
// the desktop's opener could not be started.
bool OpenFolder(const wxString& folder);
// Opens the folder of the file `path` names (an absolute path) in the desktop's file manager;
// false when the desktop's opener could not be started.
bool ShowInFolder(const wxString& path);

}  // namespace brelloc::gui
