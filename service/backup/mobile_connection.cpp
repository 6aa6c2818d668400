// Kept apart from the steps: the helpers' rule record and the configuration store's share a
// name, so no unit includes both.
#include "service/backup/job_steps.h"
#include "service/helpers/networkrules.h"

MobileConnection ReadMobileConnection() {
    MobileBroadbandState state;
    return MobileConnection{state.carrier, state.bearer, state.live};
}
