// Two small dialogs of the program. UpdateQuotaDialog: more storage for the account. It opens
// the account's storage page in the browser (signed in where the options allow), and when the
// user says storage was added it signs in again through the service so that the new quota is
// fetched; it ends with wxID_OK once that sign-in succeeded. MobileUpgradeDialog: the mobile
// connection software is too old for the mobile network rules, with a way to stop the warning.
//
// Threads: the GUI thread only.
#pragma once

#include <wx/dialog.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "conf/options/options_model.h"

class wxActivityIndicator;
class wxButton;
class wxCheckBox;
class wxLoginResultEvent;
class wxStaticText;

namespace brelloc::conf {

class UpdateQuotaDialog : public wxDialog {
public:
    // Sign-in answers still to come: the dialog keeps waiting through them.
    static constexpr std::int32_t kLoginInProgress = static_cast<std::int32_t>(0xFF000002u);
    static constexpr std::int32_t kLoginPending = -47;

    // `showError` shows a failure's code to the user (modal, owned by this dialog).
    UpdateQuotaDialog(wxWindow* parent, const wxString& title, PipeSender send,
                      std::function<void(std::int32_t code)> showError);
    ~UpdateQuotaDialog() override;

    bool Waiting() const { return m_waiting; }
    // A sign-in answer of the service, as the application receives it.
    void OnLoginResult(std::int32_t code);
    // The account's storage as the successful sign-in reported it (once ended with wxID_OK).
    std::uint64_t Quota() const { return m_quota; }
    std::uint64_t QuotaUsed() const { return m_quotaUsed; }

    wxStaticText* message;
    wxStaticText* status;
    wxActivityIndicator* throbber;
    wxButton* ok;
    wxButton* cancel;

private:
    void OnOk();
    void StartWaiting();
    void StopWaiting();
    void OnLoginEvent(wxLoginResultEvent& event);

    PipeSender m_send;
    std::function<void(std::int32_t)> m_showError;
    bool m_waiting = false;
    bool m_listening = false;
    std::uint64_t m_quota = 0;
    std::uint64_t m_quotaUsed = 0;
};

// The account's storage as a sign-in reported it.
struct AccountStorage {
    std::uint64_t quota = 0;
    std::uint64_t used = 0;
};

// More storage, as the main window and the setup's sets page offer it: UpdateQuotaDialog over
// `parent` with the brand's title, modal, a failure shown in the error dialog. Returns its
// result; on wxID_OK `signedIn` (when given) holds what the new sign-in reported.
int RunMoreStorage(wxWindow* parent, PipeSender send, AccountStorage* signedIn = nullptr);

class MobileUpgradeDialog : public wxDialog {
public:
    explicit MobileUpgradeDialog(wxWindow* parent);

    wxCheckBox* dontWarn;
    wxButton* ok;
};

}  // namespace brelloc::conf
