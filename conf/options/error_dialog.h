// The program's dialog for an operation that failed with a result code: the code's message and
// detail, a link to the brand's help page on the code, and for a failure of the network or of the
// proxy a link to the proxy settings. The link is offered only to a user who may change them (an
// administrator, the proxy type not forced): no copy of the program runs with raised rights to
// change them for anyone else.
//
// Threads: the GUI thread.
#pragma once

#include <wx/dialog.h>

#include <cstdint>
#include <functional>

class wxButton;
class wxHyperLink;
class wxStaticText;

namespace brelloc::conf {

class ErrorDialog : public wxDialog {
public:
    // `openProxy` opens the proxy settings; empty when this user may not change them.
    ErrorDialog(wxWindow* parent, std::int32_t code, std::function<void()> openProxy);

    // Whether a failure with `code` may come from the proxy settings (no network, a dropped,
    // refused or timed-out connection, a proxy that asks for a logon).
    static bool IsNetworkFailure(std::int32_t code);

    wxStaticText* message;
    wxHyperLink* helpLink = nullptr;    // absent when the brand has no help page
    wxStaticText* proxyText = nullptr;  // absent unless the link is offered
    wxHyperLink* proxyLink = nullptr;
    wxButton* ok;
};

}  // namespace brelloc::conf
