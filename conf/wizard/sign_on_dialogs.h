// The start-up's renewal of an expired sign-in for an organisation that signs in through its
// sign-on service: the wait while the service fetches the organisation's sign-on settings
// (GetAuthConfigDialog), the sign-in with the organisation's name (NetworkCredLoginDialog), and
// the wait while the user signs in on the organisation's page in the browser (WebAuthDialog).
// SignInRenewal runs them with the password sign-in (LoginDialog): the settings first when an
// authentication host is set, then, for an account of a directory sign-on, a new token without
// asking anything (RefreshNetworkCredTokenDialog, the organisation's sign-in when that fails),
// else the sign-in dialog of the account's kind, each of the two sign-in dialogs offering the
// other.
//
// The dialogs are shown without a modal loop and end through their callbacks; each takes the
// service's answers only while its request is out, so an answer after Cancel, or after the
// dialog went, is dropped. No dialog holds a secret: the browser's code goes to the service by
// its own road and only the notice that it came reaches the program. GUI thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include <wx/dialog.h>
#include <wx/timer.h>
#include <wx/weakref.h>

#include "conf/wizard/login_dialog.h"
#include "conf/wizard/wizard_flow.h"
#include "gui/storeworker/store_worker.h"

class wxActivityIndicator;
class wxButton;
class wxStaticText;
class wxTextCtrl;

namespace brelloc::pipe {
class PipeMessage;
}

namespace brelloc::conf {

class RefreshNetworkCredTokenDialog;

// Opens the organisation's sign-in page (https only; the address carries the sign-in's proof,
// so it is neither logged nor put on a command line); false when it could not be opened.
bool OpenSignOnPage(const wxString& address);
// Window tests: what opens the page, in place of the browser (null: the browser again).
void SetSignOnPageOpenerForTesting(std::function<bool(const wxString&)> opener);

// The brand's text `id`, or `fallback` when the brand has none.
wxString SignOnText(std::uint32_t id, const wxString& fallback);
// The sign-on dialogs' title: the brand's "<product> - Sign in".
wxString SignOnTitle();

// This program's session, as the service checks it against the pipe's peer; 0 when unknown.
std::uint32_t CurrentSessionId();

// End codes of GetAuthConfigDialog.
inline constexpr int kAuthConfigFetched = 4;
inline constexpr int kAuthConfigFailed = 16;

class GetAuthConfigDialog : public EndOnceDialog {
public:
    using Send = LoginDialog::Send;
    static constexpr int kAttempts = 5;

    // Asks at once; a request the pipe does not take is asked again `retryDelay` later, up to
    // kAttempts in all, after which the failure is shown and the dialog ends.
    explicit GetAuthConfigDialog(Send send,
                                 std::chrono::milliseconds retryDelay = std::chrono::seconds(1));

    bool Waiting() const { return m_waiting; }
    int Attempts() const { return m_attempts; }
    // Only the answer to this request counts (QM_GET_AUTH_CONFIG_RESULT).
    void OnPipeMessage(const pipe::PipeMessage& message);

private:
    void Ask();
    void Ending() override;

    Send m_send;
    std::chrono::milliseconds m_retryDelay;
    wxTimer m_retry;
    int m_attempts = 0;
    bool m_waiting = false;
};

// "Authorizing...": the user signs in on the organisation's page in the browser. Cancel ends it
// with wxID_CANCEL through its callback; its owner ends it when the sign-in ended otherwise.
class WebAuthDialog : public EndOnceDialog {
public:
    explicit WebAuthDialog(wxWindow* parent);
};

// Ends with wxID_OK (signed in), wxID_RESET (the machine must be set up anew), kOtherSignIn (the
// password sign-in asked for) or wxID_CANCEL.
class NetworkCredLoginDialog : public EndOnceDialog {
public:
    using Send = LoginDialog::Send;

    // `subdomain`: the organisation's stored name, which the box starts with.
    NetworkCredLoginDialog(wxWindow* parent, Send send, const wxString& subdomain);
    ~NetworkCredLoginDialog() override;

    bool Waiting() const { return m_flow.Waiting(); }
    wxString Subdomain() const;
    // The text of the last refusal (empty: none).
    wxString Error() const;
    // The wait for the browser while it is shown.
    WebAuthDialog* BrowserWait() const { return m_browser.get(); }

    void OnLoginResult(std::uint32_t code);
    // The web sign-in's address, which the service answers with.
    void OnPipeMessage(const pipe::PipeMessage& message);
    void OnAuthCode();
    void OnServiceConnection(bool connected);

private:
    void Ending() override;
    void OnSignIn();
    void Handle(const NetworkCredFlow::Outcome& out);
    void CloseBrowserWait();
    NetworkCredFlow::Send Sender() const { return m_send; }

    Send m_send;
    NetworkCredFlow m_flow{NetworkCredFlow::Purpose::Renewal};
    wxTextCtrl* m_subdomain = nullptr;
    wxStaticText* m_status = nullptr;
    wxActivityIndicator* m_busy = nullptr;
    wxButton* m_signIn = nullptr;
    wxWeakRef<WebAuthDialog> m_browser;
};

// The start-up's renewal of an expired sign-in. `ended` gets wxID_OK (signed in), wxID_RESET
// (set the machine up anew) or wxID_CANCEL, once, on the GUI thread after the last dialog ended.
class SignInRenewal : public wxEvtHandler {
public:
    using Send = LoginDialog::Send;

    // `authHost`: the installation names an authentication host, whose sign-on settings are
    // fetched first and which lets the sign-in dialogs offer each other.
    // `expired`: the sign-in lapsed (else it is not kept between starts).
    SignInRenewal(Send send, const wxString& user, bool authHost, std::function<void(int)> ended,
                  bool expired = true);
    ~SignInRenewal() override;
    SignInRenewal(const SignInRenewal&) = delete;
    SignInRenewal& operator=(const SignInRenewal&) = delete;

    void Open();

    // The dialog shown (null when another one is).
    GetAuthConfigDialog* AuthConfig() const;
    LoginDialog* Login() const;
    NetworkCredLoginDialog* NetworkLogin() const;
    RefreshNetworkCredTokenDialog* NetworkToken() const;
    wxDialog* Current() const { return m_dialog.get(); }

    void OnLoginResult(std::uint32_t code);
    void OnPipeMessage(const pipe::PipeMessage& message);
    void OnAuthCode();
    void OnServiceConnection(bool connected);

private:
    // The first sign-in dialog, by the account's kind as the stored settings say.
    void OpenFirstSignIn();
    void OpenSignIn(bool network, const wxString& subdomain);
    void OnSignInEnd(bool network, int code);
    void OpenNetworkToken();
    void OnNetworkTokenEnd(int code);
    // Shown now, or by the dialog itself later when `shown` is false.
    void Show(wxDialog* dialog, bool shown = true);
    void End(int code);

    Send m_send;
    wxString m_user;
    bool m_authHost;
    bool m_expired;
    std::function<void(int)> m_ended;
    wxWeakRef<wxDialog> m_dialog;
    wxString m_subdomain;
    bool m_done = false;
    // Last member: stopped and joined first.
    gui::StoreWorker m_worker;
};

}  // namespace brelloc::conf
