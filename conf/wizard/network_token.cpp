/*
 * Renews the token of an organisation's sign-in through the backup service. NetworkTokenRefresh is
 * the exchange without a window: its phase goes from Sending to Token and, if the service wants
 * the web page, through Address and Browser back to Token, until it is Ended.
 * RefreshNetworkCredTokenDialog acts on the Outcome of each call by waiting, retrying, opening the
 * browser or ending. It hears the service through events bound on the application object and makes
 * its first attempt in its constructor. The functions at the end create the dialog and pass its
 * end code to `done`.
 */
#include "conf/wizard/network_token.h"

#include <wx/activityindicator.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/log.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "conf/wizard/alert_box.h"
#include "conf/wizard/sign_on_dialogs.h"
#include "conf/wizard/token_refresh.h"
#include "conf/wizard/wizard_flow.h"
#include "service/pipe/credential_messages.h"
#include "service/pipe/pipe_events.h"
#include "service/settings/optionssettings.h"
#include "service/settings/statesettings.h"

namespace brelloc::conf {

// ---- the exchange ----

NetworkTokenRefresh::Outcome NetworkTokenRefresh::Ask(bool webAuth, const Send& send) {
    // Unlike in Attempt, a failed send is final here and is not tried again.
    if (!send(pipe::RefreshNetworkCredTokenPipeMessage(m_subdomain, m_forRestore, m_session,
                                                       webAuth))) {
        return End(Step::Failed, kServiceUnreachable);
    }
    m_phase = Phase::Token;
    return {Step::Waiting};
}

NetworkTokenRefresh::Outcome NetworkTokenRefresh::End(Step step, std::uint32_t code) {
    // In this phase OnResult, OnWebSignInAddress and OnAuthCode ignore whatever still arrives.
    m_phase = Phase::Ended;
    m_address.clear();
    return {step, code};
}

NetworkTokenRefresh::Outcome NetworkTokenRefresh::Attempt(const Send& send) {
    if (m_phase != Phase::Sending) {
        return {Step::Ignored};
    }
    ++m_attempts;
    if (send(pipe::RefreshNetworkCredTokenPipeMessage(m_subdomain, m_forRestore, m_session,
                                                      false))) {
        m_sent = true;
        m_phase = Phase::Token;
        return {Step::Waiting};
    }
    // If kAttempts were 3, failures 1 and 2 would return TryAgain and leave the phase at Sending,
    // and the third would end the exchange as Unsent.
    if (m_attempts < kAttempts) {
        return {Step::TryAgain};
    }
    return End(Step::Unsent, kServiceUnreachable);
}

NetworkTokenRefresh::Outcome NetworkTokenRefresh::OnResult(std::uint32_t code, const Send& send) {
    // Only a refresh that is out has an answer coming; in the browser's phase none is.
    if (m_phase != Phase::Token || code == kSignInPending || code == kSignInPendingToo) {
        return {Step::Ignored};
    }
    // The service wants the user on the organisation's web page, so the page's address is
    // requested next. Token results are ignored from here until OnAuthCode has sent the refresh
    // again.
    if (code == NetworkCredFlow::kSignOnThroughWebPage) {
        if (!send(pipe::PipeMessage(pipe::PipeMessageId::QM_BEGIN_WEB_SIGN_IN))) {
            return End(Step::Failed, kServiceUnreachable);
        }
        m_phase = Phase::Address;
        return {Step::Waiting};
    }
    if (code == 0) {
        return End(Step::Refreshed);
    }
    // For a restore this code is an ordinary failure; only other refreshes send the user back to
    // the set-up.
    if (code == LoginDialog::kSetUpAnew && !m_forRestore) {
        return End(Step::SetUpAnew, code);
    }
    return End(Step::Failed, code);
}

NetworkTokenRefresh::Outcome NetworkTokenRefresh::OnWebSignInAddress(const wxString& address) {
    if (m_phase != Phase::Address) {
        return {Step::Ignored};
    }
    if (address.empty()) {
        return End(Step::Failed, NetworkCredFlow::kSignOnThroughWebPage);  // no page to offer
    }
    m_address = address;
    m_phase = Phase::Browser;
    return {Step::OpenWebPage};
}

NetworkTokenRefresh::Outcome NetworkTokenRefresh::OnAuthCode(const Send& send) {
    // A code before this refresh opened its page belongs to another sign-in.
    if (m_phase != Phase::Browser) {
        return {Step::Ignored};
    }
    m_address.clear();
    // Puts the phase back to Token, so a second result is awaited, this time for a request with
    // webAuth set.
    return Ask(true, send);
}

NetworkTokenRefresh::Outcome NetworkTokenRefresh::OnConnection(bool connected) {
    // Losing the connection matters only during a wait; a connection that comes back changes
    // nothing.
    if (connected || !Waiting()) {
        return {Step::Ignored};
    }
    return End(Step::Failed, kServiceUnreachable);
}

// ---- the dialog ----

RefreshNetworkCredTokenDialog::RefreshNetworkCredTokenDialog(wxWindow* parent, Send send,
                                                             const wxString& subdomain,
                                                             bool forRestore,
                                                             std::chrono::milliseconds retryDelay)
    : EndOnceDialog(parent, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                    wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX),
      m_send(std::move(send)),
      m_refresh(subdomain, CurrentSessionId(), forRestore),
      m_retryDelay(retryDelay),
      m_retry(this) {
    SetName("networktoken");
    auto* top = new wxBoxSizer(wxVERTICAL);
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    auto* busy = new wxActivityIndicator(this, wxID_ANY);
    row->Add(busy, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 7);
    auto* text = new wxStaticText(
        this, wxID_ANY, SignOnText(21317, "Signing in with your organisation's account..."),
        wxDefaultPosition, wxDefaultSize, 0, "description");
    text->Wrap(FromDIP(320));
    row->Add(text, 1, wxALIGN_CENTER_VERTICAL);
    top->Add(row, 0, wxEXPAND | wxALL, 12);
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->AddStretchSpacer();
    auto* cancel = new wxButton(this, wxID_CANCEL, SignOnText(1326, "Cancel"));
    buttons->Add(cancel);
    top->Add(buttons, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 12);
    SetSizerAndFit(top);
    CentreOnScreen();
    busy->Start();
    cancel->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { EndModal(wxID_CANCEL); });
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) { EndModal(wxID_CANCEL); });
    // m_retry has this dialog as its owner, so its ticks arrive here, and each makes one further
    // attempt.
    Bind(wxEVT_TIMER, [this](wxTimerEvent&) { Attempt(); });
    // Listening before the request leaves: its answer cannot come first.
    Listen(true);
    Attempt();
}

// Covers a dialog destroyed without EndModal. After Ending has run, both calls change nothing.
RefreshNetworkCredTokenDialog::~RefreshNetworkCredTokenDialog() {
    m_retry.Stop();
    Listen(false);
}

void RefreshNetworkCredTokenDialog::Attempt() {
    if (Ended()) {
        return;
    }
    // The service is not started from here: one that is starting takes a later attempt; the GUI
    // thread never sleeps between them.
    const bool shownBefore = WasRequestSent();
    const NetworkTokenRefresh::Outcome out = m_refresh.Attempt(m_send);
    if (out.step == NetworkTokenRefresh::Step::TryAgain) {
        // Gives a single tick; if the next attempt fails too, it comes through here and starts the
        // timer again.
        m_retry.StartOnce(static_cast<int>(m_retryDelay.count()));
        return;
    }
    if (out.step == NetworkTokenRefresh::Step::Unsent) {
        wxLogError("The organisation's sign-in could not be asked of the backup service.");
        Fail(SignInErrorText(out.code));
        return;
    }
    // The first attempt runs inside the constructor, before a caller can have set m_onSent, so its
    // success is read through WasRequestSent instead. The callback reports a request that went out
    // on a later attempt, and shownBefore keeps it to the one call in which that changed.
    if (!shownBefore && WasRequestSent() && m_refresh.Attempts() > 1 && m_onSent) {
        m_onSent();
    }
}

void RefreshNetworkCredTokenDialog::OnRefreshResult(std::uint32_t code) {
    if (!Ended()) {
        Handle(m_refresh.OnResult(code, m_send));
    }
}

void RefreshNetworkCredTokenDialog::OnPipeMessage(const pipe::PipeMessage& message) {
    if (!Ended() && message.id == pipe::PipeMessageId::QM_BEGIN_WEB_SIGN_IN) {
        Handle(m_refresh.OnWebSignInAddress(message.text));
    }
}

void RefreshNetworkCredTokenDialog::OnAuthCode() {
    if (Ended()) {
        return;
    }
    const NetworkTokenRefresh::Outcome out = m_refresh.OnAuthCode(m_send);
    if (out.step != NetworkTokenRefresh::Step::Ignored && IsShown()) {
        Raise();  // back from the browser
    }
    Handle(out);
}

void RefreshNetworkCredTokenDialog::OnServiceConnection(bool connected) {
    if (!Ended()) {
        Handle(m_refresh.OnConnection(connected));
    }
}

void RefreshNetworkCredTokenDialog::Handle(const NetworkTokenRefresh::Outcome& out) {
    using Step = NetworkTokenRefresh::Step;
    switch (out.step) {
        case Step::Ignored:
        case Step::Waiting:
        case Step::TryAgain:
            return;
        case Step::OpenWebPage:
            if (!OpenSignOnPage(m_refresh.Address())) {
                // Without this the exchange would stay in its Browser phase, waiting for a code,
                // while the failure box is open.
                m_refresh.Stop();
                Fail("The browser could not be opened for your organisation's sign-in.");
            }
            return;
        case Step::Refreshed:
            EndModal(wxID_OK);
            return;
        case Step::SetUpAnew:
            EndModal(wxID_RESET);
            return;
        case Step::Unsent:
        case Step::Failed:
            Fail(SignInErrorText(out.code));
            return;
    }
}

void RefreshNetworkCredTokenDialog::Fail(const wxString& text) {
    Listen(false);  // nothing of the service counts once the failure is shown
    // When every attempt to send failed, the dialog may never have been shown, so the box then
    // belongs to the parent. The dialog ends only after the user has closed the box.
    gui::Ask(IsShown() ? static_cast<wxWindow*>(this) : GetParent(), SignOnTitle(), text,
             AlertBox::Icon::Error, AlertBox::Buttons::Ok);
    EndModal(kTokenRefreshFailed);
}

void RefreshNetworkCredTokenDialog::Listen(bool on) {
    // Makes repeated calls harmless, so Fail, Ending and the destructor can each stop the
    // listening without knowing whether another already has.
    if (on == m_listening || wxTheApp == nullptr) {
        return;
    }
    // Each handler skips: the application and other windows see the same events.
    if (on) {
        wxTheApp->Bind(wxEVT_REFRESH_TOKEN_RESULT, &RefreshNetworkCredTokenDialog::OnResultEvent,
                       this);
        wxTheApp->Bind(wxEVT_PIPE_MESSAGE, &RefreshNetworkCredTokenDialog::OnMessageEvent, this);
        wxTheApp->Bind(wxEVT_NETWORK_CRED_AUTH_CODE, &RefreshNetworkCredTokenDialog::OnCodeEvent,
                       this);
        wxTheApp->Bind(wxEVT_SERVICE_CONNECTION, &RefreshNetworkCredTokenDialog::OnConnectionEvent,
                       this);
    } else {
        wxTheApp->Unbind(wxEVT_REFRESH_TOKEN_RESULT, &RefreshNetworkCredTokenDialog::OnResultEvent,
                         this);
        wxTheApp->Unbind(wxEVT_PIPE_MESSAGE, &RefreshNetworkCredTokenDialog::OnMessageEvent, this);
        wxTheApp->Unbind(wxEVT_NETWORK_CRED_AUTH_CODE, &RefreshNetworkCredTokenDialog::OnCodeEvent,
                         this);
        wxTheApp->Unbind(wxEVT_SERVICE_CONNECTION,
                         &RefreshNetworkCredTokenDialog::OnConnectionEvent, this);
    }
    m_listening = on;
}

// Called once by EndOnceDialog::EndModal, before the end callback, so no retry or service event is
// acted on while the callback runs.
void RefreshNetworkCredTokenDialog::Ending() {
    m_retry.Stop();
    m_refresh.Stop();
    Listen(false);
}

void RefreshNetworkCredTokenDialog::OnResultEvent(wxRefreshTokenResultEvent& event) {
    event.Skip();
    OnRefreshResult(event.result);
}

void RefreshNetworkCredTokenDialog::OnMessageEvent(wxPipeMessageEvent& event) {
    event.Skip();
    if (event.GetMessage() != nullptr) {
        OnPipeMessage(*event.GetMessage());
    }
}

void RefreshNetworkCredTokenDialog::OnCodeEvent(wxNetworkCredAuthCodeEvent& event) {
    event.Skip();
    OnAuthCode();
}

void RefreshNetworkCredTokenDialog::OnConnectionEvent(wxServiceConnectionEvent& event) {
    event.Skip();
    OnServiceConnection(event.connected != 0);
}

// ---- for the callers ----

void RefreshNetworkToken(wxWindow* parent, const wxString& subdomain, bool forRestore,
                         RefreshNetworkCredTokenDialog::Send send, std::function<void(int)> done) {
    // Made on the heap because this function returns while the refresh may still be running; the
    // end callback sees to its destruction.
    auto* dialog =
        new RefreshNetworkCredTokenDialog(parent, std::move(send), subdomain, forRestore);
    dialog->SetOnEnd([dialog, done = std::move(done)](int code) {
        // Destruction is put off to a later turn of the event loop, because this callback is
        // stored in the dialog and is still running.
        dialog->CallAfter([dialog] { dialog->Destroy(); });
        if (done) {
            done(code);
        }
    });
    // The first attempt never ends the dialog: a failed one is tried again later.
    dialog->SetOnSent([dialog] { dialog->Show(); });
    // The request already went out in the constructor, so the wait is shown at once. Otherwise the
    // dialog stays hidden until a later attempt gets through, and a brief start of the service
    // shows no window.
    if (dialog->WasRequestSent()) {
        dialog->Show();
    }
}

void RefreshAccountToken(wxWindow* parent, const wxString& userName, bool forRestore,
                         RefreshNetworkCredTokenDialog::Send send, std::function<void(int)> done) {
    // Without the directory sign-in the refresh goes by user name, and `done` is handed on
    // unchanged.
    if (!IsDirectoryAuthType()) {
        RefreshToken(parent, userName, wxString(), forRestore, std::move(send), std::move(done));
        return;
    }
    RefreshNetworkToken(parent, StateSettings::GetSubdomain(), forRestore, std::move(send),
                        [done = std::move(done)](int code) {
                            if (done) {
                                // The caller learns only whether it worked: wxID_RESET and
                                // kTokenRefreshFailed, for example, both arrive as wxID_CANCEL.
                                done(code == wxID_OK ? wxID_OK : wxID_CANCEL);
                            }
                        });
}

}  // namespace brelloc::conf
