// The configuration program as the benchmarks start it: in process, as the toolkit's
// application, with the command line it gets without arguments. GUI thread only.
#pragma once

#include "conf/app/conf_app.h"
#include "gui/testing/display.h"

namespace bench_support {

// The program made the toolkit's application and the toolkit started as the window tests start
// it; null when it cannot start. The caller runs OnInit in an event loop of its own and
// wxEntryCleanup at the end.
inline brelloc::conf::ConfApp* StartConfProgram() {
    auto* app = new brelloc::conf::ConfApp;
    app->SetArgumentsForTesting({});
    return brelloc::guitesting::StartToolkit(app, "brellocconf") ? app : nullptr;
}

}  // namespace bench_support
