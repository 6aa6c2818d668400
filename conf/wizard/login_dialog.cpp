#include "conf/wizard/login_dialog.h"

#include <wx/activityindicator.h>
#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "conf/wizard/wizard_flow.h"
#include "service/branding/branding.h"
#include "service/pipe/login_messages.h"

namespace brelloc::conf {

namespace {

wxString ProductName() {
    const wxString name = Branding::GetText(1002);
    return name.empty() ? wxString("Backup") : name;
}

}  // namespace

LoginDialog::LoginDialog(wxWindow* parent, Send send)
    : wxDialog(parent, wxID_ANY, wxString::Format("Sign in to %s", ProductName()),
               wxDefaultPosition, wxDefaultSize, wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX),
      m_send(std::move(send)) {
    SetName("login");
    auto* top = new wxBoxSizer(wxVERTICAL);
    if (m_send) {
        auto* intro = new wxStaticText(
            this, wxID_ANY,
            wxString::Format("Your sign-in to %s has expired. Sign in again to go on backing up.",
                             ProductName()));
        intro->Wrap(FromDIP(360));
        top->Add(intro, 0, wxALL, 12);
    }
    auto* grid = new wxFlexGridSizer(2, 6, 8);
    grid->AddGrowableCol(1);
    grid->Add(new wxStaticText(this, wxID_ANY, "E-mail address:"), 0, wxALIGN_CENTER_VERTICAL);
    m_user = new wxTextCtrl(this, 101, wxString(), wxDefaultPosition, wxSize(FromDIP(200), -1), 0,
                            wxDefaultValidator, "user");
    grid->Add(m_user, 1, wxEXPAND);
    grid->Add(new wxStaticText(this, wxID_ANY, "Password:"), 0, wxALIGN_CENTER_VERTICAL);
    m_password = new wxTextCtrl(this, 102, wxString(), wxDefaultPosition, wxSize(FromDIP(200), -1),
                                wxTE_PASSWORD, wxDefaultValidator, "password");
    grid->Add(m_password, 1, wxEXPAND);
    top->Add(grid, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 12);
    m_error =
        new wxStaticText(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize, 0, "status");
    m_error->SetForegroundColour(wxColour(170, 20, 20));
    top->Add(m_error, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 12);

    auto* row = new wxBoxSizer(wxHORIZONTAL);
    m_busy = new wxActivityIndicator(this, wxID_ANY);
    row->Add(m_busy, 0, wxALIGN_CENTER_VERTICAL);
    row->AddStretchSpacer();
    m_ok = new wxButton(this, 100, "Sign in");
    row->Add(m_ok, 0, wxRIGHT, 6);
    row->Add(new wxButton(this, wxID_CANCEL, "Cancel"));
    top->Add(row, 0, wxEXPAND | wxALL, 12);
    SetSizerAndFit(top);
    CentreOnScreen();

    m_ok->Disable();
    m_user->Bind(wxEVT_TEXT, [this](wxCommandEvent&) { UpdateOk(); });
    m_password->Bind(wxEVT_TEXT, [this](wxCommandEvent&) { UpdateOk(); });
    m_ok->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnOk(); });
    // The request already queued is not withdrawn: its answer is dropped, as nobody waits.
    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { EndModal(wxID_CANCEL); }, wxID_CANCEL);
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) { EndModal(wxID_CANCEL); });
    m_password->SetFocus();
}

wxString LoginDialog::GetUserName() const {
    wxString name = m_user->GetValue();
    return name.Trim(true).Trim(false).Lower();
}

wxString LoginDialog::GetPassword() const {
    return m_password->GetValue();
}

void LoginDialog::SetUserName(const wxString& name) {
    m_user->ChangeValue(name);
    UpdateOk();
}

wxString LoginDialog::Error() const {
    return m_error->GetLabel();
}

void LoginDialog::UpdateOk() {
    m_ok->Enable(!m_waiting && !m_user->GetValue().empty() && !m_password->GetValue().empty());
}

void LoginDialog::OnOk() {
    if (!m_send) {
        EndModal(wxID_OK);
        return;
    }
    if (m_waiting || GetUserName().empty() || GetPassword().empty()) {
        return;
    }
    const pipe::LoginPipeMessage login(GetUserName(), std::string(GetPassword().utf8_str()), false,
                                       wxString());
    m_error->SetLabel(wxString());
    if (!m_send(login)) {
        m_error->SetLabel(SignInErrorText(kServiceUnreachable));
        m_error->Wrap(FromDIP(360));
        Layout();
        return;
    }
    m_waiting = true;
    m_busy->Start();
    UpdateOk();
}

void LoginDialog::OnLoginResult(std::uint32_t code) {
    if (!m_waiting || code == kSignInPending || code == kSignInPendingToo) {
        return;
    }
    m_waiting = false;
    m_busy->Stop();
    UpdateOk();
    if (code == 0) {
        EndModal(wxID_OK);
        return;
    }
    if (code == kSetUpAnew) {
        EndModal(wxID_RESET);
        return;
    }
    const wxString message = SignInErrorText(code);
    m_error->SetLabel(message);
    m_error->Wrap(FromDIP(360));
    Fit();
    m_password->SetFocus();
}

void LoginDialog::EndModal(int code) {
    if (IsModal()) {
        wxDialog::EndModal(code);
        return;
    }
    SetReturnCode(code);
    Hide();
    if (m_onEnd) {
        m_onEnd(code);
    }
}

}  // namespace brelloc::conf
