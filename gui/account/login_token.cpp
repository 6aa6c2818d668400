/*
 * Opens a page of the account web site, signed in when the service supplies an address and at the
 * branded address otherwise. A request creates a waiting object on the application, sends the
 * message and returns; the service's answer later reaches that object as an event, which opens the
 * page and then frees it. Both routes end in OpenAccountPage, which gathers the branded texts and
 * state, builds the address and refuses anything but https. A request that cannot be sent takes
 * the same route with an empty address.
 */
#include "gui/account/login_token.h"

#include <wx/app.h>
#include <wx/log.h>

#include "gui/address/address.h"
#include "service/branding/branding.h"
#include "service/pipe/pipe_events.h"
#include "service/pipe/pipe_message.h"
#include "service/settings/optionssettings.h"
#include "service/settings/rootsettings.h"
#include "service/settings/settingssection.h"
#include "service/settings/statesettings.h"

namespace brelloc::gui {

namespace {

const wxString kAccountDestination = "&dest=/account";

// Encoding keeps the id inside its place in the address: "a&b" goes in as "a%26b" and cannot start
// a parameter.
wxString FillMachine(const wxString& text, const wxString& machineId) {
    wxString out = text;
    out.Replace("%s", PercentEncode(machineId), true);
    return out;
}

// Waits for the service's sign-in address for one page, then goes.
class LoginTokenWait : public wxEvtHandler {
public:
    // Needs a live wxTheApp. The object must be on the heap, since it deletes itself after the
    // first answer.
    explicit LoginTokenWait(AccountPage page) : m_page(page) {
        wxTheApp->Bind(wxEVT_LOGIN_TOKEN_RESULT, &LoginTokenWait::OnResult, this);
    }
    // Also runs when the request could not be sent, so the application keeps no handler bound to a
    // freed object.
    ~LoginTokenWait() override {
        wxTheApp->Unbind(wxEVT_LOGIN_TOKEN_RESULT, &LoginTokenWait::OnResult, this);
    }

private:
    void OnResult(wxLoginTokenResultEvent& event) {
        // Lets the event go on to other handlers, so several pages waiting at once are all served
        // by one answer.
        event.Skip();
        if (m_done) {
            return;
        }
        // Set before the page opens, because a further answer can arrive before the deferred
        // delete has run.
        m_done = true;
        OpenAccountPage(m_page, event.result, event.token);
        // Deferred because the application is still dispatching to this object; deleting it here
        // would free it inside its own handler.
        wxTheApp->CallAfter([this] { delete this; });
    }

    AccountPage m_page;
    bool m_done = false;
};

}  // namespace

wxString AccountPageDestination(AccountPage page, const AccountPageTexts& texts,
                                const wxString& machineId, bool creditCardFailure) {
    switch (page) {
        case AccountPage::Machine:
            return FillMachine(texts.machine, machineId);
        case AccountPage::QuotaUpgrade:
            return texts.quotaUpgrade;
        case AccountPage::Payment:
            return creditCardFailure ? texts.paymentFailed : texts.payment;
        case AccountPage::WebRestore:
            return FillMachine(texts.webRestore, machineId);
        case AccountPage::None:
            break;
    }
    return wxString();
}

wxString LoginTokenAddress(std::uint32_t code, const wxString& address, const wxString& destination,
                           const wxString& fallback) {
    wxString url = address;
    if (code == 0 && !url.empty()) {
        // A match at position 0 means there is no site address in front, so the text stays
        // unchanged, and OpenAccountPage then refuses it as not https.
        const size_t at = url.find(kAccountDestination);
        if (at == wxString::npos) {
            url += destination;
        } else if (at > 0) {
            url = url.Left(at) + destination;
            url.Replace("/user", wxString(), true);
        }
    }
    return url.empty() ? fallback : url;
}

bool IsOpenableSignInAddress(const wxString& url) {
    // The prefix is tested here as well because IsOpenableAddress also accepts mailto addresses.
    return url.Lower().StartsWith("https://") && IsOpenableAddress(url);
}

wxString FillAccountPlaceholders(const wxString& url) {
    SettingsSection* state = StateSettings::Section();
    return ExpandUrlPlaceholders(url, [state](const char* key) {
        return state != nullptr ? state->GetString(key, wxString()) : wxString();
    });
}

bool OpenAccountPage(AccountPage page, std::uint32_t code, const wxString& address) {
    if (page == AccountPage::None) {
        return false;
    }
    AccountPageTexts texts;
    texts.machine = Branding::GetText(21071);
    texts.quotaUpgrade = Branding::GetText(21070);
    texts.paymentFailed = Branding::GetText(21197);
    texts.payment = Branding::GetText(21198);
    texts.webRestore = Branding::GetText(20584);
    SettingsSection* state = StateSettings::Section();
    const bool cardFailed = state != nullptr && state->GetBool("creditCardFailure", false);
    const wxString destination =
        AccountPageDestination(page, texts, RootSettings::GetMachineId(), cardFailed);
    const wxString fallback = FillAccountPlaceholders(Branding::GetText(1011));
    const wxString url = LoginTokenAddress(code, address, destination, fallback);
    if (url.empty()) {
        wxLogError("URL is undefined");
        return false;
    }
    if (!IsOpenableSignInAddress(url)) {
        wxLogWarning("The account's page was not opened: its address is not an https address");
        return false;
    }
    // An address from the service counts as secret even with a failure code; OpenAddress then
    // hands the desktop a private page instead of the address itself.
    return OpenAddress(url, !address.empty());  // the fallback carries no sign-in
}

bool SignInAddressesUsed() {
    return OptionsSettings::GetAutoLogin() && Branding::GetFlag(5112);
}

bool WebRestoresAvailable() {
    if (!OptionsSettings::Section()->GetBool("webrestores", true)) {
        return false;
    }
    return !Branding::GetText(1011).empty() ||
           (SignInAddressesUsed() && !Branding::GetText(20584).empty());
}

void RequestAccountPage(AccountPage page,
                        const std::function<bool(const pipe::PipeMessageBase&)>& send) {
    if (page == AccountPage::None) {
        return;
    }
    if (wxTheApp != nullptr && send) {
        // Bound before sending, so the answer cannot come before there is a handler for it. Once
        // sent, the object owns itself; otherwise it is deleted here.
        auto* wait = new LoginTokenWait(page);
        if (send(pipe::PipeMessage(pipe::PipeMessageId::QM_REQUEST_LOGIN_TOKEN))) {
            return;
        }
        delete wait;
    }
    OpenAccountPage(page, 0, wxString());
}

void OpenAccountPageSignedIn(AccountPage page,
                             const std::function<bool(const pipe::PipeMessageBase&)>& send) {
    if (SignInAddressesUsed()) {
        RequestAccountPage(page, send);
    } else {
        OpenAccountPage(page, 0, wxString());
    }
}

}  // namespace brelloc::gui
