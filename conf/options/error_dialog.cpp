/*
 * Builds a dialog for one error code from the texts found for it, with an OK button at the bottom.
 * Two parts between them are optional: a link to a help page when there is an address for the
 * code, and a hint with a link to the proxy settings when the code is a network failure and the
 * caller gave a way to open them. The constructor does all the work, adding to the sizer from top
 * to bottom, so the order of the steps is the order on screen.
 */
#include "conf/options/error_dialog.h"

#include <wx/button.h>
#include <wx/log.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "gui/address/error_help.h"
#include "gui/widgets/hyperlink.h"
#include "service/branding/branding.h"
#include "service/results/errorcodes.h"

namespace brelloc::conf {

// Decides whether proxy advice makes sense for a code. A code not listed here, known or not,
// counts as no network failure.
bool ErrorDialog::IsNetworkFailure(std::int32_t code) {
    switch (code) {
        case EC_NETWORK_UNREACHABLE:
        case EC_CONNECTION_TIMED_OUT:
        case EC_CONNECTION_FAILED:
        case EC_PROXY_ERROR:
            return true;
        default:
            return false;
    }
}

ErrorDialog::ErrorDialog(wxWindow* parent, std::int32_t code, std::function<void()> openProxy)
    : wxDialog(parent, wxID_ANY, "Backup error", wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX, "errordialog") {
    const auto known = static_cast<BrellocErrorCode>(code);
    const wxString text = GetErrorMessage(known);
    const wxString detail = GetErrorDetail(known);
    // Logs both texts as they were found, even when empty, before the fallback below picks what
    // the user sees.
    wxLogError("ErrorDialog - %s : %s", detail, text);
    // Without the branding's texts the code alone still tells what failed.
    const wxString shown =
        !text.empty() && !detail.empty() ? text + "\n\n" + detail
        : !text.empty()                  ? text
        : !detail.empty()
            ? detail
            : wxString::Format("The operation failed (error 0x%08x).", static_cast<unsigned>(code));
    message = new wxStaticText(this, wxID_ANY, shown, wxDefaultPosition, wxDefaultSize,
                               wxALIGN_CENTRE_HORIZONTAL, "message");
    // Wrapping has to come before SetSizerAndFit, so that the dialog is fitted to the broken lines
    // and not to one long line.
    message->Wrap(420);
    ok = new wxButton(this, wxID_OK, "OK", wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator,
                      "ok");
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(message, wxSizerFlags().Centre().Border(wxALL, 12));
    // The brand's help page on the code; a brand without one gets no link (a label is no
    // address to open).
    const wxString help = gui::GetErrorHelpText(code);
    if (!help.empty()) {
        // Falls back from text to detail to the code, so the name put into the label is not empty:
        // code 5 without texts becomes "error 0x00000005".
        const wxString named = !text.empty() ? text
                               : !detail.empty()
                                   ? detail
                                   : wxString::Format("error 0x%08x", static_cast<unsigned>(code));
        wxString label = Branding::FormatString(1371, {named});
        // An empty label would leave nothing to click, so a fixed wording steps in.
        if (label.empty()) {
            label = "Get help with this error";
        }
        helpLink = new wxHyperLink();
        helpLink->Create(this, wxID_ANY, label, "helplink");
        helpLink->SetURL(help);
        sizer->Add(helpLink, wxSizerFlags().Centre().Border(wxLEFT | wxRIGHT, 7));
    }
    // Both conditions are needed: an empty function would throw when the link is clicked. The
    // handler below takes openProxy over by move, so it must not be used after that.
    if (openProxy && IsNetworkFailure(code)) {
        proxyText = new wxStaticText(this, wxID_ANY,
                                     "If you reach the Internet through a proxy server, check "
                                     "its settings.",
                                     wxDefaultPosition, wxDefaultSize, 0, "proxytext");
        proxyLink = new wxHyperLink();
        proxyLink->Create(this, wxID_ANY, "Proxy settings...", "proxylink");
        // The link's click is handled here, so it opens no address.
        proxyLink->Bind(wxEVT_BUTTON,
                        [openProxy = std::move(openProxy)](wxCommandEvent&) { openProxy(); });
        sizer->Add(proxyText, wxSizerFlags().Centre().Border(wxLEFT | wxRIGHT | wxTOP, 12));
        sizer->Add(proxyLink, wxSizerFlags().Centre().Border(wxLEFT | wxRIGHT, 7));
    }
    // Added last to stand below whichever optional parts were made. Its wxID_OK lets wxDialog
    // close itself without a handler here.
    sizer->Add(ok, wxSizerFlags().Centre().Border(wxALL, 12));
    SetSizerAndFit(sizer);
    // The fitted size becomes the minimum, so this line must follow the fitting.
    SetMinSize(GetSize());
}

}  // namespace brelloc::conf
