/*
 * Asks for the password again, or submits one already known, and has the service refresh the
 * sign-in with it. RefreshToken opens the dialog without a modal loop; OnOk sends the request, and
 * the dialog then listens on wxTheApp for the result or a lost connection. Both go through
 * OnRefreshResult, where RefreshResultStep decides whether to wait on, end or show an error. A
 * preset password that is refused ends the dialog, and RefreshToken opens a second one to ask the
 * user. Without a send function the dialog is a plain prompt.
 */
#include "conf/wizard/token_refresh.h"

#include <memory>

#include <wx/activityindicator.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "conf/wizard/login_dialog.h"
#include "conf/wizard/wizard_flow.h"
#include "service/pipe/login_messages.h"
#include "service/pipe/pipe_events.h"

namespace brelloc::conf {

// Decides from plain values alone what a result means. The waiting test comes first, so code 0
// gives Refreshed during a request but Ignore after it. Another failure gives Refused for a preset
// password, as there is no visible box to correct, and ShowError for a typed one.
RefreshStep RefreshResultStep(bool waiting, std::uint32_t code, bool presetPassword) {
    if (!waiting) {
        return RefreshStep::Ignore;
    }
    if (code == kSignInPending || code == kSignInPendingToo) {
        return RefreshStep::KeepWaiting;
    }
    if (code == 0) {
        return RefreshStep::Refreshed;
    }
    return presetPassword ? RefreshStep::Refused : RefreshStep::ShowError;
}

RefreshTokenDialog::RefreshTokenDialog(wxWindow* parent, const wxString& userName,
                                       const wxString& presetPassword, bool forRestore, Send send)
    : wxDialog(parent, wxID_ANY, wxString::Format("Sign in to %s", SignInProductName()),
               wxDefaultPosition, wxDefaultSize, wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX),
      m_send(std::move(send)),
      m_preset(presetPassword),
      m_hasPreset(!presetPassword.empty()),
      m_forRestore(forRestore) {
    SetName("refresh-token");
    const bool preset = HasPreset();
    auto* top = new wxBoxSizer(wxVERTICAL);
    if (m_send && !preset) {
        auto* intro = new wxStaticText(
            this, wxID_ANY,
            m_forRestore
                ? wxString::Format("Enter your %s password to restore files.", SignInProductName())
                : wxString::Format("Enter your %s password to go on backing up.",
                                   SignInProductName()));
        intro->Wrap(FromDIP(360));
        top->Add(intro, 0, wxALL, 12);
    }
    m_form = AddSignInForm(this, top, "OK");
    m_form.user->ChangeValue(userName);
    if (preset) {
        m_form.buttons->Insert(1, new wxStaticText(this, wxID_ANY, "Signing in..."), 0,
                               wxALIGN_CENTER_VERTICAL | wxLEFT, 6);
        // Only the wait shows: the rows are there for GetUserName and GetPassword.
        top->Hide(m_form.rows);
        m_form.error->Hide();
        m_form.ok->Hide();
    }
    SetSizerAndFit(top);
    if (preset) {
        SetMinSize(wxSize(FromDIP(320), -1));
        Fit();
    }
    CentreOnScreen();

    m_form.ok->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnOk(); });
    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { EndModal(wxID_CANCEL); }, wxID_CANCEL);
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) { EndModal(wxID_CANCEL); });
    // Submits the preset as the dialog is initialised. Skip lets the default handling of the event
    // run as well.
    Bind(wxEVT_INIT_DIALOG, [this](wxInitDialogEvent& event) {
        event.Skip();
        SubmitPreset();
    });
    m_form.password->SetFocus();
}

// A dialog destroyed without passing through EndModal still takes its handlers off wxTheApp here.
RefreshTokenDialog::~RefreshTokenDialog() {
    EndWaiting();
}

wxString RefreshTokenDialog::GetUserName() const {
    return m_form.UserName();
}

wxString RefreshTokenDialog::GetPassword() const {
    return m_form.password->GetValue();
}

wxString RefreshTokenDialog::Error() const {
    return m_form.error->GetLabel();
}

// Reached from both the init event and RefreshToken; the flag makes sure the preset is sent only
// once, whichever comes first.
void RefreshTokenDialog::SubmitPreset() {
    if (!m_hasPreset || m_presetSubmitted) {
        return;
    }
    m_presetSubmitted = true;
    m_form.password->ChangeValue(m_preset);
    m_preset.clear();  // the box holds it from here on
    OnOk();
}

// OK stays enabled and refuses here: GTK draws a button enabled again as disabled.
void RefreshTokenDialog::OnOk() {
    // With nothing to send to, OK just closes the dialog and the caller reads the boxes through
    // GetUserName and GetPassword.
    if (!m_send) {
        EndModal(wxID_OK);
        return;
    }
    if (m_waiting || GetUserName().empty() || GetPassword().empty()) {
        return;
    }
    // The password goes out as UTF-8 bytes, so a letter outside ASCII takes more than one: "é" is
    // sent as two.
    const std::string password(GetPassword().utf8_str());
    const pipe::RefreshTokenPipeMessage refresh(
        GetUserName(), pipe::ByteString(password.begin(), password.end()), m_forRestore);
    m_form.error->SetLabel(wxString());
    // Listening first: the answer cannot arrive before the request is queued, and a request that
    // could not be handed over is answered here as the service's absence.
    BeginWaiting();
    if (!m_send(refresh)) {
        OnRefreshResult(kServiceUnreachable);
    }
}

void RefreshTokenDialog::BeginWaiting() {
    m_waiting = true;
    if (!m_form.busy->IsRunning()) {
        m_form.busy->Start();
    }
    // Bound once for each wait; a second Bind would deliver every result twice.
    if (!m_listening && wxTheApp != nullptr) {
        wxTheApp->Bind(wxEVT_REFRESH_TOKEN_RESULT, &RefreshTokenDialog::OnResultEvent, this);
        wxTheApp->Bind(wxEVT_SERVICE_CONNECTION, &RefreshTokenDialog::OnConnection, this);
        m_listening = true;
    }
}

// Undoes BeginWaiting and may be called repeatedly: the handlers are removed only while
// m_listening is set. After a refusal it leaves the dialog ready for another OK.
void RefreshTokenDialog::EndWaiting() {
    if (m_listening && wxTheApp != nullptr) {
        wxTheApp->Unbind(wxEVT_REFRESH_TOKEN_RESULT, &RefreshTokenDialog::OnResultEvent, this);
        wxTheApp->Unbind(wxEVT_SERVICE_CONNECTION, &RefreshTokenDialog::OnConnection, this);
    }
    m_listening = false;
    m_waiting = false;
    m_form.busy->Stop();
}

void RefreshTokenDialog::OnResultEvent(wxRefreshTokenResultEvent& event) {
    // Skipped so that other handlers of the application still see the event; OnConnection does the
    // same.
    event.Skip();
    OnRefreshResult(event.result);
}

void RefreshTokenDialog::OnConnection(wxServiceConnectionEvent& event) {
    event.Skip();
    // A connection lost during a request ends the wait as an unreachable service. Without a
    // request, RefreshResultStep ignores it.
    if (event.connected == 0) {
        OnRefreshResult(kServiceUnreachable);
    }
}

void RefreshTokenDialog::OnRefreshResult(std::uint32_t code) {
    switch (RefreshResultStep(m_waiting, code, HasPreset())) {
        case RefreshStep::Ignore:
        // For a pending code the handlers stay bound and the indicator keeps running, since the
        // final result is still to come.
        case RefreshStep::KeepWaiting:
            return;
        case RefreshStep::Refreshed:
            EndWaiting();
            EndModal(wxID_OK);
            return;
        case RefreshStep::Refused:
            EndWaiting();
            EndModal(kRefreshRefused);
            return;
        case RefreshStep::ShowError:
            EndWaiting();
            m_form.ShowError(this, SignInErrorText(code));
            // The dialog stays open with the refused password selected, so typing replaces it and
            // OK sends again.
            m_form.password->SelectAll();
            return;
    }
}

// Stops listening before the end is reported, so a late result cannot reach a dialog that is
// already closing.
void RefreshTokenDialog::EndModal(int code) {
    EndWaiting();
    EndSignInDialog(*this, code, m_onEnd);
}

void RefreshToken(wxWindow* parent, const wxString& userName, const wxString& presetPassword,
                  bool forRestore, RefreshTokenDialog::Send send, std::function<void(int)> done) {
    auto* dialog = new RefreshTokenDialog(parent, userName, presetPassword, forRestore, send);
    dialog->SetOnEnd([dialog, parent, userName, forRestore, send, done](int code) {
        // This runs inside the dialog's own callback, so its destruction is queued until that has
        // returned.
        dialog->CallAfter([dialog] { dialog->Destroy(); });
        if (code == kRefreshRefused) {
            // The second dialog has no preset, so it cannot end with kRefreshRefused and this
            // happens at most once. `done` is left to that dialog and hears one result for the
            // whole sequence.
            RefreshToken(parent, userName, wxString(), forRestore, send, done);
            return;
        }
        if (done) {
            done(code == wxID_OK ? wxID_OK : wxID_CANCEL);
        }
    });
    dialog->Show();
    if (dialog->HasPreset()) {
        dialog->SubmitPreset();
    }
}

}  // namespace brelloc::conf
