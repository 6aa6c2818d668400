// Sign-in with the organisation's network credentials (its sign-on name).
#pragma once

#include <cstdint>

#include "conf/wizard/config_wizard.h"

class wxActivityIndicator;
class wxHyperlinkCtrl;
class wxStaticText;
class wxTextCtrl;

namespace brelloc::conf {

class NetworkCredPage : public WizardPagePanel {
public:
    explicit NetworkCredPage(ConfigWizard* wizard);

    bool LeaveForward() override;

    void Entered() override;

    void OnLoginResult(std::uint32_t code) override;
    void OnServiceConnection(bool connected) override;
    void OnWebSignInAddress(const wxString& address);
    void OnAuthCode();

private:
    NetworkCredFlow::Send Sender();

    void Handle(const NetworkCredFlow::Outcome& out);

    void OnCancel();

    void Editable(bool editable);

    wxTextCtrl* m_subdomain;
    wxActivityIndicator* m_busy;
    wxStaticText* m_status;
    // Shown while a sign-in is under way; hidden again when it succeeds, fails or is cancelled.
    wxHyperlinkCtrl* m_cancel;
    // Set on the first visit without a finished sign-in, so the stored name is looked up once and
    // coming back to the page does not start a sign-in by itself.
    bool m_prefilled = false;
};

}  // namespace brelloc::conf
