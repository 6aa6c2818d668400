#include "conf/options/share_check_dialog.h"

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "conf/options/pipe_listener.h"
#include "service/pipe/credential_messages.h"
#include "service/pipe/pipe_message.h"

namespace brelloc::conf {

namespace {

wxTextCtrl* ShareField(wxWindow* parent, const char* name, long style = 0) {
    return new wxTextCtrl(parent, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(300, -1),
                          style, wxDefaultValidator, name);
}

}  // namespace

ShareCheckDialog::ShareCheckDialog(wxWindow* parent, PipeSender send)
    : wxDialog(parent, wxID_ANY, "Network share", wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE, "sharecheck"),
      m_send(std::move(send)) {
    share = ShareField(this, "share");
    share->SetHint("//server/share");
    user = ShareField(this, "user");
    password = ShareField(this, "password", wxTE_PASSWORD);
    check = new wxButton(this, wxID_ANY, "Check", wxDefaultPosition, wxDefaultSize, 0,
                         wxDefaultValidator, "check");
    outcome = new wxStaticText(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(420, -1), 0,
                               "outcome");
    close = new wxButton(this, wxID_CLOSE);
    auto* grid = new wxFlexGridSizer(2, 6, 12);
    const auto add = [this, grid](const wxString& label, wxWindow* control) {
        grid->Add(new wxStaticText(this, wxID_ANY, label), 0, wxALIGN_CENTER_VERTICAL);
        grid->Add(control, 0, wxEXPAND);
    };
    add("Share", share);
    add("User", user);
    add("Password", password);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(
        new wxStaticText(this, wxID_ANY, "The backup service signs on to the share as this user."),
        wxSizerFlags().Border(wxALL, 12));
    sizer->Add(grid, wxSizerFlags().Border(wxLEFT | wxRIGHT, 12));
    sizer->Add(check, wxSizerFlags().Border(wxALL, 12));
    sizer->Add(outcome, wxSizerFlags().Border(wxLEFT | wxRIGHT, 12));
    sizer->Add(close, wxSizerFlags().Right().Border(wxALL, 12));
    SetSizerAndFit(sizer);
    check->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { Check(); });
    close->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { Close(); });
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) {
        password->ChangeValue(wxEmptyString);
        EndOrHide(*this, wxID_CLOSE);
    });
    m_listener = std::make_unique<PipeListener>(
        [this](const pipe::PipeMessage& message) { OnPipeMessage(message); },
        [this](bool connected) {
            if (!connected && m_state == State::Checking) {
                ShowState(State::Unreachable, "The backup service went away before it answered.");
            }
        });
}

void ShareCheckDialog::Check() {
    if (m_state == State::Checking) {
        return;
    }
    const wxString problem = SharePathProblem(share->GetValue());
    if (!problem.empty()) {
        ShowState(State::Idle, problem);
        return;
    }
    m_checking = ShareWithBackslashes(share->GetValue());
    const pipe::ValidateShareCredentialsPipeMessage request(m_checking, user->GetValue(),
                                                            password->GetValue());
    if (!m_send || !m_send(request)) {
        ShowState(State::Unreachable, "The backup service cannot be reached: nothing was checked.");
        return;
    }
    ShowState(State::Checking, "Checking...");
}

void ShareCheckDialog::OnPipeMessage(const pipe::PipeMessage& message) {
    if (m_state != State::Checking ||
        message.id != pipe::PipeMessageId::QM_VALIDATE_SHARE_CREDS_RESULT ||
        message.text.CmpNoCase(m_checking) != 0) {
        return;
    }
    if (message.int1 == 0) {
        ShowState(State::Accepted, "The backup service signed on to the share.");
    } else {
        ShowState(State::Refused,
                  wxString::Format("The backup service could not sign on to the share: check its "
                                   "path, the user and the password (error %u).",
                                   static_cast<unsigned>(message.int2)));
    }
}

void ShareCheckDialog::ShowState(State state, const wxString& text) {
    m_state = state;
    outcome->SetLabel(text);
    outcome->SetForegroundColour(state == State::Accepted   ? wxColour(0, 110, 0)
                                 : state == State::Checking ? *wxBLACK
                                                            : wxColour(176, 0, 0));
    // The button stays enabled (a check under way ignores it): GTK draws a re-enabled button
    // as disabled until the pointer crosses it.
    outcome->Wrap(420);
    GetSizer()->Fit(this);
    Layout();
}

}  // namespace brelloc::conf
