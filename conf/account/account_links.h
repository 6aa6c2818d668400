// The main window's ways to the account, below the tabs: the account button (more storage, by
// buying it on the account's site or by asking the administrator), the renewal link under
// the notice that the account ends, and the link to restore from the account's web site. The site's
// pages open signed in through the service's one-time sign-in address; a mail to the administrator
// opens in the desktop's mail program.
//
// Threads: GUI thread only.
#pragma once

#include <functional>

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

// Restores from the account's web site: on unless the option "webrestores" turns them off, when
// the brand has the account's site, or the web restore page and sign-in addresses are used.
bool WebRestoresAvailable();
// The link to the web restore page, opened signed in through the service's one-time address;
// null when web restores are not available.
wxHyperLink* CreateWebRestoreLink(wxWindow* parent, const SendToServiceFn& send);

}  // namespace brelloc::conf
