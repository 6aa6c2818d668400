/*
 * Keeps the live handles in one process-wide table, keyed by each object's own address and guarded
 * by one mutex. registerHandle gives the table ownership; lookupHandle lends a raw pointer, which
 * is good only until CloseHandle takes the entry out.
 */
#include "platform/handle.h"

#include <mutex>
#include <unordered_map>

#include "platform/errors.h"

namespace platform {

namespace {

std::mutex& tableMutex() {
    static std::mutex m;
    return m;
}

std::unordered_map<HANDLE, std::unique_ptr<HandleObject>>& handleTable() {
    static auto* t = new std::unordered_map<HANDLE, std::unique_ptr<HandleObject>>();
    return *t;
}

}  // namespace

HANDLE registerHandle(std::unique_ptr<HandleObject> object) {
    HANDLE h = object.get();
    std::lock_guard lock(tableMutex());
    handleTable().emplace(h, std::move(object));
    return h;
}

HandleObject* lookupHandle(HANDLE handle) {
    std::lock_guard lock(tableMutex());
    auto it = handleTable().find(handle);
    if (it == handleTable().end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return it->second.get();
}

BOOL CloseHandle(HANDLE handle) {
    // Declared outside the locked block, so the object is destroyed after the mutex is released; a
    // destructor that closes another handle would otherwise lock it twice.
    std::unique_ptr<HandleObject> object;
    {
        std::lock_guard lock(tableMutex());
        auto it = handleTable().find(handle);
        if (it == handleTable().end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        object = std::move(it->second);
        handleTable().erase(it);
    }
    return TRUE;
}

}  // namespace platform
