// The libsystemd calls of this layer (the system bus and the service manager's notifications),
// made through the library loaded on the first call: a process that never opens the bus or
// reports to systemd does not load it and the libraries under it.
//
// Without the library every call fails as the call itself can: opening a bus returns -ELIBACC
// (so the callers' "no system bus" paths apply), the other calls return -ELIBACC or do nothing.
// The rest can only be reached with a bus that was opened, so only the open call needs checking.
#pragma once

#include <errno.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>

#include <cstdint>

namespace platform::systemd {

#define BRELLOC_SYSTEMD_CALLS(X)   \
    X(sd_bus_call_method)          \
    X(sd_bus_error_free)           \
    X(sd_bus_flush_close_unref)    \
    X(sd_bus_get_events)           \
    X(sd_bus_get_fd)               \
    X(sd_bus_get_property)         \
    X(sd_bus_get_property_trivial) \
    X(sd_bus_match_signal)         \
    X(sd_bus_message_read)         \
    X(sd_bus_message_read_array)   \
    X(sd_bus_message_unref)        \
    X(sd_bus_open_system)          \
    X(sd_bus_process)              \
    X(sd_notify)

struct Library {
#define BRELLOC_SYSTEMD_FIELD(name) decltype(&::name) name = nullptr;
    BRELLOC_SYSTEMD_CALLS(BRELLOC_SYSTEMD_FIELD)
#undef BRELLOC_SYSTEMD_FIELD
};

// Null when the library cannot be loaded or lacks a call; loaded once, never unloaded.
const Library* library();

inline int bus_open_system(sd_bus** bus) {
    const Library* lib = library();
    return lib != nullptr ? lib->sd_bus_open_system(bus) : -ELIBACC;
}

// Null-safe like the library's own: a caller frees what a failed call left empty.
inline void bus_error_free(sd_bus_error* error) {
    if (const Library* lib = library()) {
        lib->sd_bus_error_free(error);
    }
}

inline sd_bus_message* bus_message_unref(sd_bus_message* message) {
    const Library* lib = library();
    return lib != nullptr ? lib->sd_bus_message_unref(message) : nullptr;
}

inline sd_bus* bus_flush_close_unref(sd_bus* bus) {
    const Library* lib = library();
    return lib != nullptr ? lib->sd_bus_flush_close_unref(bus) : nullptr;
}

template <class... Args>
int bus_call_method(sd_bus* bus, const char* destination, const char* path, const char* interface,
                    const char* member, sd_bus_error* error, sd_bus_message** reply,
                    const char* types, Args... args) {
    const Library* lib = library();
    return lib != nullptr ? lib->sd_bus_call_method(bus, destination, path, interface, member,
                                                    error, reply, types, args...)
                          : -ELIBACC;
}

template <class... Args>
int bus_message_read(sd_bus_message* message, const char* types, Args... args) {
    const Library* lib = library();
    return lib != nullptr ? lib->sd_bus_message_read(message, types, args...) : -ELIBACC;
}

inline int bus_message_read_array(sd_bus_message* message, char type, const void** data,
                                  size_t* size) {
    const Library* lib = library();
    return lib != nullptr ? lib->sd_bus_message_read_array(message, type, data, size) : -ELIBACC;
}
inline int bus_get_property(sd_bus* bus, const char* destination, const char* path,
                            const char* interface, const char* member, sd_bus_error* error,
                            sd_bus_message** reply, const char* type) {
    const Library* lib = library();
    return lib != nullptr ? lib->sd_bus_get_property(bus, destination, path, interface, member,
                                                     error, reply, type)
                          : -ELIBACC;
}

inline int bus_get_property_trivial(sd_bus* bus, const char* destination, const char* path,
                                    const char* interface, const char* member, sd_bus_error* error,
                                    char type, void* value) {
    const Library* lib = library();
    return lib != nullptr ? lib->sd_bus_get_property_trivial(bus, destination, path, interface,
                                                             member, error, type, value)
                          : -ELIBACC;
}

inline int bus_match_signal(sd_bus* bus, sd_bus_slot** slot, const char* sender, const char* path,
                            const char* interface, const char* member,
                            sd_bus_message_handler_t callback, void* userdata) {
    const Library* lib = library();
    return lib != nullptr ? lib->sd_bus_match_signal(bus, slot, sender, path, interface, member,
                                                     callback, userdata)
                          : -ELIBACC;
}

inline int bus_get_fd(sd_bus* bus) {
    const Library* lib = library();
    return lib != nullptr ? lib->sd_bus_get_fd(bus) : -ELIBACC;
}

inline int bus_get_events(sd_bus* bus) {
    const Library* lib = library();
    return lib != nullptr ? lib->sd_bus_get_events(bus) : -ELIBACC;
}

inline int bus_process(sd_bus* bus, sd_bus_message** message) {
    const Library* lib = library();
    return lib != nullptr ? lib->sd_bus_process(bus, message) : -ELIBACC;
}

// Not under systemd (no NOTIFY_SOCKET) the library is not loaded at all: there is no one to tell.
int notify(const char* state);

}  // namespace platform::systemd
