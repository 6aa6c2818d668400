/*
 * Chains the sign-in steps of a start-up as dialogs without a modal loop, one step at a time.
 * SignInRenewal keeps the current dialog in a weak reference; the dialog's end callback queues the
 * next step with CallAfter, and Show destroys the old dialog as it takes the new one. Answers from
 * the service enter through SignInRenewal, which hands them to the open dialog if that kind takes
 * them. In NetworkCredLoginDialog they feed m_flow, and Handle turns each outcome into widget
 * changes, the browser wait or the dialog's end. End reports the final code to the caller.
 */
#include "conf/wizard/sign_on_dialogs.h"

#include <wx/activityindicator.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/hyperlink.h>
#include <wx/log.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "conf/wizard/alert_box.h"
#include "conf/wizard/network_token.h"
#include "gui/address/address.h"
#include "platform/sessions.h"
#include "service/branding/branding.h"
#include "service/pipe/pipe_message.h"
#include "service/settings/optionssettings.h"
#include "service/settings/statesettings.h"

namespace brelloc::conf {

namespace {

// The opener lives in a function-local static, so it is built empty on first use. OpenSignOnPage
// reads it and SetSignOnPageOpenerForTesting replaces it through the same reference.
std::function<bool(const wxString&)>& SignOnPageOpener() {
    static std::function<bool(const wxString&)> opener;
    return opener;
}

// More than a look: Error() takes a status text for a refusal only when it is drawn in this
// colour, so use it for errors alone.
const wxColour kErrorColour(170, 20, 20);

}  // namespace

wxString SignOnText(std::uint32_t id, const wxString& fallback) {
    const wxString text = Branding::GetText(id);
    return text.empty() ? fallback : text;
}

wxString SignOnTitle() {
    const wxString title = Branding::FormatString(1375, {SignInProductName()});
    return title.empty() ? wxString::Format("%s - Sign in", SignInProductName()) : title;
}

bool OpenSignOnPage(const wxString& address) {
    const auto& opener = SignOnPageOpener();
    return opener ? opener(address) : gui::OpenAddress(address, true);
}

void SetSignOnPageOpenerForTesting(std::function<bool(const wxString&)> opener) {
    SignOnPageOpener() = std::move(opener);
}

std::uint32_t CurrentSessionId() {
    platform::DWORD session = 0;
    if (!platform::processSessionId(0, &session)) {
        // A failure here is only logged. The sign-in still goes on, and OnSignIn hands the flow 0
        // as the session.
        wxLogWarning("Failed to get current session ID.");
        return 0;
    }
    return session;
}

// ---- the sign-on settings ----

GetAuthConfigDialog::GetAuthConfigDialog(Send send, std::chrono::milliseconds retryDelay)
    : EndOnceDialog(nullptr, wxID_ANY, SignOnTitle(), wxDefaultPosition, wxDefaultSize,
                    wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX),
      m_send(std::move(send)),
      m_retryDelay(retryDelay),
      m_retry(this) {
    SetName("authconfig");
    auto* top = new wxBoxSizer(wxVERTICAL);
    auto* text = new wxStaticText(
        this, wxID_ANY, SignOnText(21320, "Your organisation's sign-in settings are being read."),
        wxDefaultPosition, wxDefaultSize, 0, "description");
    text->Wrap(FromDIP(360));
    top->Add(text, 0, wxALIGN_CENTER | wxALL, 7);
    auto* busy = new wxActivityIndicator(this, wxID_ANY);
    top->Add(busy, 0, wxALIGN_CENTER | wxALL, 7);
    FinishWaiting(top, busy, kAuthConfigFailed, SignOnText(1326, "Cancel"));
    // The timer's owner is this dialog, so its event arrives here and makes the next attempt.
    Bind(wxEVT_TIMER, [this](wxTimerEvent&) { Ask(); });
    // Set before the first request, because OnPipeMessage drops the answer while this is false.
    m_waiting = true;
    Ask();
}

// Makes one attempt and arms the timer for the next if it was not taken. With the default delay of
// one second the requests go out at about 0, 1, 2, 3 and 4 seconds; when the fifth is refused too,
// the error is shown. A request that was taken is not repeated: from then on only the answer or
// the user ends the wait.
void GetAuthConfigDialog::Ask() {
    if (Ended()) {
        return;
    }
    ++m_attempts;
    // The service is not started from here: one that is starting takes a later attempt; the
    // GUI thread never sleeps between them.
    if (m_send && m_send(pipe::PipeMessage(pipe::PipeMessageId::QM_GET_AUTH_CONFIG))) {
        return;
    }
    if (m_attempts < kAttempts) {
        // One shot only: each refused attempt arms the next itself, so the attempts cannot
        // overlap.
        m_retry.StartOnce(static_cast<int>(m_retryDelay.count()));
        return;
    }
    wxLogError("The sign-on settings could not be asked of the backup service.");
    // Cleared before the alert goes up, so an answer that comes from here on is dropped by
    // OnPipeMessage.
    m_waiting = false;
    gui::Ask(this, SignOnTitle(), SignInErrorText(kServiceUnreachable), AlertBox::Icon::Error,
             AlertBox::Buttons::Ok);
    EndModal(kAuthConfigFailed);
}

void GetAuthConfigDialog::OnPipeMessage(const pipe::PipeMessage& message) {
    if (!m_waiting || Ended() || message.id != pipe::PipeMessageId::QM_GET_AUTH_CONFIG_RESULT) {
        return;
    }
    // The first matching answer closes the wait before anything is shown; a second one finds
    // m_waiting false and changes nothing.
    m_waiting = false;
    const auto code = static_cast<std::uint32_t>(message.int1);
    if (code != 0) {
        gui::Ask(this, SignOnTitle(), SignInErrorText(code), AlertBox::Icon::Error,
                 AlertBox::Buttons::Ok);
    }
    // The service's code goes no further than the alert. The owner learns only fetched or failed,
    // and SignInRenewal gives up on anything but fetched.
    EndModal(code == 0 ? kAuthConfigFetched : kAuthConfigFailed);
}

// Stops a pending retry along with the wait, so the timer does not ask again for a dialog that is
// over.
void GetAuthConfigDialog::Ending() {
    m_waiting = false;
    m_retry.Stop();
}

// ---- the wait for the browser ----

WebAuthDialog::WebAuthDialog(wxWindow* parent)
    : EndOnceDialog(parent, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                    wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX) {
    SetName("webauth");
    SetBackgroundColour(*wxWHITE);
    auto* top = new wxBoxSizer(wxVERTICAL);
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    auto* busy = new wxActivityIndicator(this, wxID_ANY);
    row->Add(busy, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 7);
    row->Add(new wxStaticText(this, wxID_ANY, "Authorizing..."), 0, wxALIGN_CENTER_VERTICAL);
    top->Add(row, 0, wxALIGN_CENTER | wxALL, 7);
    top->AddSpacer(21);
    auto* cancel = new wxButton(this, wxID_CANCEL, SignOnText(1326, "Cancel"));
    top->Add(cancel, 0, wxALIGN_CENTER | wxLEFT | wxRIGHT | wxBOTTOM, 7);
    auto* border = new wxBoxSizer(wxVERTICAL);
    border->Add(top, 0, wxALL, 7);
    SetSizerAndFit(border);
    CentreOnParent();
    busy->Start();
    // The button and the close box give the same code, which NetworkCredLoginDialog's callback
    // reads as giving up the browser sign-in.
    cancel->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { EndModal(wxID_CANCEL); });
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) { EndModal(wxID_CANCEL); });
}

// ---- the sign-in with the organisation's name ----

NetworkCredLoginDialog::NetworkCredLoginDialog(wxWindow* parent, Send send,
                                               const wxString& subdomain)
    : EndOnceDialog(parent, wxID_ANY, SignOnTitle(), wxDefaultPosition, wxDefaultSize,
                    wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX),
      m_send(std::move(send)) {
    SetName("networklogin");
    SetBackgroundColour(*wxWHITE);
    auto* top = new wxBoxSizer(wxVERTICAL);
    // The brand's sentence wins when it has one; an empty result selects the built-in English
    // text.
    auto* intro = new wxStaticText(
        this, wxID_ANY,
        Branding::FormatString(21182, {SignInProductName()}).empty()
            ? wxString::Format("Enter your organisation's sign-on name to sign in to %s again.",
                               SignInProductName())
            : Branding::FormatString(21182, {SignInProductName()}));
    intro->Wrap(FromDIP(360));
    top->Add(intro, 0, wxALL, 12);
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(new wxStaticText(this, wxID_ANY, SignOnText(21184, "Organisation:")), 0,
             wxALIGN_CENTER_VERTICAL | wxRIGHT, 4);
    m_subdomain = new wxTextCtrl(this, 101, subdomain, wxDefaultPosition, wxSize(FromDIP(160), -1),
                                 0, wxDefaultValidator, "subdomain");
    row->Add(m_subdomain, 1, wxALIGN_CENTER_VERTICAL);
    row->Add(new wxStaticText(this, wxID_ANY, SignOnText(21183, "sign-on name")), 0,
             wxALIGN_CENTER_VERTICAL | wxLEFT, 4);
    top->Add(row, 0, wxEXPAND | wxLEFT | wxRIGHT, 12);
    auto* other =
        new wxHyperlinkCtrl(this, 102, "Sign in with your e-mail address instead", wxString(),
                            wxDefaultPosition, wxDefaultSize, wxHL_DEFAULT_STYLE, "othersignin");
    top->Add(other, 0, wxLEFT | wxRIGHT | wxTOP, 12);
    m_status =
        new wxStaticText(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize, 0, "status");
    top->Add(m_status, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 12);
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->AddStretchSpacer();
    m_busy = new wxActivityIndicator(this, wxID_ANY);
    buttons->Add(m_busy, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 6);
    m_signIn = new wxButton(this, 100, SignOnText(1381, "Sign in"));
    buttons->Add(m_signIn, 0, wxRIGHT, 6);
    buttons->Add(new wxButton(this, wxID_CANCEL, SignOnText(1326, "Cancel")));
    top->Add(buttons, 0, wxEXPAND | wxALL, 12);
    SetSizerAndFit(top);
    CentreOnScreen();
    m_signIn->SetDefault();
    // Kept enabled: a press with no name is refused in the handler (a button enabled again is
    // drawn disabled until the pointer crosses it).
    m_signIn->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnSignIn(); });
    // The link has no address of its own. Handling the event without Skip keeps wxWidgets from
    // opening a browser, and the code tells SignInRenewal to switch to the other sign-in.
    other->Bind(wxEVT_HYPERLINK, [this](wxHyperlinkEvent&) { EndModal(kOtherSignIn); });
    // Bound on the dialog and not on the button: a button's command event travels up to its
    // parent, so the unnamed Cancel button created above is caught here by its id.
    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { EndModal(wxID_CANCEL); }, wxID_CANCEL);
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) { EndModal(wxID_CANCEL); });
    m_subdomain->SetFocus();
}

// The browser wait's callback captures this dialog, so it is cut off before the members it uses
// are gone.
NetworkCredLoginDialog::~NetworkCredLoginDialog() {
    CloseBrowserWait();
}

// Gives the box as it stands: blanks around the name stay until OnSignIn writes the trimmed name
// back.
wxString NetworkCredLoginDialog::Subdomain() const {
    return m_subdomain->GetValue();
}

// The colour of the status line is the only record of an error. "Signing in..." is drawn in the
// default colour and so yields an empty string here.
wxString NetworkCredLoginDialog::Error() const {
    return m_status->GetForegroundColour() == kErrorColour ? m_status->GetLabel() : wxString();
}

// Starts a sign-in unless one is already out, so a second press cannot send a second request. The
// name is trimmed at both ends and put back in the box, so what the user sees is what is sent: "
// acme " becomes "acme".
void NetworkCredLoginDialog::OnSignIn() {
    if (Ended() || m_flow.Waiting()) {
        return;
    }
    wxString subdomain = m_subdomain->GetValue();
    subdomain.Trim(true).Trim(false);
    m_subdomain->ChangeValue(subdomain);
    Handle(m_flow.Start(subdomain, CurrentSessionId(), Sender()));
}

void NetworkCredLoginDialog::OnLoginResult(std::uint32_t code) {
    if (!Ended()) {
        Handle(m_flow.OnLogin(code, Sender()));
    }
}

void NetworkCredLoginDialog::OnPipeMessage(const pipe::PipeMessage& message) {
    if (!Ended() && message.id == pipe::PipeMessageId::QM_BEGIN_WEB_SIGN_IN) {
        Handle(m_flow.OnWebSignInAddress(message.text));
    }
}

void NetworkCredLoginDialog::OnAuthCode() {
    if (Ended() || !m_flow.Waiting()) {
        return;  // nobody waits for it: not even raised
    }
    // The user is in the browser when the notice comes, so this dialog is brought to the front
    // before the sign-in goes on.
    Raise();
    Handle(m_flow.OnAuthCode(Sender()));
}

void NetworkCredLoginDialog::OnServiceConnection(bool connected) {
    if (!Ended()) {
        Handle(m_flow.OnConnection(connected));
    }
}

// Applies a flow outcome to the window. Starting, login results, the page's address, the browser's
// notice and connection changes all end up here, so the widgets follow the flow's step and not the
// kind of message that caused it.
void NetworkCredLoginDialog::Handle(const NetworkCredFlow::Outcome& out) {
    const auto showStatus = [this](const wxString& text, bool error) {
        // wxNullColour returns the label to its default colour, which also clears the error that
        // Error() reports.
        m_status->SetForegroundColour(error ? kErrorColour : wxNullColour);
        m_status->SetLabel(text);
        // Wrap works on the text the label holds, so it must follow SetLabel; Fit then sizes the
        // dialog to the new number of lines.
        m_status->Wrap(FromDIP(360));
        Fit();
    };
    switch (out.step) {
        case NetworkCredFlow::Step::Ignored:
            return;
        case NetworkCredFlow::Step::Waiting:
            // The name is locked while a request is out. Each path that leaves the dialog open for
            // another try must enable it again.
            m_subdomain->Disable();
            m_busy->Start();
            showStatus(SignOnText(1248, "Signing in..."), false);
            return;
        case NetworkCredFlow::Step::OpenWebPage: {
            if (!OpenSignOnPage(m_flow.Address())) {
                // The flow is cancelled first, so that it no longer waits and OnSignIn accepts a
                // new press.
                m_flow.Cancel();
                CloseBrowserWait();
                m_subdomain->Enable();
                m_busy->Stop();
                showStatus("The browser could not be opened for your organisation's sign-in.",
                           true);
                return;
            }
            // A wait already on screen is kept: a further address opens the page again but no
            // second window.
            if (!m_browser) {
                auto* browser = new WebAuthDialog(this);
                // Given up in the browser: this dialog takes a new try, and what the service
                // answers the old one is dropped.
                browser->SetOnEnd([this](int code) {
                    // Only a Cancel during a running sign-in resets the form. If the flow no
                    // longer waits, the status text and the box are left as the other path set
                    // them.
                    if (code == wxID_CANCEL && m_flow.Waiting()) {
                        m_flow.Cancel();
                        m_subdomain->Enable();
                        m_busy->Stop();
                        m_status->SetLabel(wxString());
                        m_subdomain->SetFocus();
                    }
                    // Put off until this callback has returned, as CloseBrowserWait clears the
                    // callback itself and destroys the window it was called from.
                    CallAfter([this] { CloseBrowserWait(); });
                });
                m_browser = browser;
                browser->Show();
            }
            return;
        }
        case NetworkCredFlow::Step::SignedIn:
            CloseBrowserWait();
            m_busy->Stop();
            EndModal(wxID_OK);
            return;
        case NetworkCredFlow::Step::Failed:
            CloseBrowserWait();
            m_busy->Stop();
            // Trying another name cannot help with this code, so the dialog ends at once with
            // wxID_RESET and shows no error of its own.
            if (out.code == LoginDialog::kSetUpAnew) {
                EndModal(wxID_RESET);
                return;
            }
            // Enabled before SetFocus, since a disabled box cannot take the focus. The refused
            // name is then selected so that typing replaces it.
            m_subdomain->Enable();
            showStatus(SignInErrorText(out.code), true);
            m_subdomain->SetFocus();
            m_subdomain->SelectAll();
            return;
    }
}

// Closes the browser wait without it counting as the user's Cancel: the callback is removed before
// Destroy. The reference is cleared first, so a repeated call, for example from the destructor
// after Ending, does nothing.
void NetworkCredLoginDialog::CloseBrowserWait() {
    if (m_browser) {
        WebAuthDialog* browser = m_browser.get();
        m_browser = nullptr;
        browser->SetOnEnd(nullptr);
        browser->Destroy();
    }
}

// Cancelling the flow drops its claim on later answers, and the browser wait does not outlive the
// sign-in it belongs to.
void NetworkCredLoginDialog::Ending() {
    m_flow.Cancel();
    CloseBrowserWait();
}

// ---- the start-up's renewal ----

SignInRenewal::SignInRenewal(Send send, const wxString& user, bool authHost,
                             std::function<void(int)> ended, bool expired)
    : m_send(std::move(send)),
      m_user(user),
      m_authHost(authHost),
      m_expired(expired),
      m_ended(std::move(ended)) {}

SignInRenewal::~SignInRenewal() {
    // The worker's job captures this object, so it is stopped before anything else is taken down.
    // A dialog still open is destroyed without its result being reported.
    m_worker.Stop();
    if (m_dialog) {
        m_dialog->Destroy();
    }
}

// This and the three casts below give null both for another kind of dialog and for one already
// destroyed, as the weak reference is then empty. The forwarding methods at the end rely on that
// to choose a receiver.
GetAuthConfigDialog* SignInRenewal::AuthConfig() const {
    return dynamic_cast<GetAuthConfigDialog*>(m_dialog.get());
}

LoginDialog* SignInRenewal::Login() const {
    return dynamic_cast<LoginDialog*>(m_dialog.get());
}

NetworkCredLoginDialog* SignInRenewal::NetworkLogin() const {
    return dynamic_cast<NetworkCredLoginDialog*>(m_dialog.get());
}

RefreshNetworkCredTokenDialog* SignInRenewal::NetworkToken() const {
    return dynamic_cast<RefreshNetworkCredTokenDialog*>(m_dialog.get());
}

void SignInRenewal::Open() {
    if (!m_authHost) {
        // Nothing to fetch first; the account's kind still decides the sign-in.
        OpenFirstSignIn();
        return;
    }
    auto* dialog = new GetAuthConfigDialog(m_send);
    dialog->SetOnEnd([this](int code) {
        // The next step destroys this dialog through Show or End, so it waits until the dialog's
        // own ending has returned.
        CallAfter([this, code] {
            if (code == kAuthConfigFetched) {
                OpenFirstSignIn();
            } else {
                End(wxID_CANCEL);
            }
        });
    });
    Show(dialog);
}

void SignInRenewal::OpenFirstSignIn() {
    // The service has just stored the account's kind and sign-on name: read on the worker, as
    // its writes may hold the settings a while.
    m_worker.Post([this] {
        const bool directory = IsDirectoryAuthType();
        const wxString subdomain = StateSettings::GetSubdomain();
        // Back to the GUI thread: CallAfter may be used from the worker, and the two values travel
        // as copies.
        CallAfter([this, directory, subdomain] {
            // Kept for the later steps, since OpenNetworkToken and a switch between the sign-in
            // dialogs both read it.
            m_subdomain = subdomain;
            // A directory sign-on needs nothing typed: its token comes with the user's session
            // or the organisation's page; without the organisation's name it is asked for.
            if (!directory) {
                OpenSignIn(false, subdomain);
            } else if (subdomain.empty()) {
                OpenSignIn(true, subdomain);
            } else {
                OpenNetworkToken();
            }
        });
    });
}

void SignInRenewal::OpenSignIn(bool network, const wxString& subdomain) {
    // A step queued before End may still run after it; no dialog may open once the caller has its
    // result.
    if (m_done) {
        return;
    }
    wxDialog* dialog = nullptr;
    if (network) {
        dialog = new NetworkCredLoginDialog(nullptr, m_send, subdomain);
        static_cast<NetworkCredLoginDialog*>(dialog)->SetOnEnd(
            [this](int code) { CallAfter([this, code] { OnSignInEnd(true, code); }); });
    } else {
        auto* login = new LoginDialog(nullptr, m_send, m_authHost, m_expired);
        login->SetUserName(m_user);
        login->SetOnEnd(
            [this](int code) { CallAfter([this, code] { OnSignInEnd(false, code); }); });
        dialog = login;
    }
    Show(dialog);
}

// `network` tells which dialog ended, so its negation is the one to open: the organisation's
// sign-in leads to the password sign-in and back, as often as the user asks. Any code besides
// wxID_OK and wxID_RESET reaches the caller as wxID_CANCEL.
void SignInRenewal::OnSignInEnd(bool network, int code) {
    if (code == kOtherSignIn) {
        OpenSignIn(!network, m_subdomain);
        return;
    }
    End(code == wxID_OK || code == wxID_RESET ? code : wxID_CANCEL);
}

void SignInRenewal::OpenNetworkToken() {
    if (m_done) {
        return;
    }
    auto* dialog = new RefreshNetworkCredTokenDialog(nullptr, m_send, m_subdomain, false);
    dialog->SetOnEnd([this](int code) { CallAfter([this, code] { OnNetworkTokenEnd(code); }); });
    dialog->SetOnSent([dialog] { dialog->Show(); });
    // The dialog stays hidden until its request has gone out. That may have happened before
    // SetOnSent was called, so the flag is read as well; otherwise the callback shows it later.
    Show(dialog, dialog->WasRequestSent());
}

void SignInRenewal::OnNetworkTokenEnd(int code) {
    if (code == kTokenRefreshFailed) {
        OpenSignIn(true, m_subdomain);  // its reason was shown: the organisation's sign-in
        return;
    }
    End(code == wxID_OK || code == wxID_RESET ? code : wxID_CANCEL);
}

// Makes `dialog` the current one. The old dialog is destroyed while m_dialog still points to it,
// and the program's top window moves on so that it does not stay with the dialog being destroyed.
void SignInRenewal::Show(wxDialog* dialog, bool shown) {
    if (m_dialog) {
        m_dialog->Destroy();
    }
    m_dialog = dialog;
    wxTheApp->SetTopWindow(dialog);
    if (shown) {
        dialog->Show();
    }
}

void SignInRenewal::End(int code) {
    if (m_done) {
        return;
    }
    // Set before the dialog goes and the callback runs, so a second End returns above and the
    // caller hears one result only.
    m_done = true;
    if (m_dialog) {
        m_dialog->Destroy();
        m_dialog = nullptr;
    }
    if (m_ended) {
        m_ended(code);
    }
}

// Passes the result to whichever sign-in dialog is open. While the settings wait or the token
// dialog is up, nothing is passed on from here.
void SignInRenewal::OnLoginResult(std::uint32_t code) {
    if (auto* login = Login()) {
        login->OnLoginResult(code);
    } else if (auto* network = NetworkLogin()) {
        network->OnLoginResult(code);
    }
}

// The password sign-in takes no pipe messages from here; only the settings wait and the
// organisation's sign-in do.
void SignInRenewal::OnPipeMessage(const pipe::PipeMessage& message) {
    if (auto* config = AuthConfig()) {
        config->OnPipeMessage(message);
    } else if (auto* network = NetworkLogin()) {
        network->OnPipeMessage(message);
    }
}

void SignInRenewal::OnAuthCode() {
    if (auto* network = NetworkLogin()) {
        network->OnAuthCode();
    }
}

void SignInRenewal::OnServiceConnection(bool connected) {
    if (auto* network = NetworkLogin()) {
        network->OnServiceConnection(connected);
    }
}

}  // namespace brelloc::conf
