// The main window's ways to the account, below the tabs: the account button (more storage, by
// buying it on the account's site through the more-storage dialog, which signs in again once it
// was added, or by asking the administrator), the renewal link under
// the notice that the account ends, and the link to restore from the account's web site. The site's
// pages open signed in through the service's one-time sign-in address; a mail to the administrator
// opens in the desktop's mail program.
//
// Threads: GUI thread only.
#pragma once

#include <functional>

#include <wx/string.h>

class wxButton;
class wxHyperLink;
class wxWindow;

namespace brelloc::pipe {
class PipeMessageBase;
}

namespace brelloc::conf {

using SendToServiceFn = std::function<bool(const pipe::PipeMessageBase&)>;

// Null when there is no way to more storage (no site address in the brand, and requests not
// allowed or no administrator's address known).
wxButton* CreateAccountButton(wxWindow* parent, const SendToServiceFn& send);
// Null when the brand names no renewal address and the program does not sign in by itself.
wxHyperLink* CreateRenewalLink(wxWindow* parent, const SendToServiceFn& send);

// The link to the web restore page, opened signed in through the service's one-time address;
// null when web restores are not available
// (gui::WebRestoresAvailable).
wxHyperLink* CreateWebRestoreLink(wxWindow* parent, const SendToServiceFn& send);

// The support site, for a brand without help: its address with the state's placeholders filled
// in, when the option "showsupportlinks" is on; empty otherwise.
wxString SupportAddress();
// The link to it; null when SupportAddress() is empty.
wxHyperLink* CreateSupportLink(wxWindow* parent);

}  // namespace brelloc::conf
