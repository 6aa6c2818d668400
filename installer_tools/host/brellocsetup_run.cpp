// The package's runner: loads brellocsetup.so from beside itself and runs the action its
// command line names (installer_tools/package_session.h).
#include <cstdio>
#include <string>

#include "platform/hostlibrary.h"

int main(int argc, char** argv) {
    std::string error;
    const platform::HostEntry entry =
        platform::loadHostEntry("brellocsetup.so", "RunCustomAction", error);
    if (entry == nullptr) {
        std::fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
        return 127;
    }
    return entry(argc, argv);
}
