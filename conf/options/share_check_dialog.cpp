/*
 * Lets the user test a logon for a network share through the backup service and then keep it, or
 * forget one that is kept. Check sends the logon and remembers the share in m_checking; the
 * service's answer arrives in OnPipeMessage, which records an accepted logon in m_accepted. Store
 * goes on only with such a logon: it either hands it to the service or, for the local backup,
 * leaves it in m_chosen for TakeLogon. m_state says which answer is awaited, and ShowState changes
 * it together with the text the user sees.
 */
#include "conf/options/share_check_dialog.h"

#include <wx/button.h>
#include <wx/imaglist.h>
#include <wx/listctrl.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "conf/options/pipe_listener.h"
#include "conf/shellitems/item_look.h"
#include "conf/shellitems/shell_item.h"
#include "service/pipe/credential_messages.h"
#include "service/pipe/pipe_message.h"
#include "service/settings/optionssettings.h"
#include "service/settings/storedshares.h"

namespace brelloc::conf {

namespace {

wxTextCtrl* ShareField(wxWindow* parent, const char* name, long style = 0) {
    return new wxTextCtrl(parent, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(300, -1),
                          style, wxDefaultValidator, name);
}

}  // namespace

// A given share is filled in and locked, so only the user and the password can be typed and the
// focus starts on the user.
ShareCheckDialog::ShareCheckDialog(wxWindow* parent, PipeSender send, const wxString& given,
                                   bool localBackup)
    : wxDialog(parent, wxID_ANY, "Network share", wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE, "sharecheck"),
      m_send(std::move(send)),
      m_localBackup(localBackup) {
    share = ShareField(this, "share");
    share->SetHint("//server/share");
    share->ChangeValue(given);
    share->Enable(given.empty());
    user = ShareField(this, "user");
    password = ShareField(this, "password", wxTE_PASSWORD);
    check = new wxButton(this, wxID_ANY, "Check", wxDefaultPosition, wxDefaultSize, 0,
                         wxDefaultValidator, "check");
    store = new wxButton(
        this, wxID_ANY,
        localBackup ? "Use this logon for the local backup" : "Keep this logon for backups",
        wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "store");
    outcome = new wxStaticText(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(420, -1), 0,
                               "outcome");
    close = new wxButton(this, wxID_CLOSE);
    auto* grid = new wxFlexGridSizer(2, 6, 12);
    const auto add = [this, grid](const wxString& label, wxWindow* control) {
        grid->Add(new wxStaticText(this, wxID_ANY, label), 0, wxALIGN_CENTER_VERTICAL);
        grid->Add(control, 0, wxEXPAND);
    };
    add("Share", share);
    add("User", user);
    add("Password", password);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(
        new wxStaticText(this, wxID_ANY, "The backup service signs on to the share as this user."),
        wxSizerFlags().Border(wxALL, 12));
    sizer->Add(grid, wxSizerFlags().Border(wxLEFT | wxRIGHT, 12));
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->Add(check, wxSizerFlags().Border(wxRIGHT, 6));
    buttons->Add(store);
    sizer->Add(buttons, wxSizerFlags().Border(wxALL, 12));
    sizer->Add(outcome, wxSizerFlags().Border(wxLEFT | wxRIGHT, 12));
    // The list of kept shares belongs to the general form of the dialog only. ShowRegistered and
    // Forget test `registered` for null because the other forms do not build it.
    if (given.empty() && !localBackup) {
        registered = new wxListCtrl(this, wxID_ANY, wxDefaultPosition, wxSize(420, 100),
                                    wxLC_REPORT | wxLC_NO_HEADER | wxLC_SINGLE_SEL | wxBORDER_THEME,
                                    wxDefaultValidator, "registered");
        registered->SetImageList(ItemIcons(), wxIMAGE_LIST_SMALL);
        registered->AppendColumn(wxEmptyString, wxLIST_FORMAT_LEFT, 400);
        forget = new wxButton(this, wxID_ANY, "Forget its logon", wxDefaultPosition, wxDefaultSize,
                              0, wxDefaultValidator, "forget");
        sizer->Add(new wxStaticText(this, wxID_ANY, "Shares whose logon backups use:"),
                   wxSizerFlags().Border(wxLEFT | wxRIGHT | wxTOP, 12));
        sizer->Add(registered, wxSizerFlags().Expand().Border(wxLEFT | wxRIGHT | wxTOP, 12));
        sizer->Add(forget, wxSizerFlags().Border(wxLEFT | wxRIGHT | wxTOP, 12));
        forget->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { Forget(); });
        ShowRegistered();
    }
    sizer->Add(close, wxSizerFlags().Right().Border(wxALL, 12));
    SetSizerAndFit(sizer);
    (given.empty() ? share : user)->SetFocus();
    check->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { Check(); });
    store->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { Store(); });
    // A logon edited after its check must be checked again before it is kept.
    for (wxTextCtrl* field : {share, user, password}) {
        field->Bind(wxEVT_TEXT, [this](wxCommandEvent& event) {
            event.Skip();
            m_accepted.clear();
        });
    }
    // Close() raises the close event, so the button and the window's own close box share the
    // handler below, which empties the password box before the dialog ends.
    close->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { Close(); });
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) {
        password->ChangeValue(wxEmptyString);
        EndOrHide(*this, wxID_CLOSE);
    });
    // Made last, when the controls its callbacks use exist. If the connection drops during a check
    // or a store, the wait ends as Unreachable instead of showing its progress text for good.
    m_listener = std::make_unique<PipeListener>(
        [this](const pipe::PipeMessage& message) { OnPipeMessage(message); },
        [this](bool connected) {
            if (!connected && (m_state == State::Checking || m_state == State::Storing)) {
                ShowState(State::Unreachable, "The backup service went away before it answered.");
            }
        });
}

// Runs the dialog in its local backup form. The dialog's result is not needed: m_chosen is filled
// only when the user chose an accepted logon, and TakeLogon returns whatever is there.
NetworkShareCredentialStore::Logon AskLocalBackupShareLogon(wxWindow* parent, PipeSender send,
                                                            const wxString& share) {
    ShareCheckDialog dialog(parent, std::move(send), share, true);
    dialog.ShowModal();
    return dialog.TakeLogon();
}

// Hands the logon over once: the member is emptied, so a second call returns a blank logon and the
// dialog keeps no copy of the password.
NetworkShareCredentialStore::Logon ShareCheckDialog::TakeLogon() {
    NetworkShareCredentialStore::Logon logon = m_chosen;
    m_chosen.password.clear();
    m_chosen = {};
    return logon;
}

// A second press during a check is ignored. A malformed path is reported without asking the
// service.
void ShareCheckDialog::Check() {
    if (m_state == State::Checking) {
        return;
    }
    const wxString problem = SharePathProblem(share->GetValue());
    if (!problem.empty()) {
        ShowState(State::Idle, problem);
        return;
    }
    // Kept in exactly the form that is sent, because OnPipeMessage compares the answer's text with
    // it.
    m_checking = ShareWithBackslashes(share->GetValue());
    const pipe::ValidateShareCredentialsPipeMessage request(m_checking, UserName(),
                                                            password->GetValue());
    if (!m_send || !m_send(request)) {
        ShowState(State::Unreachable, "The backup service cannot be reached: nothing was checked.");
        return;
    }
    ShowState(State::Checking, "Checking...");
}

void ShareCheckDialog::Store() {
    if (m_state == State::Checking || m_state == State::Storing) {
        return;
    }
    // The line break keeps share and user apart in the key, so that share "ab" with user "c" does
    // not match share "a" with user "bc". A share edited after its check fails here too, since the
    // edit has emptied m_accepted.
    if (m_accepted.empty() || m_accepted != m_checking + "\n" + UserName()) {
        // Passing m_state back shows the hint without changing the state.
        ShowState(m_state, "Check the logon first: only one the backup service accepted is kept.");
        return;
    }
    if (m_localBackup) {
        // The options' save sends it, before the location it is for.
        m_chosen = {m_checking, UserName(), password->GetValue()};
        // The check used backslashes; the chosen logon carries the share with slashes, as in
        // //server/share.
        m_chosen.share.Replace("\\", "/");
        // ChangeValue raises no text event, so the handler that empties m_accepted does not run
        // and the next line does it.
        password->ChangeValue(wxEmptyString);
        m_accepted.clear();
        ShowState(State::Chosen, "The logon is kept when you save the options.");
        EndOrHide(*this, wxID_OK);
        return;
    }
    // m_localBackup is false from here on, since the other case has returned. The password stays
    // in its box until the service confirms, so a failed attempt can be repeated without typing it
    // again.
    const pipe::SetNetworkSharePasswordPipeMessage request(m_checking, UserName(),
                                                           password->GetValue(), m_localBackup);
    if (!m_send || !m_send(request)) {
        ShowState(State::Unreachable, "The backup service cannot be reached: nothing was kept.");
        return;
    }
    ShowState(State::Storing, "Keeping the logon...");
}

namespace {

// A kept share as the desktop shows one: its name, the server's in brackets, and the icon of a
// folder on the network.
ItemLook ShareLook(const wxString& stored) {
    // For \\nas\data the path becomes //nas/data; without its first two characters that is
    // nas/data, and the part before the next slash gives the server, nas.
    wxString path = stored;
    path.Replace("\\", "/");
    const wxString server = path.Mid(2).BeforeFirst('/');
    ItemLook look = ItemLookOf(path, ItemKind::Folder);
    look.name = DisplayNameFromPath(look.name + "\\//" + server);
    // A theme without this icon gives a negative number, and the look keeps the icon from
    // ItemLookOf.
    const int remote = ThemeIcon({"folder-remote"});
    if (remote >= 0) {
        look.icon = remote;
    }
    return look;
}

}  // namespace

// Rebuilds the list and registeredShares together, so that row i always stands for
// registeredShares[i]. The rows show display names, while Forget needs the stored name. With
// network share support off, both stay empty.
void ShareCheckDialog::ShowRegistered() {
    if (registered == nullptr) {
        return;
    }
    registered->DeleteAllItems();
    registeredShares.clear();
    // Read on a person's action (the dialog opened, a logon kept or forgotten).
    if (OptionsSettings::GetNetworkShareSupport()) {
        for (const wxString& name : StoredBackupSetShares()) {
            const ItemLook look = ShareLook(name);
            registered->InsertItem(registered->GetItemCount(), look.name, look.icon);
            registeredShares.push_back(name);
        }
    }
    // The first row is selected so that the Forget button has a target at once.
    if (!registeredShares.empty()) {
        registered->SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
    }
}

void ShareCheckDialog::Forget() {
    if (registered == nullptr || m_state == State::Checking || m_state == State::Storing ||
        m_state == State::Forgetting) {
        return;
    }
    // Gives -1 when no row is selected; the range test below covers that as well as a row without
    // a stored name.
    const long chosen = registered->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
    if (chosen < 0 || static_cast<std::size_t>(chosen) >= registeredShares.size()) {
        ShowState(m_state, "Choose the share whose logon is to be forgotten.");
        return;
    }
    // Remembered because the confirmation in OnPipeMessage names the share after the list has been
    // rebuilt.
    m_forgetting = registeredShares[static_cast<std::size_t>(chosen)];
    const pipe::SetNetworkSharePasswordPipeMessage request =
        pipe::SetNetworkSharePasswordPipeMessage::Removal(m_forgetting, false);
    if (!m_send || !m_send(request)) {
        ShowState(State::Unreachable, "The backup service cannot be reached: nothing was changed.");
        return;
    }
    ShowState(State::Forgetting, "Forgetting the logon...");
}

// Keeping and forgetting a logon are answered by the same message, QM_REQUEST_RESULT for
// QM_SET_NETWORK_SHARE_PASSWORD, so m_state decides which of the two the answer is for. Messages
// that fit no awaited answer are ignored.
void ShareCheckDialog::OnPipeMessage(const pipe::PipeMessage& message) {
    if (m_state == State::Forgetting && message.id == pipe::PipeMessageId::QM_REQUEST_RESULT &&
        message.value == pipe::toU32(pipe::PipeMessageId::QM_SET_NETWORK_SHARE_PASSWORD)) {
        if (message.int1 == 0) {
            // The list is read again from the stored shares, so the forgotten one goes only after
            // the service has reported success.
            ShowRegistered();
            ShowState(State::Forgotten, "Backups no longer sign on to " + m_forgetting + ".");
        } else {
            ShowState(State::NotForgotten,
                      wxString::Format("The backup service did not forget the logon (error %u).",
                                       static_cast<unsigned>(message.int1)));
        }
        return;
    }
    if (m_state == State::Storing && message.id == pipe::PipeMessageId::QM_REQUEST_RESULT &&
        message.value == pipe::toU32(pipe::PipeMessageId::QM_SET_NETWORK_SHARE_PASSWORD)) {
        if (message.int1 == 0) {
            // The service holds it now: the dialog does not.
            password->ChangeValue(wxEmptyString);
            m_accepted.clear();
            // m_kept gets the same slash form as the share in m_chosen, while m_checking keeps the
            // backslashes.
            m_kept = m_checking;
            m_kept.Replace("\\", "/");
            ShowRegistered();
            ShowState(State::Stored, "The backup service keeps this logon for the share.");
        } else {
            ShowState(State::NotStored,
                      wxString::Format("The backup service did not keep the logon (error %u).",
                                       static_cast<unsigned>(message.int1)));
        }
        return;
    }
    if (m_state != State::Checking ||
        message.id != pipe::PipeMessageId::QM_VALIDATE_SHARE_CREDS_RESULT ||
        message.text != m_checking) {
        // Another share's answer (of another window, or another path's letter case).
        return;
    }
    // For a check, int1 tells whether the sign-on worked and int2 carries the error number shown;
    // the answers above use int1 for both.
    if (message.int1 == 0) {
        m_accepted = m_checking + "\n" + UserName();
        ShowState(State::Accepted, "The backup service signed on to the share.");
    } else {
        ShowState(State::Refused,
                  wxString::Format("The backup service could not sign on to the share: check its "
                                   "path, the user and the password (error %u).",
                                   static_cast<unsigned>(message.int2)));
    }
}

// The requests and the key in m_accepted both take the name from here, so an empty box and a typed
// "Guest" count as the same user.
wxString ShareCheckDialog::UserName() const {
    // A share open to all takes its guest account.
    return user->GetValue().empty() ? wxString("Guest") : user->GetValue();
}

// Each change of state goes through here, so the text and its colour match it: green for something
// achieved, black for a request under way, red for the rest. A malformed path, for example, is
// shown with Idle and so in red.
void ShareCheckDialog::ShowState(State state, const wxString& text) {
    m_state = state;
    // Set before the wrapping below, which breaks the current label into lines and would be lost
    // if the text were replaced afterwards.
    outcome->SetLabel(text);
    outcome->SetForegroundColour(state == State::Accepted || state == State::Stored ||
                                         state == State::Forgotten || state == State::Chosen
                                     ? wxColour(0, 110, 0)
                                 : state == State::Checking || state == State::Storing ||
                                         state == State::Forgetting
                                     ? *wxBLACK
                                     : wxColour(176, 0, 0));
    // The button stays enabled (a check under way ignores it): GTK draws a re-enabled button
    // as disabled until the pointer crosses it.
    outcome->Wrap(420);
    // The dialog is fitted again because a message can take more lines than the one before.
    GetSizer()->Fit(this);
    Layout();
}

}  // namespace brelloc::conf
