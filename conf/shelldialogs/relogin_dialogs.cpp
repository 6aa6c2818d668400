/*
 * Has the user sign in again, where the account type needs it, before a restore.
 * EnsureRestoreToken picks the dialog; its base class registers a pipe callback, and the request
 * goes out after that. Answers reach the callback, cross to the GUI thread as events posted
 * through the shared Link, and ReloginResultStep decides whether the dialog waits on, opens the
 * sign-in page, ends or shows an error. Fetching the sign-in page's address is an exchange of its
 * own with the service, tracked in g_signIn.
 */
#include "conf/shelldialogs/relogin_dialogs.h"

#include <wx/button.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/utils.h>

#include <mutex>

#include <wx/app.h>

#include "gui/address/address.h"
#include "service/pipe/pipe_message.h"

#include "platform/sessions.h"
#include "service/branding/branding.h"
#include "service/pipe/credential_messages.h"
#include "service/pipe/login_messages.h"
#include "service/results/errorcodes.h"
#include "service/settings/optionssettings.h"
#include "service/settings/statesettings.h"

namespace brelloc::conf {
namespace {

// These travel as the id of the wxThreadEvent, by which OnPeerEvent tells the two apart.
enum PeerEventKind { kResultEvent = 1, kAuthCodeEvent = 2 };

class ModulePeer final : public ServicePeer {
public:
    int Register(Shell::PipeMessageCallback callback) override {
        return Shell::RegisterPipeCallback(std::move(callback));
    }
    void Unregister(int id) override { Shell::UnregisterPipeCallback(id); }
    bool Send(const pipe::PipeMessageBase& message) override {
        return Shell::SendServiceMessage(message);
    }
};

wxString reloginCaption() {
    return Branding::FormatString(20370, {Branding::GetText(1002)});
}

}  // namespace

// The peer has no state and only forwards to the Shell pipe functions, so one static object serves
// every caller.
ServicePeer& ModulePipePeer() {
    static ModulePeer peer;
    return peer;
}

// The order of the tests matters. A result that comes after the wait has ended is dropped whatever
// its code, and the pending codes must be caught before the last line, which takes any nonzero
// code for an error. The browser code has its own step only for directory accounts; a password
// dialog passes it on to the last line.
ReloginStep ReloginResultStep(bool waiting, std::uint32_t code, bool directory) {
    if (!waiting) {
        return ReloginStep::Ignore;
    }
    if (code == kReloginPending || code == kReloginPendingToo) {
        return ReloginStep::KeepWaiting;
    }
    if (directory && code == kReloginNeedsBrowser) {
        return ReloginStep::OpenSignInPage;
    }
    return code == 0 ? ReloginStep::Signed : ReloginStep::ShowError;
}

// Shared by the dialog and its pipe callback: a callback still running after the dialog went
// (its unregistering does not wait for a dispatch in progress) finds no target.
struct ReloginDialogBase::Link {
    // Held for the whole of Post, so the destructor cannot clear the target while an event is
    // being queued to it.
    std::mutex lock;
    wxEvtHandler* target = nullptr;
    void Post(int kind, std::uint32_t code) {
        std::lock_guard hold(lock);
        if (target != nullptr) {
            // wxQueueEvent may be called from any thread and takes ownership of the event, so it
            // is not deleted here.
            auto* event = new wxThreadEvent(wxEVT_THREAD, kind);
            event->SetPayload(code);
            wxQueueEvent(target, event);
        }
    }
};

ReloginDialogBase::ReloginDialogBase(wxWindow* parent, ServicePeer& peer, bool directory)
    : wxDialog(parent, wxID_ANY, reloginCaption()),
      m_peer(peer),
      m_directory(directory),
      m_link(std::make_shared<Link>()) {
    // Set without the lock because no callback holds the link yet.
    m_link->target = this;
    m_errorSink = [this](const wxString& text) {
        wxMessageBox(text, GetTitle(), wxOK | wxICON_ERROR, this);
    };
    Bind(wxEVT_THREAD, &ReloginDialogBase::OnPeerEvent, this);
    Bind(wxEVT_BUTTON, &ReloginDialogBase::OnCancel, this, wxID_CANCEL);
}

// Stops listening first, then clears the target under the lock. A callback that is still running
// either queued its event before that, and the event goes with the dialog, or finds null and does
// nothing.
ReloginDialogBase::~ReloginDialogBase() {
    StopWaiting();
    std::lock_guard hold(m_link->lock);
    m_link->target = nullptr;
}

// Keeps the busy cursor paired: a registration that succeeds leaves it on until StopWaiting, a
// failed one ends it here, and a call during a wait returns before touching it.
void ReloginDialogBase::BeginWaiting() {
    if (Waiting()) {
        return;
    }
    wxBeginBusyCursor(wxHOURGLASS_CURSOR);
    // Captures the link and the flag by value and not the dialog itself, which may be gone when
    // the callback runs.
    m_callback = m_peer.Register([link = m_link,
                                  directory = m_directory](const pipe::PipeMessageBase& message) {
        if (const auto* result =
                dynamic_cast<const pipe::RefreshTokenResultPipeMessage*>(&message)) {
            link->Post(kResultEvent, result->result);
        } else if (directory &&
                   dynamic_cast<const pipe::NetworkCredAuthCodePipeMessage*>(&message) != nullptr) {
            // The 0 is only a filler: OnPeerEvent handles this kind before it reads a payload.
            link->Post(kAuthCodeEvent, 0);
        }
    });
    if (m_callback < 0) {
        wxEndBusyCursor();  // nothing can answer: the user cancels
    }
}

// Does nothing when no wait is on, so the destructor can call it after a result or Cancel has
// already ended the wait.
void ReloginDialogBase::StopWaiting() {
    if (!Waiting()) {
        return;
    }
    m_peer.Unregister(m_callback);
    m_callback = -1;
    wxEndBusyCursor();
}

void ReloginDialogBase::OnPeerEvent(wxThreadEvent& event) {
    if (event.GetId() == kAuthCodeEvent) {
        // The event may have been queued before the wait ended, and is then dropped.
        if (Waiting()) {
            OnAuthorisationCode();
        }
        return;
    }
    const auto code = event.GetPayload<std::uint32_t>();
    switch (ReloginResultStep(Waiting(), code, m_directory)) {
        case ReloginStep::Ignore:
        case ReloginStep::KeepWaiting:
            return;
        case ReloginStep::OpenSignInPage:
            // The wait goes on: the authorisation code and the final result are still to come
            // through the same callback.
            OnSignInNeeded();
            return;
        case ReloginStep::Signed:
            StopWaiting();
            Finish(wxID_OK);
            return;
        case ReloginStep::ShowError:
            // The wait ends and the controls come back before the error is shown. The message box
            // runs its own event loop, and results delivered during it are ignored because nothing
            // is waiting any more.
            StopWaiting();
            OnWaitEnded();
            m_errorSink(GetErrorMessage(static_cast<BrellocErrorCode>(code)));
            return;
    }
}

void ReloginDialogBase::OnCancel(wxCommandEvent&) {
    StopWaiting();
    Finish(wxID_CANCEL);
}

// EndModal is valid only for a dialog shown with ShowModal; a modeless one gets the same return
// code and is hidden.
void ReloginDialogBase::Finish(int code) {
    if (IsModal()) {
        EndModal(code);
    } else {
        SetReturnCode(code);
        Hide();
    }
}

PasswordReloginDialog::PasswordReloginDialog(wxWindow* parent, ServicePeer& peer,
                                             const wxString& userName)
    : ReloginDialogBase(parent, peer, false) {
    SetName("relogin-password");
    auto* top = new wxBoxSizer(wxVERTICAL);
    top->Add(new wxStaticText(this, wxID_ANY, Branding::GetText(20369)), 0, wxALL, 10);
    auto* grid = new wxFlexGridSizer(2, 8, 8);
    grid->AddGrowableCol(1);
    m_user = new wxTextCtrl(this, wxID_ANY, userName, wxDefaultPosition, wxSize(300, -1));
    m_password = new wxTextCtrl(this, wxID_ANY, wxString(), wxDefaultPosition, wxSize(300, -1),
                                wxTE_PASSWORD);
    grid->Add(new wxStaticText(this, wxID_ANY, Branding::GetText(1376)), 0,
              wxALIGN_CENTER_VERTICAL);
    grid->Add(m_user, 1, wxEXPAND);
    grid->Add(new wxStaticText(this, wxID_ANY, Branding::GetText(1377)), 0,
              wxALIGN_CENTER_VERTICAL);
    grid->Add(m_password, 1, wxEXPAND);
    top->Add(grid, 0, wxEXPAND | wxLEFT | wxRIGHT, 10);
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    m_ok = new wxButton(this, wxID_OK, Branding::GetText(1381));
    m_ok->SetDefault();
    buttons->Add(m_ok, 0, wxRIGHT, 8);
    buttons->Add(new wxButton(this, wxID_CANCEL, Branding::GetText(1326)));
    top->Add(buttons, 0, wxALL | wxALIGN_CENTER_HORIZONTAL, 10);
    SetSizerAndFit(top);
    m_password->SetFocus();
    m_ok->Bind(wxEVT_BUTTON, &PasswordReloginDialog::OnOk, this);
    CentreOnScreen();
}

// OK stays enabled and refuses here: GTK draws a button enabled again as disabled.
void PasswordReloginDialog::OnOk(wxCommandEvent&) {
    // A second click or Enter during the wait would otherwise send another request.
    if (Waiting() || m_password->IsEmpty()) {
        return;
    }
    // OnWaitEnded takes back these three changes when an error ends the wait, so the user can
    // correct the input and try again.
    m_ok->SetLabel(Branding::GetText(1248));
    m_user->Disable();
    m_password->Disable();
    // Listening first, so the answer cannot come before. A request the pipe did not take is
    // left to the user's Cancel, as a service that never answers is.
    BeginWaiting();
    // The password goes out as its UTF-8 bytes, so an é counts as two, C3 A9.
    const std::string password(m_password->GetValue().utf8_str());
    m_peer.Send(pipe::RefreshTokenPipeMessage(
        m_user->GetValue(), pipe::ByteString(password.begin(), password.end()), true));
}

void PasswordReloginDialog::OnWaitEnded() {
    m_user->Enable();
    m_password->Enable();
    m_ok->SetLabel(Branding::GetText(1381));
}

DirectoryReloginDialog::DirectoryReloginDialog(wxWindow* parent, ServicePeer& peer,
                                               const wxString& subdomain, std::uint32_t sessionId,
                                               std::function<void()> openSignInPage)
    : ReloginDialogBase(parent, peer, true),
      m_subdomain(subdomain),
      m_sessionId(sessionId),
      m_openSignInPage(std::move(openSignInPage)) {
    SetName("relogin-directory");
    auto* top = new wxBoxSizer(wxVERTICAL);
    top->Add(new wxStaticText(this, wxID_ANY, Branding::GetText(21317)), 0, wxALL, 12);
    top->Add(new wxButton(this, wxID_CANCEL, Branding::GetText(1326)), 0,
             wxLEFT | wxRIGHT | wxBOTTOM | wxALIGN_CENTER_HORIZONTAL, 12);
    SetSizerAndFit(top);
    // The request starts when the dialog is being shown, not when it is built; m_started keeps a
    // repeated event from sending it twice.
    Bind(wxEVT_INIT_DIALOG, [this](wxInitDialogEvent& event) {
        Start();
        event.Skip();
    });
    CentreOnScreen();
}

void DirectoryReloginDialog::Start() {
    if (m_started) {
        return;
    }
    m_started = true;
    BeginWaiting();
    Send(false);
}

// The first request has webAuth false; it is repeated with true once an authorisation code has
// arrived.
void DirectoryReloginDialog::Send(bool webAuth) {
    m_peer.Send(pipe::RefreshNetworkCredTokenPipeMessage(m_subdomain, true, m_sessionId, webAuth));
}

void DirectoryReloginDialog::OnWaitEnded() {}  // only Cancel is left

void DirectoryReloginDialog::OnSignInNeeded() {
    if (m_openSignInPage) {
        m_openSignInPage();
    }
}

// Asks again within the same wait, and the result of this second request can then end the dialog.
void DirectoryReloginDialog::OnAuthorisationCode() {
    Send(true);
}

namespace {

// The one sign-in page request waiting for the service's answer.
struct SignInPageRequest {
    // Not owned: the peer must outlive the request, since ending it calls Unregister on this
    // pointer.
    ServicePeer* peer = nullptr;
    int callback = -1;
};
std::mutex g_signInLock;
std::shared_ptr<SignInPageRequest> g_signIn;

// Stops `request` listening, unless a newer request took its place.
void EndSignInRequest(const std::shared_ptr<SignInPageRequest>& request) {
    std::lock_guard hold(g_signInLock);
    // The id goes back to -1, so ending a request twice unregisters it once.
    if (request->callback >= 0) {
        request->peer->Unregister(request->callback);
        request->callback = -1;
    }
    // When a newer request has replaced this one, g_signIn points to that and has to stay.
    if (g_signIn == request) {
        g_signIn.reset();
    }
}

}  // namespace

// Returns without waiting for the answer; the address is opened later from the event loop. A new
// call replaces a request still under way, so only the newest one's answer opens a page.
void OpenSignInPageThroughService(ServicePeer& peer,
                                  std::function<bool(const wxString& address)> open) {
    if (!open) {
        open = [](const wxString& address) { return gui::OpenAddress(address, true); };
    }
    auto request = std::make_shared<SignInPageRequest>();
    request->peer = &peer;
    std::shared_ptr<SignInPageRequest> earlier;
    {
        // Only the swap is done under the lock. EndSignInRequest takes the same mutex, which is
        // not recursive, so the earlier request is ended after this block.
        std::lock_guard hold(g_signInLock);
        earlier = g_signIn;
        g_signIn = request;
    }
    if (earlier) {
        EndSignInRequest(earlier);
    }
    // g_signIn owns the request and the callback only watches it. Once the request is ended or
    // replaced, the weak pointer no longer yields one that is still listening.
    const std::weak_ptr<SignInPageRequest> weak = request;
    const int id = peer.Register([weak, open](const pipe::PipeMessageBase& message) {
        const auto* answer = dynamic_cast<const pipe::PipeMessage*>(&message);
        // The answer carries the same message id as the question; other pipe messages are passed
        // over.
        if (answer == nullptr || answer->id != pipe::PipeMessageId::QM_BEGIN_WEB_SIGN_IN ||
            wxTheApp == nullptr) {
            return;
        }
        // Copied, because the message is only a reference here while the lambda below runs after
        // this callback has returned.
        const wxString address = answer->text;
        // On the GUI thread: the callback may not unregister itself on the pipe thread.
        wxTheApp->CallAfter([weak, open, address] {
            const std::shared_ptr<SignInPageRequest> request = weak.lock();
            if (!request || request->callback < 0) {
                return;  // answered already, or replaced
            }
            // Ended before the page is opened, so a second answer already queued finds nothing to
            // do. An empty address ends the request too, but opens nothing.
            EndSignInRequest(request);
            if (!address.empty()) {
                open(address);  // a failure to open leaves the dialog waiting for Cancel
            }
        });
    });
    {
        std::lock_guard hold(g_signInLock);
        request->callback = id;
    }
    // Without a listener nothing is sent. Either failure ends the request at once, so it does not
    // stay behind in g_signIn.
    if (id < 0 || !peer.Send(pipe::PipeMessage(pipe::PipeMessageId::QM_BEGIN_WEB_SIGN_IN))) {
        EndSignInRequest(request);
    }
}

// The directory test comes first, so the OAuth setting counts only for other accounts. When
// neither applies, the restore may go on without a dialog; otherwise only a dialog that ended with
// wxID_OK gives true.
bool EnsureRestoreToken(wxWindow* parent, ServicePeer& peer,
                        const std::function<void()>& openSignInPage) {
    if (IsDirectoryAuthType()) {
        platform::DWORD session = 0;
        platform::processSessionId(0, &session);
        DirectoryReloginDialog dialog(parent, peer, StateSettings::GetSubdomain(), session,
                                      openSignInPage);
        return dialog.ShowModal() == wxID_OK;
    }
    if (OptionsSettings::GetOAuth()) {
        PasswordReloginDialog dialog(parent, peer, StateSettings::GetUsername());
        return dialog.ShowModal() == wxID_OK;
    }
    return true;
}

}  // namespace brelloc::conf
