// Checks a network share's logon: the service connects to the share with the user and password
// given (QM_VALIDATE_SHARE_CREDENTIALS) and answers whether it could (the dialog never mounts
// anything itself). A logon the service accepted may then be stored for the backup sets'
// shares (QM_SET_NETWORK_SHARE_PASSWORD with its user): the service keeps the password sealed.
// The password is held only in its box and in the requests; the box is emptied once the
// service stored it, and when the dialog closes.
//
// Opened for one share (the file tree's shares, the local backup's destination) its path is
// fixed and the logon is kept for that use. Opened for any share it also lists the backup sets'
// shares whose logon the service keeps, and forgets the one chosen (user and password).
#pragma once

#include <wx/dialog.h>

#include <memory>

#include "conf/options/options_model.h"

class wxButton;
class wxListBox;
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
        NotForgotten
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

    wxTextCtrl* share;
    wxTextCtrl* user;
    wxTextCtrl* password;
    wxButton* check;
    wxButton* store;
    wxStaticText* outcome;
    wxButton* close;
    wxListBox* registered = nullptr;  // opened for any share only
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
    std::unique_ptr<PipeListener> m_listener;
};

// The logon of `share` asked for, checked by the service and kept for the backup sets' shares
// (the file tree) or for the local backup's destination (`localBackup`), in a modal dialog.
// The share whose logon the service keeps now ("//server/share"), empty when none.
wxString AskShareLogon(wxWindow* parent, PipeSender send, const wxString& share, bool localBackup);

}  // namespace brelloc::conf
