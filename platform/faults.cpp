/*
 * Lets a test plan failures by function name. injectFault stores a code and a count under a mutex,
 * and each matching takeInjectedFault uses up one and sets the last error.
 */
#include "platform/faults.h"

#include <atomic>
#include <map>
#include <mutex>

#include "platform/errors.h"

namespace platform {

namespace {

struct Fault {
    DWORD error;
    unsigned count;
};

std::mutex g_mutex;
std::map<std::string, Fault, std::less<>> g_faults;
// Mirrors whether the map has entries, so calls skip the mutex when no fault is planned.
std::atomic<bool> g_any{false};

}  // namespace

void injectFault(const std::string& function, DWORD error, unsigned count) {
    std::lock_guard lock(g_mutex);
    // A zero count cancels the plan, so stored counts start at 1 or more and the later decrement
    // can't wrap.
    if (count == 0) {
        g_faults.erase(function);
    } else {
        g_faults[function] = Fault{error, count};
    }
    g_any.store(!g_faults.empty(), std::memory_order_release);
}

void clearInjectedFaults() {
    std::lock_guard lock(g_mutex);
    g_faults.clear();
    g_any.store(false, std::memory_order_release);
}

bool takeInjectedFault(const char* function, DWORD* error) {
    if (!g_any.load(std::memory_order_acquire)) {
        return false;
    }
    std::lock_guard lock(g_mutex);
    auto it = g_faults.find(std::string_view(function));
    if (it == g_faults.end()) {
        return false;
    }
    DWORD code = it->second.error;
    if (--it->second.count == 0) {
        g_faults.erase(it);
        g_any.store(!g_faults.empty(), std::memory_order_release);
    }
    SetLastError(code);
    if (error != nullptr) {
        *error = code;
    }
    return true;
}

}  // namespace platform
