/*
 * Binds the libsystemd calls into one table and sends service notifications through it.
 */
#include "platform/systemdcalls.h"

#include <cstdlib>

#include "platform/sharedlibrary.h"

namespace platform::systemd {

const Library* library() {
    return loadCallTable<Library>("libsystemd.so.0", [](SharedLibrary* handle, Library& lib) {
        bool whole = true;
// The bind call stands before && whole, so binding goes on after a missing name, and one miss
// makes the result false.
#define BRELLOC_SYSTEMD_BIND(name) whole = bindSharedLibraryCall(handle, lib.name, #name) && whole;
        BRELLOC_SYSTEMD_CALLS(BRELLOC_SYSTEMD_BIND)
#undef BRELLOC_SYSTEMD_BIND
        return whole;
    });
}

int notify(const char* state) {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    if (socket == nullptr || *socket == '\0') {
        return 0;
    }
    const Library* lib = library();
    return lib != nullptr ? lib->sd_notify(0, state) : -ELIBACC;
}

}  // namespace platform::systemd
