// The re-login before a restore from the namespace: an account that signs in with its password
// types it again (PasswordReloginDialog), an account of a directory service waits for the
// service, which may ask for a browser sign-in (DirectoryReloginDialog). Each dialog listens to
// the service only while its request is out; an answer after Cancel or after the dialog went is
// dropped. The password lives only in its box and in the one message that carries it.
//
// Threads: the dialogs on the GUI thread; their pipe callbacks run on the pipe thread and only
// queue an event to a dialog that still exists.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <wx/dialog.h>

#include "shell/service_pipe.h"

class wxButton;
class wxTextCtrl;
class wxThreadEvent;

namespace brelloc::pipe {
class PipeMessageBase;
}

namespace brelloc::conf {

// The answers that mean "still working": the dialogs keep waiting on them.
inline constexpr std::uint32_t kReloginPending = 0xFF000002;
inline constexpr std::uint32_t kReloginPendingToo = static_cast<std::uint32_t>(-47);
// The directory service needs the user's sign-in in the browser.
inline constexpr std::uint32_t kReloginNeedsBrowser = static_cast<std::uint32_t>(-76);

// What the dialogs need of the connection to the service; the module's pipe client in the
// program (ModulePipePeer), a script in tests.
class ServicePeer {
public:
    virtual ~ServicePeer() = default;
    // An id for Unregister, -1 when nothing can listen.
    virtual int Register(Shell::PipeMessageCallback callback) = 0;
    virtual void Unregister(int id) = 0;
    virtual bool Send(const pipe::PipeMessageBase& message) = 0;
};
ServicePeer& ModulePipePeer();

enum class ReloginStep { Ignore, KeepWaiting, OpenSignInPage, Signed, ShowError };
// What a result does to a dialog that is `waiting` (or not).
ReloginStep ReloginResultStep(bool waiting, std::uint32_t code, bool directory);

// The common half: the listening link to the peer and the end of the wait.
class ReloginDialogBase : public wxDialog {
public:
    ~ReloginDialogBase() override;
    bool Waiting() const { return m_callback >= 0; }
    // Shows a failure's text; a message box unless a test replaces it.
    void SetErrorSink(std::function<void(const wxString&)> sink) { m_errorSink = std::move(sink); }

protected:
    ReloginDialogBase(wxWindow* parent, ServicePeer& peer, bool directory);
    void BeginWaiting();
    void StopWaiting();
    // A final answer other than success stopped the wait.
    virtual void OnWaitEnded() = 0;
    virtual void OnSignInNeeded() {}
    virtual void OnAuthorisationCode() {}
    ServicePeer& m_peer;

private:
    struct Link;
    void OnPeerEvent(wxThreadEvent& event);
    void OnCancel(wxCommandEvent& event);
    // Ends a modal dialog, or hides one shown without a loop, with `code` as its result.
    void Finish(int code);

    bool m_directory;
    int m_callback = -1;
    std::shared_ptr<Link> m_link;
    std::function<void(const wxString&)> m_errorSink;
};

class PasswordReloginDialog : public ReloginDialogBase {
public:
    PasswordReloginDialog(wxWindow* parent, ServicePeer& peer, const wxString& userName);
    wxTextCtrl* PasswordBox() const { return m_password; }
    wxButton* OkButton() const { return m_ok; }

private:
    void OnOk(wxCommandEvent& event);
    void OnWaitEnded() override;
    wxTextCtrl* m_user = nullptr;
    wxTextCtrl* m_password = nullptr;
    wxButton* m_ok = nullptr;
};

class DirectoryReloginDialog : public ReloginDialogBase {
public:
    // `openSignInPage` opens the service's sign-in page in the browser.
    DirectoryReloginDialog(wxWindow* parent, ServicePeer& peer, const wxString& subdomain,
                           std::uint32_t sessionId, std::function<void()> openSignInPage);
    // Sends the request; done by the dialog itself when shown modally.
    void Start();

private:
    void Send(bool webAuth);
    void OnWaitEnded() override;
    void OnSignInNeeded() override;
    void OnAuthorisationCode() override;
    wxString m_subdomain;
    std::uint32_t m_sessionId;
    std::function<void()> m_openSignInPage;
    bool m_started = false;
};

// The directory service's sign-in page, as the service makes it for this user (the address
// carries the sign-in's proof), opened by `open` once the service answers: the desktop's
// browser through gui::OpenAddress when empty. One request at a time; a newer one replaces an
// unanswered one.
void OpenSignInPageThroughService(ServicePeer& peer,
                                  std::function<bool(const wxString& address)> open = {});

// True when the account needs no re-login, or the dialog it needs got a token; false when the
// user cancelled.
bool EnsureRestoreToken(wxWindow* parent, ServicePeer& peer,
                        const std::function<void()>& openSignInPage);

}  // namespace brelloc::conf
