#include "platform/hostlibrary.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

namespace platform {

namespace {

// The folders are asked for and each tried by its full name, since a name alone is looked up
// along the path of whoever calls dlopen, which is not the program under a sanitizer that wraps
// it.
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

HostEntry loadHostEntry(const char* name, const char* symbol, std::string& error) {
    void* library = loadLibrary(name, error);
    if (library == nullptr) {
        error = "error while loading shared libraries: " + error;
        return nullptr;
    }
    void* entry = ::dlsym(library, symbol);
    if (entry == nullptr) {
        error = ::dlerror();
        return nullptr;
    }
    return reinterpret_cast<HostEntry>(entry);
}

}  // namespace platform
