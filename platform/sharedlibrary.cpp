/*
 * Wraps the dynamic loader and the user id calls, turning a library or symbol that cannot be found
 * into null with a Windows error code.
 */
#include "platform/sharedlibrary.h"

#include <dlfcn.h>
#include <unistd.h>

#include "platform/errors.h"
#include "platform/faults.h"

namespace platform {

SharedLibrary* loadSharedLibrary(const std::string& path, std::string* error) {
    if (takeInjectedFault("LoadLibraryW"))
        return nullptr;
    // RTLD_NOW makes unresolved symbols fail here and not at a later call; RTLD_LOCAL keeps the
    // library's symbols from resolving references of libraries loaded later.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        if (error) {
            const char* text = ::dlerror();
            *error = text ? text : "";
        }
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return static_cast<SharedLibrary*>(handle);
}

void* sharedLibrarySymbol(SharedLibrary* library, const char* name) {
    void* symbol = library ? ::dlsym(library, name) : nullptr;
    if (!symbol)
        SetLastError(ERROR_PROC_NOT_FOUND);
    return symbol;
}

uid_t effectiveUserId() {
    return ::geteuid();
}

uid_t realUserId() {
    return ::getuid();
}

}  // namespace platform
