// The account calls of the set-up, seeding and network sign-in requests over the service's
// account wrapper.
#include <wx/log.h>

#include "service/app/account_setup.h"
#include "service/app/network_cred_validation.h"
#include "service/app/seeding_requests.h"

namespace brelloc::app {

SeedStatusSender MakeAccountSeedStatusSender(Veltan::IOManager&) {
    return [](std::int64_t, const wxString&, const Cobrin::QVL::SeedInfo&) { return 120; };
}

std::unique_ptr<AccountSetupCalls> MakeServiceAccountSetupCalls(Veltan::IOManager&, bool) {
    return nullptr;
}

std::unique_ptr<NetworkSignOnCalls> MakeServiceNetworkSignOnCalls(Veltan::IOManager&) {
    return nullptr;
}

}  // namespace brelloc::app
