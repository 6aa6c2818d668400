// A fresh access token from the service before work that needs one (a restore, a backup after the
// account's credentials expired): the service renews it with the account's password through the
// account service.
//
// RefreshTokenDialog asks for the password with the user name filled in, or, given the password
// already, submits it by itself and shows only that it waits. It listens to the application's
// refresh results only while a request is out, so an answer after Cancel or after the dialog
// went is dropped; a lost connection ends the wait as "service unreachable". The password lives
// only in its box and in the message; the token stays with the service.
//
// RefreshToken runs the whole exchange: a refused preset password leads to the sign-in form, which
// stays open with the account's text until the service accepts a password or the user gives up.
// GUI thread only.
#pragma once

#include <cstdint>
#include <functional>

#include <wx/dialog.h>

#include "conf/wizard/login_dialog.h"
#include "service/pipe/pipe_message.h"

class wxRefreshTokenResultEvent;
class wxServiceConnectionEvent;

namespace brelloc::conf {

// End codes beside wxID_OK (token refreshed) and wxID_CANCEL.
inline constexpr int kRefreshRefused = 1;  // the preset password was refused

// What a refresh result does to a dialog.
enum class RefreshStep {
    Ignore,       // nobody waits: an answer after Cancel or a second answer
    KeepWaiting,  // interim code
    Refreshed,    // ends with wxID_OK
    ShowError,    // the account's text is shown, the form stays for another try
    Refused,      // ends with kRefreshRefused, without a box
};

RefreshStep RefreshResultStep(bool waiting, std::uint32_t code, bool presetPassword);

class RefreshTokenDialog : public wxDialog {
public:
    using Send = std::function<bool(const pipe::PipeMessageBase&)>;

    // Without `send` the dialog only collects the name and password (OK ends it).
    RefreshTokenDialog(wxWindow* parent, const wxString& userName, const wxString& presetPassword,
                       bool forRestore, Send send);
    ~RefreshTokenDialog() override;

    wxString GetUserName() const;
    wxString GetPassword() const;
    bool Waiting() const { return m_waiting; }
    bool HasPreset() const { return m_hasPreset; }
    // The error shown after a refused password (empty: none).
    wxString Error() const;
    // Submits the preset password; done by the dialog itself once it is shown.
    void SubmitPreset();
    void OnRefreshResult(std::uint32_t code);
    // Called with the end code when the dialog ends shown without a modal loop.
    void SetOnEnd(std::function<void(int)> onEnd) { m_onEnd = std::move(onEnd); }
    void EndModal(int code) override;

private:
    void OnOk();
    void BeginWaiting();
    void EndWaiting();
    void OnResultEvent(wxRefreshTokenResultEvent& event);
    void OnConnection(wxServiceConnectionEvent& event);

    Send m_send;
    wxString m_preset;
    bool m_hasPreset;
    bool m_presetSubmitted = false;
    bool m_forRestore;
    bool m_waiting = false;
    bool m_listening = false;
    SignInForm m_form{};
    std::function<void(int)> m_onEnd;
};

// Shows the refresh (with `presetPassword` when the caller holds it) and, after a refused
// preset password, the sign-in form; `done` gets wxID_OK or wxID_CANCEL once, after the last
// dialog is gone.
void RefreshToken(wxWindow* parent, const wxString& userName, const wxString& presetPassword,
                  bool forRestore, RefreshTokenDialog::Send send, std::function<void(int)> done);

}  // namespace brelloc::conf
