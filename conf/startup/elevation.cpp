#include "conf/startup/elevation.h"

#include "platform/console.h"

namespace brelloc::conf {

bool IsProcessUnelevated(const char* adminGroup) {
    return !platform::callerIsAdministrator(adminGroup);
}

}  // namespace brelloc::conf
