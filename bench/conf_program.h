// The configuration program as the benchmarks start it: in process, as the toolkit's
// application, with the command line it gets without arguments. GUI thread only.
#pragma once

#include <wx/app.h>
#include <wx/init.h>

#include "conf/app/conf_app.h"

namespace bench_support {

// The program made the toolkit's application and the toolkit started; null when it cannot
// start. The caller runs OnInit in an event loop of its own and wxEntryCleanup at the end.
inline brelloc::conf::ConfApp* StartConfProgram() {
    auto* app = new brelloc::conf::ConfApp;
    app->SetArgumentsForTesting({});
    wxApp::SetInstance(app);
    // The toolkit keeps the arguments for the program's life.
    static int argc = 1;
    static char name[] = "brellocconf";
    static char* argv[] = {name, nullptr};
    return wxEntryStart(argc, argv) ? app : nullptr;
}

}  // namespace bench_support
