/*
 * Looks up an installer action by its exported name in a fixed table and hands back the function
 * to call with a session.
 */
#include "installer_tools/setup_actions.h"

#include <cstring>
#include <utility>

namespace brelloc::setup {

CustomAction findCustomAction(const std::string& name) {
    // Only an action listed here can be found by name. The comparison is exact, letter case
    // included, so "SetProperties" finds its function while "setproperties" falls through to null.
    static constexpr std::pair<const char*, CustomAction> kActions[] = {
        {"CloseBrellocApps", &CloseBrellocApps},
        {"CloseOldBrellocApps", &CloseOldBrellocApps},
        {"RestartBrellocApps", &RestartBrellocApps},
        {"CopyOldBrellocRegistry", &CopyOldBrellocRegistry},
        {"DemandStartDisabledServices", &DemandStartDisabledServices},
        {"ProcessConfigData", &ProcessConfigData},
        {"ClearInnoSetupDriverRef", &ClearInnoSetupDriverRef},
        {"SetStartMenuAttributes", &SetStartMenuAttributes},
        {"SchedRemoveTempDirectories", &SchedRemoveTempDirectories},
        {"RemoveTempDirectories", &RemoveTempDirectories},
        {"RollbackRemoveTempDirectories", &RollbackRemoveTempDirectories},
        {"SetProperties", &SetProperties}};
    for (const auto& [exported, action] : kActions) {
        if (name == exported)
            return action;
    }
    return nullptr;
}

}  // namespace brelloc::setup
