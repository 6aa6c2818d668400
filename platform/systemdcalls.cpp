#include "platform/systemdcalls.h"

#include <dlfcn.h>

#include <cstdlib>
#include <type_traits>

namespace platform::systemd {

const Library* library() {
    static const Library* const loaded = []() -> const Library* {
        void* handle = ::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            return nullptr;
        }
        static Library lib;
        bool whole = true;
        auto bind = [&](auto& call, const char* name) {
            call = reinterpret_cast<std::remove_reference_t<decltype(call)>>(::dlsym(handle, name));
            whole = whole && call != nullptr;
        };
#define BRELLOC_SYSTEMD_BIND(name) bind(lib.name, #name);
        BRELLOC_SYSTEMD_CALLS(BRELLOC_SYSTEMD_BIND)
#undef BRELLOC_SYSTEMD_BIND
        return whole ? &lib : nullptr;
    }();
    return loaded;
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
