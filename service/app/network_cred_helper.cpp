/*
 * Answers sign-on calls with fixed results and keeps no state.
 */
#include "service/app/network_cred_helper.h"

#include <wx/log.h>

wxString BuildSignOnClientName() {
    return wxString();
}
bool QDXAPIInitialize() {
    return false;
}
bool GetSolvaneSAML(const wxString&, const wxString&, const std::vector<Veltan::URI>&,
                    wxString& saml, const SignOnIdentity&) {
    // Cleared so that the caller cannot take old text for an assertion.
    saml.clear();
    wxLogWarning("Single sign-on: not available yet");
    return false;
}
bool GetUserAccountFromSAML(const wxString&, wxString& account) {
    account.clear();
    return false;
}
// The one check here that answers true; the other yes-or-no calls answer false.
bool CheckCurrentUserIsMau() {
    return true;
}

namespace NetworkCredHelper {
WebAuthRequest BuildWebAuthRequest() {
    return WebAuthRequest();
}
bool OpenWebAuthPage(const WebAuthRequest&) {
    return false;
}
std::string WebAuthRedirectUri() {
    return std::string();
}
}  // namespace NetworkCredHelper
