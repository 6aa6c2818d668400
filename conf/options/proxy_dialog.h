// The proxy settings: how the backup service reaches the Internet (directly, through a named
// proxy, the system's proxy, automatic detection, or a configuration script), and the proxy's
// sign-in (none, Kerberos as this computer, or a user name and password, whose boxes are open only
// for that choice). It edits the model's proxy values; OK hands them to `accept` when they can be
// saved (else it shows why not), Cancel takes every change back. The password box starts empty
// whatever is stored: typing in it is what changes the password. Automatic detection and, where
// their helper cannot run (platform/proxyscript.h), configuration scripts say that they find no
// proxy here; a stored choice of them is kept. Whether the helper runs is learnt once per
// process on the dialog's worker (starting it takes tens of milliseconds): the dialog shows the
// answer when it comes; one that comes after the dialog went is dropped.
#pragma once

#include <wx/dialog.h>

#include <functional>

#include "gui/storeworker/store_worker.h"

class wxButton;
class wxChoice;
class wxRadioBox;
class wxStaticText;
class wxTextCtrl;

namespace brelloc::conf {

class ProxyOptions;

class ProxyDialog : public wxDialog {
public:
    ProxyDialog(wxWindow* parent, ProxyOptions& proxy, std::function<void()> accept);

    wxRadioBox* type;
    wxTextCtrl* address;
    wxTextCtrl* script;
    wxChoice* authType;
    wxTextCtrl* user;
    wxTextCtrl* domain;
    wxTextCtrl* password;
    wxStaticText* problem;
    wxButton*
        importButton;  // this user's own proxy settings (the proxy environment) into the dialog
    wxButton* help = nullptr;  // absent when the brand has no help site
    wxButton* ok;
    wxButton* cancel;

    // The user's own proxy settings as the dialog's values: a script address over a proxy list
    // over none; the boxes keep their text where the settings have none.
    void ImportSystemSettings();

    // Whether configuration scripts can run here is known (else it is being found out).
    bool ScriptsKnown() const { return m_scripts != Scripts::Checking; }

private:
    void Enable();
    void OnOk();
    void OnCancel();
    void ShowScripts();

    ProxyOptions& m_proxy;
    std::function<void()> m_accept;
    // Whether the proxy script helper answers on this computer.
    enum class Scripts { Checking, Run, CannotRun } m_scripts = Scripts::Checking;
    gui::StoreWorker m_worker;  // last: stopped first
};

}  // namespace brelloc::conf
