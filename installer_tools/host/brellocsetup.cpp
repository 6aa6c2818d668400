// brellocsetup.so: the custom actions under the names the package calls, and the runner's
// entry point. Everything else stays hidden.
#include "installer_tools/package_session.h"
#include "installer_tools/setup_actions.h"

// C linkage keeps the symbol name unmangled, since the runner looks up "RunCustomAction" as a
// plain string.
#define BRELLOC_SETUP_EXPORT extern "C" __attribute__((visibility("default")))

// Defines a global function with the same name as the action in brelloc::setup, so the call must
// stay fully qualified: a bare name(session) would find the wrapper itself and recurse.
#define BRELLOC_SETUP_ACTION(name)                                           \
    BRELLOC_SETUP_EXPORT platform::DWORD name(platform::MSIHANDLE session) { \
        return brelloc::setup::name(session);                                \
    }

BRELLOC_SETUP_ACTION(CloseBrellocApps)
BRELLOC_SETUP_ACTION(CloseOldBrellocApps)
BRELLOC_SETUP_ACTION(RestartBrellocApps)
BRELLOC_SETUP_ACTION(CopyOldBrellocRegistry)
BRELLOC_SETUP_ACTION(DemandStartDisabledServices)
BRELLOC_SETUP_ACTION(ProcessConfigData)
BRELLOC_SETUP_ACTION(ClearInnoSetupDriverRef)
BRELLOC_SETUP_ACTION(SetStartMenuAttributes)
BRELLOC_SETUP_ACTION(SchedRemoveTempDirectories)
BRELLOC_SETUP_ACTION(RemoveTempDirectories)
BRELLOC_SETUP_ACTION(RollbackRemoveTempDirectories)
BRELLOC_SETUP_ACTION(SetProperties)

BRELLOC_SETUP_EXPORT int RunCustomAction(int argc, char** argv) {
    // The value returned here becomes the runner's exit code.
    return brelloc::setup::runActionCommand(argc, argv);
}
