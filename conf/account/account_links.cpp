/*
 * Builds the button and links through which a user reaches account pages, more storage, renewal,
 * web restore and support. Each Create function first checks whether its control applies and
 * returns nullptr if not, so callers must test the result. Labels and addresses come from the
 * brand, with a built-in label for a link whose brand text is empty. The click handlers keep
 * copies of what they need, because they run long after the function has returned.
 */
#include "conf/account/account_links.h"

#include <wx/button.h>
#include <wx/log.h>

#include "conf/options/quota_dialogs.h"
#include "conf/wizard/quota_offer.h"
#include "gui/account/login_token.h"
#include "gui/address/address.h"
#include "gui/widgets/hyperlink.h"
#include "service/branding/branding.h"
#include "service/settings/optionssettings.h"
#include "service/settings/settingssection.h"
#include "service/settings/statesettings.h"

namespace brelloc::conf {

namespace {

// An address from the brand with the state's values put in for its placeholders.
wxString WithStateValues(const wxString& address) {
    SettingsSection* state = StateSettings::Section();
    // Without a state section each placeholder is replaced by an empty string, so the address is
    // still expanded.
    return gui::ExpandUrlPlaceholders(address, [state](const char* key) {
        return state != nullptr ? state->GetString(key, wxString()) : wxString();
    });
}

}  // namespace

wxButton* CreateAccountButton(wxWindow* parent, const SendToServiceFn& send) {
    const QuotaOffer offer = CurrentQuotaOffer();
    if (offer.mode == QuotaUpgrade::None) {
        return nullptr;
    }
    auto* button =
        new wxButton(parent, wxID_ANY, QuotaUpgradeLinkText(offer.mode, false), wxDefaultPosition,
                     wxDefaultSize, 0, wxDefaultValidator, "accountbutton");
    // The offer is copied when the button is made, so the label and the action stay in step even
    // if the current offer changes later.
    button->Bind(wxEVT_BUTTON, [parent, offer, send](wxCommandEvent&) {
        if (offer.mode == QuotaUpgrade::Buy) {
            RunMoreStorage(parent, send);
        } else if (offer.address.empty() || !gui::OpenAddress(offer.address)) {
            wxLogWarning("The mail to the administrator could not be opened.");
        }
    });
    return button;
}

wxHyperLink* CreateRenewalLink(wxWindow* parent, const SendToServiceFn& send) {
    const wxString renewal = Branding::GetText(20021);
    // A renewal address is enough to show the link. Without one it appears only with auto login
    // on, and a click then opens the storage dialog instead of a page.
    if (renewal.empty() && !OptionsSettings::GetAutoLogin()) {
        return nullptr;
    }
    auto* link = new wxHyperLink;
    const wxString label = Branding::GetText(20020);
    link->Create(parent, wxID_ANY, label.empty() ? wxString("Renew your account") : label,
                 "renewallink");
    link->Bind(wxEVT_BUTTON, [parent, renewal, send](wxCommandEvent&) {
        if (renewal.empty()) {
            RunMoreStorage(parent, send);
            return;
        }
        // Expanded at the click, not when the link is made, so the page gets the state's values of
        // that moment.
        gui::OpenAddress(WithStateValues(renewal));
    });
    return link;
}

wxHyperLink* CreateWebRestoreLink(wxWindow* parent, const SendToServiceFn& send) {
    // Checked once, at creation; the click handler does not ask again.
    if (!gui::WebRestoresAvailable()) {
        return nullptr;
    }
    auto* link = new wxHyperLink;
    const wxString label = Branding::GetText(20583);
    link->Create(parent, wxID_ANY, label.empty() ? wxString("Restore from the web") : label,
                 "webrestorelink");
    link->Bind(wxEVT_BUTTON, [send](wxCommandEvent&) {
        gui::RequestAccountPage(gui::AccountPage::WebRestore, send);
    });
    return link;
}

// Empty means that no support link is to be shown, either because the setting is off, as it is
// when absent, or because the brand has no address.
wxString SupportAddress() {
    if (!OptionsSettings::Section()->GetBool("showsupportlinks", false)) {
        return wxString();
    }
    const wxString site = Branding::GetText(1006);
    return site.empty() ? site : WithStateValues(site);
}

wxHyperLink* CreateSupportLink(wxWindow* parent) {
    // The placeholders are filled in here, so unlike the renewal link this one keeps the state's
    // values from its creation.
    const wxString address = SupportAddress();
    if (address.empty()) {
        return nullptr;
    }
    auto* link = new wxHyperLink;
    const wxString label = Branding::GetText(1784);
    link->Create(parent, wxID_ANY, label.empty() ? wxString("Support") : label, "supportlink");
    link->Bind(wxEVT_BUTTON, [address](wxCommandEvent&) {
        if (!gui::OpenAddress(address)) {
            wxLogWarning("The support page could not be opened.");
        }
    });
    return link;
}

}  // namespace brelloc::conf
