// The configuration variables' overrides the program reads once at start-up: the environment's
// first, then the values of the machine's option key, which therefore win.
#pragma once

namespace brelloc::conf {

// A machine without an option key has nothing to override; a key that cannot be read is logged
// and the defaults stay.
void LoadConfigurationOverrides();

}  // namespace brelloc::conf
