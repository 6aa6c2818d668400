// Folder junctions as symbolic links: CreateJunction makes `junction` a link to the absolute
// form of `target` (without a trailing "/", except for "/" itself); an existing empty folder at
// `junction` is replaced, anything else there makes it fail. ReadJunctionTarget reads the link
// back. Both report through their result and the thread's Windows last error; any thread.
#pragma once

#include <wx/string.h>

bool CreateJunction(const wxString& junction, const wxString& target);
// False with ERROR_INVALID_PARAMETER when `junction` is not a link.
bool ReadJunctionTarget(wxString& target, const wxString& junction);
