// Registering a machine that is not set up without the wizard, by the service's own account
// set-up: automatically (the service knows whom to ask, or signs in with the organisation's
// sign-on for the stored sign-on name), or assisted (the user confirms a user name and types the
// password). The dialogs only ask the service and wait for its answer (the activation result,
// or the sign-on's login result), which the owner forwards.
//
// The organisation's sign-on may ask for a sign-in on its web page: where the installation
// offers the browser, the automatic dialog opens the page and waits on until the browser handed
// its code to the service, then asks again with it; elsewhere that answer is a refusal.
//
// Both are shown without a modal loop and end through the callback given with SetOnEnd:
// ActivatingDialog with kActivated or kActivationFailed, AssistedActivationDialog always with
// kActivationFailed (after an assisted activation the program starts again). GUI thread only;
// the settings they write are written on the assisted dialog's own worker.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <wx/dialog.h>
#include <wx/weakref.h>

class wxStaticText;

namespace brelloc::pipe {
class PipeMessage;
}

#include "conf/wizard/login_dialog.h"
#include "conf/wizard/wizard_flow.h"
#include "gui/storeworker/store_worker.h"

namespace brelloc::conf {

inline constexpr int kActivated = 4;
inline constexpr int kActivationFailed = 16;

// The installation's activation types that run a dialog in place of the wizard.
inline constexpr int kAutomaticActivation = 2;
inline constexpr int kAssistedActivation = 3;

// The dialog a machine not set up opens: a switch wins over the installation's preferred type;
// 0 when the wizard runs.
int ActivationAsked(bool autoSwitch, bool assistedSwitch, int preferredType);

// How the activation asked for runs: with a stored sign-on name through the organisation's
// sign-on (the assisted kind with its web page offered), else as asked.
enum class ActivationMode { Automatic, NetworkCred, NetworkCredWithBrowser, Assisted };
ActivationMode ActivationModeFor(int asked, bool haveSubdomain);

class ActivatingDialog : public EndOnceDialog {
public:
    using Send = LoginDialog::Send;
    // Records this machine as set up with `activationType` (on the dialog's worker).
    using Configured = std::function<void(int activationType)>;
    // Sends the request at once; Waiting() is false when it could not be sent (and the failure
    // was shown): the dialog is then not to be shown. `mode` is Automatic or one of the
    // sign-on's; `subdomain` the stored sign-on name these ask for.
    ActivatingDialog(Send send, ActivationMode mode = ActivationMode::Automatic,
                     const wxString& subdomain = wxString(), Configured configured = nullptr);
    ~ActivatingDialog() override;

    bool Waiting() const { return m_waiting; }
    ActivationMode Mode() const { return m_mode; }
    void OnActivationResult(std::uint32_t code);
    // The sign-on's answers: its login result, the web page's address, the browser's code.
    void OnLoginResult(std::uint32_t code);
    void OnWebSignInAddress(const wxString& address);
    void OnAuthCode();
    void OnServiceConnection(bool connected);
    void StopWork() { m_worker.Stop(); }

private:
    void Ending() override;
    void Handle(const NetworkCredFlow::Outcome& out);
    void Fail(std::uint32_t code);

    Send m_send;
    ActivationMode m_mode;
    NetworkCredFlow m_flow;
    Configured m_configured;
    wxStaticText* m_status = nullptr;
    bool m_waiting = false;
    // Last member: stopped and joined first.
    gui::StoreWorker m_worker;
};

class AssistedActivationDialog : public EndOnceDialog {
public:
    using Send = LoginDialog::Send;
    // `user`: the name the box starts with; `rejected`: the user called the activation off
    // (recorded so that it is not offered again), run on the dialog's worker before it ends.
    AssistedActivationDialog(Send send, const wxString& user, std::function<void()> rejected);
    ~AssistedActivationDialog() override;

    bool Waiting() const { return m_waiting; }
    void OnActivationResult(std::uint32_t code);
    // Ends the worker's job (a setting being written) and drops what it would still do.
    void StopWork() { m_worker.Stop(); }

private:
    void OnOk();
    void OnCancel();
    void Ending() override;

    Send m_send;
    std::function<void()> m_rejected;
    SignInForm m_form{};
    bool m_waiting = false;
    bool m_ending = false;  // called off: the refusal is being recorded
    // Last member: stopped and joined first.
    gui::StoreWorker m_worker;
};

// The activation dialog of one start-up: opens the dialog of `kind`, forwards the service's
// answer to it and tells `ended` (on the GUI thread, once the dialog ended) whether the machine
// was activated. The dialog goes with this object unless it is gone already; its settings write
// has ended by then.
class DeviceActivation {
public:
    // `subdomain`: the stored sign-on name (empty: none).
    DeviceActivation(int kind, LoginDialog::Send send, const wxString& user,
                     const wxString& subdomain, std::function<void(bool activated)> ended);
    ~DeviceActivation();
    DeviceActivation(const DeviceActivation&) = delete;
    DeviceActivation& operator=(const DeviceActivation&) = delete;

    // Shows the dialog; false when the automatic request could not be sent (the failure was
    // shown): nothing is waited for and `ended` is not called.
    bool Open();
    // The service's answers while the dialog waits.
    void OnPipeMessage(const pipe::PipeMessage& message);
    void OnLoginResult(std::uint32_t code);
    void OnAuthCode();
    void OnServiceConnection(bool connected);
    wxDialog* Dialog() const { return m_dialog.get(); }

private:
    wxWeakRef<wxDialog> m_dialog;
    ActivatingDialog* m_automatic = nullptr;
    AssistedActivationDialog* m_assisted = nullptr;
};

}  // namespace brelloc::conf
