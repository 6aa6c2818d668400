#include "conf/wizard/activation_dialogs.h"

#include <wx/activityindicator.h>
#include <wx/button.h>
#include <wx/log.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "conf/wizard/alert_box.h"
#include "conf/wizard/wizard_flow.h"
#include "service/pipe/credential_messages.h"
#include "service/settings/statesettings.h"

namespace brelloc::conf {

namespace {

void ShowActivationError(wxWindow* parent, std::uint32_t code) {
    Ask(parent, wxString::Format("%s activation", SignInProductName()), SignInErrorText(code),
        AlertBox::Icon::Error, AlertBox::Buttons::Ok);
}

}  // namespace

int ActivationAsked(bool autoSwitch, bool assistedSwitch, int preferredType) {
    if (autoSwitch) {
        return kAutomaticActivation;
    }
    if (assistedSwitch) {
        return kAssistedActivation;
    }
    return preferredType == kAutomaticActivation || preferredType == kAssistedActivation
               ? preferredType
               : 0;
}

ActivatingDialog::ActivatingDialog(Send send)
    : wxDialog(nullptr, wxID_ANY, wxString::Format("Activating %s", SignInProductName()),
               wxDefaultPosition, wxDefaultSize, wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX) {
    SetName("dialog");
    auto* top = new wxBoxSizer(wxVERTICAL);
    top->Add(new wxStaticText(this, wxID_ANY,
                              wxString::Format("Please wait while %s is set up for your account.",
                                               SignInProductName())),
             0, wxALIGN_CENTER | wxALL, 7);
    auto* busy = new wxActivityIndicator(this, wxID_ANY);
    top->Add(busy, 0, wxALIGN_CENTER | wxALL, 7);
    auto* cancel = new wxButton(this, wxID_CANCEL, "Cancel");
    top->Add(cancel, 0, wxALIGN_CENTER | wxALL, 7);
    SetSizerAndFit(top);
    CentreOnScreen();
    busy->Start();
    cancel->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { EndModal(kActivationFailed); });
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) { EndModal(kActivationFailed); });
    m_waiting = true;
    if (!send || !send(pipe::PipeMessage(pipe::PipeMessageId::QM_REQUEST_ACTIVATION))) {
        wxLogError("The activation request could not be sent to the backup service.");
        ShowActivationError(this, kServiceUnreachable);
        m_waiting = false;
    }
}

void ActivatingDialog::OnActivationResult(std::uint32_t code) {
    if (!m_waiting) {
        return;
    }
    m_waiting = false;
    if (code != 0) {
        ShowActivationError(this, code);
    }
    EndModal(code == 0 ? kActivated : kActivationFailed);
}

void ActivatingDialog::EndModal(int code) {
    // Once: closing the program closes the dialog again after it ended.
    if (m_ended) {
        return;
    }
    m_ended = true;
    m_waiting = false;
    EndSignInDialog(*this, code, m_onEnd);
}

AssistedActivationDialog::AssistedActivationDialog(Send send, const wxString& user,
                                                   std::function<void()> rejected)
    : wxDialog(nullptr, wxID_ANY, "Activate your account", wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX),
      m_send(std::move(send)),
      m_rejected(std::move(rejected)) {
    SetName("assisted");
    auto* top = new wxBoxSizer(wxVERTICAL);
    auto* intro = new wxStaticText(
        this, wxID_ANY,
        wxString::Format("Confirm your user name and type your password to set up %s on this "
                         "computer.",
                         SignInProductName()));
    intro->Wrap(FromDIP(360));
    top->Add(intro, 0, wxLEFT | wxRIGHT | wxTOP, 12);
    m_form = AddSignInForm(this, top, "Activate");
    m_form.user->ChangeValue(user);
    m_form.busy->Hide();
    SetSizerAndFit(top);
    CentreOnScreen();
    m_form.ok->SetDefault();
    m_form.ok->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnOk(); });
    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { OnCancel(); }, wxID_CANCEL);
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) { OnCancel(); });
    (user.empty() ? m_form.user : m_form.password)->SetFocus();
}

AssistedActivationDialog::~AssistedActivationDialog() {
    m_worker.Stop();
}

void AssistedActivationDialog::OnCancel() {
    if (m_ending) {
        return;
    }
    m_ending = true;
    m_waiting = false;
    m_form.ok->Disable();
    // The settings store may be busy with the service's own writes: the refusal is recorded on
    // the worker, and the dialog ends once it is.
    m_worker.Post([this, rejected = m_rejected] {
        if (rejected) {
            rejected();
        }
        CallAfter([this] { EndModal(kActivationFailed); });
    });
}

void AssistedActivationDialog::OnOk() {
    if (m_waiting || m_ending) {
        return;
    }
    wxString user = m_form.user->GetValue();
    user.Trim(true).Trim(false);
    if (user.empty()) {
        m_form.ShowError(this, SignInErrorText(SignInFlow::kEmptyUser));
        m_form.user->SetFocus();
        return;
    }
    if (m_form.password->IsEmpty()) {
        m_form.ShowError(this, SignInErrorText(SignInFlow::kEmptyPassword));
        m_form.password->SetFocus();
        return;
    }
    // The service is not started for this: an unsent request is a failure shown at once.
    if (!m_send ||
        !m_send(pipe::RequestAssistedActivationPipeMessage(user, m_form.password->GetValue()))) {
        m_form.ShowError(this, SignInErrorText(kServiceUnreachable));
        return;
    }
    // Handed to the service: the box need not hold it any longer.
    m_form.password->ChangeValue(wxString());
    m_waiting = true;
    m_form.ok->Disable();
    m_form.ShowError(this, "Activating this computer...");
    m_form.error->SetForegroundColour(wxNullColour);
    m_form.busy->Show();
    m_form.busy->Start();
    Layout();
}

void AssistedActivationDialog::OnActivationResult(std::uint32_t code) {
    if (!m_waiting || m_ending) {
        return;
    }
    m_waiting = false;
    m_form.busy->Stop();
    m_form.busy->Hide();
    if (code == 0) {
        EndModal(kActivationFailed);
        return;
    }
    m_form.ok->Enable();
    m_form.error->SetForegroundColour(wxColour(170, 20, 20));
    m_form.ShowError(this, SignInErrorText(code));
}

void AssistedActivationDialog::EndModal(int code) {
    if (m_ended) {
        return;
    }
    m_ended = true;
    m_ending = true;
    m_waiting = false;
    EndSignInDialog(*this, code, m_onEnd);
}

DeviceActivation::DeviceActivation(int kind, LoginDialog::Send send, const wxString& user,
                                   std::function<void(bool)> ended) {
    const auto onEnd = [ended = std::move(ended)](int code) {
        if (ended) {
            ended(code == kActivated);
        }
    };
    if (kind == kAutomaticActivation) {
        m_automatic = new ActivatingDialog(std::move(send));
        m_automatic->SetOnEnd(onEnd);
        m_dialog = m_automatic;
    } else {
        // No principal name comes with a Linux session: the user confirms the name given on
        // the command line, or types it.
        m_assisted = new AssistedActivationDialog(std::move(send), user, [] {
            if (!StateSettings::Section()->SetInt("rejectedassistedactivation", 1)) {
                wxLogWarning("That the activation was called off could not be recorded.");
            }
        });
        m_assisted->SetOnEnd(onEnd);
        m_dialog = m_assisted;
    }
}

DeviceActivation::~DeviceActivation() {
    if (m_dialog) {
        if (m_assisted != nullptr) {
            m_assisted->StopWork();
        }
        m_dialog->Destroy();
    }
}

bool DeviceActivation::Open() {
    if (!m_dialog || (m_automatic != nullptr && !m_automatic->Waiting())) {
        return false;
    }
    m_dialog->Show();
    return true;
}

void DeviceActivation::OnActivationResult(std::uint32_t code) {
    if (!m_dialog) {
        return;
    }
    if (m_automatic != nullptr) {
        m_automatic->OnActivationResult(code);
    } else if (m_assisted != nullptr) {
        m_assisted->OnActivationResult(code);
    }
}

}  // namespace brelloc::conf
