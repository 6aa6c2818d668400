// Pages of the account web site opened in the browser already signed in: the service hands out a
// one-time sign-in address, which is turned into the address of the wanted page; without one the
// branded address opens, unsigned.
//
// The sign-in address carries a secret: it is opened only as https://, through the desktop's
// opener with an argument vector, and never logged or shown, not even when it is refused.
// GUI thread only.
#pragma once

#include <cstdint>
#include <functional>

#include <wx/string.h>

namespace brelloc::pipe {
class PipeMessageBase;
}

namespace brelloc::gui {

// The numbers callers keep (the wizard's wanted page).
enum class AccountPage { Machine = 0, QuotaUpgrade = 1, Payment = 2, WebRestore = 3, None = 4 };

// The branded destination texts of the pages.
struct AccountPageTexts {
    wxString machine;  // "%s" stands for this machine's id
    wxString quotaUpgrade;
    wxString paymentFailed;  // while the last card payment failed
    wxString payment;
    wxString webRestore;  // "%s" stands for this machine's id
};

// The destination part of `page` (empty for None); the machine id goes in percent-encoded.
wxString AccountPageDestination(AccountPage page, const AccountPageTexts& texts,
                                const wxString& machineId, bool creditCardFailure);

// The address to open for the service's answer (`code`, `address`): a sign-in address given with
// code 0 leads to `destination` (a site address of the form ".../user...&dest=/account..." is cut
// at "&dest=/account" and loses its "/user" parts); a failure's address stays as received; no
// address at all gives `fallback`.
wxString LoginTokenAddress(std::uint32_t code, const wxString& address, const wxString& destination,
                           const wxString& fallback);

// A sign-in address is opened only as https:// (never a mail address or another scheme).
bool IsOpenableSignInAddress(const wxString& url);

// `url` with the account's placeholders filled from this machine's state values.
wxString FillAccountPlaceholders(const wxString& url);

// The branded texts, this machine's id and state, and the fallback with its placeholders filled:
// opens `page` for the service's answer. False when nothing opened (no address, one that is not
// https://, or no opener); logged without the address.
bool OpenAccountPage(AccountPage page, std::uint32_t code, const wxString& address);

// Whether the options and the brand use sign-in addresses ("autologin" and the brand's flag).
bool SignInAddressesUsed();
// Restores from the account's web site: on unless the option "webrestores" turns them off, when
// the brand has the account's site (text 1011), or the web restore page (text 20584) and sign-in
// addresses are used.
bool WebRestoresAvailable();

// Asks the service for a sign-in address through `send` and opens `page` with its answer (the
// first that comes); when the request cannot be handed over, opens the branded address at once.
void RequestAccountPage(AccountPage page,
                        const std::function<bool(const pipe::PipeMessageBase&)>& send);

// Opens `page` signed in where the options and the brand use sign-in addresses: asks the service
// for one through `send` and opens the page with its answer (the first that comes); otherwise, or
// when the request cannot be handed over, opens the branded address at once.
void OpenAccountPageSignedIn(AccountPage page,
                             const std::function<bool(const pipe::PipeMessageBase&)>& send);

}  // namespace brelloc::gui
