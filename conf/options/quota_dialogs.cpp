/*
 * Takes the user through adding storage and warns about old mobile connection software. The
 * storage dialog opens the account page when it is initialised; OK then sends a sign-in request
 * over the pipe and waits for the answer, which comes back as an event on the application object.
 * StartWaiting and StopWaiting keep the waiting flag, the event binding and the controls in step,
 * and the send failure, the answer and Cancel all leave the wait through StopWaiting.
 * RunMoreStorage wraps the dialog for callers and copies out the quota after success. The mobile
 * warning only stores the state of its check box.
 */
#include "conf/options/quota_dialogs.h"

#include <wx/activityindicator.h>
#include <wx/app.h>
#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/statline.h>
#include <wx/stattext.h>

#include "conf/options/bandwidth_measure.h"
#include "conf/options/error_dialog.h"
#include "conf/options/options_model.h"
#include "conf/options/pipe_listener.h"
#include "gui/account/login_token.h"
#include "service/branding/branding.h"
#include "service/pipe/login_messages.h"
#include "service/pipe/pipe_events.h"

namespace brelloc::conf {

// Builds the controls without contacting anything: the browser page waits for the initialisation
// event, and the sign-in for OK. Either callback may be empty; OnOk and OnLoginResult test them
// before the call.
UpdateQuotaDialog::UpdateQuotaDialog(wxWindow* parent, const wxString& title, PipeSender send,
                                     std::function<void(std::int32_t)> showError)
    : wxDialog(parent, wxID_ANY, title, wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX, "updatequota"),
      m_send(std::move(send)),
      m_showError(std::move(showError)) {
    SetBackgroundColour(*wxWHITE);
    if (parent != nullptr) {
        wxFont font = parent->GetFont();
        // Only larger parent fonts shrink: 12 points become 9, while 11 stays 11.
        if (font.GetPointSize() > 11) {
            font.SetPointSize(font.GetPointSize() - 3);
        }
        SetFont(font);
    }
    message = new wxStaticText(
        this, wxID_ANY,
        "Your browser shows the page where you can add storage to your account. When you have "
        "added it, press OK: the program then signs in again and reads your new storage.");
    message->Wrap(338);
    auto* buttons = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxNO_BORDER);
    buttons->SetBackgroundColour(wxColour(230, 230, 230));
    ok = new wxButton(buttons, wxID_OK, "OK");
    cancel = new wxButton(buttons, wxID_CANCEL, "Cancel");
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->AddStretchSpacer();
    row->Add(ok, 0, wxALL, 7);
    row->Add(cancel, 0, wxRIGHT | wxTOP | wxBOTTOM, 7);
    buttons->SetSizer(row);
    // Made with its longest text so that the layout keeps room for it.
    status = new wxStaticText(this, wxID_ANY, "Reading your account's storage...");
    status->Wrap(380);
    throbber = new wxActivityIndicator(this, wxID_ANY);
    throbber->Hide();
    auto* waitRow = new wxBoxSizer(wxHORIZONTAL);
    waitRow->AddSpacer(14);
    waitRow->Add(throbber, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT | wxTOP | wxBOTTOM, 7);
    waitRow->Add(status, 1, wxALIGN_CENTER_VERTICAL | wxRIGHT | wxTOP | wxBOTTOM, 7);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(message, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 14);
    sizer->Add(waitRow, 0, wxEXPAND);
    sizer->AddStretchSpacer();
    sizer->Add(new wxStaticLine(this), 0, wxEXPAND);
    sizer->Add(buttons, 0, wxEXPAND);
    SetSizerAndFit(sizer);
    // Emptied only after the fit, because the fitted size must already include the waiting text.
    status->SetLabel(wxEmptyString);
    CentreOnParent();

    ok->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnOk(); });
    // A wait is ended before the dialog is, so that an answer still on its way finds no handler
    // and cannot end the dialog a second time with wxID_OK.
    cancel->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
        if (m_waiting) {
            StopWaiting();
        }
        EndOrHide(*this, wxID_CANCEL);
    });
    // ShowModal raises this event, so the page opens once the dialog is really used. Skip lets
    // wxDialog do its own initialisation as well.
    Bind(wxEVT_INIT_DIALOG, [this](wxInitDialogEvent& event) {
        gui::OpenAccountPageSignedIn(gui::AccountPage::QuotaUpgrade, m_send);
        event.Skip();
    });
}

// The application object normally outlives the dialog, so a binding left from a wait is taken off
// here. wxTheApp can be null when no application exists.
UpdateQuotaDialog::~UpdateQuotaDialog() {
    if (m_listening && wxTheApp != nullptr) {
        wxTheApp->Unbind(wxEVT_LOGIN_RESULT, &UpdateQuotaDialog::OnLoginEvent, this);
    }
}

// Waiting starts before the request goes out, so the handler is already bound when the answer
// comes. A missing sender counts like a failed send: the wait is undone and OK can be pressed
// again.
void UpdateQuotaDialog::OnOk() {
    StartWaiting();
    // No name and no password: the service signs its stored user in again (the name is sealed
    // in the service's state, which this program cannot open).
    const pipe::LoginPipeMessage login(wxString(), {}, false, wxString(), pipe::kNoSession, false);
    if (!m_send || !m_send(login)) {
        StopWaiting();
        if (m_showError) {
            m_showError(kServiceUnreachable);
        }
    }
}

// Skip passes the event on to the application's other handlers. The quota is stored before
// OnLoginResult because that call may end the dialog, after which the caller reads it. It is
// stored for every result, so the values count only once the dialog has ended with wxID_OK.
void UpdateQuotaDialog::OnLoginEvent(wxLoginResultEvent& event) {
    event.Skip();
    m_quota = event.quota;
    m_quotaUsed = event.quotaUsed;
    OnLoginResult(static_cast<std::int32_t>(event.result));
}

void UpdateQuotaDialog::OnLoginResult(std::int32_t code) {
    // An answer to another window's sign-in, or a step on the way: not this dialog's end.
    if (!m_waiting || code == kLoginInProgress || code == kLoginPending) {
        return;
    }
    // Stopped before the error is shown: the error dialog is modal and runs its own event loop, in
    // which a further answer must not be taken for this request. After a failure the dialog stays
    // open for another try.
    StopWaiting();
    if (code == 0) {
        EndOrHide(*this, wxID_OK);
    } else if (m_showError) {
        m_showError(code);
    }
}

// OK is disabled so that one request is under way at a time, and m_listening keeps the handler
// from being bound twice.
void UpdateQuotaDialog::StartWaiting() {
    m_waiting = true;
    throbber->Show();
    status->SetLabel("Reading your account's storage...");
    Layout();
    throbber->Start();
    ok->Disable();
    if (!m_listening && wxTheApp != nullptr) {
        wxTheApp->Bind(wxEVT_LOGIN_RESULT, &UpdateQuotaDialog::OnLoginEvent, this);
        m_listening = true;
    }
}

// Undoes StartWaiting. Unbind has to name the same method and object as Bind did, or the handler
// would stay bound.
void UpdateQuotaDialog::StopWaiting() {
    if (m_listening && wxTheApp != nullptr) {
        wxTheApp->Unbind(wxEVT_LOGIN_RESULT, &UpdateQuotaDialog::OnLoginEvent, this);
    }
    m_listening = false;
    status->SetLabel(wxEmptyString);
    ok->Enable();
    throbber->Stop();
    throbber->Hide();
    m_waiting = false;
}

// The callback needs the dialog as the error's parent, but it is made before the dialog exists. It
// therefore captures the pointer by reference, and the pointer is set before ShowModal, so before
// an error can be shown.
int RunMoreStorage(wxWindow* parent, PipeSender send, AccountStorage* signedIn) {
    const wxString title = Branding::GetText(20136);
    UpdateQuotaDialog* shown = nullptr;
    UpdateQuotaDialog dialog(parent, title.empty() ? wxString("More storage") : title,
                             std::move(send), [&shown](std::int32_t code) {
                                 ErrorDialog failure(shown, code, {});
                                 failure.ShowModal();
                             });
    shown = &dialog;
    const int result = dialog.ShowModal();
    // After any other result the caller's values stay as they were.
    if (result == wxID_OK && signedIn != nullptr) {
        *signedIn = {dialog.Quota(), dialog.QuotaUsed()};
    }
    return result;
}

MobileUpgradeDialog::MobileUpgradeDialog(wxWindow* parent)
    : wxDialog(parent, wxID_ANY, "Mobile connection software", wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX, "mobileupgrade") {
    auto* text = new wxStaticText(
        this, wxID_ANY,
        "The mobile connection software on this computer is too old for the mobile network "
        "rules: backups and restores may run over mobile connections whatever the rules say. "
        "Install a newer version to have the rules followed.");
    text->Wrap(350);
    // The box says the opposite of the stored setting: ticking it passes false to
    // SetMobileUpgradeWarn, clearing it again passes true.
    dontWarn = new wxCheckBox(this, 100, "Don't show this warning again", wxDefaultPosition,
                              wxDefaultSize, 0, wxDefaultValidator, "dontwarn");
    ok = new wxButton(this, wxID_OK, "OK");
    // OK has no handler here: wxDialog itself ends the dialog for a button with wxID_OK.
    ok->SetDefault();
    ok->SetFocus();
    auto* icon = new wxStaticBitmap(this, wxID_ANY,
                                    wxArtProvider::GetBitmap(wxART_WARNING, wxART_MESSAGE_BOX));
    auto* column = new wxBoxSizer(wxVERTICAL);
    column->Add(text);
    column->AddSpacer(15);
    column->Add(dontWarn);
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(icon);
    row->AddSpacer(15);
    row->Add(column, 1);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(row, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 10);
    sizer->Add(ok, 0, wxALIGN_RIGHT | wxALL, 10);
    SetSizerAndFit(sizer);
    // Written at every click: the user's own choice, kept whatever the dialog's end.
    dontWarn->Bind(wxEVT_CHECKBOX,
                   [this](wxCommandEvent&) { SetMobileUpgradeWarn(!dontWarn->GetValue()); });
}

}  // namespace brelloc::conf
