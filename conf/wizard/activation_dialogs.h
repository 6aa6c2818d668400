// Registering a machine that is not set up without the wizard, by the service's own account
// set-up: automatically (the service knows whom to ask), or assisted (the user confirms a user
// name and types the password). The dialogs only ask the service and wait for its activation
// result, which the owner forwards to OnActivationResult.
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

#include "conf/wizard/login_dialog.h"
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

class ActivatingDialog : public wxDialog {
public:
    using Send = LoginDialog::Send;
    // Sends the request at once; Waiting() is false when it could not be sent (and the failure
    // was shown): the dialog is then not to be shown.
    explicit ActivatingDialog(Send send);

    bool Waiting() const { return m_waiting; }
    void OnActivationResult(std::uint32_t code);
    void SetOnEnd(std::function<void(int)> onEnd) { m_onEnd = std::move(onEnd); }
    void EndModal(int code) override;

private:
    bool m_waiting = false;
    bool m_ended = false;
    std::function<void(int)> m_onEnd;
};

class AssistedActivationDialog : public wxDialog {
public:
    using Send = LoginDialog::Send;
    // `user`: the name the box starts with; `rejected`: the user called the activation off
    // (recorded so that it is not offered again), run on the dialog's worker before it ends.
    AssistedActivationDialog(Send send, const wxString& user, std::function<void()> rejected);
    ~AssistedActivationDialog() override;

    bool Waiting() const { return m_waiting; }
    void OnActivationResult(std::uint32_t code);
    void SetOnEnd(std::function<void(int)> onEnd) { m_onEnd = std::move(onEnd); }
    void EndModal(int code) override;
    // Ends the worker's job (a setting being written) and drops what it would still do.
    void StopWork() { m_worker.Stop(); }

private:
    void OnOk();
    void OnCancel();

    Send m_send;
    std::function<void()> m_rejected;
    SignInForm m_form{};
    bool m_waiting = false;
    bool m_ending = false;  // called off: the refusal is being recorded
    bool m_ended = false;
    std::function<void(int)> m_onEnd;
    // Last member: stopped and joined first.
    gui::StoreWorker m_worker;
};

// The activation dialog of one start-up: opens the dialog of `kind`, forwards the service's
// answer to it and tells `ended` (on the GUI thread, once the dialog ended) whether the machine
// was activated. The dialog goes with this object unless it is gone already; its settings write
// has ended by then.
class DeviceActivation {
public:
    DeviceActivation(int kind, LoginDialog::Send send, const wxString& user,
                     std::function<void(bool activated)> ended);
    ~DeviceActivation();
    DeviceActivation(const DeviceActivation&) = delete;
    DeviceActivation& operator=(const DeviceActivation&) = delete;

    // Shows the dialog; false when the automatic request could not be sent (the failure was
    // shown): nothing is waited for and `ended` is not called.
    bool Open();
    void OnActivationResult(std::uint32_t code);
    wxDialog* Dialog() const { return m_dialog.get(); }

private:
    wxWeakRef<wxDialog> m_dialog;
    ActivatingDialog* m_automatic = nullptr;
    AssistedActivationDialog* m_assisted = nullptr;
};

}  // namespace brelloc::conf
