// The service host launcher: no arguments run the service, "/d" the console mode, anything
// else the command line. Everything happens in the library it loads: the service library for
// the service and the commands that need its code, the command line's library, which loads a
// small part of what the other does, for the rest.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "service/cli/command_words.h"

namespace {

// `name` found as the loader finds a library the program links: the environment's path, the
// program's run path (the build's folder), then the system's. The folders are asked for and
// each tried by its full name, since a name alone is looked up along the path of whoever
// calls dlopen, which is not the program under a sanitizer that wraps it. Global and bound
// now, as a linked library is (ours and Debian's are linked to be bound at load).
void* loadLibrary(const char* name, std::string& error) {
    constexpr int kMode = RTLD_NOW | RTLD_GLOBAL;
    void* program = ::dlopen(nullptr, RTLD_NOW);
    Dl_serinfo size;
    if (program != nullptr && ::dlinfo(program, RTLD_DI_SERINFOSIZE, &size) == 0) {
        std::unique_ptr<Dl_serinfo, decltype(&std::free)> paths(
            static_cast<Dl_serinfo*>(std::malloc(size.dls_size)), &std::free);
        if (paths != nullptr) {
            *paths = size;
            if (::dlinfo(program, RTLD_DI_SERINFOSIZE, paths.get()) == 0 &&
                ::dlinfo(program, RTLD_DI_SERINFO, paths.get()) == 0) {
                for (unsigned i = 0; i < paths->dls_cnt; ++i) {
                    const std::string path =
                        std::string(paths->dls_serpath[i].dls_name) + "/" + name;
                    if (::access(path.c_str(), F_OK) != 0) {
                        continue;
                    }
                    void* library = ::dlopen(path.c_str(), kMode);
                    if (library == nullptr) {
                        error = ::dlerror();
                    }
                    return library;
                }
            }
        }
    }
    void* library = ::dlopen(name, kMode);
    if (library == nullptr) {
        error = ::dlerror();
    }
    return library;
}

}  // namespace

int main(int argc, char** argv) {
    const char* name =
        brelloc::cli::RunsInServiceLibrary(argc, argv) ? "libbrellocbackup.so" : "libbrelloccli.so";
    std::string error;
    void* library = loadLibrary(name, error);
    if (library == nullptr) {
        std::fprintf(stderr, "%s: error while loading shared libraries: %s\n", argv[0],
                     error.c_str());
        return 127;
    }
    using Entry = int (*)(int, char**);
    const auto entry = reinterpret_cast<Entry>(::dlsym(library, "DllWinMain"));
    if (entry == nullptr) {
        std::fprintf(stderr, "%s: %s\n", argv[0], ::dlerror());
        return 127;
    }
    return entry(argc, argv);
}
