#include <cstdio>

#include "service/app/service_app.h"

namespace brelloc::app {

// Replaced by the command-line interface when it is linked.
__attribute__((weak)) int RunCommandLine(int argc, char** argv) {
    std::fprintf(stderr, "The command line (%s) is not available yet\n", argc > 1 ? argv[1] : "");
    return 1;
}

}  // namespace brelloc::app
