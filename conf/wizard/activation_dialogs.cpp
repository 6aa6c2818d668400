/*
 * Sets a machine up through one of two modeless dialogs. The switches and the preferred type give
 * a kind, the kind and the stored sign-on name give a mode, and DeviceActivation makes the dialog
 * for that mode. Requests leave through the `send` callback; answers come back through
 * DeviceActivation, which hands them to whichever dialog it made, and that dialog's m_waiting
 * decides whether they still count. Settings are written on the dialog's worker, and the dialog
 * ends by CallAfter afterwards, so the write has been tried before `ended` is called.
 */
#include "conf/wizard/activation_dialogs.h"

#include <wx/activityindicator.h>
#include <wx/button.h>
#include <wx/log.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "conf/wizard/alert_box.h"
#include "conf/wizard/sign_on_dialogs.h"
#include "conf/wizard/wizard_flow.h"
#include "service/pipe/credential_messages.h"
#include "service/pipe/pipe_message.h"
#include "service/settings/statesettings.h"

namespace brelloc::conf {

namespace {

void ShowActivationError(wxWindow* parent, std::uint32_t code) {
    Ask(parent, wxString::Format("%s activation", SignInProductName()), SignInErrorText(code),
        AlertBox::Icon::Error, AlertBox::Buttons::Ok);
}

}  // namespace

int ActivationAsked(bool autoSwitch, bool assistedSwitch, int preferredType) {
    // Tested first, so with both switches given and a preferred type of 3 the answer is still 2.
    if (autoSwitch) {
        return kAutomaticActivation;
    }
    if (assistedSwitch) {
        return kAssistedActivation;
    }
    // Without a switch, a preferred type of 3 gives 3, while 1 or 4 gives 0.
    return preferredType == kAutomaticActivation || preferredType == kAssistedActivation
               ? preferredType
               : 0;
}

// Anything but 3 is taken as the automatic kind, even 0, so a caller must have dealt with 0
// before. With a stored name, 3 gives NetworkCredWithBrowser and 2 gives NetworkCred.
ActivationMode ActivationModeFor(int asked, bool haveSubdomain) {
    if (asked == kAssistedActivation) {
        return haveSubdomain ? ActivationMode::NetworkCredWithBrowser : ActivationMode::Assisted;
    }
    return haveSubdomain ? ActivationMode::NetworkCred : ActivationMode::Automatic;
}

ActivatingDialog::ActivatingDialog(Send send, ActivationMode mode, const wxString& subdomain,
                                   Configured configured)
    : EndOnceDialog(nullptr, wxID_ANY, wxString::Format("Activating %s", SignInProductName()),
                    wxDefaultPosition, wxDefaultSize, wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX),
      m_send(std::move(send)),
      m_mode(mode),
      m_flow(NetworkCredFlow::Purpose::Activation, mode == ActivationMode::NetworkCredWithBrowser),
      m_configured(std::move(configured)) {
    SetName("dialog");
    auto* top = new wxBoxSizer(wxVERTICAL);
    top->Add(new wxStaticText(this, wxID_ANY,
                              wxString::Format("Please wait while %s is set up for your account.",
                                               SignInProductName())),
             0, wxALIGN_CENTER | wxALL, 7);
    auto* busy = new wxActivityIndicator(this, wxID_ANY);
    top->Add(busy, 0, wxALIGN_CENTER | wxALL, 7);
    // What the browser's sign-in asks of the user, shown once it does.
    m_status =
        new wxStaticText(this, wxID_ANY, "Sign in on your organisation's page in the browser.",
                         wxDefaultPosition, wxDefaultSize, 0, "status");
    m_status->Hide();
    top->Add(m_status, 0, wxALIGN_CENTER | wxLEFT | wxRIGHT, 7);
    FinishWaiting(top, busy, kActivationFailed, "Cancel");
    // Calling an empty std::function throws. With this stand-by, a missing callback looks like a
    // request that could not be sent, and the later uses of m_send need no test.
    if (!m_send) {
        m_send = [](const pipe::PipeMessageBase&) { return false; };
    }
    // Set before the request goes out, since the handlers drop whatever arrives while it is false.
    m_waiting = true;
    bool sent = false;
    if (m_mode == ActivationMode::Automatic) {
        sent = m_send(pipe::PipeMessage(pipe::PipeMessageId::QM_REQUEST_ACTIVATION));
    } else {
        // The flow sends its own request; any step but Waiting means that nothing is under way.
        sent = m_flow.Start(subdomain, CurrentSessionId(), m_send).step ==
               NetworkCredFlow::Step::Waiting;
    }
    if (!sent) {
        wxLogError("The activation request could not be sent to the backup service.");
        ShowActivationError(this, kServiceUnreachable);
        // The dialog is not on the screen yet, so it is not ended: Waiting() now being false makes
        // DeviceActivation::Open refuse to show it.
        m_waiting = false;
    }
}

ActivatingDialog::~ActivatingDialog() {
    // A job on the worker uses this dialog, so it has to finish while the dialog is still whole.
    m_worker.Stop();
}

void ActivatingDialog::OnActivationResult(std::uint32_t code) {
    // The sign-on modes get their answer through OnLoginResult; an activation result is none of
    // theirs.
    if (!m_waiting || m_mode != ActivationMode::Automatic) {
        return;
    }
    // Cleared before the error box opens, because further answers can be delivered while the box
    // waits for the user.
    m_waiting = false;
    if (code != 0) {
        ShowActivationError(this, code);
    }
    EndModal(code == 0 ? kActivated : kActivationFailed);
}

void ActivatingDialog::OnLoginResult(std::uint32_t code) {
    if (m_waiting) {
        Handle(m_flow.OnLogin(code, m_send));
    }
}

void ActivatingDialog::OnWebSignInAddress(const wxString& address) {
    if (m_waiting) {
        Handle(m_flow.OnWebSignInAddress(address));
    }
}

void ActivatingDialog::OnAuthCode() {
    if (!m_waiting || !m_flow.Waiting()) {
        return;  // nobody waits for it
    }
    Raise();
    Handle(m_flow.OnAuthCode(m_send));
}

void ActivatingDialog::OnServiceConnection(bool connected) {
    // Only the sign-on flow follows the connection; a plain automatic request goes on waiting for
    // its result.
    if (m_waiting && m_mode != ActivationMode::Automatic) {
        Handle(m_flow.OnConnection(connected));
    }
}

// Carries out what the flow decided. Ignored and Waiting change nothing, OpenWebPage keeps the
// dialog waiting, Failed ends it at once, and SignedIn ends it only after the worker has run.
void ActivatingDialog::Handle(const NetworkCredFlow::Outcome& out) {
    switch (out.step) {
        case NetworkCredFlow::Step::Ignored:
        case NetworkCredFlow::Step::Waiting:
            return;
        case NetworkCredFlow::Step::OpenWebPage:
            // Without the page no browser would ever bring a code, so the dialog gives up instead
            // of waiting on.
            if (!OpenSignOnPage(m_flow.Address())) {
                Fail(NetworkCredFlow::kSignOnThroughWebPage);
                return;
            }
            m_status->Show();
            // The status line took no room while hidden: the window is fitted to the taller
            // contents and centred again.
            GetSizer()->SetSizeHints(this);
            Layout();
            CentreOnScreen();
            return;
        case NetworkCredFlow::Step::Failed:
            Fail(out.code);
            return;
        case NetworkCredFlow::Step::SignedIn: {
            // The service set the machine up; what the settings say of how is written on the
            // worker (the service may hold them a while), and the dialog ends once it is.
            m_waiting = false;
            // The type recorded is the kind that was asked for: 3 for the sign-on with the
            // browser, 2 for the one without.
            const int type = m_mode == ActivationMode::NetworkCredWithBrowser
                                 ? kAssistedActivation
                                 : kAutomaticActivation;
            m_worker.Post([this, type, configured = m_configured] {
                if (configured) {
                    configured(type);
                }
                // The job runs on the worker, and a window may be ended only on the GUI thread.
                CallAfter([this] { EndModal(kActivated); });
            });
            return;
        }
    }
}

// The wait and the flow are called off before the box opens, so that an answer arriving behind it
// cannot end the dialog a second time.
void ActivatingDialog::Fail(std::uint32_t code) {
    m_waiting = false;
    m_flow.Cancel();
    ShowActivationError(this, code);
    EndModal(kActivationFailed);
}

void ActivatingDialog::Ending() {
    m_waiting = false;
    m_flow.Cancel();
}

// Sends nothing yet, unlike ActivatingDialog: the request leaves from OnOk, once a name and a
// password are there.
AssistedActivationDialog::AssistedActivationDialog(Send send, const wxString& user,
                                                   std::function<void()> rejected)
    : EndOnceDialog(nullptr, wxID_ANY, "Activate your account", wxDefaultPosition, wxDefaultSize,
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
    // ChangeValue sets the text without a text event, which SetValue would send.
    m_form.user->ChangeValue(user);
    m_form.busy->Hide();
    SetSizerAndFit(top);
    CentreOnScreen();
    m_form.ok->SetDefault();
    m_form.ok->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnOk(); });
    // The Cancel button and the window's close box take the same way, so the refusal is recorded
    // for both.
    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { OnCancel(); }, wxID_CANCEL);
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) { OnCancel(); });
    (user.empty() ? m_form.user : m_form.password)->SetFocus();
}

AssistedActivationDialog::~AssistedActivationDialog() {
    m_worker.Stop();
}

void AssistedActivationDialog::OnCancel() {
    // A second click while the refusal is still being written must not post it again.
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
    // Blanks around the name are dropped, so a name of blanks alone counts as empty. The password
    // is sent as typed, since blanks may belong to it.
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
        // The password is still in its box here, so the user can press the button again without
        // typing it anew.
        m_form.ShowError(this, SignInErrorText(kServiceUnreachable));
        return;
    }
    // Handed to the service: the box need not hold it any longer.
    m_form.password->ChangeValue(wxString());
    m_waiting = true;
    m_form.ok->Disable();
    // The error line doubles as the progress line, hence the default colour here and the red set
    // again in OnActivationResult.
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
    // Success ends with kActivationFailed too, so `ended` is given false: nothing goes on from
    // here, as the program starts again.
    if (code == 0) {
        EndModal(kActivationFailed);
        return;
    }
    // The dialog stays open for another try; the password box was emptied when the request went
    // out and has to be filled again.
    m_form.ok->Enable();
    m_form.error->SetForegroundColour(wxColour(170, 20, 20));
    m_form.ShowError(this, SignInErrorText(code));
}

void AssistedActivationDialog::Ending() {
    // Both flags are set, so OnOk, OnCancel and a late result all return without doing anything.
    m_ending = true;
    m_waiting = false;
}

DeviceActivation::DeviceActivation(int kind, LoginDialog::Send send, const wxString& user,
                                   const wxString& subdomain, std::function<void(bool)> ended) {
    const auto onEnd = [ended = std::move(ended)](int code) {
        if (ended) {
            ended(code == kActivated);
        }
    };
    const ActivationMode mode = ActivationModeFor(kind, !subdomain.empty());
    if (mode != ActivationMode::Assisted) {
        // The constructor sends the request before SetOnEnd is called below, which is why a
        // request that could not be sent shows its error but never reaches `ended`.
        m_automatic = new ActivatingDialog(std::move(send), mode, subdomain, [](int type) {
            // The type is written only if the configured mark was stored. A failure is just
            // logged, for the service has set the machine up by now.
            if (!StateSettings::SetConfigured(true) ||
                !StateSettings::Section()->SetInt("activationtype", type)) {
                wxLogWarning("That this computer is set up could not be recorded.");
            }
        });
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
    // The weak reference turns null when the window is gone. m_automatic and m_assisted do not, so
    // they may be used only after this test, here and in the forwarding methods.
    if (m_dialog) {
        if (m_assisted != nullptr) {
            m_assisted->StopWork();
        }
        if (m_automatic != nullptr) {
            m_automatic->StopWork();
        }
        // Destroy may delete a top-level window later, from the event loop. The worker was
        // therefore joined above, so no settings write outlasts this object.
        m_dialog->Destroy();
    }
}

bool DeviceActivation::Open() {
    // The assisted dialog is not asked whether it waits, since it has sent nothing before its
    // button is pressed.
    if (!m_dialog || (m_automatic != nullptr && !m_automatic->Waiting())) {
        return false;
    }
    m_dialog->Show();
    return true;
}

void DeviceActivation::OnPipeMessage(const pipe::PipeMessage& message) {
    if (!m_dialog) {
        return;
    }
    if (message.id == pipe::PipeMessageId::QM_ACTIVATE_RESULT) {
        if (m_automatic != nullptr) {
            m_automatic->OnActivationResult(message.int1);
        } else if (m_assisted != nullptr) {
            m_assisted->OnActivationResult(message.int1);
        }
    } else if (message.id == pipe::PipeMessageId::QM_BEGIN_WEB_SIGN_IN && m_automatic != nullptr) {
        m_automatic->OnWebSignInAddress(message.text);
    }
}

void DeviceActivation::OnLoginResult(std::uint32_t code) {
    if (m_dialog && m_automatic != nullptr) {
        m_automatic->OnLoginResult(code);
    }
}

void DeviceActivation::OnAuthCode() {
    if (m_dialog && m_automatic != nullptr) {
        m_automatic->OnAuthCode();
    }
}

void DeviceActivation::OnServiceConnection(bool connected) {
    if (m_dialog && m_automatic != nullptr) {
        m_automatic->OnServiceConnection(connected);
    }
}

}  // namespace brelloc::conf
