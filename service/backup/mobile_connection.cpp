// Kept apart from the steps: the helpers' rule record and the configuration store's share a
// name, so no unit includes both.
#include "service/backup/job_steps.h"
#include "service/helpers/networkrules.h"

MobileConnection ReadMobileConnection(const std::string& sysClassNet) {
    const MobileBroadbandState state(sysClassNet);
    if (!state.live) {
        return MobileConnection{};
    }
    return MobileConnection{state.carrier, state.bearer, true};
}
