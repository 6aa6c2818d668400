// The service host launcher: no arguments run the service, "/d" the console mode, anything
// else the command line. Everything happens in the library it loads: the service library for
// the service and the commands that need its code, the command line's library, which loads a
// small part of what the other does, for the rest.
#include <cstdio>
#include <string>

#include "platform/hostlibrary.h"
#include "service/cli/command_words.h"

int main(int argc, char** argv) {
    const char* name =
        brelloc::cli::RunsInServiceLibrary(argc, argv) ? "libbrellocbackup.so" : "libbrelloccli.so";
    std::string error;
    const platform::HostEntry entry = platform::loadHostEntry(name, "DllWinMain", error);
    if (entry == nullptr) {
        std::fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
        return 127;
    }
    return entry(argc, argv);
}
