#include "service/requests/share_passwords.h"

#include "service/settings/settingssection.h"

namespace brelloc::app {

// A section object per call: the calls are rare, and the section then always follows the
// registry root in force (tests move it).
namespace {

constexpr const char* kSection = "network_auth";
constexpr bool kProtectForMachine = false;  // the service's own account, as its readers expect

}  // namespace

bool StoreNetworkSharePassword(const wxString& share, const wxString& password) {
    SettingsSection section(kSection, kProtectForMachine);
    if (password.empty()) {
        return section.DeleteValue(section.MachineKey(), share);
    }
    return section.SetEncryptedString(share, password);
}

wxString StoredNetworkSharePassword(const wxString& share) {
    SettingsSection section(kSection, kProtectForMachine);
    return section.GetEncryptedString(share, wxString());
}

}  // namespace brelloc::app
