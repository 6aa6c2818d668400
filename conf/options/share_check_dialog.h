// Checks a network share's logon: the service connects to the share with the user and password
// given (QM_VALIDATE_SHARE_CREDENTIALS) and answers whether it could (the dialog never mounts
// anything itself). A logon the service accepted may then be stored for the backup sets'
// shares (QM_SET_NETWORK_SHARE_PASSWORD with its user): the service keeps the password sealed.
// The password is held only in its box and in the requests; the box is emptied once the
// service stored it, and when the dialog closes.
//
// Opened for one share (the file tree's shares, the local backup's destination) its path is
// fixed and the logon is kept for that use. Opened for any share it also lists the backup sets'
// shares whose logon the service keeps, and forgets the one chosen (user and password). For the
// local backup's destination the logon accepted is handed to the options (TakeLogon), which
// send it with their save: a cancelled change leaves the kept logon as it was.
#pragma once

#include <wx/dialog.h>

#include <memory>
#include <vector>

#include "conf/options/options_model.h"

class wxButton;
class wxListCtrl;
class wxStaticText;
class wxTextCtrl;

namespace brelloc::pipe {
class PipeMessage;
}

namespace brelloc::conf {

class PipeListener;

class ShareCheckDialog : public wxDialog {
public:
    enum class State {
        Idle,
        Checking,
        Accepted,
        Refused,
        Unreachable,
        Storing,
        Stored,
        NotStored,
        Forgetting,
        Forgotten,
        NotForgotten,
        Chosen  // the local backup's: handed over, kept by the options' save
    };

    // `given`: the one share it is for (empty: any share); `localBackup`: the logon is the local
    // backup destination's rather than the backup sets'.
    ShareCheckDialog(wxWindow* parent, PipeSender send, const wxString& given = {},
                     bool localBackup = false);

    void Check();
    // Stores the logon the service accepted last (refused, with a word why, otherwise).
    void Store();
    // Has the service forget the logon of the share chosen in `registered`.
    void Forget();
    // The backup sets' shares with a kept logon, read again.
    void ShowRegistered();
    State GetState() const { return m_state; }
    // The share whose logon the service kept last ("//server/share"), empty when none.
    wxString KeptShare() const { return m_kept; }
    // The logon chosen for the local backup (empty share: none), handed over once.
    NetworkShareCredentialStore::Logon TakeLogon();

    wxTextCtrl* share;
    wxTextCtrl* user;
    wxTextCtrl* password;
    wxButton* check;
    wxButton* store;
    wxStaticText* outcome;
    wxButton* close;
    // Opened for any share only: each kept share with the desktop's icon and name for it.
    wxListCtrl* registered = nullptr;
    // The share of each row of `registered`, as the settings hold it.
    std::vector<wxString> registeredShares;
    wxButton* forget = nullptr;

private:
    void OnPipeMessage(const pipe::PipeMessage& message);
    void ShowState(State state, const wxString& text);
    // The user field, "Guest" when empty.
    wxString UserName() const;

    PipeSender m_send;
    bool m_localBackup;
    State m_state = State::Idle;
    wxString m_forgetting;  // the share whose logon the service is asked to forget
    wxString m_checking;    // the share asked about
    wxString m_accepted;    // "share\nuser" of the logon the service accepted, until edited
    wxString m_kept;        // the share whose logon was stored last
    NetworkShareCredentialStore::Logon m_chosen;
    std::unique_ptr<PipeListener> m_listener;
};

// The logon of the local backup's destination `share` (empty: a share to be named) asked for
// and checked by the service, in a modal dialog; an empty share when none was chosen.
NetworkShareCredentialStore::Logon AskLocalBackupShareLogon(wxWindow* parent, PipeSender send,
                                                            const wxString& share);

}  // namespace brelloc::conf
