/*
 * Signs the user in with an organisation's sign-on name. Going forwards, a login result, a web
 * address, an authorisation code and a change of the service connection each become a call on the
 * wizard's NetworkCredFlow, and the Outcome it returns goes to Handle, which sets the controls for
 * its step. OnCancel resets the controls itself. Editable keeps the name box and the wizard's busy
 * state opposite: while the box is disabled for a wait, the wizard is busy.
 */
#include "conf/wizard/network_cred_page.h"

#include <wx/activityindicator.h>
#include <wx/hyperlink.h>
#include <wx/log.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "conf/wizard/sign_on_dialogs.h"
#include "conf/wizard/wizard_page_parts.h"
#include "service/settings/statesettings.h"

namespace brelloc::conf {

NetworkCredPage::NetworkCredPage(ConfigWizard* wizard)
    : WizardPagePanel(wizard, WizardPage::NetworkCred,
                      WizardText(PageTitleText(WizardPage::NetworkCred), "Sign in")) {
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    AddPageTop(this, sizer,
               WizardText(21182, wxString::Format("Sign in with your organisation's account to set "
                                                  "up %s on this computer.",
                                                  WizardProduct())));
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(PageLabel(this, WizardText(21184, "Organisation:"), "subdomainlabel"), 0,
             wxALIGN_CENTER_VERTICAL | wxRIGHT, 6);
    m_subdomain = new wxTextCtrl(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize, 0,
                                 wxDefaultValidator, "subdomain");
    row->Add(m_subdomain, 1, wxALIGN_CENTER_VERTICAL);
    row->Add(PageLabel(this, WizardText(21183, "sign-on name"), "subdomainsuffix"), 0,
             wxALIGN_CENTER_VERTICAL | wxLEFT, 6);
    sizer->Add(row, 0, wxEXPAND);
    sizer->AddSpacer(14);
    auto* status = new wxBoxSizer(wxHORIZONTAL);
    m_busy = new wxActivityIndicator(this, wxID_ANY);
    m_busy->Hide();
    status->Add(m_busy, 0, wxALIGN_TOP | wxRIGHT, 6);
    m_status = PageLabel(this, wxString(), "status");
    status->Add(m_status, 1, wxALIGN_TOP);
    m_cancel =
        new wxHyperlinkCtrl(this, wxID_ANY, WizardText(1326, "Cancel"), wxString(),
                            wxDefaultPosition, wxDefaultSize, wxHL_DEFAULT_STYLE, "cancelwait");
    m_cancel->Hide();
    status->Add(m_cancel, 0, wxALIGN_TOP | wxLEFT, 6);
    sizer->Add(status, 0, wxEXPAND);
    SetSizer(sizer);
    m_cancel->Bind(wxEVT_HYPERLINK, [this](wxHyperlinkEvent&) { OnCancel(); });
}

// Returns true only if the sign-in is done already, as when the user comes back to this page.
// Otherwise it starts one, unless one is running, and stays; Handle shows the next page when the
// flow reports SignedIn.
bool NetworkCredPage::LeaveForward() {
    NetworkCredFlow& flow = m_wizard->NetworkCred();
    if (flow.SignedIn()) {
        return true;
    }
    if (flow.Waiting()) {
        return false;
    }
    wxString subdomain = m_subdomain->GetValue();
    subdomain.Trim(true).Trim(false);
    m_subdomain->ChangeValue(subdomain);
    Handle(flow.Start(subdomain, CurrentSessionId(), Sender()));
    return false;
}

void NetworkCredPage::Entered() {
    if (m_wizard->NetworkCred().SignedIn()) {
        return;
    }
    m_subdomain->SetFocus();
    if (m_prefilled) {
        return;
    }
    // Set before the lookup starts, so that a second visit while it runs does not start another.
    m_prefilled = true;
    // The stored sign-on name starts the sign-in without a click, as the wizard opens.
    m_wizard->OffThread([this] {
        const wxString stored = StateSettings::GetSubdomain();
        return std::function<void()>([this, stored] {
            // While the setting was being read the user may have typed a name, left the page or
            // begun a sign-in; each of these wins over the stored name.
            if (!m_subdomain->IsEmpty() || stored.empty() ||
                m_wizard->Current() != WizardPage::NetworkCred ||
                m_wizard->NetworkCred().Waiting() || m_wizard->NetworkCred().SignedIn()) {
                return;
            }
            m_subdomain->ChangeValue(stored);
            // Takes the same path as going forwards by hand; the result is not needed, since
            // Handle moves the wizard on.
            LeaveForward();
        });
    });
}

void NetworkCredPage::OnLoginResult(std::uint32_t code) {
    Handle(m_wizard->NetworkCred().OnLogin(code, Sender()));
}

void NetworkCredPage::OnServiceConnection(bool connected) {
    Handle(m_wizard->NetworkCred().OnConnection(connected));
}

void NetworkCredPage::OnWebSignInAddress(const wxString& address) {
    Handle(m_wizard->NetworkCred().OnWebSignInAddress(address));
}

void NetworkCredPage::OnAuthCode() {
    Handle(m_wizard->NetworkCred().OnAuthCode(Sender()));
}

NetworkCredFlow::Send NetworkCredPage::Sender() {
    // The function captures the page, so it must not be kept beyond the page's life.
    return [this](const pipe::PipeMessageBase& m) { return m_wizard->SendToService(m); };
}

void NetworkCredPage::Handle(const NetworkCredFlow::Outcome& out) {
    switch (out.step) {
        case NetworkCredFlow::Step::Ignored:
            return;
        case NetworkCredFlow::Step::Waiting:
            Editable(false);
            m_busy->Show();
            m_busy->Start();
            m_cancel->Show();
            ShowPageStatus(m_status, WizardText(1248, "Signing in to your account..."), false, 400);
            Layout();
            return;
        case NetworkCredFlow::Step::OpenWebPage: {
            // Nothing here ends the flow, and the busy indicator and Cancel are left as they are,
            // so the user can still give up if the browser did not open.
            const bool opened = OpenSignOnPage(m_wizard->NetworkCred().Address());
            ShowPageStatus(m_status,
                           opened ? wxString("Sign in on your organisation's page in the "
                                             "browser; this page goes on once you have.")
                                  : wxString("The browser could not be opened."),
                           !opened, 400);
            Layout();
            return;
        }
        case NetworkCredFlow::Step::Failed:
            // Comes before SetFocus, because a disabled box cannot take the focus.
            Editable(true);
            m_busy->Stop();
            m_busy->Hide();
            m_cancel->Hide();
            ShowPageStatus(m_status, SignInErrorText(out.code), true, 400);
            m_subdomain->SetFocus();
            m_subdomain->SelectAll();
            Layout();
            return;
        case NetworkCredFlow::Step::SignedIn:
            m_busy->Stop();
            m_busy->Hide();
            m_cancel->Hide();
            ShowPageStatus(m_status, WizardText(1237, "Signed in."), false, 400);
            // The busy state is lifted directly and not through Editable(true), so the name box
            // stays disabled once the user is signed in.
            m_wizard->SetBusy(false);
            m_wizard->ShowPage(NextPage(Id(), m_wizard->Conditions()));
            return;
    }
}

void NetworkCredPage::OnCancel() {
    NetworkCredFlow& flow = m_wizard->NetworkCred();
    // With no sign-in running there is nothing to cancel, and the status line, which may hold an
    // error, is left alone.
    if (!flow.Waiting()) {
        return;
    }
    flow.Cancel();
    wxLogMessage("User canceled while waiting for Auth");
    Editable(true);
    m_busy->Stop();
    m_busy->Hide();
    m_cancel->Hide();
    ShowPageStatus(m_status, wxString(), false, 400);
    m_subdomain->SetFocus();
    m_subdomain->SelectAll();
    Layout();
}

void NetworkCredPage::Editable(bool editable) {
    m_subdomain->Enable(editable);
    m_wizard->SetBusy(!editable);
}

}  // namespace brelloc::conf
