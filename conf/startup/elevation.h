// Whether this copy of the program may change what every user of the machine shares (conf.dat,
// the machine settings). An administrator (root, or a member of the admin group) writes them
// directly; anyone else gets what a user without rights gets (read-only views, refusals). No
// window asks for rights: no toolkit program runs with raised rights.
#pragma once

#include <wx/string.h>

namespace brelloc::conf {

// True for a user who is not an administrator.
bool IsProcessUnelevated(const char* adminGroup = nullptr);

// What a user outside the admin group is told when asking for an administrator's action: the
// program cannot raise its own rights, so the way is membership of `adminGroup` (default: the
// administrators' group of platform/admingroup.h; given by an
// administrator, effective at the next sign-in), or an administrator's own session.
wxString AdministratorHowTo(const wxString& product, const wxString& user,
                            const char* adminGroup = nullptr);

}  // namespace brelloc::conf
