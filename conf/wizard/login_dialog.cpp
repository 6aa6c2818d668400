/*
 * Builds the name and password form and the dialogs that end a sign-in. LoginDialog enables OK
 * once both boxes hold text; OnOk sends the login through m_send and sets m_waiting, and
 * OnLoginResult then ends the dialog or shows the error and allows another try. Without m_send, OK
 * just ends the dialog and the caller reads the boxes. Both dialog classes end through
 * EndSignInDialog, so they work in a modal loop or shown without one; EndOnceDialog adds a guard
 * against ending twice.
 */
#include "conf/wizard/login_dialog.h"

#include <wx/activityindicator.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/hyperlink.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "conf/wizard/wizard_flow.h"
#include "service/branding/branding.h"
#include "service/pipe/login_messages.h"

namespace brelloc::conf {

wxString SignInProductName() {
    const wxString name = Branding::GetText(1002);
    return name.empty() ? wxString("Backup") : name;
}

// Appends three items to `top`: the rows, the error line and the button row. The button row has to
// stay last, since LoginDialog inserts its optional controls at the item count less one.
SignInForm AddSignInForm(wxWindow* dialog, wxSizer* top, const wxString& okLabel) {
    SignInForm form;
    form.rows = new wxFlexGridSizer(2, 6, 8);
    form.rows->AddGrowableCol(1);
    form.rows->Add(new wxStaticText(dialog, wxID_ANY, "E-mail address:"), 0,
                   wxALIGN_CENTER_VERTICAL);
    form.user = new wxTextCtrl(dialog, 101, wxString(), wxDefaultPosition,
                               wxSize(dialog->FromDIP(200), -1), 0, wxDefaultValidator, "user");
    form.rows->Add(form.user, 1, wxEXPAND);
    form.rows->Add(new wxStaticText(dialog, wxID_ANY, "Password:"), 0, wxALIGN_CENTER_VERTICAL);
    form.password =
        new wxTextCtrl(dialog, 102, wxString(), wxDefaultPosition, wxSize(dialog->FromDIP(200), -1),
                       wxTE_PASSWORD, wxDefaultValidator, "password");
    form.rows->Add(form.password, 1, wxEXPAND);
    top->Add(form.rows, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 12);
    form.error = new wxStaticText(dialog, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize, 0,
                                  "status");
    form.error->SetForegroundColour(wxColour(170, 20, 20));
    top->Add(form.error, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 12);

    auto* row = new wxBoxSizer(wxHORIZONTAL);
    form.buttons = row;
    form.busy = new wxActivityIndicator(dialog, wxID_ANY);
    row->Add(form.busy, 0, wxALIGN_CENTER_VERTICAL);
    row->AddStretchSpacer();
    // With id 100 instead of wxID_OK, wxDialog's own OK handling does not end the dialog; the
    // click is left to the handler the dialog binds, which may keep it open.
    form.ok = new wxButton(dialog, 100, okLabel);
    row->Add(form.ok, 0, wxRIGHT, 6);
    row->Add(new wxButton(dialog, wxID_CANCEL, "Cancel"));
    top->Add(row, 0, wxEXPAND | wxALL, 12);
    return form;
}

// Works on a copy, so the box keeps what was typed: "  USER " stays there and "user" is returned.
wxString SignInForm::UserName() const {
    wxString name = user->GetValue();
    return name.Trim(true).Trim(false).Lower();
}

void SignInForm::ShowError(wxWindow* dialog, const wxString& text) {
    error->SetLabel(text);
    // Wrap breaks the label as it stands, so it follows SetLabel; Fit then grows the dialog to
    // hold the new lines.
    error->Wrap(dialog->FromDIP(360));
    dialog->Fit();
    password->SetFocus();
}

LoginDialog::LoginDialog(wxWindow* parent, Send send, bool offerNetworkSignIn, bool expired)
    : wxDialog(parent, wxID_ANY, wxString::Format("Sign in to %s", SignInProductName()),
               wxDefaultPosition, wxDefaultSize, wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX),
      m_send(std::move(send)) {
    SetName("login");
    auto* top = new wxBoxSizer(wxVERTICAL);
    if (m_send) {
        auto* intro = new wxStaticText(
            this, wxID_ANY,
            expired ? wxString::Format(
                          "Your sign-in to %s has expired. Sign in again to go on backing up.",
                          SignInProductName())
                    : wxString::Format("Sign in to %s to see and change how it backs up.",
                                       SignInProductName()));
        intro->SetName("intro");
        intro->Wrap(FromDIP(360));
        top->Add(intro, 0, wxALL, 12);
    }
    m_form = AddSignInForm(this, top, "Sign in");
    if (offerNetworkSignIn && !Branding::GetText(21180).empty()) {
        auto* network =
            new wxHyperlinkCtrl(this, 103, Branding::GetText(21180), wxString(), wxDefaultPosition,
                                wxDefaultSize, wxHL_DEFAULT_STYLE, "networklink");
        // Above the buttons' row.
        top->Insert(top->GetItemCount() - 1, network, 0, wxLEFT | wxRIGHT | wxTOP, 12);
        network->Bind(wxEVT_HYPERLINK, [this](wxHyperlinkEvent&) { EndModal(kOtherSignIn); });
    }
    SetSizerAndFit(top);
    CentreOnScreen();

    m_form.ok->Disable();
    m_form.user->Bind(wxEVT_TEXT, [this](wxCommandEvent&) { UpdateOk(); });
    m_form.password->Bind(wxEVT_TEXT, [this](wxCommandEvent&) { UpdateOk(); });
    m_form.ok->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnOk(); });
    // The request already queued is not withdrawn: its answer is dropped, as nobody waits.
    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { EndModal(wxID_CANCEL); }, wxID_CANCEL);
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) { EndModal(wxID_CANCEL); });
    m_form.password->SetFocus();
}

wxString LoginDialog::GetUserName() const {
    return m_form.UserName();
}

wxString LoginDialog::GetPassword() const {
    return m_form.password->GetValue();
}

void LoginDialog::SetUserName(const wxString& name) {
    // ChangeValue raises no text event, unlike typing, so the OK button is updated by hand.
    m_form.user->ChangeValue(name);
    UpdateOk();
}

wxString LoginDialog::Error() const {
    return m_form.error->GetLabel();
}

void LoginDialog::OfferKeepSignedIn(bool checked, bool fixed) {
    // The box is made on the first call; later calls only change its state. With the introduction,
    // rows, error line and button row there are 4 items, so it goes in at index 3 and the button
    // row moves to 4.
    if (m_keep == nullptr) {
        m_keep = new wxCheckBox(this, 104, "Keep me signed in", wxDefaultPosition, wxDefaultSize, 0,
                                wxDefaultValidator, "keep");
        wxSizer* top = GetSizer();
        top->Insert(top->GetItemCount() - 1, m_keep, 0, wxLEFT | wxRIGHT | wxTOP, 12);
        Fit();
    }
    m_keep->SetValue(checked);
    m_keep->Enable(!fixed);
}

bool LoginDialog::KeepSignedIn() const {
    return m_keep != nullptr && m_keep->GetValue();
}

void LoginDialog::UpdateOk() {
    m_form.ok->Enable(!m_waiting && !m_form.user->GetValue().empty() &&
                      !m_form.password->GetValue().empty());
}

void LoginDialog::OnOk() {
    if (!m_send) {
        EndModal(wxID_OK);
        return;
    }
    // A name of blanks alone enables OK, as UpdateOk tests the raw text; here it is trimmed to
    // nothing and not sent.
    if (m_waiting || GetUserName().empty() || GetPassword().empty()) {
        return;
    }
    const pipe::LoginPipeMessage login(GetUserName(), std::string(GetPassword().utf8_str()), false,
                                       wxString());
    m_form.error->SetLabel(wxString());
    // A failed send leaves m_waiting unset, so OK stays enabled and the user can try again at
    // once.
    if (!m_send(login)) {
        m_form.error->SetLabel(SignInErrorText(kServiceUnreachable));
        m_form.error->Wrap(FromDIP(360));
        Layout();
        return;
    }
    m_waiting = true;
    m_form.busy->Start();
    UpdateOk();
}

void LoginDialog::OnLoginResult(std::uint32_t code) {
    // The pending codes are not an answer: m_waiting stays set and the indicator keeps turning
    // until a final code comes.
    if (!m_waiting || code == kSignInPending || code == kSignInPendingToo) {
        return;
    }
    // Cleared before UpdateOk, which would otherwise leave OK disabled after a refusal.
    m_waiting = false;
    m_form.busy->Stop();
    UpdateOk();
    if (code == 0) {
        EndModal(wxID_OK);
        return;
    }
    if (code == kSetUpAnew) {
        EndModal(wxID_RESET);
        return;
    }
    m_form.ShowError(this, SignInErrorText(code));
}

void EndSignInDialog(wxDialog& dialog, int code, const std::function<void(int)>& onEnd) {
    if (dialog.IsModal()) {
        // The qualified name reaches wxDialog's own EndModal; a plain call would go to the
        // override that called this function and recurse.
        dialog.wxDialog::EndModal(code);
        return;
    }
    dialog.SetReturnCode(code);
    dialog.Hide();
    if (onEnd) {
        onEnd(code);
    }
}

void EndOnceDialog::EndModal(int code) {
    if (m_ended) {
        return;
    }
    // Set before Ending and the callback run, so an EndModal that either of them causes returns at
    // once.
    m_ended = true;
    Ending();
    EndSignInDialog(*this, code, m_onEnd);
}

void EndOnceDialog::FinishWaiting(wxSizer* top, wxActivityIndicator* busy, int cancelCode,
                                  const wxString& cancelLabel) {
    auto* cancel = new wxButton(this, wxID_CANCEL, cancelLabel);
    top->Add(cancel, 0, wxALIGN_CENTER | wxALL, 7);
    SetSizerAndFit(top);
    CentreOnScreen();
    busy->Start();
    cancel->Bind(wxEVT_BUTTON, [this, cancelCode](wxCommandEvent&) { EndModal(cancelCode); });
    Bind(wxEVT_CLOSE_WINDOW, [this, cancelCode](wxCloseEvent&) { EndModal(cancelCode); });
}

void LoginDialog::EndModal(int code) {
    EndSignInDialog(*this, code, m_onEnd);
}

}  // namespace brelloc::conf
