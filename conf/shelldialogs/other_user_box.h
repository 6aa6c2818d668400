// The box that refuses a directory account's restores, or its configuration at start-up, to a
// user other than the machine administrator user (service/helpers/mau_check.h). The namespace
// view, the main window's Restore tab and the start-up show the same one.
//
// GUI thread only.
#pragma once

#include <wx/string.h>

class wxWindow;

namespace brelloc::conf {

// OtherUserNotice of `mauName` (the service's answer; empty when it names nobody) as a warning
// with an OK button over `parent`.
void TellOtherUser(wxWindow* parent, const wxString& mauName);

}  // namespace brelloc::conf
