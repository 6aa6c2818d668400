// A fresh token for an account that signs in through its organisation's sign-on, before work that
// needs one (a restore, the start-up after the account's credentials expired): the service asks
// the organisation for it with the user's session; when the organisation wants its web page, the
// user signs in there and the service asks again with the code the page issued.
//
// NetworkTokenRefresh is the exchange without a window; RefreshNetworkCredTokenDialog shows it
// (a busy indicator and Cancel, no input). The dialog listens to the application's service events
// from its creation until it ends, so an answer after Cancel, or after the dialog went, is
// dropped. The page's address carries the sign-in's proof: it is neither logged nor put on a
// command line (OpenSignOnPage). GUI thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include <wx/string.h>
#include <wx/timer.h>

#include "conf/wizard/login_dialog.h"

class wxNetworkCredAuthCodeEvent;
class wxPipeMessageEvent;
class wxRefreshTokenResultEvent;
class wxServiceConnectionEvent;

namespace brelloc::pipe {
class PipeMessage;
}

namespace brelloc::conf {

// End code of RefreshNetworkCredTokenDialog beside wxID_OK (a token), wxID_CANCEL and wxID_RESET
// (the service answered, for a backup token, that the machine must be set up anew): the refresh
// failed; its reason was shown.
inline constexpr int kTokenRefreshFailed = 1;

class NetworkTokenRefresh {
public:
    using Send = std::function<bool(const pipe::PipeMessageBase&)>;
    static constexpr int kAttempts = 5;

    enum class Step {
        Ignored,      // an interim answer, or one nobody waits for
        Waiting,      // a request is out, or the browser sign-in runs
        TryAgain,     // the first request was not taken: try again later
        Unsent,       // the first request was not taken kAttempts times
        OpenWebPage,  // the organisation's page is to be opened; the wait goes on
        Refreshed,
        SetUpAnew,  // a backup token refused as for a machine to set up anew
        Failed,     // code says why
    };
    struct Outcome {
        Step step;
        std::uint32_t code = 0;
    };

    NetworkTokenRefresh(const wxString& subdomain, std::uint32_t sessionId, bool forRestore)
        : m_subdomain(subdomain), m_session(sessionId), m_forRestore(forRestore) {}

    // One try of the first request.
    Outcome Attempt(const Send& send);
    // The service's answer to a refresh.
    Outcome OnResult(std::uint32_t code, const Send& send);
    // The service's answer to the request for the web sign-in's address.
    Outcome OnWebSignInAddress(const wxString& address);
    // The browser handed the page's code to the service: the refresh is asked again with it.
    Outcome OnAuthCode(const Send& send);
    Outcome OnConnection(bool connected);
    // The wait ends (Cancel, a failure the owner found): every later answer is dropped.
    void Stop() { m_phase = Phase::Ended; }

    bool Waiting() const { return m_phase != Phase::Sending && m_phase != Phase::Ended; }
    bool RequestSent() const { return m_sent; }
    int Attempts() const { return m_attempts; }
    const wxString& Address() const { return m_address; }

private:
    enum class Phase { Sending, Token, Address, Browser, Ended };
    Outcome Ask(bool webAuth, const Send& send);
    Outcome End(Step step, std::uint32_t code = 0);

    wxString m_subdomain;
    std::uint32_t m_session;
    bool m_forRestore;
    Phase m_phase = Phase::Sending;
    bool m_sent = false;
    int m_attempts = 0;
    wxString m_address;
};

// Sends the first request when created; a request the pipe does not take is tried again
// `retryDelay` later, up to NetworkTokenRefresh::kAttempts in all, after which the failure is
// shown and the dialog ends with kTokenRefreshFailed without having been shown. The creator shows
// the dialog once WasRequestSent (SetOnSent tells of a later attempt's success).
class RefreshNetworkCredTokenDialog : public EndOnceDialog {
public:
    using Send = LoginDialog::Send;

    RefreshNetworkCredTokenDialog(wxWindow* parent, Send send, const wxString& subdomain,
                                  bool forRestore,
                                  std::chrono::milliseconds retryDelay = std::chrono::seconds(1));
    ~RefreshNetworkCredTokenDialog() override;

    bool WasRequestSent() const { return m_refresh.RequestSent(); }
    bool Waiting() const { return m_refresh.Waiting(); }
    int Attempts() const { return m_refresh.Attempts(); }
    void SetOnSent(std::function<void()> onSent) { m_onSent = std::move(onSent); }

    void OnRefreshResult(std::uint32_t code);
    void OnPipeMessage(const pipe::PipeMessage& message);
    void OnAuthCode();
    void OnServiceConnection(bool connected);

private:
    void Attempt();
    void Handle(const NetworkTokenRefresh::Outcome& out);
    void Fail(const wxString& text);
    void Listen(bool on);
    void Ending() override;
    void OnResultEvent(wxRefreshTokenResultEvent& event);
    void OnMessageEvent(wxPipeMessageEvent& event);
    void OnCodeEvent(wxNetworkCredAuthCodeEvent& event);
    void OnConnectionEvent(wxServiceConnectionEvent& event);

    Send m_send;
    NetworkTokenRefresh m_refresh;
    std::chrono::milliseconds m_retryDelay;
    wxTimer m_retry;
    bool m_listening = false;
    std::function<void()> m_onSent;
};

// Shows the refresh for the account's organisation (`subdomain`, the stored one) once its request
// is out; `done` gets the dialog's end code once, after the dialog ended.
void RefreshNetworkToken(wxWindow* parent, const wxString& subdomain, bool forRestore,
                         RefreshNetworkCredTokenDialog::Send send, std::function<void(int)> done);

// The token refresh of the account's kind as the stored settings say: the organisation's for an
// account of a directory sign-on, else the password form (RefreshToken). `done` gets wxID_OK
// (a fresh token) or wxID_CANCEL, once.
void RefreshAccountToken(wxWindow* parent, const wxString& userName, bool forRestore,
                         RefreshNetworkCredTokenDialog::Send send, std::function<void(int)> done);

}  // namespace brelloc::conf
