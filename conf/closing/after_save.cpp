/*
 * Records the rescan request in the service's state settings through four separate writes.
 */
#include "conf/closing/after_save.h"

#include <wx/datetime.h>

#include "service/settings/statesettings.h"

namespace brelloc::conf {

bool RequestRescan(const wxDateTime& now) {
    bool stored = StateSettings::SetFsScan(true);
    // `&=` does not short-circuit: the later writes still run after one fails.
    stored &= StateSettings::SetSetScan(true);
    stored &= StateSettings::SetNeedScancache();
    stored &= StateSettings::SetConfigMTime(now);
    return stored;
}

}  // namespace brelloc::conf
