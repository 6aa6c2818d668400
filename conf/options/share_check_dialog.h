// Checks a network share's logon: the service connects to the share with the user and password
// given (QM_VALIDATE_SHARE_CREDENTIALS) and answers whether it could (the dialog never mounts
// anything itself). A logon the service accepted may then be stored for the backup sets'
// shares (QM_SET_NETWORK_SHARE_PASSWORD with its user): the service keeps the password sealed.
// The password is held only in its box and in the requests; the box is emptied once the
// service stored it, and when the dialog closes.
#pragma once

#include <wx/dialog.h>

#include <memory>

#include "conf/options/options_model.h"

class wxButton;
class wxStaticText;
class wxTextCtrl;

namespace brelloc::pipe {
class PipeMessage;
}

namespace brelloc::conf {

class PipeListener;

class ShareCheckDialog : public wxDialog {
public:
    enum class State { Idle, Checking, Accepted, Refused, Unreachable, Storing, Stored, NotStored };

    ShareCheckDialog(wxWindow* parent, PipeSender send);

    void Check();
    // Stores the logon the service accepted last (refused, with a word why, otherwise).
    void Store();
    State GetState() const { return m_state; }

    wxTextCtrl* share;
    wxTextCtrl* user;
    wxTextCtrl* password;
    wxButton* check;
    wxButton* store;
    wxStaticText* outcome;
    wxButton* close;

private:
    void OnPipeMessage(const pipe::PipeMessage& message);
    void ShowState(State state, const wxString& text);
    // The user field, "Guest" when empty.
    wxString UserName() const;

    PipeSender m_send;
    State m_state = State::Idle;
    wxString m_checking;  // the share asked about
    wxString m_accepted;  // "share\nuser" of the logon the service accepted, until edited
    std::unique_ptr<PipeListener> m_listener;
};

}  // namespace brelloc::conf
