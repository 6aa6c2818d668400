// The sign-in dialog outside the wizard: a configured machine whose account credentials expired
// signs in again with it at start-up.
//
// With a `send` callable it signs in itself (a LoginPipeMessage, not a first sign-in) and stays
// open until the service accepts it or the user gives up; without one it only collects the
// name and password. The owner forwards the service's login results to OnLoginResult; they
// count only while a request is out. The password lives only in its box and in the message.
//
// Ends with wxID_OK (signed in, or OK when collecting), wxID_CANCEL, wxID_RESET (the service
// answered that the machine must be set up anew), or kOtherSignIn (the user chose to sign in
// with the organisation's account instead). GUI thread only.
#pragma once

#include <cstdint>
#include <functional>

#include <wx/dialog.h>

#include "service/pipe/pipe_message.h"

class wxActivityIndicator;
class wxButton;
class wxCheckBox;
class wxFlexGridSizer;
class wxSizer;
class wxStaticText;
class wxTextCtrl;

namespace brelloc::conf {

// The product's branded name, as the sign-in dialogs' titles and texts name it.
wxString SignInProductName();

// End code of a sign-in dialog whose user asked for the other way of signing in.
inline constexpr int kOtherSignIn = wxID_HIGHEST + 115;

// What the sign-in dialogs share: the name and password rows (boxes 101 and 102, named "user"
// and "password"), the error line ("status") and the bottom row with the busy indicator, OK (100)
// and Cancel, added to `top`.
struct SignInForm {
    wxFlexGridSizer* rows;
    wxTextCtrl* user;
    wxTextCtrl* password;
    wxStaticText* error;
    wxSizer* buttons;
    wxActivityIndicator* busy;
    wxButton* ok;

    // The name trimmed and lower-cased, as it is sent.
    wxString UserName() const;
    // Shows the account's text for a refused sign-in and puts the focus back on the password.
    void ShowError(wxWindow* dialog, const wxString& text);
};
SignInForm AddSignInForm(wxWindow* dialog, wxSizer* top, const wxString& okLabel);
// Ends a sign-in dialog: its modal loop, or, shown without one, hides it and calls `onEnd`.
void EndSignInDialog(wxDialog& dialog, int code, const std::function<void(int)>& onEnd);

// A dialog of the sign-in that ends once (closing the program closes it again after it ended),
// as EndSignInDialog ends it, with the callback SetOnEnd gives.
class EndOnceDialog : public wxDialog {
public:
    using wxDialog::wxDialog;
    void SetOnEnd(std::function<void(int)> onEnd) { m_onEnd = std::move(onEnd); }
    void EndModal(int code) final;
    bool Ended() const { return m_ended; }

protected:
    // What stops with the dialog, once, before its callback runs.
    virtual void Ending() {}
    // A dialog that only waits: Cancel centred at the bottom of `top`, which with the close box
    // ends it with `cancelCode`; the dialog fits and centres itself and `busy` starts.
    void FinishWaiting(wxSizer* top, wxActivityIndicator* busy, int cancelCode,
                       const wxString& cancelLabel);

private:
    bool m_ended = false;
    std::function<void(int)> m_onEnd;
};

class LoginDialog : public wxDialog {
public:
    using Send = std::function<bool(const pipe::PipeMessageBase&)>;
    // The service's code that sends the user back to the set-up.
    static constexpr std::uint32_t kSetUpAnew = 0x8000000F;

    // `offerNetworkSignIn`: a link (id 103) offers the organisation's sign-in instead, when the
    // brand names it. `expired`: the account's sign-in lapsed (else the sign-in is simply not
    // kept between starts).
    LoginDialog(wxWindow* parent, Send send, bool offerNetworkSignIn = false, bool expired = true);

    wxString GetUserName() const;
    wxString GetPassword() const;
    void SetUserName(const wxString& name);
    void OnLoginResult(std::uint32_t code);
    bool Waiting() const { return m_waiting; }
    // The error shown after a refused sign-in (empty: none).
    wxString Error() const;
    // A check box (104, "keep") above the buttons for keeping the sign-in between starts,
    // checked as `checked`; `fixed`: an administrator decided it. KeepSignedIn: whether it is
    // checked (false without it).
    void OfferKeepSignedIn(bool checked, bool fixed);
    bool KeepSignedIn() const;
    // Called with the end code when the dialog ends shown without a modal loop.
    void SetOnEnd(std::function<void(int)> onEnd) { m_onEnd = std::move(onEnd); }
    void EndModal(int code) override;

private:
    void OnOk();
    void UpdateOk();

    Send m_send;
    bool m_waiting = false;
    SignInForm m_form{};
    wxCheckBox* m_keep = nullptr;
    std::function<void(int)> m_onEnd;
};

}  // namespace brelloc::conf
